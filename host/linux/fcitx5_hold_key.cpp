#include "host/linux/fcitx5_hold_key.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QTimer>

namespace {

const QString kService = QStringLiteral("org.fcitx.Fcitx5");
const QString kPath = QStringLiteral("/mirelo");
const QString kInterface = QStringLiteral("org.mirelo.Fcitx5");
constexpr int kCallMs = 2000;
// fcitx5 takes its bus name while it loads its add-ons: a call that comes too early is asked again.
constexpr int kRetryMs = 500;
constexpr int kAttempts = 10;

QDBusMessage setHoldKeyCall(const QString& key) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("SetHoldKey"));
    call << key;
    // Never start a fcitx5 the user does not run (the bus could activate one for its name).
    call.setAutoStartService(false);
    return call;
}

} // namespace

Fcitx5HoldKey::Fcitx5HoldKey(QString key, QObject* parent) : QObject(parent), m_key(std::move(key)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Qt matches the signal's sender against the name's owner: only fcitx5 itself is heard.
    bus.connect(kService, kPath, kInterface, QStringLiteral("HoldKey"), this, SLOT(onHoldKey(bool, bool)));
    m_watcher = new QDBusServiceWatcher(
        kService, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        m_attempts = 0;
        install();
    });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { lost(); });
    install();
}

Fcitx5HoldKey::~Fcitx5HoldKey() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.disconnect(kService, kPath, kInterface, QStringLiteral("HoldKey"), this, SLOT(onHoldKey(bool, bool)));
    // The add-on also lets the key go when our connection leaves the bus; while it stays, we say so ourselves.
    if (m_installed)
        bus.send(setHoldKeyCall(QString()));
}

QString Fcitx5HoldKey::notation(unsigned int xModifiers, const QString& keysymName) {
    QString out;
    if (xModifiers & (1u << 2))
        out += QStringLiteral("Control+");
    if (xModifiers & (1u << 3))
        out += QStringLiteral("Alt+");
    if (xModifiers & (1u << 0))
        out += QStringLiteral("Shift+");
    if (xModifiers & (1u << 6))
        out += QStringLiteral("Super+");
    return out + keysymName;
}

void Fcitx5HoldKey::install() {
    ++m_attempts;
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(setHoldKeyCall(m_key), kCallMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<bool> reply = *watcher;
        if (reply.isValid()) {
            setInstalled(reply.value());
            return;
        }
        setInstalled(false);
        // fcitx5 without our add-on, or one still loading it: asked again a few times while it runs.
        if (reply.error().type() != QDBusError::ServiceUnknown && m_attempts < kAttempts)
            QTimer::singleShot(kRetryMs, this, [this] {
                if (!m_installed)
                    install();
            });
    });
}

void Fcitx5HoldKey::setInstalled(bool on) {
    if (on == m_installed)
        return;
    m_installed = on;
    Q_EMIT installedChanged(on);
}

void Fcitx5HoldKey::lost() {
    setInstalled(false);
    // fcitx5 went away with the key down: its release will never come.
    if (m_down) {
        m_down = false;
        Q_EMIT released(false);
    }
}

void Fcitx5HoldKey::onHoldKey(bool down, bool cancelled) {
    if (down == m_down)
        return;
    m_down = down;
    if (down)
        Q_EMIT pressed();
    else
        Q_EMIT released(cancelled);
}
