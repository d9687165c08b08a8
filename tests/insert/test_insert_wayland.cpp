// Insertion into a native Wayland window: a headless sway session (scripts/wayland-session.sh) in which this test
// is an X client of XWayland, as the application is, and the target is a GTK 3 window on Wayland in a process of
// its own. The insertion service is driven through the port; the field's text is read from what the target prints,
// the Wayland clipboard with wl-paste, and the focus from sway's own tree. A key held to talk there reaches the
// hotkey host through our fcitx5 add-on.

#include "channel/method_channel.h"
#include "channel/native_contract.h"
#include "common/coro.h"
#include "features/settings/desktop_shortcut.h"
#include "host/linux/fcitx5_route.h"
#include "host/linux/linux_insertion_service.h"
#include "host/linux/x11_hotkey.h"
#include "insert/fcitx5_session.h"
#include "insert/insertion_port.h"
#include "shell/qt_window_layer.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    g_log << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

const QString kLine = QStringLiteral("语音输入 voice typing：好的！123");
const QString kLines = QStringLiteral("第一行 line 1\n第二行 line 2");

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000))
        return QStringLiteral("<%1 did not finish>").arg(program);
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString waylandClipboard() {
    return run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")});
}

// sway's node for which `match` holds, searched through tiled and floating windows.
QJsonObject findNode(const QJsonObject& node, const std::function<bool(const QJsonObject&)>& match) {
    if (match(node))
        return node;
    for (const char* key : {"nodes", "floating_nodes"})
        for (const QJsonValue& child : node.value(QLatin1String(key)).toArray()) {
            const QJsonObject found = findNode(child.toObject(), match);
            if (!found.isEmpty())
                return found;
        }
    return {};
}

QJsonObject swayNode(const std::function<bool(const QJsonObject&)>& match) {
    const QString tree =
        run(QStringLiteral("swaymsg"), {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")});
    return findNode(QJsonDocument::fromJson(tree.toUtf8()).object(), match);
}

QJsonObject focusedNode() {
    return swayNode([](const QJsonObject& n) { return n.value(QLatin1String("focused")).toBool(); });
}

// A GTK 3 text field on Wayland (tests/insert/targets/gtk_text_field.py); it prints its text after every change.
class WaylandField {
public:
    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        m_proc.setProcessEnvironment(env);
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral("/usr/bin/python3"), {qEnvironmentVariable("MIRELO_SOURCE_DIR") +
                                                          QStringLiteral("/tests/insert/targets/gtk_text_field.py")});
        if (!m_proc.waitForStarted(5000))
            return false;
        // Mapped natively (no XWayland) and holding sway's keyboard focus.
        const qint64 pid = m_proc.processId();
        return QTest::qWaitFor(
            [pid] {
                const QJsonObject n = focusedNode();
                return n.value(QLatin1String("pid")).toInteger() == pid &&
                       n.value(QLatin1String("shell")).toString() == QLatin1String("xdg_shell");
            },
            15000);
    }
    ~WaylandField() {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
    // The field's text as last printed.
    QString text() {
        m_out += m_proc.readAllStandardOutput();
        QString last;
        for (const QByteArray& line : m_out.split('\n'))
            if (line.startsWith("text "))
                last = QJsonDocument::fromJson("[" + line.mid(5) + "]").array().at(0).toString();
        return last;
    }

private:
    QProcess m_proc;
    QByteArray m_out;
};

} // namespace

class InsertWaylandTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"), "run through scripts/wayland-session.sh");
        // The application's own choice in a Wayland session (main.cpp): an X client of XWayland.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }
    void cleanup() { MethodChannelHost::reset(); }

    // Hold-to-talk on Wayland: fcitx5 with our add-on serves the native GTK field (its GTK frontend); Right Alt held
    // there, from the session's virtual keyboard, reaches the host through the add-on: down starts, up ends, and the
    // field gets nothing.
    void holdKeyInAWaylandField() {
        if (QStandardPaths::findExecutable(QStringLiteral("fcitx5")).isEmpty() ||
            qEnvironmentVariableIsEmpty("MIRELO_FCITX5_ADDONS"))
            QSKIP("fcitx5 and our add-on are needed (scripts/install-deps.sh, a build with fcitx5-modules-dev)");
        const QByteArray imBefore = qgetenv("GTK_IM_MODULE");
        qputenv("GTK_IM_MODULE", "fcitx");
        g_log.clear();
        g_previousHandler = qInstallMessageHandler(captureLog);
        const auto restore = qScopeGuard([&] {
            qputenv("GTK_IM_MODULE", imBefore);
            qInstallMessageHandler(g_previousHandler);
            g_previousHandler = nullptr;
        });
        QVERIFY2(!Fcitx5Session::addonAnswers(), "another fcitx5 with our add-on runs on this session bus");
        Fcitx5Session fcitx;
        QVERIFY2(fcitx.start(), qPrintable(fcitx.log()));

        registerLinuxHotkeyHost();
        const MethodChannel channel{QString::fromLatin1(native_contract::kHotkeyChannel)};
        QStringList reports;
        channel.setMethodCallHandler([&reports](MethodCall call) -> QCoro::Task<QVariant> {
            reports << call.method;
            co_return QVariant();
        });
        const QVariantMap args{{QString::fromLatin1(native_contract::kKeyKey), QStringLiteral("rightAlt")},
                               {QString::fromLatin1(native_contract::kKeyTrigger), QStringLiteral("hold")}};
        const QVariantMap reply =
            syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStartDictateHotkey), args)).toMap();
        QCOMPARE(reply.value(QString::fromLatin1(native_contract::kKeyOk)), QVariant(true));
        QTRY_VERIFY_WITH_TIMEOUT(!g_log.filter(QStringLiteral("hold key Alt_R installed in fcitx5")).isEmpty(), 5000);

        WaylandField field;
        QVERIFY2(field.start(), "the GTK window never took sway's focus");
        const Fcitx5Route route(1000);
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const std::optional<Fcitx5Route::Focused> f = route.focused();
                         return f && f->frontend == QLatin1String("dbus");
                     },
                     15000),
                 "the field's input context never had fcitx5's focus");

        // One virtual keyboard holds the key and lets it go (a keyboard that goes away lets go of its keys).
        QProcess hold;
        hold.start(QStringLiteral("wtype"), {QStringLiteral("-P"), QStringLiteral("Alt_R"), QStringLiteral("-s"),
                                             QStringLiteral("2000"), QStringLiteral("-p"), QStringLiteral("Alt_R")});
        QVERIFY(hold.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!reports.isEmpty(), 5000);
        QCOMPARE(reports.first(), QString::fromLatin1(native_contract::kDictatePress));
        QVERIFY(QTest::qWaitFor([&] { return hold.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(hold.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(reports,
                                  (QStringList{QString::fromLatin1(native_contract::kDictatePress),
                                               QString::fromLatin1(native_contract::kDictateRelease)}),
                                  5000);
        QCOMPARE(field.text(), QString());
        (void)syncWait(channel.invokeMethod(QString::fromLatin1(native_contract::kStopDictateHotkey)));
    }

    // With wtype the text is typed, and lands exactly; without it the next route takes it, and the verdict never
    // says "seen" where nothing read the field back.
    void insertsIntoAWaylandWindow_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("wtype");
        QTest::addColumn<QString>("wlCopy");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("unconfirmed");
        QTest::addColumn<bool>("landsInField");
        QTest::addColumn<bool>("onWaylandClipboard"); // else on the X one
        const QString none = QStringLiteral("mirelo-no-such-tool");
        QTest::newRow("typed") << kLine << "wtype"
                               << "wl-copy"
                               << "virtualKeyboard" << true << true << true;
        // A typed line break is an Enter key (it sends a chat message): such text is pasted.
        QTest::newRow("line breaks, pasted") << kLines << "wtype"
                                             << "wl-copy"
                                             << "clipboardPaste" << true << false << true;
        QTest::newRow("no virtual keyboard, copied") << kLine << none << "wl-copy"
                                                     << "clipboardOnly" << false << false << true;
        // Not even the Wayland clipboard: the X one takes it.
        QTest::newRow("no Wayland tools") << kLine << none << none << "clipboardOnly" << false << false << false;
    }
    void insertsIntoAWaylandWindow() {
        QFETCH(QString, text);
        QFETCH(QString, wtype);
        QFETCH(QString, wlCopy);
        QFETCH(QString, method);
        QFETCH(bool, unconfirmed);
        QFETCH(bool, landsInField);
        QFETCH(bool, onWaylandClipboard);

        QCOMPARE(QProcess::execute(QStringLiteral("wl-copy"), {QStringLiteral("before")}), 0);
        WaylandField field;
        QVERIFY2(field.start(), "the GTK window never took sway's focus");

        LinuxInsertOptions options;
        options.wayland.wtype = wtype;
        options.wayland.wlCopy = wlCopy;
        registerLinuxInsertionService(options);
        DesktopInsertionPort port;
        const DesktopInsertTarget captured = syncWait(port.captureTarget());
        QVERIFY(captured.sessionId && !captured.sessionId->isEmpty());
        QCOMPARE(captured.appId, std::optional<QString>(QStringLiteral("wayland")));
        QVERIFY(!captured.windowId);
        QVERIFY(syncWait(port.validateTarget()));

        const DesktopInsertResult r = syncWait(port.insertText(text));
        QCOMPARE(desktopInsertMethodName(r.method), method);
        QVERIFY(r.ok);
        QCOMPARE(r.unconfirmed, unconfirmed);
        if (landsInField)
            QTRY_COMPARE_WITH_TIMEOUT(field.text(), text, 5000);
        else if (method == QLatin1String("clipboardOnly"))
            QCOMPARE(field.text(), QString()); // nothing was sent: copying is synchronous, there is no late arrival
        if (onWaylandClipboard)
            QCOMPARE(waylandClipboard(), text);
        else
            QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Clipboard), text);
    }

    // The voice bar's window shape (on top, frameless, no taskbar entry, not focusable) under XWayland: shown above
    // the Wayland window without taking its keyboard focus, so typing still lands in the field. The window is the
    // hub's, shown and hidden to the tray before, as in the application.
    void barTakesNoFocus() {
        // Red, so that the compositor's own picture of the screen (grim) shows whether it is there.
        QWidget bar;
        QPalette red = bar.palette();
        red.setColor(QPalette::Window, Qt::red);
        bar.setPalette(red);
        bar.setAutoFillBackground(true);
        bar.setGeometry(100, 100, 360, 64);
        QtWindowLayer layer(&bar);
        syncWait(layer.ensureInitialized());
        layer.show();
        QVERIFY(QTest::qWaitFor(
            [] {
                return focusedNode().value(QLatin1String("name")).toString().isEmpty() == false &&
                       focusedNode().value(QLatin1String("shell")) == QLatin1String("xwayland");
            },
            10000));
        layer.hide();
        WaylandField field;
        QVERIFY2(field.start(), "the GTK window never took sway's focus");
        layer.setTitleBarHidden(true);
        layer.setSkipTaskbar(true);
        layer.setAlwaysOnTop(true);
        layer.setFocusable(false);
        layer.show();
        QVERIFY(QTest::qWaitFor(
            [&bar] {
                const QPoint inside = bar.geometry().center();
                QProcess grim;
                grim.start(QStringLiteral("grim"),
                           {QStringLiteral("-g"), QStringLiteral("%1,%2 1x1").arg(inside.x()).arg(inside.y()),
                            QStringLiteral("-")});
                if (!grim.waitForFinished(5000))
                    return false;
                const QImage shot = QImage::fromData(grim.readAllStandardOutput(), "PNG");
                return !shot.isNull() && shot.pixelColor(0, 0) == QColor(Qt::red);
            },
            10000));
        QCOMPARE(focusedNode().value(QLatin1String("app_id")).toString(), QStringLiteral("gtk_text_field.py"));

        registerLinuxInsertionService({});
        DesktopInsertionPort port;
        (void)syncWait(port.captureTarget());
        const DesktopInsertResult r = syncWait(port.insertText(kLine));
        QCOMPARE(r.method, DesktopInsertMethod::virtualKeyboard);
        QTRY_COMPARE_WITH_TIMEOUT(field.text(), kLine, 5000);
        QCOMPARE(focusedNode().value(QLatin1String("app_id")).toString(), QStringLiteral("gtk_text_field.py"));
    }

    // The line 设置 shows for sway, given to sway as it is, runs the command on its key: here a stand-in for the
    // executable in a folder whose name a shell would split, which notes its arguments.
    void swayBindingRunsTheCommand() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("a b"));
        QVERIFY(QDir().mkpath(folder));
        const QString executable = folder + QStringLiteral("/mirelo");
        const QString noted = folder + QStringLiteral("/toggled");
        QFile script(executable);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/toggled\"\n");
        script.close();
        // sway runs it as its own user, which writes the note beside it.
        const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                          QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(dir.path(), open));
        QVERIFY(QFile::setPermissions(executable, open));
        QVERIFY(QFile::setPermissions(folder, open | QFile::WriteGroup | QFile::WriteOther));

        const QString line = desktop_shortcut::swayLine(executable);
        QCOMPARE(QProcess::execute(QStringLiteral("swaymsg"), {line}), 0);
        QCOMPARE(QProcess::execute(QStringLiteral("wtype"),
                                   {QStringLiteral("-M"), QStringLiteral("ctrl"), QStringLiteral("-M"),
                                    QStringLiteral("logo"), QStringLiteral("-k"), QStringLiteral("space"),
                                    QStringLiteral("-m"), QStringLiteral("logo"), QStringLiteral("-m"),
                                    QStringLiteral("ctrl")}),
                 0);
        const auto arguments = [&noted] {
            QFile note(noted);
            return note.open(QIODevice::ReadOnly) ? QString::fromUtf8(note.readAll()) : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(arguments(), QStringLiteral("--toggle\n"), 5000);
    }
};

QTEST_MAIN(InsertWaylandTest)
#include "test_insert_wayland.moc"
