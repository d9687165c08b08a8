#pragma once

// fcitx5 as a user runs it, for the input-method route's test and bench: pinyin active in every new input context,
// our add-on loaded from the build folder (MIRELO_FCITX5_ADDONS) beside fcitx5's own (MIRELO_FCITX5_SYSTEM_ADDONS),
// its profile in a temporary folder. Everything waits in the event loop.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

inline bool writeFcitx5File(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(contents) == contents.size();
}

// Keyboard and pinyin in one group, every new input context active (pinyin).
class Fcitx5Session {
public:
    ~Fcitx5Session() { stop(); }

    bool start() {
        const QString config = m_dir.filePath(QStringLiteral("config/fcitx5"));
        const bool written = writeFcitx5File(config + QStringLiteral("/profile"), "[Groups/0]\n"
                                                                            "Name=Default\n"
                                                                            "Default Layout=us\n"
                                                                            "DefaultIM=pinyin\n\n"
                                                                            "[Groups/0/Items/0]\n"
                                                                            "Name=keyboard-us\n"
                                                                            "Layout=\n\n"
                                                                            "[Groups/0/Items/1]\n"
                                                                            "Name=pinyin\n"
                                                                            "Layout=\n\n"
                                                                            "[GroupOrder]\n"
                                                                            "0=Default\n") &&
                             writeFcitx5File(config + QStringLiteral("/config"), "[Behavior]\n"
                                                                           "ActiveByDefault=True\n"
                                                                           "ShareInputState=No\n");
        if (!written)
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        const QString addons = qEnvironmentVariable("MIRELO_FCITX5_ADDONS");
        env.insert(QStringLiteral("FCITX_ADDON_DIRS"),
                   addons + QStringLiteral("/lib:") + qEnvironmentVariable("MIRELO_FCITX5_SYSTEM_ADDONS"));
        env.insert(QStringLiteral("XDG_DATA_DIRS"), addons + QStringLiteral("/share:/usr/local/share:/usr/share"));
        m_proc.setProcessEnvironment(env);
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        m_proc.setStandardOutputFile(m_dir.filePath(QStringLiteral("fcitx5.log")));
        // Nothing this test needs: the Wayland parts, the tray and panel services, and the clipboard history (a
        // reader of every new clipboard owner, which the display's other tests need not meet).
        m_proc.start(QStringLiteral("fcitx5"),
                     {QStringLiteral("--disable=wayland,waylandim,notificationitem,kimpanel,clipboard")});
        if (!m_proc.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([&] { return addonAnswers(); }, 20000);
    }

    // Stops it answering anything (a hung fcitx5), or lets it go on.
    void freeze(bool frozen) { ::kill(pid_t(m_proc.processId()), frozen ? SIGSTOP : SIGCONT); }

    void stop() {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        freeze(false);
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }

    // Our add-on answers on the session bus (fcitx5 is up, its D-Bus module and our add-on loaded).
    static bool addonAnswers() {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QStringLiteral("org.fcitx.Fcitx5"), QStringLiteral("/mirelo"),
                                           QStringLiteral("org.mirelo.Fcitx5"), QStringLiteral("FocusedContext"));
        call.setAutoStartService(false); // never the fcitx5 the bus would start with the user's profile
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 1000).type() == QDBusMessage::ReplyMessage;
    }

    QString log() const {
        QFile f(m_dir.filePath(QStringLiteral("fcitx5.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(3000)) : QString();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
};
