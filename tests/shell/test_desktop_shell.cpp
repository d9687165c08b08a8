// The desktop shell's state tables against fakes of the window, tray and hotkey layers, a scripted native host
// on the real channel registry, a scripted service on 127.0.0.1, a fake microphone and a real history box.

#include "api/api_client.h"
#include "api/scripted_server.h"
#include "api/segment_service.h"
#include "audio/audio_recorder_service.h"
#include "audio/fake_audio_plugins.h"
#include "audio/synthetic_speech.h"
#include "channel/native_contract.h"
#include "common/coro.h"
#include "desktop_fakes.h"
#include "features/home/hub_banner.h"
#include "features/onboarding/onboarding.h"
#include "insert/fake_insertion_host.h"
#include "insert/insertion_port.h"
#include "providers/providers.h"
#include "shell/bootstrap.h"
#include "shell/dictate_controller.h"
#include "shell/overlay_host.h"
#include "shell/shell_state.h"
#include "shell/single_instance.h"
#include "shell/voice_bar.h"
#include "store/box_store.h"
#include "store/desktop_prefs.h"
#include "store/local_store.h"
#include "theme/theme.h"
#include "widgets/modal_overlay.h"

#include <QClipboard>
#include <QFile>
#include <QRandomGenerator>
#include <QGuiApplication>
#include <QLabel>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QVBoxLayout>
#include <QThread>

namespace {

// Messages of the "mirelo" category collected since init(); tests look for fixed prefixes rather
// than whole lines.
QStringList g_log;
// Installed as the Qt message handler by init(); messages of any other category are neither kept
// nor printed.
void captureLog(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    if (QByteArray(ctx.category) == "mirelo")
        g_log << msg;
}
// Matches on the start of a line, so a test can check the fixed head of a message whose tail
// carries a changing error text.
bool logged(const QString& prefix) {
    return std::any_of(g_log.begin(), g_log.end(), [&](const QString& l) { return l.startsWith(prefix); });
}

// What the scripted native host answers to "startDictateHotkey".
enum class HostAnswer { yes, no, empty, missing, platformError };

// Answers the hotkey method channel as the native host would, according to answer, and keeps every
// method name it receives in calls, in order.
struct ScriptedHotkeyHost {
    HostAnswer answer = HostAnswer::yes;
    QStringList calls;
    // Must run before the service starts; with missing the handler is set empty, so the channel
    // has no host at all rather than a host that answers nothing.
    void install() {
        const QString ch = QString::fromLatin1(native_contract::kHotkeyChannel);
        if (answer == HostAnswer::missing) {
            MethodChannelHost::setHandler(ch, {});
            return;
        }
        // The handler captures this, so the host object has to outlive every call on the channel;
        // each test keeps it on its stack, and init and cleanup reset the registry around it.
        MethodChannelHost::setHandler(ch, [this](MethodCall call) -> QCoro::Task<QVariant> {
            calls << call.method;
            return reply(answer, call.method);
        });
    }
    // The stop method gets an empty value whatever answer holds; any other method gets true,
    // false, a thrown PlatformException, or an empty value for the empty answer.
    static QCoro::Task<QVariant> reply(HostAnswer a, QString method) {
        if (method == QLatin1String(native_contract::kStopDictateHotkey))
            co_return QVariant();
        switch (a) {
        case HostAnswer::yes:
            co_return true;
        case HostAnswer::no:
            co_return false;
        case HostAnswer::platformError:
            throw PlatformException(QStringLiteral("x11"), QStringLiteral("no display"));
        default:
            co_return QVariant();
        }
    }
};

// Builds a transcribe response body; the text is spliced into the JSON as it is, so callers pass
// plain text without quotes or backslashes.
QByteArray transcribed(const char* text) {
    return QByteArray("{\"raw_text\":\"") + text + "\",\"provider\":\"t\"}";
}
// A polish response in which only the polished text varies; the original is fixed and the change
// list empty.
QByteArray polished(const char* text) {
    return QByteArray("{\"original\":\"x\",\"polished\":\"") + text + "\",\"changes\":[],\"provider\":\"p\"}";
}

// A container wired to the scripted service, a fake microphone, a history box in a temporary folder and the
// insertion port on a scripted host.
struct Pipeline {
    // Declared first because members are built in declaration order: the folder must exist before
    // boxes is built from its path.
    QTemporaryDir dir;
    // A scripted HTTP service on the loopback; scripted replies are handed out in the order they
    // were queued.
    ScriptedServer server;
    std::shared_ptr<FakeRecorderState> mic = std::make_shared<FakeRecorderState>();
    std::shared_ptr<FakePermissionState> permission = std::make_shared<FakePermissionState>();
    // Must come after dir and before store, which is built from a pointer to it.
    BoxStore boxes{dir.path()};
    std::shared_ptr<LocalStore> store = std::make_shared<LocalStore>(&boxes);
    ProviderContainer container;
    FakeInsertionHost host; // answers captureTarget with the session "s1"

    // With unreachable the API client points at a closed port, so every request fails with a
    // connection error instead of consuming a scripted reply.
    explicit Pipeline(bool unreachable = false) {
        // The store is initialised synchronously before it goes into the container, so the
        // controller finds it ready when it saves history.
        syncWait(store->init());
        container.overrideWithValue(localStoreProvider, store);
        ApiTimeouts t;
        // Five-second limits on transcribe and polish keep a stuck request from hanging a test
        // without cutting the 300–400 ms delays the tests script.
        t.transcribeMs = t.polishMs = 5000;
        // Port 1 on the loopback: nothing listens there, the connection is refused.
        const QString base = unreachable ? QStringLiteral("http://127.0.0.1:1") : server.baseUrl();
        container.overrideWithValue(apiClientProvider, std::make_shared<ApiClient>(base, t));
        // Overridden with a factory, not a value: the service is built on first read around the
        // shared mic and permission states, so a test can still change them through mic and
        // permission after construction.
        container.overrideProvider(audioRecorderProvider, [this](ProviderContainer&) {
            return std::make_shared<AudioRecorderService>(std::make_unique<FakeRecorder>(mic),
                                                          std::make_unique<FakePermission>(permission));
        });
        // The insertion host starts answering before any dictation can ask it for a target.
        host.serve();
        // A timing of 0 lets a finished dictation go back to idle at once instead of after the
        // usual delay; tests that must see the success state set 60000.
        controller().setTiming({0});
    }
    // The tests rely on every read returning the same controller, so timing set here and state
    // read later belong to one object.
    DesktopDictateController& controller() { return container.read(desktopDictateControllerProvider); }
    DesktopDictatePhase phase() { return controller().state().phase; }
    AudioRecorderService& recorder() { return container.read(audioRecorderProvider); }
    // Counts every insertText the host received, whatever it answered.
    int inserted() const { return int(host.inserted.size()); }
};

// What the host answers to "insertText"; nothing: it gives no answer.
using InsertReply = std::optional<DesktopInsertResult>;

// A successful insertion by method with the third field empty; rows copy it and then set
// clipboardLost or unconfirmed on the copy.
InsertReply insertedBy(DesktopInsertMethod method) {
    return DesktopInsertResult{true, method, std::nullopt};
}

} // namespace

// Registers the row types so QTest data columns and QFETCH can carry them.
Q_DECLARE_METATYPE(HostAnswer)
Q_DECLARE_METATYPE(InsertReply)
Q_DECLARE_METATYPE(ScriptedReply)
Q_DECLARE_METATYPE(DisplayInfo)
Q_DECLARE_METATYPE(DesktopDictateState)
Q_DECLARE_METATYPE(DesktopDictatePhase)

class DesktopShellTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each test starts with an empty channel registry and an empty log, and captures its own
    // messages from here on.
    void init() {
        MethodChannelHost::reset();
        g_log.clear();
        qInstallMessageHandler(captureLog);
    }
    // Restores Qt's default handler and drops every channel handler, including any that still
    // captures a ScriptedHotkeyHost from the test that just ended.
    void cleanup() {
        qInstallMessageHandler(nullptr);
        MethodChannelHost::reset();
    }

    // ---- window controller ----

    void firstShowHappensOnceEitherWay() {
        // The ready callback may run before or after the init task completes; both orders must end
        // in exactly one show.
        for (bool readyFirst : {true, false}) {
            auto win = std::make_shared<FakeWindow>();
            DesktopWindowController c(win, {0});
            // The init task is held but not awaited yet, so with readyFirst the callback runs
            // before the task completes.
            auto task = c.init();
            if (readyFirst)
                syncWait(win->readyCallback());
            syncWait(std::move(task));
            if (!readyFirst)
                syncWait(win->readyCallback());
            QCOMPARE(win->calls.count(QStringLiteral("show")), 1);
            // Takes the three calls starting at the first preventClose: prevent-close, show and
            // focus must follow each other with nothing in between.
            QCOMPARE(win->calls.mid(win->calls.indexOf(QStringLiteral("preventClose")), 3),
                     QStringList({"preventClose", "show", "focus"}));
            QVERIFY(win->preventClose);
            // The hub size the controller requests through waitUntilReadyToShow is 980x720,
            // replacing the fake's initial 800x600.
            QCOMPARE(win->sz, QSize(980, 720));
        }
    }

    // Every change of the window's shape reaches the shell state, also those the bootstrap does not drive: the
    // tray's item shows the hub while the bar is up, the close button hides the hub to the tray.
    void windowFlagsReachTheShellState() {
        auto win = std::make_shared<FakeWindow>();
        ShellState shell;
        DesktopWindowController c(win, {0}, &shell);
        // Counts every changed emission of the shell state from here on.
        QSignalSpy changed(&shell, &ShellState::changed);
        // Entering overlay mode reports both the bar and the hub as up.
        syncWait(c.enterOverlayMode());
        QVERIFY(shell.overlayActive() && shell.hubVisible());
        syncWait(c.showHub());
        QVERIFY(!shell.overlayActive() && shell.hubVisible());
        QCOMPARE(win->sz, QSize(980, 720));
        // The close button hides the window: the shell reports neither the bar nor the hub.
        syncWait(c.onWindowClose());
        QVERIFY(!shell.overlayActive() && !shell.hubVisible());
        QVERIFY(!win->visible);
        QCOMPARE(changed.count(), 4); // the bar, back from the bar, the hub, the tray
    }

    // Expected positions are the bar's top-left: the 360x72 bar is centred across the work area
    // with its top 120 px above the work area's bottom, e.g. (1920 − 360) / 2 = 780 and 1040 − 120
    // = 920; without a work area the whole display is used, giving (460, 680) on 1280x800.
    void voiceBarPlacement_data() {
        QTest::addColumn<DisplayInfo>("display");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("work area above a bottom taskbar")
            << DisplayInfo{QSize(1920, 1080), QSize(1920, 1040), QPoint(0, 0)} << QPoint(780, 920);
        QTest::newRow("work area beside a left panel")
            << DisplayInfo{QSize(1280, 800), QSize(1216, 776), QPoint(64, 24)} << QPoint(64 + 428, 24 + 776 - 120);
        QTest::newRow("no work area reported") << DisplayInfo{QSize(1280, 800), std::nullopt, std::nullopt}
                                               << QPoint(460, 680);
    }
    void voiceBarPlacement() {
        QFETCH(DisplayInfo, display);
        QFETCH(QPoint, expected);
        auto win = std::make_shared<FakeWindow>();
        win->display = display;
        DesktopWindowController c(win);
        syncWait(c.enterOverlayMode());
        QCOMPARE(win->pos, expected);
        QCOMPARE(win->sz, QSize(360, 72));
        QVERIFY(win->titleBarHidden && win->skipTaskbar && win->onTop);
        QVERIFY2(!win->focusable, "the voice bar must never take the keyboard focus");
        QVERIFY(win->visible);
    }

    // Entering twice must not overwrite the saved hub geometry with the bar's own 360x72 size and
    // position.
    void overlayTwiceKeepsFirstGeometryAndRestoresIt() {
        auto win = std::make_shared<FakeWindow>();
        win->sz = QSize(1000, 700);
        win->pos = QPoint(33, 44);
        DesktopWindowController c(win);
        syncWait(c.enterOverlayMode());
        syncWait(c.enterOverlayMode());
        // savedSize and savedPosition are optionals; dereferencing them also checks that the first
        // entry saved them.
        QCOMPARE(*c.savedSize(), QSize(1000, 700));
        QCOMPARE(*c.savedPosition(), QPoint(33, 44));
        // Leaving restores the saved size and position and undoes every flag the bar set.
        syncWait(c.exitOverlayMode(false));
        QCOMPARE(win->sz, QSize(1000, 700));
        QCOMPARE(win->pos, QPoint(33, 44));
        QVERIFY(!c.overlayActive && win->visible && win->focusable && !win->onTop && !win->titleBarHidden);
    }

    // With no saved geometry the controller falls back to the 980x720 hub and centres it.
    void exitWithoutSavedGeometryCentresTheHub() {
        auto win = std::make_shared<FakeWindow>();
        DesktopWindowController c(win);
        syncWait(c.exitOverlayMode(false));
        QCOMPARE(win->sz, QSize(980, 720));
        QVERIFY(win->calls.contains(QStringLiteral("center")));
    }

    // The hub is hidden to the tray before the bar comes up, so leaving the bar hides the window
    // again instead of showing the hub.
    void exitAfterTheHubWasHiddenHidesAgain() {
        auto win = std::make_shared<FakeWindow>();
        DesktopWindowController c(win);
        syncWait(c.hideToTray());
        syncWait(c.enterOverlayMode());
        syncWait(c.exitOverlayMode(false));
        QVERIFY(!win->visible);
        QVERIFY(!c.hubVisible);
    }

    // A display query that throws is handled by centring the bar, without any log line.
    void failingDisplayCentresAndFailingStepIsLogged() {
        auto win = std::make_shared<FakeWindow>();
        win->failDisplay = true;
        DesktopWindowController c(win);
        syncWait(c.enterOverlayMode());
        QVERIFY(win->calls.contains(QStringLiteral("center")));
        QVERIFY(g_log.isEmpty());
        // From here the onTop step throws: the exit must log it under its method prefix and still
        // complete.
        win->failAt = QStringLiteral("onTop");
        syncWait(c.exitOverlayMode(false));
        QVERIFY(logged(QStringLiteral("DesktopWindow.exitOverlayMode: ")));
        QVERIFY(!c.overlayActive);
        QVERIFY(win->visible); // it always ends with a show or a hide
    }

    // showHub leaves overlay mode and ends with a focus call, so the hub takes the keyboard.
    void showHubLeavesOverlayAndCloseHides() {
        auto win = std::make_shared<FakeWindow>();
        DesktopWindowController c(win);
        syncWait(c.enterOverlayMode());
        syncWait(c.showHub());
        QVERIFY(!c.overlayActive && c.hubVisible);
        QCOMPARE(win->sz, QSize(980, 720));
        QCOMPARE(win->calls.last(), QStringLiteral("focus"));
        syncWait(c.onWindowClose());
        QVERIFY(!win->visible && !c.hubVisible);
    }

    // ---- hotkey service ----

    void hotkeyStart_data() {
        // Columns: the host's answer, which plugin key refuses, the expected label, how many
        // plugin keys end up registered, and a prefix expected among the logged lines.
        QTest::addColumn<HostAnswer>("answer");
        QTest::addColumn<bool>("failCtrl");
        QTest::addColumn<bool>("failAlt");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("plugins");
        QTest::addColumn<QString>("log");
        // A host that confirms with true owns the key, so no plugin key is registered.
        QTest::newRow("native confirmed") << HostAnswer::yes << false << false << "Right Alt" << 0
                                          << "DesktopHotkey: native bare key (Right Alt)";
        // Every other host outcome falls back to both plugin keys, and the label names both.
        QTest::newRow("native false") << HostAnswer::no << false << false << "Right Alt / Ctrl+Win+Space" << 2
                                      << "DesktopHotkey: plugin fallback (Right Alt / Ctrl+Win+Space)";
        QTest::newRow("native empty") << HostAnswer::empty << false << false << "Right Alt / Ctrl+Win+Space" << 2
                                      << "DesktopHotkey: plugin fallback (";
        QTest::newRow("no host") << HostAnswer::missing << false << false << "Right Alt / Ctrl+Win+Space" << 2
                                 << "DesktopHotkey: plugin fallback (";
        QTest::newRow("host error") << HostAnswer::platformError << false << false << "Right Alt / Ctrl+Win+Space"
                                    << 2 << "DesktopHotkey native failed: ";
        // Right Alt refused: only Ctrl+Win+Space stays registered and the label names it alone.
        QTest::newRow("right alt refused") << HostAnswer::no << false << true << "Ctrl+Win+Space" << 1
                                           << "DesktopHotkey Right Alt plugin register skipped: ";
        // Ctrl+Win+Space, which is registered first, refused: no plugin key stays registered even
        // though Right Alt is not set to fail, and the label becomes the not-registered text.
        QTest::newRow("nothing registers") << HostAnswer::no << true << false << "未注册（请检查辅助功能权限）" << 0
                                           << "DesktopHotkey plugin register failed: ";
    }
    void hotkeyStart() {
        QFETCH(HostAnswer, answer);
        QFETCH(bool, failCtrl);
        QFETCH(bool, failAlt);
        QFETCH(QString, label);
        QFETCH(int, plugins);
        QFETCH(QString, log);
        ScriptedHotkeyHost host;
        host.answer = answer;
        host.install();
        auto keys = std::make_shared<FakeHotkeys>();
        keys->failCtrlWinSpace = failCtrl;
        keys->failRightAlt = failAlt;
        // The service gets the fake plugin layer; the native host is reached through the channel
        // registry installed just above.
        DesktopHotkeyService s(keys);
        int toggles = 0;
        // The callback counts toggles; a plugin key's handler must reach it.
        syncWait(s.start([&]() -> QCoro::Task<> {
            ++toggles;
            co_return;
        }));
        QCOMPARE(s.label, label);
        QCOMPARE(keys->active.size(), plugins);
        // When the check fails the message lists every captured line, joined with bars.
        QVERIFY2(logged(log), qPrintable(g_log.join(u'|')));
        // A missing host is an ordinary fallback and must not be logged as a native failure.
        if (answer == HostAnswer::missing)
            QVERIFY(!logged(QStringLiteral("DesktopHotkey native failed")));
        if (plugins > 0) {
            QCOMPARE(keys->calls.first(), QStringLiteral("register CtrlWinSpace")); // Ctrl+Win+Space first
            // Pressing the first active key runs the toggle callback exactly once.
            keys->press(0);
            QCOMPARE(toggles, 1);
        }
    }

    // A chosen key at start that the host did not install: the binding in force is what was installed, and the
    // service says why (a host answering a bare true only knows its default key).
    void chosenKeyNotInstalledAtStart_data() {
        QTest::addColumn<HostAnswer>("answer");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("problem");
        // A bare true only vouches for the host's default key, so the chosen chord is not in force
        // and the problem says the platform cannot change the key.
        QTest::newRow("bare true") << HostAnswer::yes << "Right Alt"
                                   << "此平台暂不支持更换快捷键，仍使用 Right Alt";
        // A refusing or absent host: the chord fell back to the plugin keys, and the problem names
        // the chord and the fallback.
        QTest::newRow("refused") << HostAnswer::no << "Right Alt / Ctrl+Win+Space"
                                 << "「Ctrl+Shift+K」未能生效，已改用 Right Alt / Ctrl+Win+Space";
        QTest::newRow("no host") << HostAnswer::missing << "Right Alt / Ctrl+Win+Space"
                                 << "「Ctrl+Shift+K」未能生效，已改用 Right Alt / Ctrl+Win+Space";
    }
    void chosenKeyNotInstalledAtStart() {
        QFETCH(HostAnswer, answer);
        QFETCH(QString, label);
        QFETCH(QString, problem);
        ScriptedHotkeyHost host;
        host.answer = answer;
        host.install();
        DesktopHotkeyService s(std::make_shared<FakeHotkeys>());
        // A chord in hold mode is asked for; after start, binding() must report the default
        // binding that is actually in force.
        s.setBinding({HotkeyChoice::chord, QStringLiteral("Ctrl+Shift+K"), TriggerMode::hold});
        syncWait(s.start([]() -> QCoro::Task<> { co_return; }));
        QCOMPARE(s.label, label);
        QCOMPARE(s.startProblem(), problem);
        QVERIFY(s.binding().isDefault());
        // The default key asked for and installed is no problem.
        s.setBinding(HotkeyBinding());
        syncWait(s.start([]() -> QCoro::Task<> { co_return; }));
        QCOMPARE(s.startProblem(), QString());
    }

    // The host refuses, so the plugin path is in force; the host's channel must still carry
    // toggles.
    void hostToggleAndSecondStart() {
        ScriptedHotkeyHost host;
        host.answer = HostAnswer::no;
        host.install();
        auto keys = std::make_shared<FakeHotkeys>();
        DesktopHotkeyService s(keys);
        int toggles = 0;
        auto toggle = [&]() -> QCoro::Task<> {
            ++toggles;
            co_return;
        };
        syncWait(s.start(toggle));
        // The host's "dictateToggle" reaches the callback even on the plugin path, with or without arguments;
        // other methods are answered empty.
        const QString ch = QString::fromLatin1(native_contract::kHotkeyChannel);
        // dictateToggle is answered with an empty value.
        QCOMPARE(syncWait(MethodChannelHost::invokeApp(ch, QStringLiteral("dictateToggle"))), QVariant());
        (void)syncWait(MethodChannelHost::invokeApp(ch, QStringLiteral("dictateToggle"), QVariantMap{{"x", 1}}));
        (void)syncWait(MethodChannelHost::invokeApp(ch, QStringLiteral("somethingElse")));
        // Both dictateToggle calls count, with and without a map argument; somethingElse does not.
        QCOMPARE(toggles, 2);
        host.calls.clear();
        keys->calls.clear();
        // A second start first unregisters both plugin keys and stops the host's hotkey, then
        // registers again, leaving exactly two active keys.
        syncWait(s.start(toggle));
        QCOMPARE(keys->calls.mid(0, 2), QStringList({"unregister", "unregister"}));
        QCOMPARE(host.calls.first(), QStringLiteral("stopDictateHotkey"));
        QCOMPARE(keys->active.size(), 2);
    }

    // ---- tray ----

    void trayMenuAndClicks() {
        auto tray = std::make_shared<FakeTray>();
        DesktopTrayService s(tray);
        QStringList done;
        // Builds a callback that records its name, so the order in done shows which menu item or
        // mouse event ran which action.
        auto cb = [&done](QString name) {
            return [&done, name]() -> QCoro::Task<> {
                done << name;
                co_return;
            };
        };
        // The settings callback is set before start; start takes quit, hub and dictate, in that
        // order.
        s.setOnSettings(cb(QStringLiteral("settings")));
        syncWait(s.start(cb(QStringLiteral("quit")), cb(QStringLiteral("hub")), cb(QStringLiteral("dictate"))));
        QVERIFY(s.installed());
        QCOMPARE(tray->icon, QStringLiteral("assets/brand/app_icon.png"));
        QCOMPARE(tray->tooltip, QStringLiteral("芦汐输入法"));
        QCOMPARE(tray->menu.size(), 5);
        QCOMPARE(tray->menu[0].label, QStringLiteral("显示主窗口"));
        // The dictate item names the default key with its fallback in parentheses.
        QCOMPARE(tray->menu[1].label, QStringLiteral("开始口述（Right Alt（备选：Ctrl+Win+Space））"));
        QCOMPARE(tray->menu[2].label, QStringLiteral("设置…"));
        // The fourth item is a disabled separator.
        QVERIFY(tray->menu[3].separator && tray->menu[3].disabled);
        QCOMPARE(tray->menu[4].label, QStringLiteral("退出"));
        // Clicking all five items in order gives hub, dictate, settings and quit; the separator
        // adds nothing.
        for (const auto& item : tray->menu)
            tray->listener.onMenuItemClick(item);
        // Neither an unknown item nor a right mouse-down adds an action; the left mouse-down adds
        // a second hub.
        tray->listener.onMenuItemClick({QStringLiteral("other"), QStringLiteral("x")});
        tray->listener.onMouse(TrayMouseEvent::rightDown);
        tray->listener.onMouse(TrayMouseEvent::leftDown);
        QCOMPARE(done, QStringList({"hub", "dictate", "settings", "quit", "hub"}));
    }

    // The first tray step throws: start must catch it, log it and stop before the menu is set.
    void trayFailureIsLoggedAndSwallowed() {
        auto tray = std::make_shared<FakeTray>();
        tray->failAt = QStringLiteral("icon");
        DesktopTrayService s(tray);
        // Empty callbacks are enough, since the failure comes before any of them is stored or
        // used.
        syncWait(s.start({}, {}, {}));
        QVERIFY(!s.installed());
        QVERIFY(logged(QStringLiteral("DesktopTray start failed: ")));
        QVERIFY(!tray->calls.contains(QStringLiteral("menu")));
    }

    // ---- dictation controller ----

    void dictationOutcome_data() {
        // Columns: service replies in queue order, the host's insertText answer, phase and status
        // after the ending press, the error detail (empty: not checked, "*": any non-empty text),
        // history records, and the delivery route saved with the record.
        QTest::addColumn<QList<ScriptedReply>>("replies");
        QTest::addColumn<InsertReply>("insertReply");
        QTest::addColumn<DesktopDictatePhase>("phase");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("records");
        QTest::addColumn<QString>("route"); // kept with the history record
        // Each delivery method has its own status text and is saved under its own route name.
        QTest::newRow("uia") << QList<ScriptedReply>{ScriptedReply::json(transcribed("ni hao")),
                                                     ScriptedReply::json(polished("你好。"))}
                             << insertedBy(DesktopInsertMethod::uia) << DesktopDictatePhase::success << "已插入到当前输入框"
                             << "" << 1 << "uia";
        QTest::newRow("input method") << QList<ScriptedReply>{ScriptedReply::json(transcribed("ni hao")),
                                                              ScriptedReply::json(polished("你好。"))}
                                      << insertedBy(DesktopInsertMethod::inputMethod) << DesktopDictatePhase::success
                                      << "已插入到当前输入框"
                                      << "" << 1 << "inputMethod";
        QTest::newRow("paste") << QList<ScriptedReply>{ScriptedReply::json(transcribed("a")),
                                                       ScriptedReply::json(polished("A。"))}
                               << insertedBy(DesktopInsertMethod::clipboardPaste) << DesktopDictatePhase::success
                               << "已通过粘贴插入" << "" << 1 << "clipboardPaste";
        // A lost clipboard still counts as success; the status gains a note about the replaced
        // clipboard.
        InsertReply lost = insertedBy(DesktopInsertMethod::clipboardPaste);
        lost->clipboardLost = true;
        QTest::newRow("paste, previous clipboard not saved")
            << QList<ScriptedReply>{ScriptedReply::json(transcribed("a")), ScriptedReply::json(polished("A。"))} << lost
            << DesktopDictatePhase::success << "已通过粘贴插入；原剪贴板内容未能保存，已被本次文字替换" << "" << 1
            << "clipboardPaste";
        // The host could not see the text arrive: it is on the clipboard and maybe in the field.
        InsertReply unsure = insertedBy(DesktopInsertMethod::clipboardOnly);
        unsure->unconfirmed = true;
        // The saved route is the method name followed by " unconfirmed"; the status is the same
        // for clipboard-only and the virtual keyboard.
        QTest::newRow("nothing confirms the text arrived")
            << QList<ScriptedReply>{ScriptedReply::json(transcribed("a")), ScriptedReply::json(polished("A。"))}
            << unsure << DesktopDictatePhase::success << "已复制，可能未插入（请先查看输入框，没有再粘贴）" << "" << 1
            << "clipboardOnly unconfirmed";
        // Typed through a virtual keyboard (Wayland): sent, never seen, and recorded as such.
        InsertReply typed = insertedBy(DesktopInsertMethod::virtualKeyboard);
        typed->unconfirmed = true;
        QTest::newRow("typed, nothing reads it back")
            << QList<ScriptedReply>{ScriptedReply::json(transcribed("a")), ScriptedReply::json(polished("A。"))}
            << typed << DesktopDictatePhase::success << "已复制，可能未插入（请先查看输入框，没有再粘贴）" << "" << 1
            << "virtualKeyboard unconfirmed";
        // No answer from the host: the result ends up on the clipboard and the route is
        // clipboardOnly.
        QTest::newRow("host gives no answer")
            << QList<ScriptedReply>{ScriptedReply::json(transcribed("a")), ScriptedReply::json(polished("A。"))}
            << InsertReply() << DesktopDictatePhase::success << "已复制到剪贴板（请手动粘贴）" << "" << 1
            << "clipboardOnly";
        // A blank transcription is an error before polish or insertion, and nothing is saved.
        QTest::newRow("silence") << QList<ScriptedReply>{ScriptedReply::json(transcribed("  "))} << InsertReply()
                                 << DesktopDictatePhase::error << "识别结果为空"
                                 << "未识别到有效语音，请靠近麦克风再说一遍。" << 0 << "";
        // No reply scripted, so the pipeline uses the closed port; the detail only has to be
        // non-empty.
        QTest::newRow("service unreachable") << QList<ScriptedReply>{} << InsertReply()
                                      << DesktopDictatePhase::error << "无网络" << "*" << 0 << "";
        // The transcribe request fails with HTTP 500; no polish reply is queued.
        QTest::newRow("service error") << QList<ScriptedReply>{ScriptedReply::http(500, "{\"detail\":\"boom\"}")}
                                       << InsertReply() << DesktopDictatePhase::error << "失败" << "*" << 0 << "";
    }
    void dictationOutcome() {
        QFETCH(QList<ScriptedReply>, replies);
        QFETCH(InsertReply, insertReply);
        QFETCH(DesktopDictatePhase, phase);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(int, records);
        QFETCH(QString, route);
        // No scripted reply at all: the service is not listening.
        Pipeline p(replies.isEmpty());
        for (const auto& r : replies)
            p.server.script(r);
        // What insertText answers; an empty optional means the host gives no answer.
        p.host.result = insertReply;
        // The first toggle starts listening; the target is captured before the microphone starts.
        syncWait(p.controller().toggle());
        QCOMPARE(p.phase(), DesktopDictatePhase::listening);
        QCOMPARE(p.controller().state().status, QStringLiteral("聆听中…再按快捷键结束"));
        QCOMPARE(p.host.calls.first(), QStringLiteral("captureTarget")); // before the microphone
        // Created after the first press, so the spy counts only the states of the ending press.
        QSignalSpy states(&p.controller(), &DesktopDictateController::changed);
        // The second toggle returns after upload, polish, insertion and saving.
        syncWait(p.controller().toggle());
        QCOMPARE(p.phase(), phase);
        QCOMPARE(p.controller().state().status, status);
        if (detail == QLatin1String("*"))
            QVERIFY(p.controller().state().error && !p.controller().state().error->isEmpty());
        else if (!detail.isEmpty())
            QCOMPARE(*p.controller().state().error, detail);
        // Records are saved only on success: errors leave the history empty.
        QCOMPARE(p.store->loadHistory().size(), records);
        if (phase == DesktopDictatePhase::success) {
            const HistoryItem item = p.store->loadHistory().first();
            QCOMPARE(item.mode, QStringLiteral("dictation"));
            QCOMPARE(item.delivery, route);
            QCOMPARE(p.controller().state().resultText, item.resultText);
            // The note shown after insertion is the status text itself.
            QCOMPARE(p.controller().state().insertNote, std::optional<QString>(status));
            QCOMPARE(p.host.calls.last(), QStringLiteral("insertText"));
            // The insertion goes to the session captured on the first press.
            QCOMPARE(p.host.inserted.last().sessionId, std::optional<QString>(QStringLiteral("s1")));
            if (!insertReply)
                QCOMPARE(QGuiApplication::clipboard()->text(), item.resultText);
            // Back to idle with empty texts once the (injected) 2 s have passed.
            QTRY_COMPARE(p.phase(), DesktopDictatePhase::idle);
            QCOMPARE(p.controller().state().status, QString());
        } else {
            QVERIFY(p.host.inserted.isEmpty());
        }
        // At least two states were emitted by the ending press.
        QVERIFY(states.count() >= 2);
    }

    void pressWhileProcessingAndCancel() {
        Pipeline p;
        // The transcribe reply is delayed 300 ms, so the controller is still processing when the
        // third press arrives.
        p.server.script(ScriptedReply{ScriptedReply::json(transcribed("a")).bytes, 300});
        p.server.script(ScriptedReply::json(polished("A")));
        syncWait(p.controller().toggle());
        // The ending press is kept running, not awaited.
        auto running = p.controller().toggle();
        QTRY_COMPARE(p.controller().state().status, QStringLiteral("正在上传并识别…"));
        const DesktopDictateState before = p.controller().state();
        syncWait(p.controller().toggle()); // ignored while processing
        // The whole state, compared with DesktopDictateState's equality, is untouched by the
        // ignored press.
        QCOMPARE(p.controller().state(), before);
        syncWait(std::move(running));
        QCOMPARE(p.phase(), DesktopDictatePhase::success);

        // Cancel while listening: the recording is discarded and the next toggle starts afresh.
        syncWait(p.controller().toggle());
        QCOMPARE(p.phase(), DesktopDictatePhase::listening);
        syncWait(p.controller().cancel());
        QCOMPARE(p.phase(), DesktopDictatePhase::idle);
        QCOMPARE(p.controller().state().status, QStringLiteral("已取消"));
        syncWait(p.controller().toggle());
        QCOMPARE(p.phase(), DesktopDictatePhase::listening);
    }

    // A dictation with pauses, against a service with the segment extension (its text grows on the bar while
    // recording, and the ending press finishes the segments instead of uploading), one without it (the request of
    // the whole-file upload as it always was) and one that refuses a segment (the whole file after all).
    void segmentedDictation_data() {
        // raw is the transcription stored in history: the joined segment texts, or the whole-file
        // transcription.
        QTest::addColumn<bool>("extension");
        QTest::addColumn<QList<int>>("refused");
        QTest::addColumn<QString>("raw");
        QTest::newRow("segments") << true << QList<int>{} << "一句二句三句";
        QTest::newRow("service without the extension") << false << QList<int>{} << "整段";
        // Refusing segment 1, the second, sends the whole file instead.
        QTest::newRow("a segment refused: the whole file") << true << QList<int>{1} << "整段";
    }
    void segmentedDictation() {
        QFETCH(bool, extension);
        QFETCH(QList<int>, refused);
        QFETCH(QString, raw);
        Pipeline p;
        // Answers the segment endpoints on the same server; recognise maps a segment number, from
        // 0, to its text.
        SegmentService service(p.server);
        service.recognise = [](int seq) { return QStringList{"一句", "二句", "三句"}.value(seq); };
        service.refused = QSet<int>(refused.begin(), refused.end());
        // With this health answer the controller treats the service as one without the segment
        // extension.
        if (!extension)
            p.server.answerHealth(R"({"status":"ok","version":"test"})");
        // The whole-file transcription is queued only when that path will be taken; the polish
        // reply is queued in every row.
        const bool wholeFile = !extension || !refused.isEmpty();
        if (wholeFile)
            p.server.script(ScriptedReply::json(transcribed("整段")));
        p.server.script(ScriptedReply::json(polished("结果。")));
        // The bar shows the controller's live text as segments come back.
        VoiceBar bar(p.container);

        syncWait(p.controller().toggle());
        QCOMPARE(p.phase(), DesktopDictatePhase::listening);
        // Three 1.5 s tones with two 0.8 s silences between them; each silence ends a segment.
        const Synth speech = synthesise(QStringLiteral("t1500 s800 t1500 s800 t1500"));
        // Up to the middle of the last phrase: two pauses have cut two segments.
        const qsizetype split = qsizetype(speech.pcm.size()) - 800 * kSynthRate / 1000;
        // Feeds the samples from 0 to split; the second capture feeds the rest.
        p.mic->capture(speech.pcm, 0, split);
        if (extension && refused.isEmpty()) {
            QTRY_COMPARE(p.controller().state().liveText, QStringLiteral("一句二句"));
            QCOMPARE(bar.text(), QStringLiteral("一句二句"));
            QCOMPARE(bar.textLabel()->text(), QStringLiteral("一句二句"));
            QCOMPARE(p.phase(), DesktopDictatePhase::listening);
        } else {
            // With a refusal the sign is the second segment attempt; without the extension it is
            // the single health request.
            QTRY_VERIFY(extension ? service.attempts.size() == 2 : p.server.healthRequests() == 1);
            // A short wait shows the live text does not grow any further.
            QTest::qWait(100);
            // After the refusal only the first segment's text remains; without the extension there
            // is none.
            QCOMPARE(p.controller().state().liveText, extension ? QStringLiteral("一句") : QString());
        }
        p.mic->capture(speech.pcm, split);
        // The ending press finishes the segments, or uploads the whole file.
        syncWait(p.controller().toggle());
        QCOMPARE(p.phase(), DesktopDictatePhase::success);
        QCOMPARE(p.store->loadHistory().size(), 1);
        QCOMPARE(p.store->loadHistory().first().rawText, raw);
        QCOMPARE(p.store->loadHistory().first().resultText, QStringLiteral("结果。"));

        QStringList targets;
        // Segment requests are left out; only the other endpoints are compared, in order.
        for (const ReceivedRequest& r : p.server.requests()) {
            if (!r.target.startsWith("/v1/dictation/segments"))
                targets << QString::fromLatin1(r.target);
        }
        const QStringList expected =
            wholeFile ? QStringList{"/v1/dictation/transcribe", "/v1/polish"} : QStringList{"/v1/polish"};
        QCOMPARE(targets, expected);
        if (wholeFile) {
            // The whole recording, in the body the upload has always had.
            const auto& all = p.server.requests();
            const ReceivedRequest& upload = *std::find_if(all.begin(), all.end(), [](const ReceivedRequest& r) {
                return r.target == "/v1/dictation/transcribe";
            });
            const Json body = Json::parse(upload.body.toStdString());
            QStringList keys;
            for (const auto& [key, value] : body.items())
                keys << QString::fromStdString(key);
            // The key names are compared in this order.
            QCOMPARE(keys, QStringList({"language", "mime_type", "duration_ms", "audio_base64"}));
            // The body must equal what transcribeBody builds from the recorder's file content, the
            // body's own duration and audio/mp4.
            QCOMPARE(upload.body, ApiClient::transcribeBody(p.mic->content, body["duration_ms"].get<qint64>(),
                                                            QStringLiteral("audio/mp4")));
        }
        if (!extension)
            QVERIFY(service.segmentRequests().isEmpty());
        else if (refused.isEmpty())
            QCOMPARE(service.finishes, 1);
        else
            QTRY_COMPARE(service.cancels.size(), 1); // what the service holds of it is dropped
    }

    // A cancel in the middle: the service is told to drop the dictation, nothing reaches the history.
    void cancelDropsTheSegments() {
        Pipeline p;
        SegmentService service(p.server);
        // The answer to segment 1 is delayed 300 ms, so it arrives after the cancel.
        service.delayMs = {{1, 300}};
        syncWait(p.controller().toggle());
        const Synth speech = synthesise(QStringLiteral("t1500 s800 t1500 s800 t1500"));
        p.mic->capture(speech.pcm);
        // Two attempts: both pauses have cut a segment.
        QTRY_COMPARE(service.attempts.size(), 2);
        syncWait(p.controller().cancel());
        QTRY_COMPARE(service.cancels.size(), 1);
        // The cancel names the one dictation the service knows about.
        QCOMPARE(service.ids(), QSet<QString>{service.cancels.first()});
        QTest::qWait(400); // the late answer of the second segment has come
        QCOMPARE(p.controller().state().liveText, QString());
        QCOMPARE(p.phase(), DesktopDictatePhase::idle);
        QVERIFY(p.store->loadHistory().isEmpty());
        // The service holds no dictation once the cancel is through.
        QVERIFY(service.dictations.isEmpty());
    }

    // Sequences of presses and cancels against a slow host (target capture), a slow microphone and a scripted
    // service, through the bootstrap as the hotkey drives it. Steps: "press" (a hotkey press, not waited for),
    // "cancel" (the voice bar's ✕: cancel, then settle and hide), "settle" (the overlay host's late settle),
    // "until:<status>", "phase:<n>", "wait:<ms>", "random" (20 presses, cancels and tray clicks within 2 s).
    // After each row: nothing left recording, and the next dictation works.
    void sequencesThatMustHold_data() {
        // Columns: the step script, the host's target-capture delay, replies, insertText answer,
        // then the expected phase, status, detail part, records, insertions and bar state, each -1
        // or empty to skip.
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("captureDelayMs");
        QTest::addColumn<QList<ScriptedReply>>("replies");
        QTest::addColumn<InsertReply>("insertReply");
        QTest::addColumn<int>("phase"); // -1: any phase with a worded state
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail"); // a part of the error detail
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("overlay"); // 1: the bar is up, 0: it has gone, -1: either
        using P = DesktopDictatePhase;
        // Builds the transcribe and polish replies of one dictation, each with its own delay in
        // ms.
        const auto said = [](const char* raw, const char* text, int transcribeDelayMs = 0, int polishDelayMs = 0) {
            return QList<ScriptedReply>{ScriptedReply{ScriptedReply::json(transcribed(raw)).bytes, transcribeDelayMs},
                                        ScriptedReply{ScriptedReply::json(polished(text)).bytes, polishDelayMs}};
        };
        // A failed insertion with its own message; the row expects an error phase with one saved
        // record.
        const InsertReply unavailable =
            DesktopInsertResult{false, DesktopInsertMethod::clipboardOnly, QStringLiteral("剪贴板不可用")};

        // Target capture takes 400 ms; a second press 30 ms in must still end in one full
        // dictation; phase:3 waits for the value the row then expects as success.
        QTest::newRow("tap, tap again during target capture")
            << "press wait:30 press phase:3" << 400 << said("a", "A。") << insertedBy(DesktopInsertMethod::uia)
            << int(P::success) << "已插入到当前输入框" << "" << 1 << 1 << 1;
        // Cancelled during a polish that answers 400 ms late; the late reply must neither insert
        // nor save.
        QTest::newRow("cancel while polishing, the late reply arrives")
            << "press press until:正在润色… cancel wait:700" << 0 << said("a", "A。", 0, 400)
            << insertedBy(DesktopInsertMethod::uia) << int(P::idle) << "已取消" << "" << 0 << 0 << 0;
        // The first run's transcription answers 400 ms late, while the second dictation is
        // listening; it must not end or change the new one.
        QTest::newRow("cancel, new dictation, the old reply arrives")
            << "press press until:正在上传并识别… cancel press phase:1 wait:600" << 0
            << said("a", "A。", 400) + said("b", "B。") << insertedBy(DesktopInsertMethod::uia) << int(P::listening)
            << "聆听中…再按快捷键结束" << "" << 0 << 0 << 1;
        // Three replies only: the cancelled run consumes the late transcription, and the new run
        // gets the second transcription and the polish, giving one record and one insertion.
        QTest::newRow("cancel, new dictation, the old reply arrives, the new one ends")
            << "press press until:正在上传并识别… cancel press phase:1 wait:600 press phase:3" << 0
            << QList<ScriptedReply>{ScriptedReply{ScriptedReply::json(transcribed("a")).bytes, 400},
                                    ScriptedReply::json(transcribed("b")), ScriptedReply::json(polished("B。"))}
            << insertedBy(DesktopInsertMethod::uia) << int(P::success)
            << "已插入到当前输入框" << "" << 1 << 1 << 1;
        // A blank transcription ends in the error phase; a press within the leave timer listens
        // again, and the late settle must leave the bar up.
        QTest::newRow("error, retry within the leave timer")
            << "press press phase:4 press phase:1 wait:400 settle" << 0 << QList<ScriptedReply>{ScriptedReply::json(transcribed("  "))}
            << InsertReply() << int(P::listening) << "聆听中…再按快捷键结束" << "" << 0 << 0 << 1;
        // The failed insertion still keeps its record, and the detail must mention the history.
        QTest::newRow("host answers that the clipboard is unavailable")
            << "press press phase:4" << 0 << said("a", "A。") << unavailable << int(P::error) << "未能插入"
            << "历史" << 1 << 1 << 1;
        QTest::newRow("cancel while recording") << "press phase:1 wait:100 cancel wait:100" << 0 << said("a", "A。")
                                                << InsertReply() << int(P::idle) << "已取消" << "" << 0 << 0 << 0;
        // Cancelled 20 ms after the press, while the microphone's 60 ms start is still running.
        QTest::newRow("cancel while the recorder starts") << "press wait:20 cancel wait:300" << 0 << said("a", "A。")
                                                          << InsertReply() << int(P::idle) << "已取消" << "" << 0 << 0
                                                          << 0;
        // Twenty dictations' worth of replies, each 60 ms late, so the random run never runs out
        // of answers.
        QList<ScriptedReply> many;
        for (int i = 0; i < 20; ++i)
            many += said("x", "X。", 60, 60);
        // Every check but the final invariants is switched off with -1 or an empty text.
        QTest::newRow("20 random presses within 2 s") << "random" << 150 << many << insertedBy(DesktopInsertMethod::uia) << -1
                                                      << "" << "" << -1 << -1 << -1;
    }
    void sequencesThatMustHold() {
        using P = DesktopDictatePhase;
        QFETCH(QString, script);
        QFETCH(int, captureDelayMs);
        QFETCH(QList<ScriptedReply>, replies);
        QFETCH(InsertReply, insertReply);
        QFETCH(int, phase);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(int, records);
        QFETCH(int, inserted);
        QFETCH(int, overlay);
        Pipeline p;
        for (const auto& r : replies)
            p.server.script(r);
        p.host.result = insertReply;
        // The delays in the fakes open the windows the sequences aim at.
        p.host.captureDelayMs = captureDelayMs;
        p.mic->startDelayMs = 60;
        p.mic->stopDelayMs = 30;
        // 60 s keeps a success from turning into idle during a sequence.
        p.controller().setTiming({60000});
        ScriptedHotkeyHost host;
        host.install();
        auto win = std::make_shared<FakeWindow>();
        auto tray = std::make_shared<FakeTray>();
        // The bootstrap's own delay is 150 ms; the window controller's is set to 0 next.
        DesktopBootstrap b(win, tray, std::make_shared<FakeHotkeys>(), {150});
        b.window.setTiming({0});
        syncWait(b.startShell(p.container));
        DesktopDictateController& c = p.controller();
        QStringList files; // every recording the microphone was given
        // Adds the microphone's current file if it is new; run before every step and after each
        // action of the random run.
        auto noteFile = [&] {
            if (!p.mic->path.isEmpty() && !files.contains(p.mic->path))
                files << p.mic->path;
        };
        // A hotkey press is not awaited, as a real one would not be.
        auto press = [&] { fireAndForget(b._toggleDictate()); };
        // The bar's cancel button: a controller cancel and a settle with true, neither awaited.
        auto cancel = [&] {
            fireAndForget(c.cancel());
            fireAndForget(b.state().settle(true));
        };
        for (const QString& step : script.split(u' ')) {
            noteFile();
            // The text after the first colon; empty for steps that have none.
            const QString arg = step.section(u':', 1);
            if (step == QLatin1String("press")) {
                press();
            } else if (step == QLatin1String("cancel")) {
                cancel();
            } else if (step == QLatin1String("settle")) {
                // The overlay host's late settle, with false, awaited.
                syncWait(b.state().settle(false));
            } else if (step.startsWith(QLatin1String("until:"))) {
                QTRY_COMPARE_WITH_TIMEOUT(c.state().status, arg, 5000);
            } else if (step.startsWith(QLatin1String("phase:"))) {
                QTRY_COMPARE_WITH_TIMEOUT(int(c.state().phase), arg.toInt(), 5000);
            } else if (step.startsWith(QLatin1String("wait:"))) {
                QTest::qWait(arg.toInt());
            } else if (step == QLatin1String("random")) {
                // The fixed seed gives the same sequence in every run.
                QRandomGenerator random(18);
                for (int i = 0; i < 20; ++i) {
                    // One third each for a press, a cancel and a click on the tray's dictate item.
                    switch (random.bounded(3)) {
                    case 0:
                        press();
                        break;
                    case 1:
                        cancel();
                        break;
                    default:
                        tray->listener.onMenuItemClick(tray->menu[1]);
                        break;
                    }
                    // Up to 99 ms between actions, so twenty actions take at most about 2 s.
                    QTest::qWait(int(random.bounded(100)));
                    noteFile();
                }
                // Then wait: every queued press handled, nothing processing any more.
                QTRY_VERIFY_WITH_TIMEOUT(!c.pressesPending() && c.state().phase != P::processing, 15000);
                // The extra wait lets events of the last actions land before the checks.
                QTest::qWait(300);
            }
        }
        noteFile();
        const DesktopDictateState st = c.state();
        // -1 skips the phase and status checks.
        if (phase >= 0) {
            QCOMPARE(int(st.phase), phase);
            QCOMPARE(st.status, status);
        }
        // Whatever the sequence, the state is worded: idle, or a phase with its headline.
        QVERIFY2(st.phase == P::idle || !st.status.isEmpty(), qPrintable(st.status));
        if (!detail.isEmpty())
            QVERIFY2(st.error && st.error->contains(detail), qPrintable(st.error.value_or(QString())));
        if (records >= 0)
            QCOMPARE(p.store->loadHistory().size(), records);
        if (inserted >= 0)
            QCOMPARE(p.inserted(), inserted);
        if (overlay >= 0)
            QCOMPARE(int(b.window.overlayActive), overlay);
        // The microphone runs exactly while the state says listening, and only the current dictation holds it.
        const bool listening = st.phase == P::listening;
        // QTRY because the fake microphone takes 30 ms to stop.
        QTRY_COMPARE(p.mic->recording, listening);
        // The recorder is leased to a dictation exactly while the state says listening.
        QCOMPARE(p.recorder().leased(), listening);
        // No recording is left in the temporary folder but the one being made.
        for (const QString& f : files)
            QVERIFY2(!QFile::exists(f) || (listening && f == p.mic->path), qPrintable(f));

        // The next dictation works.
        if (listening) {
            // A listening state is cancelled first, so the next dictation starts from idle.
            cancel();
            QTRY_VERIFY(!p.mic->recording);
        }
        QTRY_VERIFY(!c.pressesPending());
        QTest::qWait(200); // requests of stale runs land before the new script
        // Drops replies the row left unused before the fresh pair is queued.
        p.server.clearScript();
        p.server.script(ScriptedReply::json(transcribed("next")));
        p.server.script(ScriptedReply::json(polished("下一次。")));
        // A method the rows do not use, so the result shows this run's own insertion.
        p.host.result = insertedBy(DesktopInsertMethod::accessibility);
        press();
        QTRY_COMPARE_WITH_TIMEOUT(c.state().phase, P::listening, 5000);
        QTRY_VERIFY(p.mic->recording);
        press();
        QTRY_COMPARE_WITH_TIMEOUT(c.state().phase, P::success, 5000);
        QCOMPARE(c.state().resultText, QStringLiteral("下一次。"));
        QTRY_VERIFY(!p.mic->recording);
        QVERIFY(!p.recorder().leased());
    }

    void startFailures_data() {
        QTest::addColumn<bool>("denied");
        QTest::addColumn<QString>("detailStart");
        // The expected detail start is empty, so any detail passes.
        QTest::newRow("no permission") << true << "";
        QTest::newRow("no microphone") << false << "启动录音失败：";
    }
    void startFailures() {
        QFETCH(bool, denied);
        QFETCH(QString, detailStart);
        Pipeline p;
        // Denied now and after asking, so requesting permission does not help.
        if (denied)
            p.permission->current = p.permission->afterRequest = PermissionStatus::denied;
        else
            p.mic->failStart = true;
        syncWait(p.controller().toggle());
        QCOMPARE(p.phase(), DesktopDictatePhase::error);
        QCOMPARE(p.controller().state().status, QStringLiteral("无法录音"));
        QVERIFY(p.controller().state().error->startsWith(detailStart));
    }

    // ---- bootstrap ----

    void startShellWiresBridgeOnce_data() {
        QTest::addColumn<bool>("trayFails");
        QTest::addColumn<HostAnswer>("answer");
        QTest::addColumn<bool>("pluginFails");
        QTest::addColumn<QString>("label");
        QTest::newRow("all well") << false << HostAnswer::yes << false << "Right Alt";
        QTest::newRow("tray fails") << true << HostAnswer::yes << false << "Right Alt";
        QTest::newRow("no key at all") << false << HostAnswer::no << true << "未注册（请检查辅助功能权限）";
    }
    void startShellWiresBridgeOnce() {
        QFETCH(bool, trayFails);
        QFETCH(HostAnswer, answer);
        QFETCH(bool, pluginFails);
        QFETCH(QString, label);
        ScriptedHotkeyHost host;
        host.answer = answer;
        host.install();
        auto win = std::make_shared<FakeWindow>();
        auto tray = std::make_shared<FakeTray>();
        // An empty failAt never matches an operation name, so the tray works.
        tray->failAt = trayFails ? QStringLiteral("icon") : QString();
        auto keys = std::make_shared<FakeHotkeys>();
        keys->failCtrlWinSpace = pluginFails;
        DesktopBootstrap b(win, tray, keys, {0});
        b.window.setTiming({0});
        ProviderContainer container;
        syncWait(b.startShell(container)); // prepares the window first
        QVERIFY(b.windowPrepared());
        QCOMPARE(win->calls.count(QStringLiteral("show")), 1);
        // The failure may be logged by the bootstrap or by the tray service; without a failure
        // neither line appears.
        QCOMPARE(trayFails, logged(QStringLiteral("DesktopBootstrap tray failed: ")) ||
                                logged(QStringLiteral("DesktopTray start failed: ")));
        QCOMPARE(b.state().hotkeyLabel(), label);
        // True only in the row where no key could be registered.
        QCOMPARE(b.state().hotkeyUnavailable(), pluginFails);
        QVERIFY(logged(QStringLiteral("DesktopBootstrap ready · hotkey=") + label));
        if (!trayFails)
            QCOMPARE(tray->menu[1].label, QStringLiteral("开始口述（Right Alt（备选：Ctrl+Win+Space））"));

        // A second startShell must add no window, tray or host calls.
        const QStringList before = win->calls + tray->calls;
        const int hostCalls = host.calls.size();
        syncWait(b.startShell(container));
        QCOMPARE(win->calls + tray->calls, before);
        QCOMPARE(host.calls.size(), hostCalls);

        // The views' way back from the bar reaches the window.
        syncWait(b.window.enterOverlayMode());
        QVERIFY(b.state().overlayActive());
        // Settling with false leaves overlay mode and keeps the hub shown.
        syncWait(b.state().settle(false));
        QVERIFY(!b.window.overlayActive && !b.state().overlayActive());
        QVERIFY(b.state().hubVisible());
    }

    void toggleRoundTrip_data() {
        QTest::addColumn<bool>("fromTray");
        QTest::newRow("hub shown") << false;
        QTest::newRow("hub hidden in the tray") << true;
    }
    void toggleRoundTrip() {
        QFETCH(bool, fromTray);
        Pipeline p;
        p.server.script(ScriptedReply::json(transcribed("ni hao")));
        p.server.script(ScriptedReply::json(polished("你好。")));
        p.host.result = insertedBy(DesktopInsertMethod::accessibility);
        ScriptedHotkeyHost host;
        host.install();
        auto win = std::make_shared<FakeWindow>();
        auto tray = std::make_shared<FakeTray>();
        DesktopBootstrap b(win, tray, std::make_shared<FakeHotkeys>(), {0});
        b.window.setTiming({0});
        syncWait(b.startShell(p.container));
        // The hub's geometry changes after start; it must come back after the bar.
        win->sz = QSize(900, 650);
        win->pos = QPoint(70, 80);
        // From the tray the hub is hidden first, so after the dictation the window stays hidden.
        if (fromTray)
            syncWait(b.window.hideToTray());

        // First press: from the tray's dictate item or the host's key.
        if (fromTray)
            tray->listener.onMenuItemClick(tray->menu[1]);
        else
            (void)syncWait(MethodChannelHost::invokeApp(QString::fromLatin1(native_contract::kHotkeyChannel),
                                                        QStringLiteral("dictateToggle")));
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::listening);
        QVERIFY(b.window.overlayActive && b.state().overlayActive());
        // The window has become the 360x72 bar that never takes focus.
        QCOMPARE(win->sz, QSize(360, 72));
        QVERIFY(!win->focusable);
        // The bar was shown before the target was captured.
        QVERIFY(win->visible);

        // The second press runs the whole pipeline and the settle delay before the host gets its answer.
        p.controller().setTiming({60000});
        (void)syncWait(MethodChannelHost::invokeApp(QString::fromLatin1(native_contract::kHotkeyChannel),
                                                    QStringLiteral("dictateToggle")));
        // invokeApp returns only after the whole pipeline has run, so no QTRY is needed.
        QCOMPARE(p.phase(), DesktopDictatePhase::success);
        QCOMPARE(p.controller().state().status, QStringLiteral("已插入到当前输入框"));
        // The bar leaves after the bootstrap's delay, here 0.
        QTRY_VERIFY(!b.window.overlayActive);
        QCOMPARE(win->visible, !fromTray);
        QCOMPARE(b.window.hubVisible, !fromTray);
        if (!fromTray) {
            QCOMPARE(win->sz, QSize(900, 650));
            QCOMPARE(win->pos, QPoint(70, 80));
        }
        QVERIFY(!b.state().overlayActive());
        QCOMPARE(b.state().hubVisible(), !fromTray);
    }

    // The hold trigger: the key down starts a dictation, up ends it (the whole pipeline runs); up after a chord
    // cancels; a release with nothing listening does nothing.
    void holdTriggerPressStartsReleaseStops() {
        Pipeline p;
        p.server.script(ScriptedReply::json(transcribed("ni hao")));
        p.server.script(ScriptedReply::json(polished("你好。")));
        p.host.result = insertedBy(DesktopInsertMethod::accessibility);
        ScriptedHotkeyHost host;
        host.install();
        auto win = std::make_shared<FakeWindow>();
        DesktopBootstrap b(win, std::make_shared<FakeTray>(), std::make_shared<FakeHotkeys>(), {0});
        b.window.setTiming({0});
        syncWait(b.startShell(p.container));
        const QString ch = QString::fromLatin1(native_contract::kHotkeyChannel);
        // Sends the release method with its cancelled flag in a map.
        auto release = [&](bool cancelled) {
            (void)syncWait(MethodChannelHost::invokeApp(ch, QString::fromLatin1(native_contract::kDictateRelease),
                                                        QVariantMap{{QStringLiteral("cancelled"), cancelled}}));
        };
        // A release while idle leaves the controller idle.
        release(false);
        QCOMPARE(p.phase(), DesktopDictatePhase::idle);

        (void)syncWait(MethodChannelHost::invokeApp(ch, QString::fromLatin1(native_contract::kDictatePress)));
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::listening);
        QVERIFY(b.window.overlayActive);
        p.controller().setTiming({60000});
        // A release without cancel ends the dictation and returns after the whole pipeline has
        // run.
        release(false);
        QCOMPARE(p.phase(), DesktopDictatePhase::success);
        QCOMPARE(p.controller().state().resultText, QStringLiteral("你好。"));
        QCOMPARE(p.inserted(), 1);

        (void)syncWait(MethodChannelHost::invokeApp(ch, QString::fromLatin1(native_contract::kDictatePress)));
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::listening);
        // A cancelled release drops the dictation: no second insertion and no second record.
        release(true);
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::idle);
        QCOMPARE(p.controller().state().status, QStringLiteral("已取消"));
        QCOMPARE(p.inserted(), 1);
        QCOMPARE(p.store->loadHistory().size(), 1);
    }

    void pressWhileProcessingKeepsOverlay() {
        Pipeline p;
        // The transcription answers 400 ms late, which keeps the phase at processing.
        p.server.script(ScriptedReply{ScriptedReply::json(transcribed("a")).bytes, 400});
        p.server.script(ScriptedReply::json(polished("A")));
        auto win = std::make_shared<FakeWindow>();
        DesktopBootstrap b(win, std::make_shared<FakeTray>(), std::make_shared<FakeHotkeys>(), {0});
        b.window.setTiming({0});
        syncWait(b.startShell(p.container));
        syncWait(b._toggleDictate());
        auto ending = b._toggleDictate();
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::processing);
        syncWait(b._toggleDictate()); // returns at once, overlay stays
        QVERIFY(b.window.overlayActive);
        QCOMPARE(p.phase(), DesktopDictatePhase::processing);
        // Once the ending press completes, the bar is gone.
        syncWait(std::move(ending));
        QVERIFY(!b.window.overlayActive);
    }

    // The timers that take the bar away after a dictation ended (the bootstrap's after the ending press, the
    // overlay host's after the phase left listening/processing) see the controller through the shell state when
    // they fire: a dictation begun meanwhile keeps the bar, and its own end takes the bar away.
    void leaveTimersKeepTheBarForANewDictation_data() {
        QTest::addColumn<QList<ScriptedReply>>("replies");
        QTest::addColumn<int>("firstEnd");
        // The second dictation's replies follow the first's in the queue.
        const QList<ScriptedReply> second{ScriptedReply::json(transcribed("b")), ScriptedReply::json(polished("B。"))};
        QTest::newRow("after a success") << QList<ScriptedReply>{ScriptedReply::json(transcribed("a")),
                                                                 ScriptedReply::json(polished("A。"))} +
                                                second
                                         << int(DesktopDictatePhase::success);
        // After an error the first dictation consumes only the blank transcription.
        QTest::newRow("after an error") << QList<ScriptedReply>{ScriptedReply::json(transcribed("  "))} + second
                                        << int(DesktopDictatePhase::error);
    }
    void leaveTimersKeepTheBarForANewDictation() {
        QFETCH(QList<ScriptedReply>, replies);
        QFETCH(int, firstEnd);
        Pipeline p;
        for (const auto& r : replies)
            p.server.script(r);
        p.host.result = insertedBy(DesktopInsertMethod::accessibility);
        // The controller keeps the success or error phase, so only the two 300 ms timers could
        // take the bar away.
        p.controller().setTiming({60000});
        auto win = std::make_shared<FakeWindow>();
        // The bootstrap's leave delay is 300 ms.
        DesktopBootstrap b(win, std::make_shared<FakeTray>(), std::make_shared<FakeHotkeys>(), {300});
        b.window.setTiming({0});
        // As the application does: the views read the bootstrap's state.
        p.container.overrideWithValue(shellStateProvider, b.sharedState());
        DesktopOverlayHost host(p.container, new QLabel(QStringLiteral("page")));
        // The overlay host's leave delay is 300 ms too.
        host.setTiming({300});
        syncWait(b.startShell(p.container));

        fireAndForget(b._toggleDictate());
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::listening);
        QTRY_VERIFY(host.showingOverlay());
        fireAndForget(b._toggleDictate()); // ends it: both timers start once its outcome shows
        QTRY_COMPARE(int(p.phase()), firstEnd);
        fireAndForget(b._toggleDictate()); // a new dictation before they fire
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::listening);
        QTest::qWait(700); // both timers have fired
        QVERIFY(b.window.overlayActive);
        QVERIFY(b.state().overlayActive());
        QVERIFY(host.showingOverlay());
        // The window still has the bar's size.
        QCOMPARE(win->sz, DesktopWindowController::kVoiceBarSize);

        fireAndForget(b._toggleDictate());
        QTRY_COMPARE(p.phase(), DesktopDictatePhase::success);
        QCOMPARE(p.controller().state().resultText, QStringLiteral("B。"));
        QTRY_VERIFY(!b.window.overlayActive);
        QVERIFY(!b.state().overlayActive());
        QVERIFY(!host.showingOverlay());
    }

    void quitStopsHotkeyAndTrayBeforeDestroying() {
        ScriptedHotkeyHost host;
        host.install();
        auto win = std::make_shared<FakeWindow>();
        auto tray = std::make_shared<FakeTray>();
        DesktopBootstrap b(win, tray, std::make_shared<FakeHotkeys>(), {0});
        b.window.setTiming({0});
        ProviderContainer container;
        syncWait(b.startShell(container));
        // Clears what start did, so only the quit's own calls are checked.
        host.calls.clear();
        tray->calls.clear();
        // The last menu item is quit.
        tray->listener.onMenuItemClick(tray->menu.back());
        QTRY_VERIFY(win->destroyed);
        // The host's hotkey is stopped, the tray destroyed and prevent-close cleared before the
        // window is destroyed.
        QCOMPARE(host.calls, QStringList({"stopDictateHotkey"}));
        QVERIFY(tray->calls.contains(QStringLiteral("destroy")));
        QVERIFY(!win->preventClose);
    }

    // ---- views ----

    void voiceBarLooks_data() {
        // Each row: a state, and the text, colour, cancel button and spinner the bar shows for it.
        QTest::addColumn<DesktopDictateState>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRgb>("color");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("spinner");
        using P = DesktopDictatePhase;
        // Idle ignores its status and shows the start hint built from the label passed to
        // voiceBarLook.
        QTest::newRow("idle") << DesktopDictateState{P::idle, "已取消", {}, "", {}}
                              << "按 Right Alt / Ctrl+Win+Space 开始口述" << palette::kInk << false << false;
        QTest::newRow("listening") << DesktopDictateState{P::listening, "聆听中…再按快捷键结束", {}, "", {}}
                                   << "聆听中…再按快捷键结束" << palette::kDangerRed << true << false;
        // Listening with no status falls back to a shorter listening text.
        QTest::newRow("listening, no status") << DesktopDictateState{P::listening, "", {}, "", {}} << "聆听中…"
                                              << palette::kDangerRed << true << false;
        QTest::newRow("processing") << DesktopDictateState{P::processing, "正在润色…", {}, "", {}} << "正在润色…"
                                    << palette::kBrandOrange << true << true;
        // Success shows the insertion note, not the status, in green.
        QTest::newRow("success") << DesktopDictateState{P::success, "s", {}, "x", QStringLiteral("已插入到当前输入框")}
                                 << "已插入到当前输入框" << QRgb(0xFF10B981) << false << false;
        // An error shows its detail instead of its status.
        QTest::newRow("error with detail")
            << DesktopDictateState{P::error, "失败", QStringLiteral("服务暂时不可用"), "", {}} << "服务暂时不可用"
            << palette::kDangerRed << false << false;
    }
    void voiceBarLooks() {
        QFETCH(DesktopDictateState, state);
        QFETCH(QString, text);
        QFETCH(QRgb, color);
        QFETCH(bool, cancel);
        QFETCH(bool, spinner);
        // The label is passed in here, not read from the shell.
        const VoiceBarLook look = voiceBarLook(state, QStringLiteral("Right Alt / Ctrl+Win+Space"));
        QCOMPARE(look.text, text);
        QCOMPARE(look.color.rgba(), color);
        QCOMPARE(look.cancel, cancel);
        QCOMPARE(look.spinner, spinner);
    }

    void overlayHostAndBanner() {
        Pipeline p;
        // The container's shell state, shared by the host, the banner and the controller's
        // readers.
        ShellState& shell = p.container.read(shellStateProvider);
        auto* page = new QLabel(QStringLiteral("page"));
        DesktopOverlayHost host(p.container, page);
        host.setTiming({0});
        host.resize(980, 720);
        host.show();
        // Before overlay mode the page is shown and the bar hidden.
        QVERIFY(page->isVisible() && !host.voiceBar()->isVisible());

        // setWindow takes the hub flag first and the bar flag second; the bar replaces the page.
        shell.setWindow(true, true);
        QVERIFY(!page->isVisible() && host.voiceBar()->isVisible());

        // 900 ms (injected: 0) after the phase leaves listening, the shell is asked to settle, with hideAfter
        // read at that moment.
        QList<bool> settles;
        // Records hideAfter and ends overlay mode while keeping the hub flag as it is.
        shell.setSettleAction([&settles, &shell](bool hideAfter) -> QCoro::Task<> {
            settles << hideAfter;
            shell.setWindow(shell.hubVisible(), false);
            co_return;
        });
        // The hub is hidden and the bar up, so every settle must ask to hide afterwards.
        shell.setWindow(false, true);
        syncWait(p.controller().toggle());
        QCOMPARE(host.voiceBar()->text(), QStringLiteral("聆听中…再按快捷键结束"));
        QVERIFY(host.voiceBar()->cancelButton()->isVisible());
        QCOMPARE(host.voiceBar()->cancelButton()->accessibleName(), QStringLiteral("取消"));
        QTest::mouseClick(host.voiceBar()->cancelButton(), Qt::LeftButton);
        QTRY_COMPARE(settles.size(), 2); // the cancel button's own and the host's
        // Both settles carry true.
        QCOMPARE(settles, QList<bool>({true, true}));
        QCOMPARE(p.phase(), DesktopDictatePhase::idle);
        QVERIFY(page->isVisible());

        // The label Right Alt with the second flag off; the banner reads both from the shell.
        shell.setHotkey(QStringLiteral("Right Alt"), false);
        DesktopHubBanner banner(p.container);
        QVERIFY(banner.explanation()->text().contains(QStringLiteral("点按「Right Alt」开始")));
        QCOMPARE(banner.voiceBar()->text(), QStringLiteral("按 Right Alt 开始口述")); // not "已取消"
        // The Wayland hint shows only once the second argument of setHotkey is true.
        QVERIFY(banner.waylandHint()->isHidden());
        shell.setHotkey(shell.hotkeyLabel(), true);
        QVERIFY(!banner.waylandHint()->isHidden());
        QVERIFY(banner.waylandHint()->text().contains(QStringLiteral("mirelo --toggle")));
    }

    // The words of the bar, the hub banner and the guide follow the trigger in force: tap-to-toggle keeps its
    // texts exactly, hold-to-talk says to hold the key and let go. In a Wayland session the guide's first page says
    // how the desktop binds the key instead (and where a held key works); X11 keeps its texts exactly.
    void textsFollowTheTrigger_data() {
        QTest::addColumn<bool>("wayland");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<QString>("bar");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QString>("guideKey");
        QTest::addColumn<QString>("guideTitle");
        QTest::addColumn<QString>("guideBody");
        QTest::newRow("toggle")
            << false << false << "聆听中…再按快捷键结束"
            << "本机已启用托盘常驻。在任意 App 聚焦输入框后，点按「Ctrl+Shift+K」开始，再点按一次结束并写入。"
            << "点按一次「Ctrl+Shift+K」开始口述，再点按一次结束。\nmacOS 默认为 Fn，Windows 默认为 Right Alt（若系统"
               "占用，会自动改用备选组合）。"
            << "点按开始 · 再点结束"
            << "桌面端是「点按切换」，不是按住说话。\n第一次点按：开始聆听；第二次点按：结束并处理。\n浮动 "
               "Voice bar 会显示当前状态，可随时取消。";
        QTest::newRow("hold")
            << false << true << "聆听中…松开快捷键结束"
            << "本机已启用托盘常驻。在任意 App 聚焦输入框后，按住「Ctrl+Shift+K」说话，松开结束并写入。"
            << "按住「Ctrl+Shift+K」开始口述，松开结束。\nmacOS 默认为 Fn，Windows 默认为 Right Alt（若系统占用，"
               "会自动改用备选组合）。"
            << "按住说话 · 松开结束"
            << "设置里选了「按住说话」，不是点按切换。\n按住快捷键：开始聆听；松开：结束并处理。\n浮动 "
               "Voice bar 会显示当前状态，可随时取消。";
        QTest::newRow("toggle, Wayland")
            << true << false << "聆听中…再按快捷键结束"
            << "本机已启用托盘常驻。在任意 App 聚焦输入框后，点按「Ctrl+Shift+K」开始，再点按一次结束并写入。"
            << "当前是 Wayland 桌面，应用不能读取全局按键。请在系统设置里添加一个运行「mirelo --toggle」的快捷键（完整"
               "命令见「设置 → 快捷键」，GNOME 可一键添加）：点按一次开始口述，再点按一次结束。"
            << "点按开始 · 再点结束"
            << "桌面端是「点按切换」，不是按住说话。\n第一次点按：开始聆听；第二次点按：结束并处理。\n浮动 "
               "Voice bar 会显示当前状态，可随时取消。";
        QTest::newRow("hold, Wayland")
            << true << true << "聆听中…松开快捷键结束"
            << "本机已启用托盘常驻。在任意 App 聚焦输入框后，按住「Ctrl+Shift+K」说话，松开结束并写入。"
            << "按住「Ctrl+Shift+K」开始口述，松开结束。\n当前是 Wayland 桌面：按住说话只在使用 fcitx5 输入法的输入框"
               "里有效；其他地方请在系统设置里添加一个运行「mirelo --toggle」的快捷键（完整命令见「设置 → 快捷键」，"
               "GNOME 可一键添加），点按切换。"
            << "按住说话 · 松开结束"
            << "设置里选了「按住说话」，不是点按切换。\n按住快捷键：开始聆听；松开：结束并处理。\n浮动 "
               "Voice bar 会显示当前状态，可随时取消。";
    }
    void textsFollowTheTrigger() {
        QFETCH(bool, wayland);
        QFETCH(bool, hold);
        QFETCH(QString, bar);
        QFETCH(QString, banner);
        QFETCH(QString, guideKey);
        QFETCH(QString, guideTitle);
        QFETCH(QString, guideBody);
        Pipeline p;
        ShellState& shell = p.container.read(shellStateProvider);
        shell.setController(&p.controller());
        // The session as GNOME and KDE name it (the guide reads it; the tests' own environment has none).
        const QByteArray sessionBefore = qgetenv("XDG_SESSION_TYPE");
        qputenv("XDG_SESSION_TYPE", wayland ? "wayland" : "x11");
        // Puts the previous value back when the test leaves, also after a failed check.
        const auto session = qScopeGuard([&] { qputenv("XDG_SESSION_TYPE", sessionBefore); });
        // Label, Wayland flag and hold trigger, in that order.
        shell.setHotkey(QStringLiteral("Ctrl+Shift+K"), wayland, hold);

        DesktopOverlayHost host(p.container, new QLabel(QStringLiteral("page")));
        host.resize(980, 720);
        host.show();
        shell.setWindow(false, true);
        syncWait(p.controller().toggle());
        // The listening status itself carries the trigger's wording.
        QCOMPARE(p.controller().state().status, bar);
        QCOMPARE(host.voiceBar()->text(), bar);
        syncWait(p.controller().cancel());

        DesktopHubBanner hub(p.container);
        QCOMPARE(hub.explanation()->text(), banner);

        QWidget window;
        window.resize(700, 700);
        window.show();
        // The guide runs as an unawaited task with a log prefix; the test finds its dialog as a
        // child of the window.
        fireAndForget(showDesktopOnboarding(&window, shell), QStringLiteral("guide: "));
        DesktopOnboardingDialog* guide = nullptr;
        QTRY_VERIFY((guide = window.findChild<DesktopOnboardingDialog*>()));
        // The first page explains the key, the second the trigger.
        QCOMPARE(guide->pages().at(0).body, guideKey);
        QCOMPARE(guide->pages().at(1).title, guideTitle);
        QCOMPARE(guide->pages().at(1).body, guideBody);
    }

    void overlayCutsTheWindowToTheBar() {
        Pipeline p;
        ShellState& shell = p.container.read(shellStateProvider);
        DesktopOverlayHost host(p.container, new QLabel(QStringLiteral("page")));
        host.resize(980, 720);
        host.show();
        shell.setWindow(true, true);
        QVERIFY(host.mask().isEmpty()); // still hub-sized: the window is cut only once it has the bar's size

        host.resize(360, 72);
        const QRegion cut = host.mask();
        QVERIFY(cut.contains(QPoint(180, 34)));  // the pill
        QVERIFY(cut.contains(QPoint(180, 64)));  // its shadow below it
        QVERIFY(!cut.contains(QPoint(1, 1)));    // outside the rounded end
        QVERIFY(!cut.contains(QPoint(358, 70))); // beyond the shadow

        host.resize(980, 720); // growing back to the hub before the shell reports the end of overlay mode
        QVERIFY(host.mask().isEmpty());
        host.resize(360, 72);
        QVERIFY(!host.mask().isEmpty());
        // Leaving overlay mode drops the cut even at the bar's size.
        shell.setWindow(true, false);
        QVERIFY(host.mask().isEmpty());
    }

    // A dialog open over the hub (the first-run guide at the first start) must not cover the bar.
    void dialogsPutAwayWhileTheWindowIsTheBar() {
        Pipeline p;
        ShellState& shell = p.container.read(shellStateProvider);
        QWidget window;
        // The host is a child of the window, laid out to fill it.
        auto* host = new DesktopOverlayHost(p.container, new QLabel(QStringLiteral("page")), &window);
        (new QVBoxLayout(&window))->addWidget(host);
        window.resize(980, 720);
        window.show();
        // QPointer turns null when its dialog is deleted, which the checks below rely on.
        QPointer<ModalOverlay> guide = new ModalOverlay(host, new QLabel(QStringLiteral("guide")), {});
        QPointer<ModalOverlay> closedMeanwhile = new ModalOverlay(host, new QLabel(QStringLiteral("confirm")), {});
        QVERIFY(guide->isVisible());

        shell.setWindow(true, true);
        // Both dialogs are put away while the window is the bar, and the overlay surface shows.
        QVERIFY(!guide->isVisible());
        QVERIFY(!closedMeanwhile->isVisible());
        QVERIFY(host->overlaySurface()->isVisible());
        // Deleted while put away; the host must cope with it being gone when the bar leaves.
        delete closedMeanwhile.data();

        shell.setWindow(true, false);
        QVERIFY(guide->isVisible());
        // The deleted dialog's pointer is null.
        QVERIFY(!closedMeanwhile);
        delete guide.data();
    }

    // ---- single instance ----

    void singleInstanceSocketIsPrivate() {
        // The first instance owns the socket.
        SingleInstance first;
        QVERIFY(first.listen());
        QStringList got;
        first.setHandler([&got](const QString& r) { got << r; });
        const QFileInfo info(SingleInstance::socketPath());
        QVERIFY(info.exists());
        // Neither group nor others may read or write the socket file.
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());
        SingleInstance second;
        // A second instance cannot listen while the first one does.
        QVERIFY(!second.listen());
        // The request travels while this thread waits in the sender, so the answer comes from a helper thread.
        bool sent = false;
        std::unique_ptr<QThread> t(QThread::create([&sent] { sent = SingleInstance::sendToRunning("toggle"); }));
        t->start();
        // QTRY runs this thread's event loop, so the first instance can accept and answer while
        // the helper thread waits.
        QTRY_VERIFY(t->isFinished());
        QVERIFY(sent);
        QCOMPARE(got, QStringList({"toggle"}));
    }

    // ---- auto-stop (last: it opens the process's settings) ----

    // With auto-stop chosen, a silence after speech ends the dictation as the key would; off (the default), the
    // dictation goes on listening. Whatever the service: this one has no segment extension.
    void autoStopEndsTheDictation_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("ends");
        // Off: three seconds of silence still leave it listening.
        QTest::newRow("off") << 0 << "t1000 s3000" << false;
        QTest::newRow("2 s, silence of 2.5 s") << 2 << "t1000 s2500" << true;
        // A limit longer than the silence does not end it.
        QTest::newRow("3 s, silence of 2.5 s") << 3 << "t1000 s2500" << false;
        // Silence before any speech never ends it.
        QTest::newRow("2 s, silence before any speech") << 2 << "s3000" << false;
    }
    void autoStopEndsTheDictation() {
        QFETCH(int, seconds);
        QFETCH(QString, script);
        QFETCH(bool, ends);
        DesktopPrefs& prefs = DesktopPrefs::instance();
        // The preferences singleton is opened once per process, in the data folder from
        // MIRELO_DATA_DIR; later rows find it already open.
        if (!prefs.isOpen()) {
            BoxStore::instance().init(qEnvironmentVariable("MIRELO_DATA_DIR"));
            syncWait(prefs.init());
        }
        prefs.setAutoStopSeconds(seconds);
        Pipeline p;
        // A plain health answer, so the service has no segment extension.
        p.server.answerHealth(R"({"status":"ok"})");
        p.server.script(ScriptedReply::json(transcribed("ni hao")));
        p.server.script(ScriptedReply::json(polished("你好。")));
        syncWait(p.controller().toggle());
        // The whole script is fed at once; auto-stop decides from its content.
        p.mic->capture(synthesise(script).pcm);
        if (ends) {
            // Ended, polished and saved (the success state gives way to idle at once with the rig's timing).
            QTRY_COMPARE(p.store->loadHistory().size(), 1);
            QCOMPARE(p.store->loadHistory().first().resultText, QStringLiteral("你好。"));
            QTRY_COMPARE(p.phase(), DesktopDictatePhase::idle);
        } else {
            // Checked 200 ms after feeding: it must still be listening.
            QTest::qWait(200);
            QCOMPARE(p.phase(), DesktopDictatePhase::listening);
            syncWait(p.controller().cancel());
        }
        // Back to off, so the setting does not carry into anything run later in the process.
        prefs.setAutoStopSeconds(0);
    }
};

// Creates the application object the widgets and the clipboard need and runs every private slot as
// a test.
QTEST_MAIN(DesktopShellTest)
#include "test_desktop_shell.moc"
