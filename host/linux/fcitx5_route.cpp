#include "host/linux/fcitx5_route.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kService = QStringLiteral("org.fcitx.Fcitx5");
const QString kPath = QStringLiteral("/mirelo");
const QString kInterface = QStringLiteral("org.mirelo.Fcitx5");

QDBusMessage callAddon(const QString& method, const QVariantList& args, int timeoutMs) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call.setArguments(args);
    // The session bus would start fcitx5 for a call to its name (it installs an activatable service): only a
    // fcitx5 the user runs is asked.
    call.setAutoStartService(false);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, timeoutMs);
}

} // namespace

std::optional<Fcitx5Route::Focused> Fcitx5Route::focused(bool* answered) const {
    const QDBusMessage reply = callAddon(QStringLiteral("FocusedContext"), {}, m_timeoutMs);
    if (answered)
        *answered = reply.type() == QDBusMessage::ReplyMessage;
    const QVariantList out = reply.arguments();
    if (reply.type() != QDBusMessage::ReplyMessage || out.size() != 4 || !out[0].toBool())
        return std::nullopt;
    return Focused{out[1].toString(), out[2].toString(), out[3].toString()};
}

Fcitx5Route::Commit Fcitx5Route::commit(const QString& program, const QString& text) const {
    const QDBusMessage reply = callAddon(QStringLiteral("CommitText"), {program, text}, m_timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        const QVariantList out = reply.arguments();
        return out.size() == 1 && out[0].toBool() ? Commit::committed : Commit::refused;
    }
    // Only a call that never came back leaves the outcome open; an error reply (no fcitx5, no add-on, a refusal)
    // means nothing was committed.
    const QString error = reply.errorName();
    if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        error == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        error == QLatin1String("org.freedesktop.DBus.Error.TimedOut"))
        return Commit::unknown;
    return Commit::unavailable;
}

QStringList Fcitx5Route::programNames(qint64 pid) {
    if (pid <= 0)
        return {};
    QStringList names;
    const auto add = [&](const QString& name) {
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    };
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        add(QString::fromLocal8Bit(comm.readAll()).trimmed());
    add(QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName());
    // A script's toolkit takes its name from the script: "python3 /usr/bin/app.py" is "app.py" there.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> args = cmdline.read(8192).split('\0');
        for (qsizetype i = 0; i < qMin<qsizetype>(args.size(), 2); ++i)
            if (!args[i].startsWith('-'))
                add(QFileInfo(QString::fromLocal8Bit(args[i])).fileName());
    }
    return names;
}
