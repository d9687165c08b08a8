/*
 * Installs the system-wide dictation key by asking the native host first over the method channel
 * and, when it does not confirm, by registering Ctrl+Win+Space and Right Alt through the
 * global-hotkey plugin. The toggle, press and release callbacks sit in shared cells that the
 * channel handler and the plugin's key handlers capture, so setting them later reaches handlers
 * already installed. start() always calls stop() first, then records in m_binding, label and
 * m_startProblem what is really in force. rebind() changes the host's key while running and leaves
 * everything unchanged when the host refuses.
 */
#include "shell/hotkey_service.h"

#include "common/coro.h"
#include "common/log.h"
#include "channel/native_contract.h"
#include "shell/global_hotkey_plugin.h"

#include <QUuid>

DesktopHotkeyService::DesktopHotkeyService(std::shared_ptr<GlobalHotkeyPlugin> plugin, MethodChannel channel)
    : m_plugin(std::move(plugin)), m_channel(std::move(channel)) {}

GlobalHotkeyPlugin& DesktopHotkeyService::plugin() {
    // Created lazily, so a service that the host serves natively never touches the platform plugin
    // (on X11, never needs a display).
    if (!m_plugin)
        m_plugin = createPlatformGlobalHotkeyPlugin();
    return *m_plugin;
}

// Stores the toggle before stop() and before the host is asked, since a key press may reach the
// handler as soon as it is installed.
QCoro::Task<> DesktopHotkeyService::start(Toggle onToggle) {
    *_onToggle = std::move(onToggle);
    // Clears plugin grabs and the host's key from an earlier start, so calling start twice does
    // not grab the same combination twice.
    co_await stop();
    m_startProblem.clear();
    // Kept before the native attempt, which may reset m_binding to the default when the host
    // ignores the chosen key.
    const HotkeyBinding asked = m_binding;
    const bool native = co_await _tryNativeBareKey();
    if (native) {
        label = m_binding.label();
        debugLog(QStringLiteral("DesktopHotkey: native bare key (") + label + u')');
    } else {
        co_await _registerPluginFallbacks();
        // The fallback keys are the default ones, pressed once to start and once to end.
        m_binding = HotkeyBinding();
        if (!asked.isDefault())
            m_startProblem = QStringLiteral("「%1」未能生效，已改用 %2").arg(asked.label(), label);
    }
}

QString HotkeyBinding::label() const {
    switch (key) {
    case HotkeyChoice::rightAlt:
        return kHotkeyLabelNative;
    case HotkeyChoice::ctrlWinSpace:
        return kHotkeyLabelCtrlWinSpace;
    case HotkeyChoice::chord:
        return chord;
    }
    // Reached only for a value outside the enum's listed cases.
    return kHotkeyLabelNative;
}

HotkeyBinding HotkeyBinding::fromPrefs(const DesktopPrefs& prefs) {
    // Brace order follows the fields: key, chord, trigger.
    return {prefs.hotkey(), prefs.hotkeyChord(), prefs.trigger()};
}

void DesktopHotkeyService::setHoldHandlers(Toggle onPress, Release onRelease) {
    *_onPress = std::move(onPress);
    *_onRelease = std::move(onRelease);
}

namespace {
// The arguments of "startDictateHotkey": the fixed pair for the default key, plus the chosen key otherwise.
// A switch while running always names the key, so that the host takes the new key before it lets the old one go.
QVariantMap startArguments(const HotkeyBinding& b, bool explicitKey) {
    QVariantMap args;
    args.insert(QStringLiteral("prefer"), QStringLiteral("rightAlt"));
    args.insert(QStringLiteral("fallback"), QStringLiteral("ctrlWinSpace"));
    // Example: the default binding with explicitKey false sends only prefer=rightAlt and
    // fallback=ctrlWinSpace; a chord binding in hold mode adds key=chord, the chord text and
    // trigger=hold.
    if (!explicitKey)
        return args;
    const char* key = b.key == HotkeyChoice::chord          ? "chord"
                      : b.key == HotkeyChoice::ctrlWinSpace ? "ctrlWinSpace"
                                                            : "rightAlt";
    args.insert(QString::fromLatin1(native_contract::kKeyKey), QString::fromLatin1(key));
    if (b.key == HotkeyChoice::chord)
        args.insert(QString::fromLatin1(native_contract::kKeyChord), b.chord);
    args.insert(QString::fromLatin1(native_contract::kKeyTrigger),
                b.trigger == TriggerMode::hold ? QStringLiteral("hold") : QStringLiteral("toggle"));
    return args;
}

// Exactly true, or a map whose "ok" is exactly true, means installed; a map may say why not.
bool installed(const QVariant& reply, QString* why) {
    // A bool reply carries no reason, so why is left untouched.
    if (reply.typeId() == QMetaType::Bool)
        return reply.toBool();
    // Any other type (null, string) becomes an empty map whose missing ok gives false.
    const QVariantMap map = reply.toMap();
    const QVariant ok = map.value(QString::fromLatin1(native_contract::kKeyOk));
    if (why)
        *why = map.value(QString::fromLatin1(native_contract::kKeyMessage)).toString();
    // The reason is copied even when ok is true; callers only read it on failure.
    return ok.typeId() == QMetaType::Bool && ok.toBool();
}
} // namespace

QCoro::Task<QString> DesktopHotkeyService::rebind(HotkeyBinding binding) {
    QString why;
    try {
        const QVariant reply = co_await m_channel.invokeMethod(
            QString::fromLatin1(native_contract::kStartDictateHotkey), startArguments(binding, true));
        // A host that answers with a bare bool did not read the chosen key (it only knows the default one).
        if (reply.typeId() == QMetaType::Bool && !binding.isDefault())
            co_return QStringLiteral("此平台暂不支持更换快捷键");
        // A bool true with the default binding passes here as installed.
        if (!installed(reply, &why)) {
            if (why.isEmpty())
                why = QStringLiteral("快捷键未能生效");
            debugLog(QStringLiteral("DesktopHotkey rebind refused: ") + why);
            co_return why;
        }
    } catch (const MissingPluginException&) {
        co_return QStringLiteral("此平台暂不支持更换快捷键");
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopHotkey native failed: "), e);
        co_return QStringLiteral("快捷键未能生效：") + errorText(e);
    }
    // Reached only on success; every refusal above returns before m_binding or label change.
    m_binding = std::move(binding);
    label = m_binding.label();
    debugLog(QStringLiteral("DesktopHotkey: native key (") + label + u')');
    co_return QString();
}

QCoro::Task<bool> DesktopHotkeyService::_tryNativeBareKey() {
    // Captures the shared cells, not this, so a call arriving after the service is gone still
    // finds valid storage.
    auto toggle = _onToggle;
    auto press = _onPress;
    auto release = _onRelease;
    m_channel.setMethodCallHandler([toggle, press, release](MethodCall call) -> QCoro::Task<QVariant> {
        // A message whose handler is empty, or any other method, is answered with a null QVariant.
        if (call.method == QLatin1String(native_contract::kDictateToggle) && *toggle)
            co_await (*toggle)();
        else if (call.method == QLatin1String(native_contract::kDictatePress) && *press)
            co_await (*press)();
        else if (call.method == QLatin1String(native_contract::kDictateRelease) && *release)
            co_await (*release)(call.arguments.toMap().value(QString::fromLatin1(native_contract::kKeyCancelled)).toBool());
        co_return QVariant();
    });
    try {
        const QVariant reply = co_await m_channel.invokeMethod(
            QString::fromLatin1(native_contract::kStartDictateHotkey), startArguments(m_binding, !m_binding.isDefault()));
        // A host that answers with a bare bool did not read the chosen key: it installed its default one.
        if (reply.typeId() == QMetaType::Bool && !m_binding.isDefault()) {
            // A bare false means nothing was installed, so the plugin fallback takes over.
            if (!reply.toBool())
                co_return false;
            m_startProblem = QStringLiteral("此平台暂不支持更换快捷键，仍使用 ") + kHotkeyLabelNative;
            m_binding = HotkeyBinding();
            co_return true;
        }
        QString why;
        const bool ok = installed(reply, &why);
        if (!ok && !why.isEmpty())
            debugLog(QStringLiteral("DesktopHotkey chosen key refused: ") + why);
        co_return ok;
    } catch (const MissingPluginException&) {
        co_return false;
    } catch (const PlatformException& e) {
        debugLogError(QStringLiteral("DesktopHotkey native failed: "), e);
        co_return false;
    }
}

std::function<void()> DesktopHotkeyService::keyDownHandler() {
    // The plugin calls handlers synchronously, so the coroutine is started and left to finish on
    // its own, with failures logged.
    return [toggle = _onToggle] {
        if (*toggle)
            fireAndForget((*toggle)(), QStringLiteral("DesktopHotkey toggle failed: "));
    };
}

QCoro::Task<> DesktopHotkeyService::_registerPluginFallbacks() {
    try {
        // Each registration gets a fresh identifier, so unregisterHotKey removes exactly this grab
        // and no other.
        HotKey ctrlWinSpace{Qt::Key_Space, Qt::ControlModifier | Qt::MetaModifier, true,
                            QUuid::createUuid().toString(QUuid::WithoutBraces)};
        plugin().registerHotKey(ctrlWinSpace, keyDownHandler());
        // Recorded only after registration succeeded, so stop() never unregisters a key that was
        // not taken.
        _registered.append(ctrlWinSpace);
        label = kHotkeyLabelCtrlWinSpace;
        try {
            HotKey rightAlt{kKeyRightAlt, Qt::NoModifier, true, QUuid::createUuid().toString(QUuid::WithoutBraces)};
            // With the X11 plugin this always throws, since it refuses a bare Right Alt, leaving
            // the label at Ctrl+Win+Space.
            plugin().registerHotKey(rightAlt, keyDownHandler());
            _registered.append(rightAlt);
            label = kHotkeyLabelBothPlugin;
        } catch (const std::exception& e) {
            debugLogError(QStringLiteral("DesktopHotkey Right Alt plugin register skipped: "), e);
        }
        debugLog(QStringLiteral("DesktopHotkey: plugin fallback (") + label + u')');
    } catch (const std::exception& e) {
        // When Ctrl+Win+Space fails, Right Alt is not attempted at all.
        debugLogError(QStringLiteral("DesktopHotkey plugin register failed: "), e);
        label = kHotkeyLabelNone;
    }
    co_return;
}

QCoro::Task<> DesktopHotkeyService::stop() {
    // Iterates a copy so the loop is unaffected by changes to _registered while it runs.
    const QList<HotKey> copy = _registered;
    for (const HotKey& h : copy) {
        try {
            // A failure to release one key is ignored so that the others are still released.
            plugin().unregisterHotKey(h);
        } catch (const std::exception&) {
        }
    }
    _registered.clear();
    // Told to stop even when the host never installed a key; errors, such as no host plugin, are
    // ignored.
    try {
        (void)co_await m_channel.invokeMethod(QString::fromLatin1(native_contract::kStopDictateHotkey));
    } catch (const std::exception&) {
    }
}
