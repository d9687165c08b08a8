/*
 * Registers the system-wide dictation toggle key. `start` stores the callback in the shared
 * `_onToggle` slot and drops any earlier registration. It then asks the native host over the
 * channel, and only when the host does not confirm does it register Ctrl+Win+Space and then Right
 * Alt through the plugin, recording each success in `_registered`. The channel handler and every
 * plugin key handler capture the shared toggle pointer rather than the service, so they see
 * whatever callback is stored at the moment they fire. `stop` unregisters each recorded key and
 * tells the host to stop, ignoring failures.
 */
#include "desktop/desktop_hotkey_service.h"

#include "common/coro.h"
#include "common/log.h"
#include "host/common/native_contract.h"
#include "platform/desktop/global_hotkey_plugin.h"

#include <QUuid>

DesktopHotkeyService::DesktopHotkeyService(std::shared_ptr<GlobalHotkeyPlugin> plugin, MethodChannel channel)
    : m_plugin(std::move(plugin)), m_channel(std::move(channel)) {}

GlobalHotkeyPlugin& DesktopHotkeyService::plugin() {
    // Created lazily, so a service built without a plugin touches the platform layer only when the
    // fallback path or `stop` first needs it.
    if (!m_plugin)
        m_plugin = createPlatformGlobalHotkeyPlugin();
    return *m_plugin;
}

QCoro::Task<> DesktopHotkeyService::start(Toggle onToggle) {
    *_onToggle = std::move(onToggle);
    // Stopping first keeps a repeated start from leaving the previous keys registered alongside
    // the new ones.
    co_await stop();
    const bool native = co_await _tryNativeBareKey();
    if (native) {
        label = kHotkeyLabelNative;
        debugLog(QStringLiteral("DesktopHotkey: native bare key (") + label + u')');
    } else {
        co_await _registerPluginFallbacks();
    }
}

QCoro::Task<bool> DesktopHotkeyService::_tryNativeBareKey() {
    auto toggle = _onToggle;
    // The handler answers every method call with a null value and runs the toggle only for the
    // dictate-toggle method and only while a callback is set.
    m_channel.setMethodCallHandler([toggle](MethodCall call) -> QCoro::Task<QVariant> {
        if (call.method == QLatin1String(native_contract::kDictateToggle) && *toggle)
            co_await (*toggle)();
        co_return QVariant();
    });
    try {
        QVariantMap args;
        args.insert(QStringLiteral("prefer"), QStringLiteral("rightAlt"));
        args.insert(QStringLiteral("fallback"), QStringLiteral("ctrlWinSpace"));
        const QVariant reply =
            co_await m_channel.invokeMethod(QString::fromLatin1(native_contract::kStartDictateHotkey), args);
        // Only a boolean true confirms the native key; a null, false or non-boolean reply sends
        // start to the plugin fallbacks.
        co_return reply.typeId() == QMetaType::Bool && reply.toBool();
    } catch (const MissingPluginException&) {
        co_return false;
    } catch (const PlatformException& e) {
        debugLogError(QStringLiteral("DesktopHotkey native failed: "), e);
        co_return false;
    }
}

std::function<void()> DesktopHotkeyService::keyDownHandler() {
    // Each key press starts the toggle without waiting, handing the task to `fireAndForget` with a
    // log prefix; an empty callback makes the press do nothing.
    return [toggle = _onToggle] {
        if (*toggle)
            fireAndForget((*toggle)(), QStringLiteral("DesktopHotkey toggle failed: "));
    };
}

QCoro::Task<> DesktopHotkeyService::_registerPluginFallbacks() {
    try {
        HotKey ctrlWinSpace{Qt::Key_Space, Qt::ControlModifier | Qt::MetaModifier, true,
                            QUuid::createUuid().toString(QUuid::WithoutBraces)};
        plugin().registerHotKey(ctrlWinSpace, keyDownHandler());
        // Appended only after `registerHotKey` returned, so `stop` later unregisters just the keys
        // that were actually registered.
        _registered.append(ctrlWinSpace);
        label = kHotkeyLabelCtrlWinSpace;
        // Nested so that a Right Alt failure keeps Ctrl+Win+Space active with its own label
        // instead of falling to the outer handler.
        try {
            HotKey rightAlt{kKeyRightAlt, Qt::NoModifier, true, QUuid::createUuid().toString(QUuid::WithoutBraces)};
            plugin().registerHotKey(rightAlt, keyDownHandler());
            _registered.append(rightAlt);
            label = kHotkeyLabelBothPlugin;
        } catch (const std::exception& e) {
            debugLogError(QStringLiteral("DesktopHotkey Right Alt plugin register skipped: "), e);
        }
        debugLog(QStringLiteral("DesktopHotkey: plugin fallback (") + label + u')');
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopHotkey plugin register failed: "), e);
        // Reached when Ctrl+Win+Space itself fails; Right Alt is then never tried.
        label = kHotkeyLabelNone;
    }
    co_return;
}

QCoro::Task<> DesktopHotkeyService::stop() {
    // The loop runs over a snapshot of the list, and every failure is swallowed so the remaining
    // keys are still unregistered.
    const QList<HotKey> copy = _registered;
    for (const HotKey& h : copy) {
        try {
            plugin().unregisterHotKey(h);
        } catch (const std::exception&) {
        }
    }
    // Cleared even when some unregistrations threw.
    _registered.clear();
    // The host is told to stop whether or not it had started the native key; any error here is
    // dropped.
    try {
        (void)co_await m_channel.invokeMethod(QString::fromLatin1(native_contract::kStopDictateHotkey));
    } catch (const std::exception&) {
    }
}
