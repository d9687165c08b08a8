// The Linux insertion service end to end: a real X server with a window manager, the accessibility bus, and
// real targets (a Qt window, a GTK3 entry, xterm) in processes of their own, driven through the insertion port.

#include "common/coro.h"
#include "host/linux/linux_insertion_service.h"
#include "host/linux/x11_desktop.h"
#include "insert/insert_target_driver.h"
#include "insert/insertion_port.h"
#include "insert/ime_channel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>

#include <csignal>

#include <X11/keysym.h>

namespace {

using Kind = TargetProcess::Kind;

// Chinese, English, punctuation, an emoji and a line break.
const QString kMixed = QStringLiteral("你好，世界! Hello, world. 「测试」😀\n第二行 line 2");
const QString kSingleLine = QStringLiteral("语音输入 voice typing：好的！😀");

// The clipboard as another client reads it (xclip); empty when nobody serves it.
QString xclipClipboard() {
    QProcess p;
    p.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    if (!p.waitForFinished(3000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// A clipboard manager of the desktop: xfce4-clipman copies every new owner of the clipboard and puts the copy back
// when the owner goes away (it owns CLIPBOARD_MANAGER but never answers SAVE_TARGETS); xfsettingsd, Xfce's
// settings daemon, keeps the clipboard on SAVE_TARGETS and takes it over.
enum class Manager { none, clipman, xfsettingsd };

class ManagerProcess {
public:
    ManagerProcess(Manager kind, X11Desktop& x) : m_kind(kind), m_x(x) {}
    ~ManagerProcess() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.terminate();
            if (!m_proc.waitForFinished(3000))
                m_proc.kill();
            m_proc.waitForFinished(2000);
        }
        // The next case starts from a desktop without a manager.
        (void)QTest::qWaitFor([&] { return m_x.selectionOwner("CLIPBOARD_MANAGER") == 0; }, 5000);
    }
    // Starts it and waits until it has claimed its selection.
    bool start() {
        if (m_kind == Manager::none)
            return m_x.selectionOwner("CLIPBOARD_MANAGER") == 0;
        m_proc.setStandardOutputFile(QProcess::nullDevice());
        m_proc.setStandardErrorFile(QProcess::nullDevice());
        if (m_kind == Manager::clipman)
            m_proc.start(QStringLiteral("xfce4-clipman"), {});
        else
            m_proc.start(QStringLiteral("xfsettingsd"),
                         {QStringLiteral("--disable-wm-check"), QStringLiteral("--sm-client-disable")});
        return m_proc.waitForStarted(5000) &&
               QTest::qWaitFor([&] { return m_x.selectionOwner("CLIPBOARD_MANAGER") != 0; }, 15000);
    }

private:
    Manager m_kind;
    X11Desktop& m_x;
    QProcess m_proc;
};

LinuxInsertOptions serviceOptions(bool accessibility) {
    LinuxInsertOptions o;
    o.useAccessibility = accessibility;
    return o;
}

} // namespace

Q_DECLARE_METATYPE(TargetProcess::Kind)
Q_DECLARE_METATYPE(Manager)

class InsertE2eTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<X11Desktop> m_x;

    // Waits until a window of `pid` is the active one; its id, or 0.
    unsigned long waitActive(qint64 pid, int timeoutMs = 10000) {
        unsigned long w = 0;
        (void)QTest::qWaitFor(
            [&] {
                w = m_x->activeWindow();
                return w != 0 && m_x->windowPid(w) == pid;
            },
            timeoutMs);
        return w != 0 && m_x->windowPid(w) == pid ? w : 0;
    }

    // Another client takes both selections (see setForeignSelections).
    void setBefore(const QString& clip, const QString& primary) {
        QVERIFY(setForeignSelections(*m_x, clip, primary));
    }
    void checkSelections(const QString& clip, const QString& primary) {
        QClipboard* cb = QGuiApplication::clipboard();
        QCOMPARE(cb->text(QClipboard::Clipboard), clip);
        QCOMPARE(cb->text(QClipboard::Selection), primary);
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display (scripts/desktop-session.sh)");
        m_x = X11Desktop::open();
        QVERIFY(m_x);
    }
    void cleanup() { MethodChannelHost::reset(); }

    void insertsIntoRealTargets_data() {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("heldKey");
        QTest::newRow("qt multi-line, accessibility")
            << Kind::qt << QByteArray("multi") << true << kMixed << QStringLiteral("accessibility") << QString();
        QTest::newRow("qt line, accessibility")
            << Kind::qt << QByteArray("line") << true << kMixed << QStringLiteral("accessibility") << QString();
        QTest::newRow("qt multi-line, paste")
            << Kind::qt << QByteArray("multi") << false << kMixed << QStringLiteral("clipboardPaste") << QString();
        QTest::newRow("gtk entry, accessibility")
            << Kind::gtk << QByteArray() << true << kMixed << QStringLiteral("accessibility") << QString();
        QTest::newRow("gtk entry, paste")
            << Kind::gtk << QByteArray() << false << kMixed << QStringLiteral("clipboardPaste") << QString();
        // The hotkey's Right Alt may still be down when the text is ready: Alt+Ctrl+V is no paste.
        QTest::newRow("qt multi-line, paste, Right Alt still held")
            << Kind::qt << QByteArray("multi") << false << kMixed << QStringLiteral("clipboardPaste")
            << QStringLiteral("Alt_R");
        // xterm is not on the accessibility bus: the service falls back to Shift+Insert by itself.
        QTest::newRow("xterm") << Kind::xterm << QByteArray() << true << kSingleLine
                               << QStringLiteral("clipboardPaste") << QString();
        // A line break would run a command in a terminal: such text is left on the clipboard, never pasted.
        QTest::newRow("xterm, multi-line") << Kind::xterm << QByteArray() << true << kMixed
                                           << QStringLiteral("clipboardOnly") << QString();
    }
    void insertsIntoRealTargets() {
        QFETCH(Kind, kind);
        QFETCH(QByteArray, field);
        QFETCH(bool, accessibility);
        QFETCH(QString, text);
        QFETCH(QString, method);
        QFETCH(QString, heldKey);

        TargetProcess target(kind);
        QVERIFY(target.start(accessibility));
        const unsigned long window = waitActive(target.pid());
        QVERIFY2(window != 0, "the target window never became active");
        if (kind == Kind::qt) {
            target.send("focus " + field);
            QVERIFY(target.waitLine("focused"));
        }

        registerLinuxInsertionService(serviceOptions(accessibility));
        DesktopInsertionPort port;
        const DesktopInsertTarget captured = syncWait(port.captureTarget());
        QVERIFY(captured.sessionId && !captured.sessionId->isEmpty());
        QCOMPARE(captured.windowId, std::optional<QString>(QString::number(window)));
        QVERIFY(captured.appId && !captured.appId->isEmpty());
        QCOMPARE(captured.elementHint.has_value(), method == QLatin1String("accessibility"));
        QVERIFY(syncWait(port.validateTarget()));

        // The user copies something in another application while dictating. Nothing since has given this process
        // a newer X event, which is what a tray application sees in real use.
        const QString before = QStringLiteral("在此之前 clipboard ") + QString::fromLatin1(QTest::currentDataTag());
        const QString beforePrimary = QStringLiteral("primary before");
        setBefore(before, beforePrimary);

        if (!heldKey.isEmpty())
            QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keydown"), heldKey}), 0);
        const DesktopInsertResult r = syncWait(port.insertText(text));
        if (!heldKey.isEmpty())
            QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keyup"), heldKey});
        QCOMPARE(desktopInsertMethodName(r.method), method);
        QVERIFY(r.ok);

        switch (kind) {
        case Kind::qt: {
            const auto [line, multi] = target.dump();
            QCOMPARE(field == "line" ? line : multi, text);
            QCOMPARE(field == "line" ? multi : line, QString());
            break;
        }
        case Kind::gtk:
            // OK the dialog: zenity prints the entry.
            QCOMPARE(m_x->activeWindow(), window);
            QVERIFY(m_x->sendChord({XK_Return}));
            QVERIFY(target.process().waitForFinished(5000));
            QCOMPARE(QString::fromUtf8(target.unreadOutput()), text + u'\n');
            break;
        case Kind::xterm:
            if (r.method == DesktopInsertMethod::clipboardOnly) {
                QTest::qWait(300);
                QCOMPARE(target.terminalOutput(), QString());
                // Left for the user to paste: on the clipboard, with the primary selection untouched.
                checkSelections(text, beforePrimary);
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(target.terminalOutput(), text, 5000);
            }
            break;
        case Kind::pasteHost:
            QFAIL("the insertion service is no target");
        }
        // The clipboard and the primary selection hold what they held before.
        if (r.method != DesktopInsertMethod::clipboardOnly)
            checkSelections(before, beforePrimary);

        // The next target may get the same window id from the server; let the window manager see this one go.
        target.process().kill();
        QVERIFY(QTest::qWaitFor([&] { return m_x->activeWindow() != window; }, 5000));
    }

    // An application that answers its accessibility calls late or not at all: the outcome reported is "inserted"
    // only where the text was seen, "paste it yourself" only where it is not there, the text never lands twice,
    // and whatever nothing confirms stays on the clipboard. `outcome`: what this row must come to ("unconfirmed",
    // "copied"), or empty where the timing decides and only those rules hold.
    void verdictsWhenTheTargetAnswersLate_data() {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<int>("stallOnChangeMs");
        QTest::addColumn<int>("stallMs");
        QTest::addColumn<QString>("outcome");
        // The insert lands, but its answer comes after the time limit: no paste may follow it.
        QTest::newRow("insert answered late, multi-line") << QByteArray("multi") << 1500 << 0 << "unconfirmed";
        QTest::newRow("insert answered late, line") << QByteArray("line") << 1500 << 0 << "unconfirmed";
        // The capture saw an editable field; at insertion nothing answers for a while.
        QTest::newRow("silent at insertion, multi-line") << QByteArray("multi") << 0 << 2500 << QString();
        QTest::newRow("silent at insertion, line") << QByteArray("line") << 0 << 2500 << QString();
    }
    void verdictsWhenTheTargetAnswersLate() {
        QFETCH(QByteArray, field);
        QFETCH(int, stallOnChangeMs);
        QFETCH(int, stallMs);
        QFETCH(QString, outcome);

        TargetProcess target(Kind::qt);
        QVERIFY(target.start(true));
        const unsigned long window = waitActive(target.pid());
        QVERIFY(window != 0);
        target.send("focus " + field);
        QVERIFY(target.waitLine("focused"));

        LinuxInsertOptions options;
        options.atspiCallTimeoutMs = 300;
        registerLinuxInsertionService(options);
        DesktopInsertionPort port;
        // The capture got real answers: what it learned is the verdict a silent application cannot overturn.
        QVERIFY(syncWait(port.captureTarget()).elementHint);
        setBefore(QStringLiteral("verdict before"), QStringLiteral("primary before"));

        if (stallOnChangeMs > 0) {
            target.send("stall-on-change " + QByteArray::number(stallOnChangeMs));
            QVERIFY(target.waitLine("armed"));
        }
        if (stallMs > 0) {
            target.send("stall " + QByteArray::number(stallMs));
            QVERIFY(target.waitLine("stalling"));
        }
        const DesktopInsertResult r = syncWait(port.insertText(kSingleLine));
        // The target works off what reached it while it did not answer, a late keystroke included.
        QTest::qWait(qMax(stallOnChangeMs, stallMs) + 1500);
        const auto [line, multi] = target.dump();
        const QString got = field == "line" ? line : multi;
        QCOMPARE(field == "line" ? multi : line, QString());

        QVERIFY2(got.isEmpty() || got == kSingleLine, qPrintable(QStringLiteral("the field holds: ") + got));
        const QByteArray said = (desktopInsertMethodName(r.method) + (r.ok ? " ok" : " failed") +
                                 (r.unconfirmed ? " unconfirmed: " : ": ") + r.message.value_or(QString()))
                                    .toUtf8();
        qInfo("outcome: %s", said.constData());
        const bool saysInserted = r.ok && !r.unconfirmed && r.method != DesktopInsertMethod::clipboardOnly;
        const bool saysPasteYourself = r.ok && !r.unconfirmed && r.method == DesktopInsertMethod::clipboardOnly;
        if (saysInserted)
            QCOMPARE(got, kSingleLine);
        if (saysPasteYourself)
            QCOMPARE(got, QString());
        if (!saysInserted)
            QCOMPARE(QGuiApplication::clipboard()->text(), kSingleLine);
        if (outcome == QLatin1String("unconfirmed")) {
            QVERIFY2(r.ok && r.unconfirmed, said.constData());
            QCOMPARE(got, kSingleLine);
        } else if (outcome == QLatin1String("copied")) {
            QVERIFY2(saysPasteYourself, said.constData());
        }

        target.process().kill();
        QVERIFY(QTest::qWaitFor([&] { return m_x->activeWindow() != window; }, 5000));
    }

    // A clipboard owner that has stopped answering must not hold up the paste; what it held cannot be read, so
    // our text stays on the clipboard instead of an empty one.
    void hungClipboardOwnerDoesNotBlockThePaste() {
        QProcess owner;
        owner.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                              QStringLiteral("clipboard"), QStringLiteral("-i")});
        QVERIFY(owner.waitForStarted(3000));
        owner.write("frozen owner");
        owner.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("frozen owner"), 5000);
        ::kill(pid_t(owner.processId()), SIGSTOP);

        TargetProcess target(Kind::qt);
        QVERIFY(target.start(false));
        QVERIFY(waitActive(target.pid()) != 0);
        target.send("focus multi");
        QVERIFY(target.waitLine("focused"));
        registerLinuxInsertionService(serviceOptions(false));
        DesktopInsertionPort port;
        syncWait(port.captureTarget());
        const DesktopInsertResult r = syncWait(port.insertText(kMixed));
        QCOMPARE(r.method, DesktopInsertMethod::clipboardPaste);
        QCOMPARE(target.dump().second, kMixed);
        QCOMPARE(QGuiApplication::clipboard()->text(), kMixed);
        owner.kill();
        owner.waitForFinished(2000);
    }

    // After a paste the user's clipboard is served by the process of the insertion service (its owner let it go
    // when the text was pasted); after an insertion that only copies, the text left for the user is. Either
    // outlives that process where a clipboard manager runs, however the process ends: its own quit, SIGTERM or
    // SIGINT (both through the normal quit), or SIGKILL right after the paste. Without a manager the process still
    // ends at once.
    void clipboardOutlivesTheService_data() {
        QTest::addColumn<Manager>("manager");
        QTest::addColumn<bool>("paste");
        QTest::addColumn<QString>("ending");
        const struct {
            Manager manager;
            const char* name;
        } managers[] = {
            {Manager::xfsettingsd, "xfsettingsd"}, {Manager::clipman, "xfce4-clipman"}, {Manager::none, "no manager"}};
        for (const auto& m : managers) {
            for (const char* ending : {"quit", "SIGTERM", "SIGINT", "SIGKILL"}) {
                if (m.manager != Manager::none || ending != QLatin1String("SIGKILL"))
                    QTest::addRow("%s, paste, %s", m.name, ending) << m.manager << true << QString::fromLatin1(ending);
            }
            // Only the quit hands over what was only copied.
            for (const char* ending : {"quit", "SIGTERM"})
                QTest::addRow("%s, copy, %s", m.name, ending) << m.manager << false << QString::fromLatin1(ending);
        }
    }
    void clipboardOutlivesTheService() {
        QFETCH(Manager, manager);
        QFETCH(bool, paste);
        QFETCH(QString, ending);
        ManagerProcess managerProcess(manager, *m_x);
        QVERIFY2(managerProcess.start(), "the clipboard manager did not start (or one runs already)");
        const QString user = QStringLiteral("USER-DATA");
        QVERIFY(setForeignSelection(QStringLiteral("clipboard"), user));
        QTRY_COMPARE_WITH_TIMEOUT(xclipClipboard(), user, 5000);

        TargetProcess target(Kind::qt);
        QVERIFY(target.start(false));
        QVERIFY(waitActive(target.pid()) != 0);
        target.send("focus multi");
        QVERIFY(target.waitLine("focused"));
        TargetProcess host(Kind::pasteHost);
        QVERIFY(host.start(false));
        if (paste) {
            host.send("capture");
            QCOMPARE(host.waitLine("captured "), std::optional<QByteArray>("insert_target"));
        }
        host.send("insert " + kSingleLine.toUtf8().toBase64());
        QCOMPARE(host.waitLine("inserted ", 15000),
                 std::optional<QByteArray>(paste ? "clipboardPaste ok" : "clipboardOnly ok"));
        QCOMPARE(target.dump().second, paste ? kSingleLine : QString());
        const QString kept = paste ? user : kSingleLine;
        QCOMPARE(xclipClipboard(), kept);
        // A manager of the SAVE_TARGETS convention holds the user's clipboard from the paste on, not the service.
        if (manager == Manager::xfsettingsd && paste)
            QTRY_COMPARE_WITH_TIMEOUT(m_x->selectionOwner("CLIPBOARD"), m_x->selectionOwner("CLIPBOARD_MANAGER"),
                                      5000);

        const pid_t pid = pid_t(host.pid());
        if (ending == QLatin1String("quit"))
            host.send("quit");
        else
            ::kill(pid, ending == QLatin1String("SIGTERM")  ? SIGTERM
                        : ending == QLatin1String("SIGINT") ? SIGINT
                                                            : SIGKILL);
        QVERIFY2(QTest::qWaitFor([&] { return host.process().state() == QProcess::NotRunning; }, 10000),
                 "the insertion service did not end");
        if (ending == QLatin1String("SIGKILL")) {
            QCOMPARE(host.process().exitStatus(), QProcess::CrashExit);
        } else {
            // The normal quit ran to its end.
            QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(host.process().exitCode(), 0);
            QVERIFY(host.waitLine("quitting", 2000));
        }
        if (manager != Manager::none)
            QTRY_COMPARE_WITH_TIMEOUT(xclipClipboard(), kept, 5000);
    }

    void focusChangeInvalidatesAndPasteGoesOnlyToTheCapturedWindow() {
        setBefore(QStringLiteral("keep me"), QStringLiteral("keep primary"));
        TargetProcess a(Kind::qt);
        QVERIFY(a.start(false));
        const unsigned long wa = waitActive(a.pid());
        QVERIFY(wa != 0);
        a.send("focus multi");
        QVERIFY(a.waitLine("focused"));

        registerLinuxInsertionService(serviceOptions(false));
        DesktopInsertionPort port;
        syncWait(port.captureTarget());
        QVERIFY(syncWait(port.validateTarget()));

        TargetProcess b(Kind::qt);
        QVERIFY(b.start(false));
        QVERIFY(waitActive(b.pid()) != 0);
        QCOMPARE(syncWait(port.validateTarget()), false);

        // The paste brings the captured window back first; the window that has the focus now gets nothing.
        const DesktopInsertResult r = syncWait(port.insertText(kMixed));
        QCOMPARE(r.method, DesktopInsertMethod::clipboardPaste);
        QCOMPARE(a.dump().second, kMixed);
        QCOMPARE(b.dump(), (QPair<QString, QString>{QString(), QString()}));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("keep me"));
    }

    void withoutKnownSessionOnlyCopies_data() {
        QTest::addColumn<bool>("fallbackSession");
        QTest::newRow("copy button, no session") << false;
        QTest::newRow("clipboard-fallback session") << true;
    }
    void withoutKnownSessionOnlyCopies() {
        QFETCH(bool, fallbackSession);
        TargetProcess target(Kind::qt);
        QVERIFY(target.start(true));
        QVERIFY(waitActive(target.pid()) != 0);
        registerLinuxInsertionService(serviceOptions(true));

        DesktopInsertResult r;
        if (fallbackSession) {
            // A capture that failed on the host leaves the "clipboard-fallback" session.
            MethodChannelHost::setHandler(kDesktopInsertChannel, [](MethodCall) -> QCoro::Task<QVariant> {
                throw PlatformException(QStringLiteral("x"));
            });
            DesktopInsertionPort port;
            syncWait(port.captureTarget());
            QCOMPARE(port.target()->sessionId, std::optional<QString>(QStringLiteral("clipboard-fallback")));
            registerLinuxInsertionService(serviceOptions(true));
            r = syncWait(port.insertText(kMixed));
        } else {
            DesktopImeChannel ime(std::make_shared<DesktopInsertionPort>());
            syncWait(ime.commitText(kMixed));
            r = syncWait(ime.port().insertText(kMixed));
        }
        QCOMPARE(r, (DesktopInsertResult{true, DesktopInsertMethod::clipboardOnly, std::nullopt}));
        QCOMPARE(QGuiApplication::clipboard()->text(), kMixed);
        QCOMPARE(target.dump(), (QPair<QString, QString>{QString(), QString()}));
    }

    void neverTypesIntoItsOwnWindow() {
        QLineEdit hub;
        hub.setWindowTitle(QStringLiteral("hub"));
        hub.show();
        hub.activateWindow();
        QVERIFY(waitActive(QCoreApplication::applicationPid()) != 0);
        registerLinuxInsertionService(serviceOptions(true));
        DesktopInsertionPort port;
        const DesktopInsertTarget t = syncWait(port.captureTarget());
        QVERIFY(t.sessionId);
        QVERIFY(!t.elementHint);
        const DesktopInsertResult r = syncWait(port.insertText(kSingleLine));
        QCOMPARE(r.method, DesktopInsertMethod::clipboardOnly);
        QVERIFY(r.ok);
        QCoreApplication::processEvents();
        QCOMPARE(hub.text(), QString());
        QCOMPARE(QGuiApplication::clipboard()->text(), kSingleLine);
    }
};

QTEST_MAIN(InsertE2eTest)
#include "test_insert_e2e.moc"
