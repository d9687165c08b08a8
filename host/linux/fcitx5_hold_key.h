#pragma once

// Hold-to-talk through mirelo's fcitx5 add-on, for desktops that let no application read global keys (Wayland).
// The key still reaches the input method of the focused field: the add-on takes it there and tells us of its press
// and release (its SetHoldKey method and HoldKey signal, on the session bus; host/linux/fcitx5). So the key works in
// every field typed through fcitx5, and nowhere else.
//
// Nothing here waits: the key is handed over asynchronously, again whenever fcitx5 (re)appears on the bus, and
// taken back when this object goes.

#include <QObject>
#include <QString>

class QDBusServiceWatcher;
class QDBusPendingCallWatcher;

class Fcitx5HoldKey : public QObject {
    Q_OBJECT
public:
    // `key` in fcitx5's notation ("Alt_R", "Control+Super+space").
    explicit Fcitx5HoldKey(QString key, QObject* parent = nullptr);
    ~Fcitx5HoldKey() override;

    const QString& key() const { return m_key; }
    // fcitx5 has accepted the key (it runs with our add-on).
    bool installed() const { return m_installed; }

    // "Control+Super+space" for a chord of X modifier masks (Control, Shift, Mod1, Mod4) and an X key symbol name.
    static QString notation(unsigned int xModifiers, const QString& keysymName);

Q_SIGNALS:
    void pressed();
    void released(bool cancelled);
    void installedChanged(bool installed);

private Q_SLOTS:
    void onHoldKey(bool down, bool cancelled);

private:
    void install();
    void setInstalled(bool on);
    void lost();

    QString m_key;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_installed = false;
    bool m_down = false;
    int m_attempts = 0;
};
