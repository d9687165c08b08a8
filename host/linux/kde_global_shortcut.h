#pragma once

// The dictation key through KDE's global-shortcut service (kglobalaccel, org.kde.kglobalaccel on the session bus),
// for a KDE Wayland session, where no application reads global keys but the desktop's service grabs a key for
// it and tells of its press and release. A combination with modifiers only: the service takes no bare Right Alt.
//
// The action is registered as component "mirelo", action "dictate"; the user sees it in KDE's shortcut settings
// under 芦汐输入法 and may change the key there. Nothing here waits: every call goes out asynchronously.

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class KdeGlobalShortcut : public QObject {
    Q_OBJECT
public:
    explicit KdeGlobalShortcut(QObject* parent = nullptr);
    ~KdeGlobalShortcut() override;

    // Whether the service is on the session bus.
    static QCoro::Task<bool> available();

    // Asks the service for `chord` (portable key-sequence text, "Ctrl+Meta+Space"). Empty when the service granted
    // exactly that key, else why not (taken by another action, no service, not a combination it can grab).
    QCoro::Task<QString> install(QString chord);

Q_SIGNALS:
    void pressed();
    void released();

private Q_SLOTS:
    void onPressed(const QString& component, const QString& action, qlonglong timestamp);
    void onReleased(const QString& component, const QString& action, qlonglong timestamp);

private:
    bool m_connected = false;
    bool m_registered = false;
};
