// The hub window's routes and tab shell, driven with the mouse as a person would.
#include "app/mirelo_app.h"
#include "features/account/account_page.h"
#include "features/history/history_page.h"
#include "features/home/home_page.h"
#include "features/hub/shell_page.h"
#include "providers/provider_container.h"
#include "app/app_router.h"
#include "widgets/app_bar.h"
#include "widgets/section_card.h"

#include <QAccessible>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

class TestUiShell : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ProviderContainer> m_container;
    std::unique_ptr<MireloApp> m_app;

    AppRouter& router() { return m_app->router(); }
    NavigationRail* rail() { return router().shellPage()->rail(); }
    // Clicks the centre of the rail's hit rectangle for tab `index`, so the switch goes through
    // the rail's own mouse handling rather than a router call; the tests use 0 for home, 1 for
    // history and 2 for account.
    void tapTab(int index) { QTest::mouseClick(rail(), Qt::LeftButton, {}, rail()->destinationRect(index).center()); }
    // Branch 0 of the shell, cast to HomePage; the cast gives null if that branch is not a
    // HomePage.
    HomePage* home() { return qobject_cast<HomePage*>(router().shell()->branchPage(0)); }
    // The most recently pushed page, or null when only the shell is showing; emptiness is checked
    // first because last() needs a non-empty list.
    QWidget* topPage() { return router().pushedPages().isEmpty() ? nullptr : router().pushedPages().last(); }
    // Presses the back arrow of the top pushed page, found by the object name "appBarBack". A
    // failed QVERIFY here returns only from this helper, not from the calling test.
    void tapBack() {
        QWidget* page = topPage();
        QVERIFY(page);
        auto* back = page->findChild<QToolButton*>(QStringLiteral("appBarBack"));
        QVERIFY2(back && back->isVisible(), "the pushed page has a back arrow");
        QTest::mouseClick(back, Qt::LeftButton);
    }
    // Looks among the home page's children named "entryTile" for one whose accessible name equals
    // `label`. It returns null when none matches, and homeEntriesPushTheirRoute relies on that to
    // try other widgets.
    QWidget* entryTile(const QString& label) {
        for (auto* w : home()->findChildren<QWidget*>(QStringLiteral("entryTile")))
            if (w->accessibleName() == label)
                return w;
        return nullptr;
    }

    // The home page as a screen reader walks it: depth first, in child order; "role:name" of every button and
    // text on the way.
    static void walk(QAccessibleInterface* iface, QStringList& out) {
        // An invisible node ends the walk for its whole subtree, so hidden widgets and everything
        // inside them never reach the reading.
        if (!iface || iface->state().invisible)
            return;
        const QString name = iface->text(QAccessible::Name);
        // Only named buttons and named static texts are recorded. Nodes of any other role add
        // nothing but are still descended into.
        if (iface->role() == QAccessible::Button && !name.isEmpty())
            out << QStringLiteral("button:") + name;
        else if (iface->role() == QAccessible::StaticText && !name.isEmpty())
            out << QStringLiteral("text:") + name;
        // Children are visited in index order, so the list follows the accessibility tree's child
        // order, depth first.
        for (int i = 0; i < iface->childCount(); ++i)
            walk(iface->child(i), out);
    }
    // Builds a fresh reading each call, so homeReadsInOrder can read the page again after adding a
    // banner.
    QStringList homeReading() {
        QStringList out;
        walk(QAccessible::queryAccessibleInterface(home()), out);
        return out;
    }

private Q_SLOTS:
    // Runs before every test slot. Each test gets a new container and app, so routes, built
    // branches and scroll positions never carry over.
    void init() {
        m_container = std::make_unique<ProviderContainer>();
        m_app = std::make_unique<MireloApp>(*m_container);
        // Low enough that the home page scrolls.
        m_app->resize(980, 420);
        m_app->show();
        // Waits until the window is exposed, so the mouse clicks and isVisible checks that follow
        // act on a window that is really shown.
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
    }
    // Runs after every test slot. The app goes first because it was constructed from the
    // container.
    void cleanup() {
        m_app.reset();
        m_container.reset();
    }

    void startShowsHomeTabSelected() {
        QCOMPARE(m_app->windowTitle(), QStringLiteral("芦汐输入法"));
        QCOMPARE(router().location(), QStringLiteral("/home"));
        QCOMPARE(rail()->selectedIndex(), 0);
        QCOMPARE(rail()->label(0), QStringLiteral("首页"));
        QVERIFY(home() && home()->isVisible());
        QVERIFY(rail()->isVisible());
        // Branches are built the first time they are shown.
        QVERIFY(!router().shell()->branchPage(1));
        QVERIFY(!router().shell()->branchPage(2));
    }

    // Scrolls home to the bottom, switches to history and back, and expects the same HomePage
    // object with the same scroll value.
    void tabSwitchKeepsHomeState() {
        QScrollBar* bar = home()->scrollArea()->verticalScrollBar();
        // If the window were tall enough that nothing scrolls, the scroll value would stay 0 and
        // the check would prove nothing.
        QVERIFY2(bar->maximum() > 0, "the home page must scroll at this window height");
        bar->setValue(bar->maximum());
        const int scrolled = bar->value();
        // A QPointer turns null if the page is deleted, so QVERIFY(before) below shows the home
        // page survived the tab switch.
        QPointer<HomePage> before = home();

        tapTab(1);
        QCOMPARE(router().location(), QStringLiteral("/history"));
        QCOMPARE(rail()->selectedIndex(), 1);
        auto* history = qobject_cast<HistoryPage*>(router().shell()->branchPage(1));
        QVERIFY(history && history->isVisible());
        // The hidden home page still exists; it is only not shown while history is the current
        // branch.
        QVERIFY(!before->isVisible());

        tapTab(0);
        QCOMPARE(router().location(), QStringLiteral("/home"));
        QCOMPARE(rail()->selectedIndex(), 0);
        QVERIFY(before);
        QCOMPARE(home(), before.data());
        QCOMPARE(home()->scrollArea()->verticalScrollBar()->value(), scrolled);
        // The history branch stays built too.
        QCOMPARE(router().shell()->branchPage(1), history);
    }

    // Taps the account tab twice. The second tap on the already selected tab must leave the same
    // page, with the location unchanged and nothing pushed.
    void reTapResetsBranchToItsInitialLocation() {
        tapTab(2);
        QPointer<QWidget> account = router().shell()->branchPage(2);
        QVERIFY(qobject_cast<AccountPage*>(account.data()));
        tapTab(2);
        // Each branch holds one route: its initial location is the page itself, which keeps its state.
        QCOMPARE(router().location(), QStringLiteral("/account"));
        QCOMPARE(rail()->selectedIndex(), 2);
        QVERIFY(account && account->isVisible());
        QCOMPARE(router().shell()->branchPage(2), account.data());
        // Nothing was pushed by the re-tap, so there is no page to pop.
        QVERIFY(!router().canPop());
    }

    // Rows give the tile or link text to click, the route it must push, and the title the pushed
    // page's app bar shows. The how-it-works row is the one where the title differs from the
    // clicked text.
    void homeEntriesPushTheirRoute_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("title");
        QTest::newRow("dictation") << "口述"
                                   << "/dictation"
                                   << "口述";
        QTest::newRow("translate") << "翻译"
                                   << "/translate"
                                   << "翻译";
        QTest::newRow("speak-edit") << "说话编辑"
                                    << "/speak-edit"
                                    << "说话编辑";
        QTest::newRow("workbench") << "AI录音"
                                   << "/workbench"
                                   << "AI录音";
        QTest::newRow("how-it-works") << "了解详情 →"
                                      << "/how-it-works"
                                      << "工作原理";
    }
    void homeEntriesPushTheirRoute() {
        QFETCH(QString, entry);
        QFETCH(QString, route);
        QFETCH(QString, title);

        // Fallback chain: first a tile with that accessible name; for "AI录音" the AI card if no
        // tile has that name; otherwise the "howItWorksLink" button. For example, "了解详情 →" matches
        // no tile and is not "AI录音", so it resolves to the link.
        QWidget* target = entryTile(entry);
        if (!target && entry == QStringLiteral("AI录音"))
            target = home()->aiRecordingCard();
        if (!target)
            target = home()->findChild<QPushButton*>(QStringLiteral("howItWorksLink"));
        QVERIFY(target);
        // At a window height of 420 the target can lie below the viewport, so it is scrolled into
        // view before the click.
        home()->scrollArea()->ensureWidgetVisible(target);
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());

        QCOMPARE(router().location(), route);
        // Held as a QPointer so the end of the test can watch this page being deleted after it is
        // popped.
        QPointer<QWidget> page = topPage();
        QVERIFY(page && page->isVisible());
        // Checks the title of the first AppBar inside the pushed page against the row's expected
        // title.
        QCOMPARE(page->findChild<AppBar*>()->title(), title);
        // The pushed page covers the shell: the rail is not visible.
        QVERIFY(!rail()->isVisible());
        QVERIFY(!home()->isVisible());

        tapBack();
        QCOMPARE(router().location(), QStringLiteral("/home"));
        QVERIFY(rail()->isVisible());
        QCOMPARE(rail()->selectedIndex(), 0);
        QVERIFY(home()->isVisible());
        // A popped page is destroyed.
        QTRY_VERIFY(page.isNull());
    }

    // The rail is a list of page tabs named by their labels; the current tab is the selected one, and pressing a
    // tab goes there.
    void railIsPageTabs() {
        // The rail's accessible interface must expose three page tabs, each parented to the list
        // and reporting its own index.
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(rail());
        QVERIFY(list);
        QCOMPARE(list->role(), QAccessible::PageTabList);
        QCOMPARE(list->childCount(), 3);
        QStringList names;
        for (int i = 0; i < 3; ++i) {
            QAccessibleInterface* tab = list->child(i);
            QVERIFY(tab && tab->isValid());
            QCOMPARE(tab->role(), QAccessible::PageTab);
            QCOMPARE(tab->parent(), list);
            QCOMPARE(list->indexOfChild(tab), i);
            // Only tab 0 is selected at start, because init() leaves the app at /home.
            QCOMPARE(bool(tab->state().selected), i == 0);
            // Each tab's screen rectangle must overlap the rail's rectangle mapped to global
            // coordinates, so a screen reader's highlight lands on the rail.
            QVERIFY(tab->rect().intersects(QRect(rail()->mapToGlobal(QPoint(0, 0)), rail()->size())));
            names << tab->text(QAccessible::Name);
        }
        QCOMPARE(names, (QStringList{"首页", "历史", "账户"}));

        // Presses the history tab through the accessibility action instead of the mouse. The
        // selection must move from tab 0 to tab 1.
        QAccessibleActionInterface* press = list->child(1)->actionInterface();
        QVERIFY(press);
        press->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(router().location(), QStringLiteral("/history"));
        QVERIFY(list->child(1)->state().selected);
        QVERIFY(!list->child(0)->state().selected);
    }

    // Tiles and the AI card are buttons named by their titles, read once (not again as their inner texts), in
    // the order the page shows them.
    void homeReadsInOrder() {
        const QStringList reading = homeReading();
        const QStringList expected{"button:口述", "button:翻译", "button:说话编辑", "button:AI录音",
                                   "text:工作原理", "button:了解详情 →"};
        // `at` starts at -1, so the first search begins at index 0. Each expected item must be
        // found strictly after the previous one, which checks order while allowing other entries
        // in between.
        qsizetype at = -1;
        for (const QString& item : expected) {
            const qsizetype next = reading.indexOf(item, at + 1);
            QVERIFY2(next > at, qPrintable(item + QStringLiteral(" out of order in: ") + reading.join(" | ")));
            at = next;
        }
        // These inner texts of tiles and the AI card must not also appear as separate text
        // entries.
        for (const char* inner : {"text:口述", "text:AI录音", "text:推荐"})
            QVERIFY2(!reading.contains(QString::fromUtf8(inner)), qPrintable(QString::fromUtf8(inner) + QStringLiteral(" read twice: ") + reading.join(" | ")));
        // The footer closes the page, after a banner that arrives later.
        auto* banner = new QLabel(QStringLiteral("桌面横幅"));
        // The banner is added after the page is built; the layout takes it into the home page.
        home()->bannerSlot()->addWidget(banner);
        // QTRY_VERIFY polls, because the label is shown only once the layout has processed it.
        QTRY_VERIFY(banner->isVisible());
        const QStringList later = homeReading();
        // The banner text must come after the how-it-works link and before the first entry whose
        // text contains "芦汐文化".
        QVERIFY2(later.indexOf("text:桌面横幅") > later.indexOf("button:了解详情 →") &&
                     later.indexOf("text:桌面横幅") < later.indexOf(later.filter("text:芦汐文化").value(0)),
                 qPrintable(later.join(" | ")));
    }

    // Rows pair a button's accessible name with the route its press action must push. The AI card
    // counts as a button named "AI录音".
    void homeButtonsPress_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("route");
        QTest::newRow("dictation") << "口述" << "/dictation";
        QTest::newRow("translate") << "翻译" << "/translate";
        QTest::newRow("speak-edit") << "说话编辑" << "/speak-edit";
        QTest::newRow("AI card") << "AI录音" << "/workbench";
    }
    void homeButtonsPress() {
        QFETCH(QString, name);
        QFETCH(QString, route);
        QAccessibleInterface* button = nullptr;
        // Wrapped in std::function so the lambda can call itself. Once `button` is set, every
        // further call returns at once, so the first match in depth-first order is kept.
        std::function<void(QAccessibleInterface*)> find = [&](QAccessibleInterface* i) {
            if (!i || button)
                return;
            if (i->role() == QAccessible::Button && i->text(QAccessible::Name) == name)
                button = i;
            for (int c = 0; c < i->childCount(); ++c)
                find(i->child(c));
        };
        find(QAccessible::queryAccessibleInterface(home()));
        QVERIFY(button && button->actionInterface());
        // The button must list the press action among its action names before the press is tried.
        QVERIFY(button->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(router().location(), route);
    }

    // Pushes privacy while on the account tab. Going back must return to the account tab, not to
    // home, and the rail must show tab 2 again.
    void privacyFromAccountReturnsToAccount() {
        tapTab(2);
        // push returns true for a known route.
        QVERIFY(router().push(QStringLiteral("/privacy")));
        QCOMPARE(router().location(), QStringLiteral("/privacy"));
        QVERIFY(!rail()->isVisible());
        tapBack();
        QCOMPARE(router().location(), QStringLiteral("/account"));
        QCOMPARE(rail()->selectedIndex(), 2);
        QVERIFY(router().shell()->branchPage(2)->isVisible());
    }

    // Two pages are pushed over home, then a tab path is pushed. Both pushed pages must close,
    // leaving the history tab showing with the rail visible.
    void tabPathWhilePushedClosesPushedPages() {
        QVERIFY(router().push(QStringLiteral("/translate")));
        QVERIFY(router().push(QStringLiteral("/how-it-works")));
        QCOMPARE(router().pushedPages().size(), 2);
        QVERIFY(router().push(QStringLiteral("/history")));
        QVERIFY(!router().canPop());
        QCOMPARE(router().location(), QStringLiteral("/history"));
        QVERIFY(rail()->isVisible());
    }

    // push returns false for an unknown path, and neither the location nor the pushed stack
    // changes.
    void unknownPathChangesNothing() {
        QVERIFY(!router().push(QStringLiteral("/nowhere")));
        QCOMPARE(router().location(), QStringLiteral("/home"));
        QVERIFY(!router().canPop());
    }

    // Rows give command-line arguments, the router's starting location and whether a page is
    // pushed. Both "--route value" and "--route=value" are covered; an unknown path or a missing
    // value must fall back to /home.
    void defaultRoute_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("canPop");
        QTest::newRow("none") << QStringList{"mirelo"} << "/home" << false;
        QTest::newRow("tab") << QStringList{"mirelo", "--route", "/history"} << "/history" << false;
        QTest::newRow("pushed") << QStringList{"mirelo", "--route=/privacy"} << "/privacy" << true;
        QTest::newRow("unknown") << QStringList{"mirelo", "--route", "/x"} << "/home" << false;
        QTest::newRow("missing value") << QStringList{"mirelo", "--route"} << "/home" << false;
    }
    void defaultRoute() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, location);
        QFETCH(bool, canPop);
        // Builds a separate router from the same container, apart from m_app's router, starting at
        // the route parsed from `arguments`.
        auto r = createRouter(*m_container, platformDefaultRoute(arguments));
        QCOMPARE(r->location(), location);
        QCOMPARE(r->canPop(), canPop);
        if (canPop) {
            // A page opened first still leads back to the home tab.
            r->back();
            QCOMPARE(r->location(), QStringLiteral("/home"));
        }
    }
};

// QTEST_MAIN supplies main() and runs every private slot as a test. The .moc include is needed
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestUiShell)
#include "test_ui_shell.moc"
