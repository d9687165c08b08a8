#include "desktop/desktop_shell_bridge.h"

QCoro::Task<> DesktopShellBridge::settleDictate(bool hideAfter) {
    // A copy: the callback may be replaced while it runs.
    auto settle = onSettle;
    if (settle)
        co_await settle(hideAfter);
}

DesktopShellBridgeNotifier& DesktopShellBridge::notifier() {
    static DesktopShellBridgeNotifier n;
    return n;
}

void DesktopShellBridge::reset() {
    hotkeyLabel = kDesktopDictateHotkeyLabel;
    hubVisible = true;
    overlayActive = false;
    onSettle = nullptr;
    hotkeyUnavailable = false;
}
