// The Linux host's dictation key against the real X server of scripts/desktop-session.sh, driven with XTest.

#include "channel/method_channel.h"
#include "channel/native_contract.h"
#include "common/coro.h"
#include "host/linux/x11_hotkey.h"
#include "shell/hotkey_service.h"
#include "shell/settings_applier.h"
#include "store/box_store.h"
#include "store/desktop_prefs.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Xlib names that clash with Qt's.
#undef KeyPress
#undef KeyRelease

namespace {

// Presses (positive) and releases (negative) keys by keysym, in order, through XTest on a connection of its own.
class Keys {
public:
    Keys() : m_dpy(XOpenDisplay(nullptr)) {}
    ~Keys() {
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    bool ok() const { return m_dpy != nullptr; }
    void send(std::initializer_list<std::pair<KeySym, bool>> events) {
        for (const auto& [sym, down] : events) {
            XTestFakeKeyEvent(m_dpy, XKeysymToKeycode(m_dpy, sym), down ? True : False, CurrentTime);
            XSync(m_dpy, False);
        }
    }
    void tap(KeySym sym) { send({{sym, true}, {sym, false}}); }

private:
    Display* m_dpy;
};

// Counts the presses of one physical key that reach a widget: by its key code, since with Right Alt held the
// layout may turn the key into another symbol (AltGr+E is € where Right Alt is ISO_Level3_Shift).
class KeySeen : public QObject {
public:
    quint32 code;
    int count = 0;
    explicit KeySeen(KeySym sym) {
        Display* dpy = XOpenDisplay(nullptr);
        code = dpy ? XKeysymToKeycode(dpy, sym) : 0;
        if (dpy)
            XCloseDisplay(dpy);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->nativeScanCode() == code)
            ++count;
        return false;
    }
};

} // namespace

class X11HotkeyTest : public QObject {
    Q_OBJECT
    Keys m_keys;

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (scripts/desktop-session.sh)");
        QVERIFY(m_keys.ok());
    }

    void bareRightAltTapToggles() {
        auto reader = X11HotkeyReader::open({});
        QVERIFY(reader);
        QCOMPARE(reader->start(), X11HotkeyReader::Mode::rightAltTap);
        QSignalSpy spy(reader.get(), &X11HotkeyReader::activated);
        m_keys.tap(XK_Alt_R);
        QTRY_COMPARE(spy.count(), 1);
        m_keys.tap(XK_Alt_R);
        QTRY_COMPARE(spy.count(), 2);
        reader->stop();
        m_keys.tap(XK_Alt_R);
        QTest::qWait(200);
        QCOMPARE(spy.count(), 2);
    }

    void chordsReachTheApplicationAndDoNotToggle() {
        QLineEdit edit;
        KeySeen seen(XK_e);
        edit.installEventFilter(&seen);
        edit.show();
        edit.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&edit));
        QTRY_VERIFY(edit.hasFocus());

        auto reader = X11HotkeyReader::open({});
        QCOMPARE(reader->start(), X11HotkeyReader::Mode::rightAltTap);
        QSignalSpy spy(reader.get(), &X11HotkeyReader::activated);
        // Right Alt used as a modifier (AltGr): the other key goes to the focused window, no toggle.
        m_keys.send({{XK_Alt_R, true}, {XK_e, true}, {XK_e, false}, {XK_Alt_R, false}});
        QTRY_COMPARE(seen.count, 1);
        // Right Alt tapped while another key is held is not a bare tap either.
        m_keys.send({{XK_Control_L, true}, {XK_Alt_R, true}, {XK_Alt_R, false}, {XK_Control_L, false}});
        // A plain key still types.
        m_keys.tap(XK_x);
        QTRY_VERIFY(edit.text().endsWith(u'x'));
        QCOMPARE(spy.count(), 0);
        // And a bare tap right after still counts.
        m_keys.tap(XK_Alt_R);
        QTRY_COMPARE(spy.count(), 1);
    }

    void ctrlSuperSpaceFallbackAndASecondGrab() {
        X11HotkeyReader::Options noXi;
        noXi.useXInput2 = false;
        auto first = X11HotkeyReader::open(noXi);
        QCOMPARE(first->start(), X11HotkeyReader::Mode::ctrlSuperSpace);
        QSignalSpy spy(first.get(), &X11HotkeyReader::activated);
        m_keys.send({{XK_Control_L, true}, {XK_Super_L, true}, {XK_space, true}, {XK_space, false},
                     {XK_Super_L, false}, {XK_Control_L, false}});
        QTRY_COMPARE(spy.count(), 1);
        // With Caps Lock on the combination still matches.
        m_keys.tap(XK_Caps_Lock);
        m_keys.send({{XK_Control_L, true}, {XK_Super_L, true}, {XK_space, true}, {XK_space, false},
                     {XK_Super_L, false}, {XK_Control_L, false}});
        m_keys.tap(XK_Caps_Lock);
        QTRY_COMPARE(spy.count(), 2);

        // Another client already holds the grab: reported, not a crash.
        auto second = X11HotkeyReader::open(noXi);
        QCOMPARE(second->start(), X11HotkeyReader::Mode::none);
        first->stop();
        QCOMPARE(second->start(), X11HotkeyReader::Mode::ctrlSuperSpace);
    }

    // A key chosen in the settings: the new one is taken before the old one goes, a key another program holds is
    // refused with the reason while the old one stays, and the hold trigger reports press and release.
    void rebindAndHold() {
        using Mode = X11HotkeyReader::Mode;
        X11HotkeyReader::Options noXi;
        noXi.useXInput2 = false;
        auto reader = X11HotkeyReader::open({});
        QCOMPARE(reader->start(), Mode::rightAltTap);
        QSignalSpy toggles(reader.get(), &X11HotkeyReader::activated);
        QSignalSpy presses(reader.get(), &X11HotkeyReader::pressed);
        QSignalSpy releases(reader.get(), &X11HotkeyReader::released);

        QCOMPARE(reader->rebind({Mode::chord, QStringLiteral("Ctrl+Shift+K"), true}), QString());
        QCOMPARE(reader->mode(), Mode::chord);
        m_keys.tap(XK_Alt_R); // the old key is gone
        m_keys.send({{XK_Control_L, true}, {XK_Shift_L, true}, {XK_k, true}});
        QTRY_COMPARE(presses.count(), 1);
        m_keys.send({{XK_k, false}, {XK_Shift_L, false}, {XK_Control_L, false}});
        QTRY_COMPARE(releases.count(), 1);
        QCOMPARE(releases[0][0].toBool(), false);
        QCOMPARE(toggles.count(), 0);

        // Another program holds Ctrl+Alt+J: refused, and Ctrl+Shift+K still works.
        auto other = X11HotkeyReader::open(noXi);
        QCOMPARE(other->rebind({Mode::chord, QStringLiteral("Ctrl+Alt+J"), false}), QString());
        QCOMPARE(reader->rebind({Mode::chord, QStringLiteral("Ctrl+Alt+J"), false}),
                 QStringLiteral("「Ctrl+Alt+J」已被其他程序占用，仍使用原来的快捷键"));
        QCOMPARE(reader->mode(), Mode::chord);
        m_keys.send({{XK_Control_L, true}, {XK_Shift_L, true}, {XK_k, true}, {XK_k, false}, {XK_Shift_L, false},
                     {XK_Control_L, false}});
        QTRY_COMPARE(presses.count(), 2);
        QTRY_COMPARE(releases.count(), 2);
        // While this reader has Ctrl+Shift+K nobody else can take it; once it has moved on, it is free.
        QVERIFY(!other->rebind({Mode::chord, QStringLiteral("Ctrl+Shift+K"), false}).isEmpty());
        QCOMPARE(reader->rebind({Mode::ctrlSuperSpace, QString(), false}), QString());
        QCOMPARE(other->rebind({Mode::chord, QStringLiteral("Ctrl+Shift+K"), false}), QString());
        m_keys.send({{XK_Control_L, true}, {XK_Super_L, true}, {XK_space, true}, {XK_space, false},
                     {XK_Super_L, false}, {XK_Control_L, false}});
        QTRY_COMPARE(toggles.count(), 1);

        // Back to Right Alt, held: down starts, up ends; used as AltGr it cancels.
        QCOMPARE(reader->rebind({Mode::rightAltTap, QString(), true}), QString());
        m_keys.send({{XK_Alt_R, true}});
        QTRY_COMPARE(presses.count(), 3);
        m_keys.send({{XK_Alt_R, false}});
        QTRY_COMPARE(releases.count(), 3);
        QCOMPARE(releases[2][0].toBool(), false);
        m_keys.send({{XK_Alt_R, true}, {XK_e, true}, {XK_e, false}, {XK_Alt_R, false}});
        QTRY_COMPARE(releases.count(), 4);
        QCOMPARE(releases[3][0].toBool(), true);
        QCOMPARE(presses.count(), 4);
        QCOMPARE(toggles.count(), 1);
        QVERIFY(!reader->rebind({Mode::chord, QStringLiteral("K"), false}).isEmpty()); // no modifier
    }

    // Hold trigger on a chord: the release of the key or of any of its modifiers ends the press, in whatever order
    // they come up, and the next press starts again.
    void holdChordEndsOnAnyRelease_data() {
        QTest::addColumn<QString>("chord");
        QTest::addColumn<QList<int>>("down");
        QTest::addColumn<QList<int>>("up");
        const QList<int> cs{XK_Control_L, XK_Shift_L, XK_k};
        QTest::newRow("key first") << "Ctrl+Shift+K" << cs << QList<int>{XK_k, XK_Shift_L, XK_Control_L};
        QTest::newRow("Ctrl first") << "Ctrl+Shift+K" << cs << QList<int>{XK_Control_L, XK_k, XK_Shift_L};
        QTest::newRow("Shift first") << "Ctrl+Shift+K" << cs << QList<int>{XK_Shift_L, XK_Control_L, XK_k};
        QTest::newRow("Alt first") << "Ctrl+Alt+J" << QList<int>{XK_Control_L, XK_Alt_L, XK_j}
                                   << QList<int>{XK_Alt_L, XK_j, XK_Control_L};
        QTest::newRow("right Ctrl first") << "Ctrl+Shift+K" << QList<int>{XK_Control_R, XK_Shift_L, XK_k}
                                          << QList<int>{XK_Control_R, XK_Shift_L, XK_k};
    }
    void holdChordEndsOnAnyRelease() {
        QFETCH(QString, chord);
        QFETCH(QList<int>, down);
        QFETCH(QList<int>, up);
        auto reader = X11HotkeyReader::open({});
        QVERIFY(reader);
        QCOMPARE(reader->rebind({X11HotkeyReader::Mode::chord, chord, true}), QString());
        QSignalSpy presses(reader.get(), &X11HotkeyReader::pressed);
        QSignalSpy releases(reader.get(), &X11HotkeyReader::released);
        for (int round = 1; round <= 2; ++round) {
            for (int sym : down)
                m_keys.send({{KeySym(sym), true}});
            QTRY_COMPARE(presses.count(), round);
            m_keys.send({{KeySym(up[0]), false}});
            QTRY_COMPARE(releases.count(), round);
            QCOMPARE(releases.last()[0].toBool(), false);
            for (int i = 1; i < up.size(); ++i)
                m_keys.send({{KeySym(up[i]), false}});
            QTest::qWait(100);
            QCOMPARE(presses.count(), round);
            QCOMPARE(releases.count(), round);
        }
        reader->stop();
    }

    // The application's side through the real host: switching keys while running, hold press/release reaching
    // the handlers, and a refused key reported while the old one stays.
    void serviceSwitchesKeys() {
        MethodChannelHost::reset();
        registerLinuxHotkeyHost();
        DesktopHotkeyService service(nullptr, MethodChannel(QString::fromLatin1(native_contract::kHotkeyChannel)));
        QStringList events;
        service.setHoldHandlers(
            [&events]() -> QCoro::Task<> {
                events << QStringLiteral("press");
                co_return;
            },
            [&events](bool cancelled) -> QCoro::Task<> {
                events << (cancelled ? QStringLiteral("cancel") : QStringLiteral("release"));
                co_return;
            });
        syncWait(service.start([&events]() -> QCoro::Task<> {
            events << QStringLiteral("toggle");
            co_return;
        }));
        QCOMPARE(service.label, QStringLiteral("Right Alt"));
        m_keys.tap(XK_Alt_R);
        QTRY_COMPARE(events, QStringList{QStringLiteral("toggle")});

        HotkeyBinding chord{HotkeyChoice::chord, QStringLiteral("Ctrl+Shift+K"), TriggerMode::hold};
        QCOMPARE(syncWait(service.rebind(chord)), QString());
        QCOMPARE(service.label, QStringLiteral("Ctrl+Shift+K"));
        m_keys.tap(XK_Alt_R);
        m_keys.send({{XK_Control_L, true}, {XK_Shift_L, true}, {XK_k, true}});
        QTRY_COMPARE(events.size(), 2);
        m_keys.send({{XK_k, false}, {XK_Shift_L, false}, {XK_Control_L, false}});
        QTRY_COMPARE(events, (QStringList{"toggle", "press", "release"}));

        X11HotkeyReader::Options noXi;
        noXi.useXInput2 = false;
        auto other = X11HotkeyReader::open(noXi);
        QCOMPARE(other->rebind({X11HotkeyReader::Mode::ctrlSuperSpace, QString(), false}), QString());
        QCOMPARE(syncWait(service.rebind({HotkeyChoice::ctrlWinSpace, QString(), TriggerMode::toggle})),
                 QStringLiteral("「Ctrl+Win+Space」已被其他程序占用，仍使用原来的快捷键"));
        QCOMPARE(service.label, QStringLiteral("Ctrl+Shift+K"));
        QCOMPARE(service.binding().trigger, TriggerMode::hold);
        syncWait(service.stop());
        MethodChannelHost::reset();
    }

    // Only a key the host confirmed stays in the settings: a stored key that cannot be had at start, and a new
    // key refused while running, give way to the key in force, with the reason reported for the 设置 page.
    void onlyAConfirmedKeyIsStored() {
        MethodChannelHost::reset();
        registerLinuxHotkeyHost();
        QTemporaryDir dir;
        BoxStore boxes(dir.path());
        DesktopPrefs prefs(&boxes);
        syncWait(prefs.init());
        QSignalSpy reports(&prefs, &DesktopPrefs::hotkeyReported);
        X11HotkeyReader::Options noXi;
        noXi.useXInput2 = false;
        auto other = X11HotkeyReader::open(noXi);
        QCOMPARE(other->rebind({X11HotkeyReader::Mode::chord, QStringLiteral("Ctrl+Alt+J"), false}), QString());

        prefs.setHotkey(HotkeyChoice::chord, QStringLiteral("Ctrl+Alt+J"));
        prefs.setTrigger(TriggerMode::hold);
        DesktopHotkeyService service(nullptr, MethodChannel(QString::fromLatin1(native_contract::kHotkeyChannel)));
        service.setBinding(HotkeyBinding::fromPrefs(prefs));
        syncWait(service.start([]() -> QCoro::Task<> { co_return; }));
        QCOMPARE(service.startProblem(), QStringLiteral("「Ctrl+Alt+J」未能生效，已改用 ") + service.label);
        desktop_settings::adoptHotkeyInForce(service, prefs);
        QCOMPARE(prefs.hotkey(), HotkeyChoice::rightAlt);
        QCOMPARE(prefs.trigger(), TriggerMode::toggle);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.last()[0].toString(), service.startProblem());
        QCOMPARE(reports.last()[1].toBool(), true);

        // While running: a key the host takes is kept, one it refuses goes back to the key in force.
        prefs.setHotkey(HotkeyChoice::chord, QStringLiteral("Ctrl+Shift+K"));
        prefs.setTrigger(TriggerMode::hold);
        QCOMPARE(syncWait(desktop_settings::applyHotkey(service, prefs)), QString());
        QCOMPARE(service.label, QStringLiteral("Ctrl+Shift+K"));
        prefs.setHotkey(HotkeyChoice::chord, QStringLiteral("Ctrl+Alt+J"));
        prefs.setTrigger(TriggerMode::toggle);
        const QString refused = syncWait(desktop_settings::applyHotkey(service, prefs));
        QCOMPARE(refused, QStringLiteral("「Ctrl+Alt+J」已被其他程序占用，仍使用原来的快捷键"));
        QCOMPARE(prefs.hotkeyChord(), QStringLiteral("Ctrl+Shift+K"));
        QCOMPARE(prefs.trigger(), TriggerMode::hold);
        QCOMPARE(reports.last()[0].toString(), refused);
        QCOMPARE(reports.last()[1].toBool(), true);
        syncWait(service.stop());
        MethodChannelHost::reset();
    }

    void channelContract() {
        MethodChannelHost::reset();
        registerLinuxHotkeyHost();
        MethodChannel channel(QString::fromLatin1(native_contract::kHotkeyChannel));
        int toggles = 0;
        channel.setMethodCallHandler([&toggles](MethodCall call) -> QCoro::Task<QVariant> {
            if (call.method == QLatin1String(native_contract::kDictateToggle))
                ++toggles;
            co_return QVariant();
        });
        QVariantMap args{{QStringLiteral("prefer"), QStringLiteral("rightAlt")},
                         {QStringLiteral("fallback"), QStringLiteral("ctrlWinSpace")}};
        QCOMPARE(syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStartDictateHotkey), args)),
                 QVariant(true));
        m_keys.tap(XK_Alt_R);
        QTRY_COMPARE(toggles, 1);
        (void)syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStopDictateHotkey)));
        m_keys.tap(XK_Alt_R);
        QTest::qWait(200);
        QCOMPARE(toggles, 1);
        MethodChannelHost::reset();
    }

    // KDE's Wayland desktop: a combination goes to its global-shortcut service (kglobalaccel, here its own daemon
    // on the test display, grabbing there as it does on X11), which reports press and release: one press toggles;
    // held, down starts and up ends. A key another action holds is refused with the reason, and the old key stays.
    // Stopped, the key is the service's to give away again.
    void kdeGlobalShortcutService() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("kglobalaccel5"));
        if (daemon.isEmpty())
            QSKIP("kglobalaccel5 is not installed (scripts/install-deps.sh installs it)");
        QTemporaryDir config;
        QProcess service;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path()); // its stored shortcuts: this test's own
        service.setProcessEnvironment(env);
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(daemon, {});
        QVERIFY(service.waitForStarted());
        const auto stopService = qScopeGuard([&] {
            service.terminate();
            if (!service.waitForFinished(5000))
                service.kill();
        });
        const auto onBus = [] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.kde.kglobalaccel"))
                .value();
        };
        QVERIFY(QTest::qWaitFor(onBus, 10000));

        const QByteArray sessionBefore = qgetenv("XDG_SESSION_TYPE");
        const QByteArray desktopBefore = qgetenv("XDG_CURRENT_DESKTOP");
        qputenv("XDG_SESSION_TYPE", "wayland");
        qputenv("XDG_CURRENT_DESKTOP", "KDE");
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_SESSION_TYPE", sessionBefore);
            qputenv("XDG_CURRENT_DESKTOP", desktopBefore);
            MethodChannelHost::reset();
        });
        MethodChannelHost::reset();
        registerLinuxHotkeyHost();
        MethodChannel channel(QString::fromLatin1(native_contract::kHotkeyChannel));
        QStringList reports;
        channel.setMethodCallHandler([&reports](MethodCall call) -> QCoro::Task<QVariant> {
            reports << call.method;
            co_return QVariant();
        });
        const auto bind = [&](const char* key, const QString& chord, const char* trigger) {
            const QVariantMap args{{QString::fromLatin1(native_contract::kKeyKey), QString::fromLatin1(key)},
                                   {QString::fromLatin1(native_contract::kKeyChord), chord},
                                   {QString::fromLatin1(native_contract::kKeyTrigger), QString::fromLatin1(trigger)}};
            return syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStartDictateHotkey), args))
                .toMap();
        };
        // One key at a time, as a hand presses them: the service missed Ctrl+Win+Space whose keys all came in the
        // same instant.
        const auto ctrlSuperSpace = [this] {
            for (KeySym k : {XK_Control_L, XK_Super_L, XK_space}) {
                m_keys.send({{k, true}});
                QTest::qWait(20);
            }
            for (KeySym k : {XK_space, XK_Super_L, XK_Control_L}) {
                m_keys.send({{k, false}});
                QTest::qWait(20);
            }
        };
        const QString ok = QString::fromLatin1(native_contract::kKeyOk);
        const QString message = QString::fromLatin1(native_contract::kKeyMessage);

        // Ctrl+Win+Space, pressed once: one toggle.
        QCOMPARE(bind("ctrlWinSpace", {}, "toggle").value(ok), QVariant(true));
        ctrlSuperSpace();
        QTRY_COMPARE(reports, QStringList{QString::fromLatin1(native_contract::kDictateToggle)});

        // Ctrl+Alt+K held to talk: down starts, up ends.
        reports.clear();
        QCOMPARE(bind("chord", QStringLiteral("Ctrl+Alt+K"), "hold").value(ok), QVariant(true));
        m_keys.send({{XK_Control_L, true}, {XK_Alt_L, true}, {XK_k, true}});
        QTRY_COMPARE(reports, QStringList{QString::fromLatin1(native_contract::kDictatePress)});
        m_keys.send({{XK_k, false}, {XK_Alt_L, false}, {XK_Control_L, false}});
        QTRY_COMPARE(reports, (QStringList{QString::fromLatin1(native_contract::kDictatePress),
                                           QString::fromLatin1(native_contract::kDictateRelease)}));
        // The old key went with the change.
        reports.clear();
        ctrlSuperSpace();
        QTest::qWait(300);
        QCOMPARE(reports, QStringList());

        // Another program's action holds Ctrl+Shift+J: refused, with the reason, and Ctrl+Alt+K stays.
        const QStringList other{QStringLiteral("other"), QStringLiteral("action"), QStringLiteral("Other"),
                                QStringLiteral("Action")};
        QDBusMessage doRegister = QDBusMessage::createMethodCall(
            QStringLiteral("org.kde.kglobalaccel"), QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"),
            QStringLiteral("doRegister"));
        doRegister << other;
        QCOMPARE(QDBusConnection::sessionBus().call(doRegister).type(), QDBusMessage::ReplyMessage);
        QDBusMessage take = QDBusMessage::createMethodCall(
            QStringLiteral("org.kde.kglobalaccel"), QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"),
            QStringLiteral("setShortcut"));
        const int ctrlShiftJ = QKeySequence(QStringLiteral("Ctrl+Shift+J"))[0].toCombined();
        take << other << QVariant::fromValue(QList<int>{ctrlShiftJ}) << uint(2 | 4);
        QCOMPARE(QDBusConnection::sessionBus().call(take).type(), QDBusMessage::ReplyMessage);
        const QVariantMap refused = bind("chord", QStringLiteral("Ctrl+Shift+J"), "hold");
        QCOMPARE(refused.value(ok), QVariant(false));
        QCOMPARE(refused.value(message).toString(), QStringLiteral("「Ctrl+Shift+J」已被 KDE 的其他快捷键占用，请换一个"));
        m_keys.send({{XK_Control_L, true}, {XK_Alt_L, true}, {XK_k, true}});
        QTRY_COMPARE(reports, QStringList{QString::fromLatin1(native_contract::kDictatePress)});
        m_keys.send({{XK_k, false}, {XK_Alt_L, false}, {XK_Control_L, false}});
        QTRY_COMPARE(reports.size(), 2);

        // Stopped: nothing reported any more.
        reports.clear();
        (void)syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStopDictateHotkey)));
        QTest::qWait(300);
        m_keys.send({{XK_Control_L, true}, {XK_Alt_L, true}, {XK_k, true}, {XK_k, false}, {XK_Alt_L, false},
                     {XK_Control_L, false}});
        QTest::qWait(500);
        QCOMPARE(reports, QStringList());
    }
};

QTEST_MAIN(X11HotkeyTest)
#include "test_x11_hotkey.moc"
