#pragma once

// Real applications as insertion targets, for the application end-to-end test and the insertion bench: Chromium
// (a local page with a textarea, an input, a contenteditable and a read-only textarea), xfce4-terminal running a
// program that records the bytes it receives, a GTK 4 entry, a GTK 3 entry and read-only text view, a Tk entry, our
// Qt 6 target window, FeatherPad, and our double-read target (two clipboard reads per paste). Each reports the text it holds; everything waits in the
// event loop, because this process's native host serves the clipboard the targets read.

#include "host/linux/x11_desktop.h"
#include "insert/insert_target_driver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <memory>

enum class App {
    chromiumTextarea,
    chromiumInput,
    chromiumContentEditable,
    chromiumReadonly,
    xfceTerminal,
    gtk4Entry,
    gtk3ReadonlyView,
    gtk3Entry,
    tkEntry,
    qt6Line,    // our Qt 6 target window's line edit
    featherPad, // FeatherPad's editor (Qt 5), read through the accessibility bus
    doubleRead,    // both reads at once
    doubleReadGap, // the second read 30 ms after the first, as Chromium does
};

inline QString appName(App app) {
    switch (app) {
    case App::chromiumTextarea:
        return QStringLiteral("chromium textarea");
    case App::chromiumInput:
        return QStringLiteral("chromium input");
    case App::chromiumContentEditable:
        return QStringLiteral("chromium contenteditable");
    case App::chromiumReadonly:
        return QStringLiteral("chromium read-only textarea");
    case App::xfceTerminal:
        return QStringLiteral("xfce4-terminal");
    case App::gtk4Entry:
        return QStringLiteral("gtk4 entry");
    case App::gtk3ReadonlyView:
        return QStringLiteral("gtk3 read-only text view");
    case App::gtk3Entry:
        return QStringLiteral("gtk3 entry");
    case App::tkEntry:
        return QStringLiteral("tk entry");
    case App::qt6Line:
        return QStringLiteral("qt6 line edit");
    case App::featherPad:
        return QStringLiteral("featherpad");
    case App::doubleRead:
        return QStringLiteral("double read");
    case App::doubleReadGap:
        return QStringLiteral("double read, 30 ms apart");
    }
    return {};
}

inline bool isChromium(App a) {
    return a == App::chromiumTextarea || a == App::chromiumInput || a == App::chromiumContentEditable ||
           a == App::chromiumReadonly;
}
// Targets that must not change: the only honest answer there is copy-only.
inline bool isReadOnly(App a) {
    return a == App::chromiumReadonly || a == App::gtk3ReadonlyView;
}

// Where the target programs and page live (tests/insert/targets) and our double-read target binary.
inline QString targetsDir() {
    return qEnvironmentVariable("MIRELO_SOURCE_DIR") + QStringLiteral("/tests/insert/targets");
}

class AppTarget {
public:
    AppTarget(App app, X11Desktop& x) : m_app(app), m_x(x) {
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this] {
            m_out += m_proc.readAllStandardOutput();
            qsizetype nl;
            while ((nl = m_out.indexOf('\n')) >= 0) {
                const QByteArray line = m_out.left(nl);
                m_out.remove(0, nl + 1);
                if (line == "ready" || line.startsWith("ready "))
                    m_ready = true;
                else if (line.startsWith("text "))
                    m_value = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
                else if (line.startsWith("changed ")) // the Qt target: "changed <ns> <line> <multi>", Base64
                    m_value = QString::fromUtf8(QByteArray::fromBase64(line.split(' ').value(2)));
                else if (line.startsWith("preedit "))
                    m_preedit = QString::fromUtf8(QByteArray::fromHex(line.mid(8)));
            }
        });
    }
    ~AppTarget() { stop(); }

    // The program can run here (Chromium, xfce4-terminal, GTK 4 and Tk are installed by scripts/install-deps.sh).
    static bool available(App a) {
        const auto has = [](const char* exe) { return !QStandardPaths::findExecutable(QString::fromLatin1(exe)).isEmpty(); };
        if (isChromium(a))
            return has("chromium");
        switch (a) {
        case App::xfceTerminal:
            return has("xfce4-terminal");
        case App::tkEntry:
            return has("wish");
        case App::qt6Line:
            return QFile::exists(qEnvironmentVariable("INSERT_TARGET"));
        case App::featherPad:
            return has("featherpad") && QFile::exists(QStringLiteral("/usr/bin/python3"));
        case App::doubleRead:
        case App::doubleReadGap:
            return QFile::exists(qEnvironmentVariable("DOUBLE_READ_TARGET"));
        default:
            return QFile::exists(QStringLiteral("/usr/bin/python3"));
        }
    }

    // Starts the target and waits until its window is active with the field focused. False on failure.
    bool start(int timeoutMs = 30000) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("0"));
        env.insert(QStringLiteral("GTK_MODULES"), QStringLiteral("gail:atk-bridge"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        const QString dir = targetsDir();
        QString program;
        QStringList args;
        if (isChromium(m_app)) {
            static const char* const kField[] = {"textarea", "input", "contenteditable", "readonly"};
            env.insert(QStringLiteral("ACCESSIBILITY_ENABLED"), QStringLiteral("1"));
            program = QStringLiteral("chromium");
            const QUrl page = QUrl::fromLocalFile(dir + QStringLiteral("/page.html"));
            args = {QStringLiteral("--force-renderer-accessibility"),
                    QStringLiteral("--no-sandbox"),
                    QStringLiteral("--disable-gpu"),
                    QStringLiteral("--disable-background-networking"),
                    QStringLiteral("--disable-component-update"),
                    QStringLiteral("--disable-sync"),
                    QStringLiteral("--no-first-run"),
                    QStringLiteral("--no-default-browser-check"),
                    QStringLiteral("--password-store=basic"),
                    QStringLiteral("--user-data-dir=") + m_dir.filePath(QStringLiteral("profile")),
                    QStringLiteral("--app=") + page.toString() + u'#' +
                        QString::fromLatin1(kField[int(m_app) - int(App::chromiumTextarea)])};
        } else if (m_app == App::xfceTerminal) {
            m_file = m_dir.filePath(QStringLiteral("terminal.out"));
            program = QStringLiteral("xfce4-terminal");
            args = {QStringLiteral("--disable-server"), QStringLiteral("--geometry=80x10"),
                    QStringLiteral("--title=terminal-target"), QStringLiteral("-x"), QStringLiteral("sh"),
                    QStringLiteral("-c"), QStringLiteral("stty raw -echo; exec cat > '%1'").arg(m_file)};
        } else if (m_app == App::gtk4Entry || m_app == App::gtk3ReadonlyView || m_app == App::gtk3Entry) {
            program = QStringLiteral("/usr/bin/python3");
            args = {dir + QStringLiteral("/gtk_target.py"),
                    m_app == App::gtk4Entry ? QStringLiteral("4") : QStringLiteral("3"),
                    m_app == App::gtk3ReadonlyView ? QStringLiteral("view") : QStringLiteral("entry")};
        } else if (m_app == App::tkEntry) {
            program = QStringLiteral("wish");
            args = {dir + QStringLiteral("/tk_target.tcl")};
        } else if (m_app == App::qt6Line) {
            program = qEnvironmentVariable("INSERT_TARGET");
        } else if (m_app == App::featherPad) {
            program = QStringLiteral("/usr/bin/python3");
            args = {dir + QStringLiteral("/featherpad_target.py")};
        } else {
            program = qEnvironmentVariable("DOUBLE_READ_TARGET");
            args = {m_app == App::doubleReadGap ? QStringLiteral("30") : QStringLiteral("0")};
        }
        m_proc.setProcessEnvironment(env);
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.setStandardErrorFile(QProcess::nullDevice());
        m_proc.start(program, args);
        if (!m_proc.waitForStarted(5000))
            return false;
        const bool lineReady = !isChromium(m_app) && m_app != App::xfceTerminal;
        return QTest::qWaitFor(
            [&] {
                if (lineReady && !m_ready)
                    return false;
                m_window = m_x.activeWindow();
                if (m_window == 0)
                    return false;
                if (isChromium(m_app))
                    return m_x.windowTitle(m_window).startsWith(QLatin1String("value:"));
                if (m_app == App::xfceTerminal)
                    return m_x.windowTitle(m_window) == QLatin1String("terminal-target") && QFile::exists(m_file);
                // Tk's and FeatherPad's windows belong to another process than the one started here.
                return m_x.windowPid(m_window) == m_proc.processId() || m_app == App::tkEntry ||
                       m_app == App::featherPad;
            },
            timeoutMs);
    }

    unsigned long window() const { return m_window; }
    qint64 pid() const { return m_proc.processId(); }

    // What the field holds now.
    QString value() {
        if (isChromium(m_app)) {
            const QString title = m_x.windowTitle(m_window);
            const qsizetype at = title.indexOf(u':', 6);
            if (!title.startsWith(QLatin1String("value:")) || at < 0)
                return QStringLiteral("<no title>");
            return QUrl::fromPercentEncoding(title.mid(at + 1).toUtf8());
        }
        if (m_app == App::xfceTerminal) {
            QFile f(m_file);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        }
        return m_value;
    }
    // GTK 3 entry: the input method's preedit it shows now.
    QString preedit() const { return m_preedit; }
    // What it held before anything was inserted.
    QString initial() const { return m_app == App::gtk3ReadonlyView ? QStringLiteral("只读 read-only") : QString(); }

    void stop() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.terminate();
            if (!m_proc.waitForFinished(3000)) {
                m_proc.kill();
                m_proc.waitForFinished(2000);
            }
        }
    }

private:
    App m_app;
    X11Desktop& m_x;
    QProcess m_proc;
    QByteArray m_out;
    bool m_ready = false;
    QString m_value;
    QString m_preedit;
    QTemporaryDir m_dir;
    QString m_file;
    unsigned long m_window = 0;
};

// A clipboard manager, or our client that reads every new clipboard owner, running beside the target.
class ClipboardReader {
public:
    enum class Kind { none, clipman, watcher };
    explicit ClipboardReader(Kind kind) : m_kind(kind) {}
    ~ClipboardReader() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }
    bool start() {
        if (m_kind == Kind::none)
            return true;
        m_proc.setStandardErrorFile(QProcess::nullDevice());
        if (m_kind == Kind::clipman)
            m_proc.start(QStringLiteral("xfce4-clipman"), {});
        else
            m_proc.start(qEnvironmentVariable("DOUBLE_READ_TARGET"), {QStringLiteral("--watch")});
        if (!m_proc.waitForStarted(5000))
            return false;
        // Give it time to take its place (clipman claims the clipboard-manager selection; the watcher says ready).
        QTest::qWait(m_kind == Kind::clipman ? 1500 : 300);
        return m_proc.state() == QProcess::Running;
    }

private:
    Kind m_kind;
    QProcess m_proc;
};
