// The history tab driven as a person would: the real tab shell in the real window, the list entry on a real
// container, the service played by a scripted HTTP server and the records in a real SQLite store.
#include "app/mirelo_app.h"
#include "screens/app_window.h"
#include "features/common/alert_overlay.h"
#include "features/history/history_list_view.h"
#include "features/history/history_model.h"
#include "features/history/history_page.h"
#include "features/hub/shell_page.h"
#include "app/app_router.h"
#include "screen_fixture.h"
#include "theme/theme.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

// Tests the history tab by opening the real window on a fresh ScreenFixture for each test, tapping
// the navigation rail to the second tab, and scripting the fixture's HTTP server with replies in
// the order the tab's requests will use them. The page's model merges records saved in the local
// store with the service's list, sorted newest first. Rows are checked through rowIds, the store
// through storedIds, and load state through the container's historyProvider. Swipes and clicks are
// real mouse events on the list viewport and buttons, and QTRY waits cover reloads that finish on
// the event loop. Times are checked as local text, so the suite requires TZ to be Asia/Shanghai.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

// Lists row ids in display order, so one comparison checks both which rows show and the order they
// are in.
QStringList rowIds(const HistoryListModel* m) {
    QStringList ids;
    for (const HistoryItem& i : m->items())
        ids << i.id;
    return ids;
}

} // namespace

class HistoryPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<MireloApp> app;

    void openApp() {
        // A fixed 900 by 700 window, so the geometry used by swipes and pixel checks stays the
        // same from run to run.
        QVERIFY(openAppWindow(app, *f->container, QSize(900, 700)));
    }
    void tapTab(int index) {
        // Clicks the centre of the rail destination at index; in these tests 0 is the first tab
        // and 1 is history.
        NavigationRail* rail = app->router().shellPage()->rail();
        QTest::mouseClick(rail, Qt::LeftButton, {}, rail->destinationRect(index).center());
    }
    // Null until the history branch exists, and also null if branch 1 holds a page of another
    // type.
    HistoryPage* page() { return qobject_cast<HistoryPage*>(app->router().shell()->branchPage(1)); }
    void openHistoryTab() {
        openApp();
        tapTab(1);
        QVERIFY(page());
    }
    // Reads the provider's state rather than the page, so it turns true as soon as the load or
    // reload settles, whether it succeeded or failed.
    bool loaded() { return !f->container->read(historyProvider).isLoading; }
    // Drags the row of `id` horizontally by `dx` pixels with the mouse.
    void swipe(const QString& id, int dx) {
        HistoryListView* list = page()->listView();
        const QRect r = list->visualRect(page()->model()->index(page()->model()->rowOf(id)));
        // Starts a quarter of the row's width to the right of its centre, which leaves room for
        // long leftward drags.
        const QPoint start(r.center().x() + r.width() / 4, r.center().y());
        QWidget* vp = list->viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, start);
        // Four moves with the left button held, at a quarter, a half, three quarters and all of
        // dx; for dx = -300 they go to -75, -150, -225 and -300.
        for (int step = 1; step <= 4; ++step) {
            QMouseEvent move(QEvent::MouseMove, start + QPoint(dx * step / 4, 0), vp->mapToGlobal(start),
                             Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(vp, &move);
        }
        QTest::mouseRelease(vp, Qt::LeftButton, {}, start + QPoint(dx, 0));
    }
    // The three modes, from the service and from here.
    QList<HistoryItem> serviceRecords() {
        // Two service records with UTC times, srv-1 a day newer than srv-2; together with the
        // local dictation record they cover all three modes.
        return {f->record("srv-1", "translate", "把这条发到群里", "Send this to the group", "2025-03-07T06:05:09.000Z"),
                f->record("srv-2", "speak_edit", "改成更正式的语气", "我们计划于下周完成评审，如无异议将通过钉钉通知。",
                          "2025-03-06T01:00:00.000Z")};
    }

private Q_SLOTS:
    // Only checked here; the variable must already be set in the environment before the process
    // starts.
    void initTestCase() { QVERIFY2(qgetenv("TZ") == "Asia/Shanghai", "the test runs in UTC+8 (see CMakeLists)"); }
    void init() { f = std::make_unique<ScreenFixture>(); }
    // The app is destroyed before the fixture its window was opened on.
    void cleanup() {
        app.reset();
        f.reset();
    }

    void firstLoadShowsSpinnerThenMergedRows() {
        // A time with no zone is read as local time, so local-1 at 03-08 09:30 is the newest
        // record.
        f->save(f->record("local-1", "dictation", "嗯那个我们明天开会", "我们明天开会。", "2025-03-08T09:30:00"));
        ScriptedReply reply = ScriptedReply::json(historyJson(serviceRecords()));
        // The delay keeps the reply pending long enough for the loading state to be seen.
        reply.delayMs = 300;
        f->server.script(reply);
        openHistoryTab();
        QCOMPARE(page()->bodyState(), QStringLiteral("loading"));
        shoot(app.get(), "history-loading");
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("list"));
        // Newest first: local-1 at 03-08 09:30, srv-1 at 03-07 14:05 local, srv-2 at 03-06 09:00
        // local.
        QCOMPARE(rowIds(page()->model()), (QStringList{"local-1", "srv-1", "srv-2"}));
        const QAbstractItemModel* m = page()->model();
        QCOMPARE(m->index(0, 0).data(HistoryListModel::ModeLabelRole).toString(), QStringLiteral("口述"));
        QCOMPARE(m->index(1, 0).data(HistoryListModel::ModeLabelRole).toString(), QStringLiteral("翻译"));
        QCOMPARE(m->index(2, 0).data(HistoryListModel::ModeLabelRole).toString(), QStringLiteral("说话编辑"));
        // The service's UTC time shows in local time (UTC+8 here).
        QCOMPARE(m->index(1, 0).data(HistoryListModel::TimeTextRole).toString(), QStringLiteral("03-07 14:05"));
        // Screen readers read a row as its chip, time and texts.
        QCOMPARE(m->index(0, 0).data(Qt::AccessibleTextRole).toString(),
                 QStringLiteral("口述 · 03-08 09:30 · 我们明天开会。 · 嗯那个我们明天开会"));
        // The service's records are also written to the local store during the load.
        QCOMPARE(f->storedIds(), (QStringList{"local-1", "srv-1", "srv-2"}));
        shoot(app.get(), "history-list");
    }

    void chipAndTime_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("createdAt");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("time");
        // Worked values at UTC+8: 16:05Z becomes 00:05 the next day; 10:00+02:00 is 08:00 UTC and
        // so 16:00 local; zoneless times show as given, with seconds and milliseconds cut off
        // rather than rounded, so 23:59:59.999 stays 23:59.
        QTest::newRow("dictation, local time") << "dictation" << "2025-12-31T23:59:59.999" << "口述" << "12-31 23:59";
        QTest::newRow("translate, UTC") << "translate" << "2025-03-07T16:05:00Z" << "翻译" << "03-08 00:05";
        QTest::newRow("speak_edit, offset") << "speak_edit" << "2025-03-07T10:00:00+02:00" << "说话编辑"
                                            << "03-07 16:00";
        // Unknown and empty modes both fall back to the dictation chip.
        QTest::newRow("unknown mode") << "summary" << "2025-01-02T03:04:05" << "口述" << "01-02 03:04";
        QTest::newRow("empty mode") << "" << "2025-01-02T03:04:05" << "口述" << "01-02 03:04";
    }
    void chipAndTime() {
        QFETCH(QString, mode);
        QFETCH(QString, createdAt);
        QFETCH(QString, chip);
        QFETCH(QString, time);
        const HistoryItem item = f->record("x", mode, "r", "t", createdAt);
        // The static formatters are called directly, with no page involved.
        QCOMPARE(HistoryListModel::modeLabel(item.mode), chip);
        QCOMPARE(HistoryListModel::timeText(item.createdAt), time);
    }

    // A record without "mode" from the service reads as dictation.
    void missingModeFromServiceShowsDictationChip() {
        // The only record also lacks a creation time.
        f->server.script(ScriptedReply::json(R"([{"id":"srv-x","raw_text":"a","result_text":"b"}])"));
        openHistoryTab();
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("list"));
        QCOMPARE(page()->model()->index(0, 0).data(HistoryListModel::ModeLabelRole).toString(), QStringLiteral("口述"));
    }

    void emptyAndFailedBodies_data() {
        QTest::addColumn<bool>("storeUsable");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("service unreachable, no records")
            << true << "empty" << "暂无记录\n完成一次口述后将保存在本机，刷新后仍在。";
        QTest::newRow("store unusable") << false << "error" << "加载失败：Bad state: LocalStore 未 init";
    }
    void emptyAndFailedBodies() {
        QFETCH(bool, storeUsable);
        QFETCH(QString, state);
        QFETCH(QString, text);
        // Replaces the fixture made in init before any app exists, so the store can be made
        // unusable for this row.
        f = std::make_unique<ScreenFixture>(storeUsable);
        // The connection is reset, so the service fails: a usable store with no records gives the
        // empty state, and an unusable store gives the error text.
        f->server.script(ScriptedReply::reset());
        openHistoryTab();
        QTRY_VERIFY(loaded());
        QCOMPARE(page()->bodyState(), state);
        QCOMPARE(page()->messageText(), text);
        auto* message = page()->findChild<QLabel*>(QStringLiteral("historyMessage"));
        QVERIFY(message->isVisible());
        // The message label's accessible name equals its visible text.
        QCOMPARE(QAccessible::queryAccessibleInterface(message)->text(QAccessible::Name), text);
        shoot(app.get(), QStringLiteral("history-") + state);
    }

    // A reload leaves the list on screen; rows of records that stay keep their identity.
    void reloadKeepsListAndRowIdentity() {
        f->save(f->record("local-1", "dictation", "r", "one", "2025-03-06T10:00:00"));
        f->server.script(ScriptedReply::json(historyJson(serviceRecords())));
        openHistoryTab();
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("list"));
        // A persistent index stays valid only if the model updates rows in place instead of
        // resetting, so it tests row identity.
        const QPersistentModelIndex kept(page()->model()->index(page()->model()->rowOf("srv-1")));
        QVERIFY(kept.isValid());

        // The second list drops srv-2 and adds srv-3, dated 03-09 08:00 local, which is newer than
        // every other record.
        ScriptedReply slow = ScriptedReply::json(
            historyJson({serviceRecords()[0], f->record("srv-3", "dictation", "", "新", "2025-03-09T00:00:00Z")}));
        slow.delayMs = 300;
        f->server.script(slow);
        QTest::mouseClick(page()->reloadButton(), Qt::LeftButton);
        // Right after the click the reload is still in flight, yet the old rows stay on screen.
        QVERIFY(!loaded());
        QCOMPARE(page()->bodyState(), QStringLiteral("list"));
        // Before the reload: srv-1 at 03-07 14:05, local-1 at 03-06 10:00, srv-2 at 03-06 09:00,
        // all local times.
        QCOMPARE(rowIds(page()->model()), (QStringList{"srv-1", "local-1", "srv-2"}));
        QTRY_VERIFY(loaded());
        // srv-2 is gone because the service no longer lists it.
        QCOMPARE(rowIds(page()->model()), (QStringList{"srv-3", "srv-1", "local-1"}));
        QVERIFY(kept.isValid());
        QCOMPARE(kept.data(HistoryListModel::IdRole).toString(), QStringLiteral("srv-1"));
        // One request for the first load and one for the reload.
        QCOMPARE(f->requestsTo("/v1/history"), 2);
    }

    void swipe_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<double>("fraction"); // of the row's width, negative is to the left
        QTest::addColumn<bool>("serviceListsIt");
        QTest::addColumn<QStringList>("rowsAfter");
        QTest::addColumn<QStringList>("storedAfter");
        const QStringList all{"local-1", "srv-1", "srv-2"};
        // Each row gives the record to swipe, the swipe as a fraction of the viewport width,
        // whether the reload after a delete still lists the record, and the expected rows and
        // stored ids.
        QTest::newRow("local record swiped away") << "local-1" << -0.6 << true << QStringList{"srv-1", "srv-2"}
                                                  << QStringList{"srv-1", "srv-2"};
        QTest::newRow("short swipe springs back") << "local-1" << -0.2 << true << all << all;
        QTest::newRow("swipe to the right does nothing") << "local-1" << 0.6 << true << all << all;
        // A deleted service record returns when the reload lists it again; when the reload fails,
        // it stays gone from both the rows and the store.
        QTest::newRow("service record comes back") << "srv-1" << -0.6 << true << all << all;
        QTest::newRow("service record, service unreachable")
            << "srv-1" << -0.6 << false << QStringList{"local-1", "srv-2"} << QStringList{"local-1", "srv-2"};
    }
    void swipe() {
        QFETCH(QString, id);
        QFETCH(double, fraction);
        QFETCH(bool, serviceListsIt);
        QFETCH(QStringList, rowsAfter);
        QFETCH(QStringList, storedAfter);
        f->save(f->record("local-1", "dictation", "r", "one", "2025-03-08T10:00:00"));
        f->server.script(ScriptedReply::json(historyJson(serviceRecords())));
        // The first reply serves the opening load and the second serves the reload after a delete;
        // a reset makes that reload fail.
        f->server.script(serviceListsIt ? ScriptedReply::json(historyJson(serviceRecords())) : ScriptedReply::reset());
        openHistoryTab();
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("list"));
        const int requests = f->requestsTo("/v1/history");
        // The test treats a leftward swipe of more than 0.4 of the width as a delete; a -0.2 swipe
        // or any rightward swipe springs back.
        const bool deletes = fraction < -0.4;

        // dx is the fraction times the viewport width; for example, a viewport 800 pixels wide
        // gives -480 for -0.6.
        swipe(id, int(page()->listView()->viewport()->width() * fraction));
        // After release no row is left mid-swipe, whether it was deleted or sprang back.
        QVERIFY(page()->listView()->swipeId().isEmpty());
        if (deletes) {
            // Gone from the screen at once, then reloaded.
            QCOMPARE(page()->model()->rowOf(id), -1);
            QTRY_COMPARE(f->requestsTo("/v1/history"), requests + 1);
        }
        QTRY_VERIFY(loaded());
        QTRY_COMPARE(rowIds(page()->model()), rowsAfter);
        QCOMPARE(f->storedIds(), storedAfter);
        // A swipe that springs back sends no request.
        if (!deletes)
            QCOMPARE(f->requestsTo("/v1/history"), requests);
    }

    // While a row moves, the red background with the delete icon shows behind it.
    void swipeShowsRedBackground() {
        f->save(f->record("local-1", "dictation", "嗯那个我们明天开会", "我们明天开会。", "2025-03-08T10:00:00"));
        f->server.script(ScriptedReply::json(historyJson(serviceRecords())));
        openHistoryTab();
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("list"));
        HistoryListView* list = page()->listView();
        const QRect r = list->visualRect(page()->model()->index(0));
        QWidget* vp = list->viewport();
        // Presses 20 px in from the row's right edge and moves 150 px left without releasing, so
        // the row stays mid-swipe.
        const QPoint start(r.right() - 20, r.center().y());
        QTest::mousePress(vp, Qt::LeftButton, {}, start);
        QMouseEvent move(QEvent::MouseMove, start - QPoint(150, 0), vp->mapToGlobal(start), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
        QCOMPARE(list->swipeId(), QStringLiteral("local-1"));
        QCOMPARE(list->swipeOffset(), -150);
        const QImage shot = vp->grab().toImage();
        // A point 60 px in from the right edge lies inside the 150 px the row has uncovered, so
        // the background color there must be the danger red.
        QCOMPARE(shot.pixelColor(r.right() - 60, r.top() + 10), palette::dangerRed());
        shoot(app.get(), "history-swipe");
        QTest::mouseRelease(vp, Qt::LeftButton, {}, start - QPoint(150, 0));
        // After release all three records are still stored, so this short swipe deleted nothing.
        QCOMPARE(f->storedIds().size(), 3);
    }

    void clearDialog_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("storedAfter");
        const QStringList all{"local-1", "srv-1", "srv-2"};
        QTest::newRow("取消") << "cancel" << all;
        QTest::newRow("click outside the dialog") << "outside" << all;
        QTest::newRow("Escape") << "escape" << all;
        // The service's records come back with the reload; the local one is gone for good.
        QTest::newRow("清空") << "clear" << QStringList{"srv-1", "srv-2"};
    }
    void clearDialog() {
        QFETCH(QString, how);
        QFETCH(QStringList, storedAfter);
        f->save(f->record("local-1", "dictation", "r", "one", "2025-03-08T10:00:00"));
        f->server.script(ScriptedReply::json(historyJson(serviceRecords())));
        // One reply for the first load and one for the reload after clearing.
        f->server.script(ScriptedReply::json(historyJson(serviceRecords())));
        openHistoryTab();
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("list"));
        QCOMPARE(page()->clearButton()->accessibleName(), QStringLiteral("清空本地"));
        QCOMPARE(page()->clearButton()->toolTip(), QStringLiteral("清空本地"));
        QCOMPARE(page()->reloadButton()->accessibleName(), QStringLiteral("刷新"));

        QTest::mouseClick(page()->clearButton(), Qt::LeftButton);
        // openOn returns the overlay open on the page, or null when none is open.
        AlertOverlay* alert = AlertOverlay::openOn(page());
        QVERIFY(alert && alert->isVisible());
        QCOMPARE(alert->accessibleName(), QStringLiteral("清空历史？"));
        QCOMPARE(alert->accessibleDescription(), QStringLiteral("将删除本机全部历史记录（不可恢复）。"));
        const auto actions = alert->findChildren<QPushButton*>(QStringLiteral("alertAction"));
        // Buttons in child order: cancel first, clear second.
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QStringLiteral("取消"));
        QCOMPARE(actions[1]->text(), QStringLiteral("清空"));
        QVERIFY(actions[0]->isVisible() && actions[1]->isVisible());
        shoot(app.get(), "history-clear-dialog");

        if (how == QLatin1String("cancel"))
            QTest::mouseClick(actions[0], Qt::LeftButton);
        else if (how == QLatin1String("outside"))
            QTest::mouseClick(alert, Qt::LeftButton, {}, QPoint(5, 5));
        else if (how == QLatin1String("escape"))
            QTest::keyClick(alert, Qt::Key_Escape);
        else
            QTest::mouseClick(actions[1], Qt::LeftButton);
        // The dialog closes in every case.
        QTRY_VERIFY(!AlertOverlay::openOn(page()));
        if (how == QLatin1String("clear")) {
            QTRY_COMPARE(f->requestsTo("/v1/history"), 2);
            QTRY_VERIFY(loaded());
            QCOMPARE(rowIds(page()->model()), storedAfter);
        } else {
            // No reload is expected here; the short wait gives any stray request time to arrive
            // before the count is checked.
            QTest::qWait(50);
            QCOMPARE(f->requestsTo("/v1/history"), 1);
        }
        QCOMPARE(f->storedIds(), storedAfter);
    }

    // Once the tab has been shown, a writer's invalidation reloads the list even while another tab is in front.
    void invalidationReloadsWhileTabHidden() {
        // Empty lists for the first load and for the reload that the invalidation triggers.
        f->server.script(ScriptedReply::json("[]"));
        f->server.script(ScriptedReply::json("[]"));
        openHistoryTab();
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("empty"));
        tapTab(0);
        QVERIFY(!page()->isVisible());
        // A new local record with its own id, saved to the store while another tab is in front.
        const HistoryItem rec = f->store->createLocalHistory("dictation", "原文", "结果");
        f->save(rec);
        // Invalidating the provider, as a writer would, triggers the reload even though the page
        // is hidden.
        f->container->invalidate(historyProvider);
        QTRY_COMPARE(f->requestsTo("/v1/history"), 2);
        QTRY_COMPARE(rowIds(page()->model()), QStringList{rec.id});
        QCOMPARE(page()->bodyState(), QStringLiteral("list"));
    }

    // Long texts are cut: rows keep a bounded height whatever the record holds.
    void longTextsKeepRowsBounded() {
        // 200 repeats, far more text than any row can show.
        const QString longText = QString(QStringLiteral("很长的识别结果")).repeated(200);
        f->save(f->record("local-long", "dictation", longText, longText, "2025-03-08T10:00:00"));
        f->save(f->record("local-short", "dictation", "短", "短", "2025-03-07T10:00:00"));
        f->server.script(ScriptedReply::reset());
        openHistoryTab();
        QTRY_COMPARE(page()->bodyState(), QStringLiteral("list"));
        HistoryListView* list = page()->listView();
        // Waits until the list has laid out the second row.
        QTRY_VERIFY(list->visualRect(page()->model()->index(1)).height() > 0);
        const int longH = list->visualRect(page()->model()->index(0)).height();
        const int shortH = list->visualRect(page()->model()->index(1)).height();
        const QFontMetrics result(themeFont(14, 600)), raw(themeFont(12, 500));
        // The long row is exactly two result lines and one raw line taller than the single-line
        // short row, so the result text is cut after three lines and the raw text after two.
        QCOMPARE(longH - shortH, 2 * result.lineSpacing() + 1 * raw.lineSpacing());
        shoot(app.get(), "history-long");
    }
};

// Runs the private slots with init before and cleanup after each one; initTestCase runs once
// before all of them.
QTEST_MAIN(HistoryPageTest)
#include "test_history_page.moc"
