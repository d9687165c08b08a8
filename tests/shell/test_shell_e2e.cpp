// Hotkey dictation end to end: the real executable under Xvfb + openbox + trayer with the virtual microphone
// and the accessibility bus, a scripted service on 127.0.0.1, and real targets (the Qt target window, xterm)
// that keep the keyboard focus while the voice bar is up.

#include "api/scripted_server.h"
#include "api/segment_service.h"
#include "common/coro.h"
#include "host/linux/x11_desktop.h"
#include "insert/insert_target_driver.h"
#include "store/box_store.h"
#include "store/local_store.h"

#include <QGuiApplication>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(program == QLatin1String("gdb") ? 60000 : 5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QRect windowRect(const QString& id) {
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    auto value = [&](const char* key) {
        const qsizetype at = info.indexOf(QLatin1String(key));
        return at < 0 ? -1 : info.mid(at + qstrlen(key)).section(u'\n', 0, 0).trimmed().toInt();
    };
    return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
}

// The client-area geometry of the application's visible window titled 芦汐输入法; empty when none is mapped.
QRect appWindow() {
    const QStringList ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                           QStringLiteral("--name"), QStringLiteral("^芦汐输入法$")})
                                .split(u'\n', Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        const QRect r = windowRect(id);
        if (r.width() > 0)
            return r;
    }
    return {};
}

QString describe(const QRect& r) {
    return QStringLiteral("window at %1,%2 size %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Every window of ours titled 芦汐输入法, mapped or not, for the failure messages.
QString appWindowsReport() {
    QString report;
    const QStringList ids = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                           QStringLiteral("^芦汐输入法$")})
                                .split(u'\n', Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
        report += QStringLiteral("\n%1 %2 %3").arg(id, describe(windowRect(id)),
                                                   info.section(QStringLiteral("Map State:"), 1, 1).section(u'\n', 0, 0));
    }
    return report;
}

// Bare Right Alt taps (press and release of that key alone), `gapMs` apart.
void tapRightAlt(int taps = 1, int gapMs = 0) {
    Display* d = XOpenDisplay(nullptr);
    const KeyCode k = XKeysymToKeycode(d, XK_Alt_R);
    for (int i = 0; i < taps; ++i) {
        if (i > 0)
            QThread::msleep(gapMs);
        XTestFakeKeyEvent(d, k, True, CurrentTime);
        XTestFakeKeyEvent(d, k, False, CurrentTime);
        XSync(d, False);
    }
    XCloseDisplay(d);
}

// The recordings PulseAudio has open for the process `pid` (the virtual microphone's own drain is another one).
int pulseSourceOutputs(qint64 pid) {
    const QString all = run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
    return int(all.count(QStringLiteral("application.process.id = \"%1\"").arg(pid)));
}

QByteArray transcribed(const QString& text) {
    return "{\"raw_text\":\"" + text.toUtf8() + "\",\"provider\":\"e2e\"}";
}
QByteArray polishedReply(const QString& text) {
    return "{\"original\":\"x\",\"polished\":\"" + text.toUtf8() + "\",\"changes\":[],\"provider\":\"e2e\"}";
}

enum class Trigger { rightAlt, trayItem, toggleCommand };

} // namespace

Q_DECLARE_METATYPE(Trigger)
Q_DECLARE_METATYPE(TargetProcess::Kind)

class ShellE2eTest : public QObject {
    Q_OBJECT
    ScriptedServer m_server;
    QTemporaryDir m_data;
    QProcess m_app;
    QByteArray m_out;
    std::unique_ptr<X11Desktop> m_x;
    int m_round = 0;

    bool waitOut(const QByteArray& needle, int timeoutMs = 15000) {
        return QTest::qWaitFor(
            [&] {
                m_out += m_app.readAllStandardOutput();
                return m_out.contains(needle);
            },
            timeoutMs);
    }
    QStringList mireloArgs(const QStringList& extra = {}) { return extra; }
    // A second start of the executable hands "show" to the running instance, which brings the hub forward.
    void showHub() {
        QProcess again;
        again.setProcessEnvironment(appEnv());
        again.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(again.waitForFinished(10000));
        QCOMPARE(again.exitCode(), 0); // handed over to the running instance
        QTRY_COMPARE(appWindow().size(), QSize(980, 720));
    }
    QProcessEnvironment appEnv() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIRELO_DATA_DIR"), m_data.path());
        env.insert(QStringLiteral("MIRELO_API_BASE_URL"), m_server.baseUrl());
        env.insert(QStringLiteral("MIRELO_TRACE_DICTATION"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("mirelo.debug=true"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        return env;
    }
    void trigger(Trigger how) {
        switch (how) {
        case Trigger::rightAlt:
            tapRightAlt();
            break;
        case Trigger::toggleCommand: {
            QProcess p;
            p.setProcessEnvironment(appEnv());
            p.start(QStringLiteral(MIRELO_EXE), {QStringLiteral("--toggle")});
            QVERIFY(p.waitForFinished(10000));
            QCOMPARE(p.exitCode(), 0);
            break;
        }
        case Trigger::trayItem: {
            // The tray host of the session sits at the top right edge (24 px high); its only icon is ours. A right
            // click opens our menu, whose second item is the dictate item.
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            const int x = screen.right() - 11;
            const int y = screen.top() + 12;
            // The menu: the small window of ours near the top right edge. Its second row is the dictate item. A
            // right click that opens nothing (seen now and then under load) is repeated, as a user would.
            QRect menu;
            for (int attempt = 0; attempt < 3 && !menu.isValid(); ++attempt) {
                run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(x), QString::number(y),
                                                QStringLiteral("click"), QStringLiteral("3")});
                (void)QTest::qWaitFor(
                    [&] {
                        const QStringList ids =
                            run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                            QStringLiteral("--class"), QStringLiteral("mirelo")})
                                .split(u'\n', Qt::SkipEmptyParts);
                        for (const QString& id : ids) {
                            const QRect r = windowRect(id);
                            if (r.height() > 40 && r.height() < 200 && r.top() < 60 && r.width() > 100)
                                menu = r;
                        }
                        return menu.isValid();
                    },
                    2500);
            }
            QVERIFY(menu.isValid());
            run(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QString::number(menu.center().x()),
                 QString::number(menu.top() + menu.height() * 45 / 100), QStringLiteral("click"), QStringLiteral("1")});
            break;
        }
        }
    }
    unsigned long waitActive(qint64 pid) {
        unsigned long w = 0;
        (void)QTest::qWaitFor(
            [&] {
                w = m_x->activeWindow();
                return w && m_x->windowPid(w) == pid;
            },
            10000);
        return w && m_x->windowPid(w) == pid ? w : 0;
    }
    int records() {
        BoxStore boxes(m_data.path());
        LocalStore store(&boxes);
        syncWait(store.init());
        return int(store.loadHistory().size());
    }

private Q_SLOTS:
    // Run after initTestCase: the application found the (scripted) service answering and started none of its own.
    void usesTheServiceAlreadyThere() {
        QTRY_VERIFY_WITH_TIMEOUT(m_server.healthRequests() >= 1, 15000);
        QProcess pgrep;
        pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(m_app.processId()),
                                              QStringLiteral("mirelo-service")});
        QVERIFY(pgrep.waitForFinished(5000));
        QCOMPARE(pgrep.exitCode(), 1); // no such child
    }

    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (scripts/desktop-session.sh)");
        m_x = X11Desktop::open();
        QVERIFY(m_x);
        // A service that was already running: the application uses it (it starts none of its own) and asks its
        // /health as the hub shows.
        m_server.answerHealth(R"({"status":"ok","version":"test","asr_provider":"openai","llm_provider":"rules"})");
        m_app.setProcessEnvironment(appEnv());
        m_app.setProcessChannelMode(QProcess::SeparateChannels);
        m_app.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(m_app.waitForStarted());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         m_out += m_app.readAllStandardError();
                         return m_out.contains("DesktopBootstrap ready");
                     },
                     20000),
                 m_out.constData());
        QVERIFY2(m_out.contains("DesktopBootstrap ready · hotkey=Right Alt"), m_out.constData());
        m_out.clear();
        QTRY_COMPARE_WITH_TIMEOUT(appWindow().size(), QSize(980, 720), 10000);
    }
    void cleanup() {
        if (QTest::currentTestFailed()) {
            qWarning("application log:\n%s\n%s", m_app.readAllStandardError().constData(), m_out.constData());
            if (qEnvironmentVariableIsSet("E2E_GDB"))
                qWarning("%s", qPrintable(run(QStringLiteral("gdb"), {QStringLiteral("-p"), QString::number(m_app.processId()), QStringLiteral("-batch"), QStringLiteral("-ex"), QStringLiteral("thread apply all bt 25")})));
        }
    }
    void cleanupTestCase() {
        if (m_app.state() != QProcess::NotRunning) {
            m_app.kill();
            m_app.waitForFinished(3000);
        }
    }

    void failingServiceLeavesErrorAndTypesNothing() {
        TargetProcess target(TargetProcess::Kind::qt);
        QVERIFY(target.start());
        QVERIFY(waitActive(target.pid()));
        m_server.clearScript();
        m_server.script(ScriptedReply::http(503, "{\"detail\":\"down\"}"));
        m_out.clear();
        tapRightAlt();
        QVERIFY(waitOut("聆听中…再按快捷键结束"));
        QVERIFY(waitOut("mirelo-first-audio-buffer"));
        tapRightAlt();
        QVERIFY2(waitOut("mirelo-dictate", 15000) && QTest::qWaitFor([&] {
                     m_out += m_app.readAllStandardOutput();
                     return m_out.contains(" 4 失败\t");
                 }, 15000),
                 m_out.constData());
        // The bar keeps the error until overlay mode ends; nothing reached the target.
        QCOMPARE(appWindow().size(), QSize(360, 72));
        QCOMPARE(target.dump(), qMakePair(QString(), QString()));
    }

    // Quick taps (the second one while the target is still being captured and the microphone starting) end as a
    // processed or worded dictation with the microphone let go; the next dictation works and, afterwards,
    // PulseAudio has no recording of ours left open.
    void quickTapsThenDictate() {
        TargetProcess target(TargetProcess::Kind::qt);
        QVERIFY(target.start());
        const unsigned long targetWindow = waitActive(target.pid());
        QVERIFY(targetWindow);
        m_server.clearScript();
        m_server.script(ScriptedReply::json(transcribed(QStringLiteral("  "))));
        m_out.clear();
        tapRightAlt(2, 30);
        // Listening, then an end of the short capture: an empty transcript or a capture error, worded.
        QVERIFY2(waitOut("聆听中…再按快捷键结束"), m_out.constData());
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         m_out += m_app.readAllStandardOutput();
                         return m_out.contains(" 4 识别结果为空\t") || m_out.contains(" 4 录音失败\t");
                     },
                     15000),
                 m_out.constData());
        QTRY_COMPARE_WITH_TIMEOUT(pulseSourceOutputs(m_app.processId()), 0, 5000);
        QCOMPARE(target.dump(), qMakePair(QString(), QString()));
        QTest::qWait(1500); // the bar leaves

        // A normal dictation into the same field.
        const QString text = QStringLiteral("快速连按之后的口述。");
        m_server.clearScript();
        m_server.script(ScriptedReply::json(transcribed(QStringLiteral("kuai su"))));
        m_server.script(ScriptedReply::json(polishedReply(text)));
        QVERIFY(waitActive(target.pid()));
        m_out.clear();
        tapRightAlt();
        QVERIFY2(waitOut("mirelo-first-audio-buffer"), m_out.constData());
        QCOMPARE(pulseSourceOutputs(m_app.processId()), 1);
        QTest::qWait(700); // speech
        tapRightAlt();
        QVERIFY2(waitOut("已插入到当前输入框") || m_out.contains("已通过粘贴插入"), m_out.constData());
        QTRY_COMPARE(target.dump().first, text);
        QTRY_COMPARE_WITH_TIMEOUT(pulseSourceOutputs(m_app.processId()), 0, 5000);
        QTest::qWait(1500);
    }

    void dictateIntoTarget_data() {
        QTest::addColumn<Trigger>("how");
        QTest::addColumn<TargetProcess::Kind>("kind");
        QTest::addColumn<bool>("hubHidden");
        QTest::newRow("Right Alt, Qt target, hub shown") << Trigger::rightAlt << TargetProcess::Kind::qt << false;
        QTest::newRow("mirelo --toggle, Qt target, hub shown") << Trigger::toggleCommand << TargetProcess::Kind::qt << false;
        QTest::newRow("Right Alt, xterm, hub shown") << Trigger::rightAlt << TargetProcess::Kind::xterm << false;
        QTest::newRow("tray item, Qt target, hub shown") << Trigger::trayItem << TargetProcess::Kind::qt << false;
        QTest::newRow("Right Alt, Qt target, hub in the tray") << Trigger::rightAlt << TargetProcess::Kind::qt << true;
    }
    void dictateIntoTarget() {
        QFETCH(Trigger, how);
        QFETCH(TargetProcess::Kind, kind);
        QFETCH(bool, hubHidden);
        const QString text = QStringLiteral("你好，世界。第%1次口述").arg(++m_round);

        // The hub: shown (a start of the executable brings it forward) or closed to the tray.
        if (hubHidden) {
            // Closed the way a user closes it: the window manager's close (Alt+F4) on the active hub. The keys go
            // to whatever has the focus: typed at the hub's window itself, xdotool stops when the window goes
            // away between press and release, and the X server keeps Alt and F4 held (every later Right Alt
            // would be a chord).
            if (appWindow().isValid()) {
                run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--name"), QStringLiteral("^芦汐输入法$"),
                                                QStringLiteral("windowactivate"), QStringLiteral("--sync")});
                run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")});
            }
            QTRY_VERIFY(!appWindow().isValid());
        } else {
            showHub();
            if (QTest::currentTestFailed())
                return;
        }
        const QRect hubBefore = appWindow();

        TargetProcess target(kind);
        QVERIFY(target.start());
        const unsigned long targetWindow = waitActive(target.pid());
        QVERIFY(targetWindow);
        const int before = records();

        m_server.clearScript();
        m_server.script(ScriptedReply::json(transcribed(QStringLiteral("ni hao shi jie"))));
        m_server.script(ScriptedReply::json(polishedReply(text)));
        m_out.clear();
        trigger(how);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitOut("mirelo-dictate"), m_out.constData());
        QVERIFY2(waitOut("聆听中…再按快捷键结束"), m_out.constData());
        // The voice bar at the bottom centre of the work area, and the target still has the focus. On its way
        // there the window is seen only as the hub where it was, or as the bar at its place: never shrunk in
        // place, nor mapped somewhere else first.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect barPlace(screen.x() + (screen.width() - 360) / 2, screen.bottom() + 1 - 48 - 72, 360, 72);
        QList<QRect> strayShapes;
        const bool placed = QTest::qWaitFor(
            [&] {
                const QRect r = appWindow();
                if (r.isValid() && r != barPlace && r != hubBefore && !strayShapes.contains(r))
                    strayShapes.append(r);
                return r == barPlace;
            },
            5000);
        QVERIFY2(placed, qPrintable(describe(appWindow()) + appWindowsReport()));
        QVERIFY2(strayShapes.isEmpty(), qPrintable(describe(strayShapes.value(0))));
        QCOMPARE(m_x->activeWindow(), targetWindow);
        QVERIFY2(waitOut("mirelo-first-audio-buffer"), m_out.constData());
        QTest::qWait(700); // speech

        trigger(how == Trigger::trayItem ? Trigger::rightAlt : how);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitOut("已插入到当前输入框") || m_out.contains("已通过粘贴插入"), m_out.constData());
        if (kind == TargetProcess::Kind::qt)
            QTRY_COMPARE(target.dump().first, text);
        else
            QTRY_COMPARE(target.terminalOutput(), text);
        QCOMPARE(records(), before + 1);
        QCOMPARE(m_server.requests().last().target, QByteArray("/v1/polish"));

        // Back where it was: the hub at its place, or hidden again.
        if (hubHidden) {
            QTRY_VERIFY(!appWindow().isValid());
        } else {
            QTRY_COMPARE(appWindow().size(), QSize(980, 720));
            QCOMPARE(appWindow().topLeft(), hubBefore.topLeft());
        }
        QCOMPARE(m_x->activeWindow(), targetWindow);
        // The shell restores the window a second time 1200 ms after the ending press; let that pass before the
        // next case moves the hub.
        QTest::qWait(1500);
        QCOMPARE(appWindow().isValid(), !hubHidden);
    }


    // Last: it makes the scripted service one with the segment extension. The virtual microphone's speech has a
    // pause of 0.85 s where it starts again (every 12.6 s): a dictation over two of them sends the segments before
    // it while recording, and their words grow on the bar; the ending press sends the rest, finishes, and the
    // polished text arrives without a whole-file upload.
    void liveTextGrowsWhileSpeaking() {
        SegmentService service(m_server);
        service.recognise = [](int seq) { return QStringList{"第一段", "第二段", "第三段", "第四段"}.value(seq); };
        const QString text = QStringLiteral("分段口述。");
        TargetProcess target(TargetProcess::Kind::qt);
        QVERIFY(target.start());
        QVERIFY(waitActive(target.pid()));
        const int before = records();
        const qsizetype earlier = m_server.requests().size();
        m_server.clearScript();
        m_server.script(ScriptedReply::json(polishedReply(text)));
        m_out.clear();
        trigger(Trigger::rightAlt);
        QVERIFY2(waitOut("聆听中…再按快捷键结束"), m_out.constData());
        QVERIFY2(waitOut("live:第一段", 30000), m_out.constData());
        QVERIFY2(waitOut("live:第一段第二段", 20000), m_out.constData());
        trigger(Trigger::rightAlt);
        QVERIFY2(waitOut("已插入到当前输入框") || m_out.contains("已通过粘贴插入"), m_out.constData());
        QTRY_COMPARE(target.dump().first, text);
        QCOMPARE(records(), before + 1);
        QCOMPARE(service.finishes, 1);
        for (qsizetype i = earlier; i < m_server.requests().size(); ++i)
            QVERIFY(m_server.requests()[i].target != "/v1/dictation/transcribe");
        QCOMPARE(m_server.requests().last().target, QByteArray("/v1/polish"));
        m_server.respond(nullptr);
        m_server.answerHealth(R"({"status":"ok","version":"test","asr_provider":"openai","llm_provider":"rules"})");
        QTest::qWait(1500); // the shell puts the hub back after the ending press
    }
    // Last: a session that ends or a `kill` quits the application as its tray's 退出 does, and the quit itself ends
    // cleanly (the window layer was once freed twice there: once with the window's children, once by its owner).
    // With the hub shown: a quit that asked the windows to close first was refused by the hub, which closes to the
    // tray instead, and the process went on running.
    void terminateQuitsCleanly() {
        QVERIFY(m_app.state() == QProcess::Running);
        showHub();
        if (QTest::currentTestFailed())
            return;
        m_app.terminate();
        QVERIFY2(m_app.waitForFinished(20000), "the application did not end after SIGTERM");
        m_out += m_app.readAllStandardError();
        QVERIFY2(m_app.exitStatus() == QProcess::NormalExit, m_out.constData());
        QCOMPARE(m_app.exitCode(), 0);
    }
};

QTEST_MAIN(ShellE2eTest)
#include "test_shell_e2e.moc"
