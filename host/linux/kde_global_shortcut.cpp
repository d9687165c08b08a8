#include "host/linux/kde_global_shortcut.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QKeySequence>
#include <QPointer>
#include <qcoro/qcorodbuspendingcall.h>

namespace {

const QString kService = QStringLiteral("org.kde.kglobalaccel");
const QString kPath = QStringLiteral("/kglobalaccel");
const QString kInterface = QStringLiteral("org.kde.KGlobalAccel");
const QString kComponentPath = QStringLiteral("/component/mirelo");
const QString kComponentInterface = QStringLiteral("org.kde.kglobalaccel.Component");
const QString kComponent = QStringLiteral("mirelo");
const QString kAction = QStringLiteral("dictate");
constexpr int kCallMs = 3000;
// setShortcut's flags: the action is present (its owner runs), and the key given is the one to use rather than
// the one the service stored from an earlier run.
constexpr uint kSetPresent = 2;
constexpr uint kNoAutoloading = 4;

// The action's id as the service names it: component, action, and their names for people.
QStringList actionId() {
    return {kComponent, kAction, QStringLiteral("芦汐输入法"), QStringLiteral("开始或结束口述")};
}

QDBusMessage serviceCall(const QString& method) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call.setAutoStartService(false);
    return call;
}

} // namespace

KdeGlobalShortcut::KdeGlobalShortcut(QObject* parent) : QObject(parent) {}

KdeGlobalShortcut::~KdeGlobalShortcut() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (m_connected) {
        bus.disconnect(kService, kComponentPath, kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                       SLOT(onPressed(QString, QString, qlonglong)));
        bus.disconnect(kService, kComponentPath, kComponentInterface, QStringLiteral("globalShortcutReleased"), this,
                       SLOT(onReleased(QString, QString, qlonglong)));
    }
    // The action is no longer present: the service lets its key go (and keeps it for the user's settings).
    if (m_registered) {
        QDBusMessage call = serviceCall(QStringLiteral("setInactive"));
        call << actionId();
        bus.send(call);
    }
}

QCoro::Task<bool> KdeGlobalShortcut::available() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << kService;
    const QDBusMessage reply = co_await QDBusConnection::sessionBus().asyncCall(call, kCallMs);
    co_return reply.type() == QDBusMessage::ReplyMessage&& reply.arguments().value(0).toBool();
}

QCoro::Task<QString> KdeGlobalShortcut::install(QString chord) {
    QPointer<KdeGlobalShortcut> self(this);
    const QKeySequence seq = QKeySequence::fromString(chord, QKeySequence::PortableText);
    if (seq.count() != 1 || seq[0].keyboardModifiers() == Qt::NoModifier)
        co_return QStringLiteral("「%1」不能用作 KDE 全局快捷键，请换一个带 Ctrl、Alt 或 Win 的组合").arg(chord);
    const int key = seq[0].toCombined();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!m_connected) {
        // Qt matches the signals' sender against the service's owner: only kglobalaccel is heard.
        bus.connect(kService, kComponentPath, kComponentInterface, QStringLiteral("globalShortcutPressed"), this,
                    SLOT(onPressed(QString, QString, qlonglong)));
        bus.connect(kService, kComponentPath, kComponentInterface, QStringLiteral("globalShortcutReleased"), this,
                    SLOT(onReleased(QString, QString, qlonglong)));
        m_connected = true;
    }
    QDBusMessage doRegister = serviceCall(QStringLiteral("doRegister"));
    doRegister << actionId();
    const QDBusMessage registered = co_await bus.asyncCall(doRegister, kCallMs);
    if (!self)
        co_return QString();
    if (registered.type() != QDBusMessage::ReplyMessage)
        co_return QStringLiteral("KDE 全局快捷键服务没有响应：") + registered.errorMessage();
    m_registered = true;

    QDBusMessage set = serviceCall(QStringLiteral("setShortcut"));
    set << actionId() << QVariant::fromValue(QList<int>{key}) << (kSetPresent | kNoAutoloading);
    const QDBusMessage granted = co_await bus.asyncCall(set, kCallMs);
    if (!self)
        co_return QString();
    if (granted.type() != QDBusMessage::ReplyMessage)
        co_return QStringLiteral("KDE 全局快捷键服务没有响应：") + granted.errorMessage();
    // The keys the service actually gave the action: none when another action holds the key.
    const QList<int> keys = qdbus_cast<QList<int>>(granted.arguments().value(0));
    if (!keys.contains(key))
        co_return QStringLiteral("「%1」已被 KDE 的其他快捷键占用，请换一个").arg(chord);
    co_return QString();
}

void KdeGlobalShortcut::onPressed(const QString& component, const QString& action, qlonglong) {
    if (component == kComponent && action == kAction)
        Q_EMIT pressed();
}

void KdeGlobalShortcut::onReleased(const QString& component, const QString& action, qlonglong) {
    if (component == kComponent && action == kAction)
        Q_EMIT released();
}
