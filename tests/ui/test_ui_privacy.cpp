// The privacy page: loading the policy, its states and its styles.
#include "app/mirelo_app.h"
#include "features/privacy/privacy_page.h"
#include "providers/provider_container.h"
#include "app/app_router.h"
#include "theme/theme.h"
#include "widgets/progress_ring.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextList>

namespace {

// Messages of warning level and above, collected while collectWarnings is installed.
QStringList g_warnings;
// The handler that was in place before, restored afterwards and forwarded to in the meantime.
QtMessageHandler g_previous = nullptr;

// Records every message except debug and info, then passes all messages on to the previous
// handler, so output is still shown.
void collectWarnings(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << msg;
    if (g_previous)
        g_previous(type, ctx, msg);
}

} // namespace

class TestUiPrivacy : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Writes bytes to a file in the test's temporary folder and returns its path, or an empty
    // string if the file cannot be opened.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(bytes);
        return path;
    }

private Q_SLOTS:
    void initTestCase() {
        applyAppTheme();
        // Every file the tests write lives in m_dir, so it must exist before any data function
        // runs.
        QVERIFY(m_dir.isValid());
    }

    // With no path the page loads its built-in policy. It shows a spinner at first, and after the
    // first stateChanged it shows the document in its place.
    void showsSpinnerThenPolicyWithItsStyles() {
        PrivacyPage page;
        page.resize(800, 600);
        page.show();
        QVERIFY(page.spinner());
        QVERIFY(!page.documentView());
        QSignalSpy changed(&page, &PrivacyPage::stateChanged);
        // QSignalSpy::wait gives up after five seconds by default and then returns false.
        QVERIFY(changed.wait());

        QVERIFY(page.policyText().has_value());
        QVERIFY(!page.loadError());
        QVERIFY(!page.spinner());
        QTextBrowser* view = page.documentView();
        QVERIFY(view && view->isVisible());
        // The view is read-only and does not follow links by itself.
        QCOMPARE(view->textInteractionFlags(), Qt::NoTextInteraction);
        QVERIFY(!view->openLinks());

        QTextDocument* doc = view->document();
        QVERIFY(doc->toPlainText().contains(QStringLiteral("隐私政策")));
        int h1 = 0, h2 = 0, items = 0, paragraphs = 0;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            // Empty blocks only separate content and carry no styling to check.
            if (b.text().isEmpty())
                continue;
            // Format of the block's first fragment; for a list item that is the bullet marker, not
            // the item's text.
            const QTextCharFormat f = b.begin().fragment().charFormat();
            const int level = b.blockFormat().headingLevel();
            if (level == 1) {
                ++h1;
                QCOMPARE(f.foreground().color(), palette::ink());
                // The heading size is set in pixels; the next line requires that no point size was
                // set besides it.
                QCOMPARE(f.intProperty(QTextFormat::FontPixelSize), 22);
                QVERIFY(!f.hasProperty(QTextFormat::FontPointSize));
                QCOMPARE(f.font().pixelSize(), 22);
                QCOMPARE(f.fontWeight(), 900);
            } else if (level == 2) {
                ++h2;
                QCOMPARE(f.foreground().color(), palette::brandOrange());
                QCOMPARE(f.font().pixelSize(), 18);
                QCOMPARE(f.fontWeight(), 800);
            } else {
                // 21 px is a fixed line height, 1.5 times the 14 px body size.
                QCOMPARE(b.blockFormat().lineHeight(), 21.0); // 1.5 x 14 px
                QCOMPARE(b.blockFormat().lineHeightType(), int(QTextBlockFormat::FixedHeight));
                if (b.blockFormat().boolProperty(PrivacyPage::kListItemProperty)) {
                    ++items;
                    // The marker is text of its own: brand orange, extra bold; the item's text is ink.
                    QVERIFY(b.text().startsWith(QStringLiteral("• ")));
                    QCOMPARE(f.foreground().color(), palette::brandOrange());
                    QCOMPARE(f.fontWeight(), 800);
                    QTextCursor c(b);
                    // charFormat reports the character before the cursor, so position + 3 reads
                    // index 2, the first character after "• ".
                    c.setPosition(b.position() + 3);
                    QCOMPARE(c.charFormat().foreground().color(), palette::ink());
                    // A negative first-line indent hangs the marker to the left of the item's
                    // wrapped lines.
                    QVERIFY(b.blockFormat().textIndent() < 0);
                } else {
                    ++paragraphs;
                    QCOMPARE(f.foreground().color(), palette::ink());
                }
            }
        }
        // Exactly one top heading is required; the other counts are minimums.
        QCOMPARE(h1, 1);
        QVERIFY(h2 >= 4);
        QVERIFY(items >= 5);
        QVERIFY(paragraphs >= 2);
    }

    void orderedListsKeepTheirNumbers() {
        QTextDocument doc;
        // Ordered items keep their numbers as text, while bullet items get the "• " marker.
        doc.setMarkdown(QStringLiteral("1. 甲\n2. 乙\n3. 丙\n\n- 丁\n"));
        PrivacyPage::applyPolicyStyles(&doc);
        QStringList lines = doc.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines, (QStringList{"1. 甲", "2. 乙", "3. 丙", "• 丁"}));
    }

    void emptyPolicyRendersEmptyDocument() {
        PrivacyPage page(writeFile(QStringLiteral("empty.md"), QByteArray()));
        page.show();
        QSignalSpy changed(&page, &PrivacyPage::stateChanged);
        QVERIFY(changed.wait());
        // An empty file counts as a successful load: the text is an empty string, not nullopt, and
        // no error label appears.
        QCOMPARE(page.policyText(), std::optional<QString>(QString()));
        QVERIFY(!page.spinner());
        QVERIFY(!page.errorLabel());
        QVERIFY(page.documentView());
        QVERIFY(page.documentView()->document()->isEmpty());
        // Passes if a ring remains as a child, as long as it is not visible.
        QVERIFY(page.findChildren<ProgressRing*>().isEmpty() ||
                !page.findChildren<ProgressRing*>().first()->isVisible());
    }

    // A resource path that does not exist, a file path that does not exist, and a file whose bytes
    // are not valid UTF-8. Each one must end in the error state.
    void unreadablePolicyShowsTheReason_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing resource") << QStringLiteral(":/assets/no-such-policy.md");
        QTest::newRow("missing file") << m_dir.filePath(QStringLiteral("absent.md"));
        QTest::newRow("invalid UTF-8") << writeFile(QStringLiteral("bad.md"), QByteArray("# \xff\xfe broken"));
    }
    void unreadablePolicyShowsTheReason() {
        QFETCH(QString, path);
        PrivacyPage page(path);
        page.show();
        QSignalSpy changed(&page, &PrivacyPage::stateChanged);
        QVERIFY(changed.wait());
        QVERIFY(!page.policyText());
        QVERIFY(!page.documentView());
        QVERIFY(!page.spinner());
        QLabel* error = page.errorLabel();
        QVERIFY(error && error->isVisible());
        const QString prefix = QStringLiteral("无法加载隐私政策：");
        QVERIFY(error->text().startsWith(prefix));
        // The cause after the prefix must be longer than three characters; on failure the label's
        // text is printed.
        QVERIFY2(error->text().size() > prefix.size() + 3, qPrintable(error->text()));
        QCOMPARE(error->text(), *page.loadError());
        QVERIFY(error->alignment() & Qt::AlignHCenter);
    }

    // Deletes the page while its read is still pending, then lets the read finish. No warning may
    // be logged and no top-level widget may be left behind.
    void closingBeforeTheTextArrivesLeavesNothingBehind() {
        g_warnings.clear();
        g_previous = qInstallMessageHandler(collectWarnings);
        const int topLevels = QApplication::topLevelWidgets().size();
        {
            QWidget window;
            QPointer<PrivacyPage> page = new PrivacyPage(&window);
            QVERIFY(page->spinner());
            // Deleted directly, while the spinner still shows, so the load has not yet completed.
            delete page.data();
            QVERIFY(window.findChildren<QWidget*>().isEmpty());
        }
        // Let the pending read run and find the page gone.
        QTest::qWait(50);
        // Runs any deleteLater calls made meanwhile before the top-level widgets are counted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        qInstallMessageHandler(g_previous);
        QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
        QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));
    }

    // The router pops the privacy page before its text arrives. The page must be destroyed, and
    // the location must return to /home.
    void closingFromTheRouterBeforeTheTextArrives() {
        ProviderContainer container;
        MireloApp app(container);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        const int topLevels = QApplication::topLevelWidgets().size();
        QVERIFY(app.router().push(QStringLiteral("/privacy")));
        QPointer<QWidget> page = app.router().pushedPages().last();
        app.router().back();
        // QTRY, because the router may destroy the page later rather than at once.
        QTRY_VERIFY(page.isNull());
        QTest::qWait(20);
        QCOMPARE(app.router().location(), QStringLiteral("/home"));
        QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
    }
};

QTEST_MAIN(TestUiPrivacy)
#include "test_ui_privacy.moc"
