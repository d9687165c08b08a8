#pragma once

// Drives the real insertion targets of the tests and the latency run: the Qt target window (insert_target),
// a GTK3 entry (zenity --entry) and xterm running cat into a file; and the insertion service in a process of its
// own (paste_host), for the tests that end it. Everything waits in the event loop, because this process serves
// the clipboard the targets read.

#include "host/linux/x11_desktop.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

class TargetProcess {
public:
    enum class Kind { qt, gtk, xterm, pasteHost };

    explicit TargetProcess(Kind kind) : m_kind(kind) {
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this] {
            m_out += m_proc.readAllStandardOutput();
            qsizetype nl;
            while ((nl = m_out.indexOf('\n')) >= 0) {
                m_lines << m_out.left(nl);
                m_out.remove(0, nl + 1);
            }
        });
    }
    ~TargetProcess() {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }

    // Starts the target; `accessible` false keeps it off the accessibility bus.
    bool start(bool accessible = true) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NO_AT_BRIDGE"), accessible ? QStringLiteral("0") : QStringLiteral("1"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"),
                   accessible ? QStringLiteral("1") : QStringLiteral("0"));
        env.insert(QStringLiteral("GTK_MODULES"), QStringLiteral("gail:atk-bridge"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_proc.setProcessEnvironment(env);
        switch (m_kind) {
        case Kind::qt:
            m_proc.start(qEnvironmentVariable("INSERT_TARGET"), {});
            break;
        case Kind::gtk:
            m_proc.start(QStringLiteral("zenity"), {QStringLiteral("--entry"), QStringLiteral("--title=gtk-target"),
                                                    QStringLiteral("--text=target")});
            break;
        case Kind::pasteHost:
            m_proc.start(qEnvironmentVariable("PASTE_HOST"), {});
            break;
        case Kind::xterm:
            m_file = m_dir.filePath(QStringLiteral("xterm.out"));
            m_proc.start(QStringLiteral("xterm"),
                         {QStringLiteral("-u8"), QStringLiteral("-geometry"), QStringLiteral("80x10"),
                          QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("stty -icanon -echo; exec cat > \"$0\""), m_file});
            break;
        }
        if (!m_proc.waitForStarted(5000))
            return false;
        if (m_kind == Kind::qt || m_kind == Kind::pasteHost)
            return waitLine("ready", 15000).has_value();
        return true;
    }

    qint64 pid() const { return m_proc.processId(); }
    QProcess& process() { return m_proc; }

    // Waits for a line starting with `prefix` that was not consumed yet; the rest of it, or empty on time-out.
    std::optional<QByteArray> waitLine(const QByteArray& prefix, int timeoutMs = 5000) {
        std::optional<QByteArray> found;
        (void)QTest::qWaitFor(
            [&] {
                for (qsizetype i = 0; i < m_lines.size(); ++i) {
                    if (m_lines[i].startsWith(prefix)) {
                        found = m_lines[i].mid(prefix.size());
                        m_lines = m_lines.mid(i + 1);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    // Everything the process printed that no waitLine() took, lines ended by '\n'.
    QByteArray unreadOutput() {
        m_out += m_proc.readAllStandardOutput();
        QByteArray all;
        for (const QByteArray& l : m_lines)
            all += l + '\n';
        return all + m_out;
    }
    void send(const QByteArray& cmd) { m_proc.write(cmd + '\n'); }

    // Qt target: the monotonic time at which the multi-line field first held `expected`, read from the change
    // lines not consumed yet; 0 on time-out.
    qint64 multiHeldAt(const QString& expected, int timeoutMs) {
        qint64 at = 0;
        (void)QTest::qWaitFor(
            [&] {
                while (auto line = waitLine("changed ", 0)) {
                    const QList<QByteArray> parts = line->split(' ');
                    if (parts.size() == 3 && QString::fromUtf8(QByteArray::fromBase64(parts[2])) == expected) {
                        at = parts[0].toLongLong();
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return at;
    }

    // Qt target: (line edit, multi-line edit).
    QPair<QString, QString> dump() {
        send("dump");
        const QList<QByteArray> parts = waitLine("dump ").value_or(QByteArray()).split(' ');
        if (parts.size() != 2)
            return {QStringLiteral("<no answer>"), {}};
        return {QString::fromUtf8(QByteArray::fromBase64(parts[0])),
                QString::fromUtf8(QByteArray::fromBase64(parts[1]))};
    }
    // Qt target: the input method's preedit shown in the focused field.
    QString preedit() {
        send("preedit");
        const std::optional<QByteArray> line = waitLine("preedit ");
        return line ? QString::fromUtf8(QByteArray::fromBase64(*line)) : QStringLiteral("<no answer>");
    }
    // xterm: what cat has written so far.
    QString terminalOutput() const {
        QFile f(m_file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    Kind m_kind;
    QProcess m_proc;
    QByteArray m_out;
    QList<QByteArray> m_lines;
    QTemporaryDir m_dir;
    QString m_file;
};

// Puts a text on a selection through xclip, so that another client owns it (as after a copy in another app).
inline bool setForeignSelection(const QString& selection, const QString& text) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), selection, QStringLiteral("-i")});
    if (!p.waitForStarted(3000))
        return false;
    p.write(text.toUtf8());
    p.closeWriteChannel();
    return p.waitForFinished(3000) && p.exitCode() == 0;
}

// Another client takes both selections, and the server has handed them over. This process learns of it only from
// the server's ownership, never by reading them (a tray application reads nothing), so its own idea of the X time
// stays where it was.
inline bool setForeignSelections(X11Desktop& x, const QString& clipboard, const QString& primary) {
    for (const auto& [name, text] : {std::pair{"CLIPBOARD", clipboard}, std::pair{"PRIMARY", primary}}) {
        const unsigned long before = x.selectionOwner(name);
        if (!setForeignSelection(QString::fromLatin1(name).toLower(), text))
            return false;
        if (!QTest::qWaitFor(
                [&] {
                    const unsigned long now = x.selectionOwner(name);
                    return now != 0 && now != before;
                },
                5000))
            return false;
    }
    return true;
}
