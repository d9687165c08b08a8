// The pieces every screen shares: the error box and the page state's detached operations.
#include "common/errors.h"
#include "features/common/alert_overlay.h"
#include "features/common/error_box.h"
#include "features/common/page_state.h"
#include "features/common/text_view.h"
#include "theme/theme.h"

#include <QAccessible>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorotimer.h>

namespace {

QStringList g_log;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    g_log << message;
}

class SampleState : public PageState {
    Q_OBJECT
public:
    int steps = 0;
    // Waits, then touches the state only if it is still there; fails when asked to.
    QCoro::Task<> operation(bool fail) {
        const auto self = guard();
        QTimer t;
        t.setSingleShot(true);
        t.start(10);
        co_await t;
        if (!self)
            co_return;
        ++steps;
        notifyChanged();
        if (fail)
            throw ServiceError(QStringLiteral("boom"));
    }
};

} // namespace

class ScreenCommonTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { applyAppTheme(); }

    void errorBoxShowsMessageAndRetry_data() {
        QTest::addColumn<int>("look");
        QTest::newRow("inline") << int(ErrorBox::Look::Inline);
        QTest::newRow("card") << int(ErrorBox::Look::Card);
    }
    void errorBoxShowsMessageAndRetry() {
        QFETCH(int, look);
        QWidget window;
        auto* box = new ErrorBox(ErrorBox::Look(look), &window);
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!box->isVisible());

        QSignalSpy retries(box, &ErrorBox::retryPressed);
        box->setError(QStringLiteral("请求失败：Exception: x\n若持续失败，请刷新页面或检查网络。"));
        box->setRetry(QStringLiteral("重试"), true);
        QVERIFY(box->isVisible());
        QCOMPARE(box->message(), QStringLiteral("请求失败：Exception: x\n若持续失败，请刷新页面或检查网络。"));
        // Screen readers read the message as shown, line break included.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box->messageView());
        QCOMPARE(iface->text(QAccessible::Name), box->message());
        QCOMPARE(box->retryButton()->accessibleName(), QStringLiteral("重试"));
        QTest::mouseClick(box->retryButton(), Qt::LeftButton);
        QCOMPARE(retries.size(), 1);

        // A disabled retry stays visible and ignores presses.
        box->setRetry(QStringLiteral("请重新按住口述"), false);
        QVERIFY(box->retryButton()->isVisible());
        QTest::mouseClick(box->retryButton(), Qt::LeftButton);
        QCOMPARE(retries.size(), 1);

        box->clearRetry();
        QVERIFY(!box->retryButton()->isVisible());
        box->setError(std::nullopt);
        QVERIFY(!box->isVisible());
    }

    // An operation that outlives its state returns quietly; one that fails is logged instead of ending the
    // process.
    void launchedOperationsOutliveTheirStateSafely() {
        g_log.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureLog);
        auto* state = new SampleState;
        state->launch(state->operation(/*fail=*/true));
        QTRY_COMPARE(state->steps, 1);
        QTRY_COMPARE(g_log.size(), 1);
        QVERIFY2(g_log[0].startsWith(QStringLiteral("SampleState failed: Exception: boom")), qPrintable(g_log[0]));

        state->launch(state->operation(false));
        delete state;
        QTest::qWait(50); // the operation resumes after its wait and finds the state gone
        qInstallMessageHandler(previous);
        QCOMPARE(g_log.size(), 1);
    }

    // A confirm question whose page (or whole window) goes while it is open: the alert goes with its page, and the
    // coroutine waiting for the answer goes on as if it was cancelled instead of staying suspended.
    void confirmEndsWhenItsPageGoes_data() {
        QTest::addColumn<bool>("wholeWindow");
        QTest::newRow("page closed") << false;
        QTest::newRow("window closed") << true;
    }
    void confirmEndsWhenItsPageGoes() {
        QFETCH(bool, wholeWindow);
        auto* window = new QWidget;
        window->resize(500, 400);
        auto* page = new QWidget(window);
        page->resize(500, 400);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        std::optional<bool> answer;
        auto asking = AlertOverlay::askToConfirm(page, QStringLiteral("清空？"), QStringLiteral("不可恢复"),
                                                 QStringLiteral("清空"));
        asking.then([&answer](bool confirmed) { answer = confirmed; });
        QPointer<AlertOverlay> alert = AlertOverlay::openOn(window);
        QVERIFY(alert && alert->isVisible());
        QTest::qWait(20);
        QVERIFY(!answer);
        if (wholeWindow) {
            delete window;
        } else {
            delete page;
            QVERIFY(!AlertOverlay::openOn(window));
        }
        QTRY_VERIFY(answer.has_value());
        QCOMPARE(*answer, false);
        QTRY_VERIFY(!alert);
        if (!wholeWindow)
            delete window;
    }
};

QTEST_MAIN(ScreenCommonTest)
#include "test_screen_common.moc"
