#include "shell/single_instance.h"

#include "shell/user_identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

QString SingleInstance::socketPath() {
    QString name = QStringLiteral("mirelo-") + currentUserKey();
    // A storage folder of its own (tests, a second profile) is a separate instance.
    const QString data = qEnvironmentVariable("MIRELO_DATA_DIR");
    if (!data.isEmpty())
        name += u'-' + QString::fromLatin1(
                           QCryptographicHash::hash(QDir(data).absolutePath().toUtf8(), QCryptographicHash::Sha1)
                               .toHex()
                               .left(12));
#ifdef Q_OS_WIN
    // A named pipe (\\.\pipe\<name>), private to the user through the server's access option.
    return name;
#else
    // The runtime folder is private to the user (Qt falls back to a 0700 folder of its own without one).
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return QDir(dir).filePath(name + QStringLiteral(".sock"));
#endif
}

bool SingleInstance::sendToRunning(const QString& request, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(request.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance answers once it has taken the request.
    return socket.waitForReadyRead(timeoutMs) && socket.readAll().startsWith("ok");
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent), m_server(new QLocalServer(this)) {
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listen() {
    const QString path = socketPath();
    // With owner-only access Qt binds in a private folder and renames the socket into place, which would replace
    // a running instance's socket: ask first whether anybody answers there.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(500))
        return false;
    // A socket file left by an instance that ended without closing it.
    QLocalServer::removeServer(path);
    return m_server->listen(path);
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
                return;
            const QString request = QString::fromUtf8(socket->readLine()).trimmed();
            socket->write("ok\n");
            socket->flush();
            if (m_handler)
                m_handler(request);
        });
    }
}
