#pragma once

// One running instance per user and storage folder. The first instance listens on a local socket in the user's
// runtime folder (readable and writable by the owner only); a later start sends its request there and exits:
// "show" brings the hub forward, "toggle" (`mirelo --toggle`) toggles dictation, for desktops where global
// keys cannot be read (Wayland) and the user binds the command to a desktop shortcut instead.

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket of this user and storage folder.
    static QString socketPath();

    // Sends `request` to a running instance; true when one took it.
    static bool sendToRunning(const QString& request, int timeoutMs = 2000);

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Starts listening; false when the socket cannot be created (another instance won the race).
    bool listen();
    void setHandler(std::function<void(const QString& request)> handler) { m_handler = std::move(handler); }

private:
    void onConnection();

    QLocalServer* m_server;
    std::function<void(const QString&)> m_handler;
};
