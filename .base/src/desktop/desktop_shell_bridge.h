#pragma once

// Values shared between the desktop shell and views that have no reference to it (voice bar, overlay host, home
// banner, onboarding): the hotkey label, copies of the window flags, and the way to end overlay mode.

#include <QObject>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

inline const QString kDesktopDictateHotkeyLabel = QStringLiteral("Right Alt（备选：Ctrl+Win+Space）");

// Emits changed() after each synchronisation of the bridge, so that views showing the label or depending on
// the overlay flag redraw even when no dictation state change follows.
class DesktopShellBridgeNotifier : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

struct DesktopShellBridge {
    static inline QString hotkeyLabel = kDesktopDictateHotkeyLabel;
    static inline bool hubVisible = true;
    static inline bool overlayActive = false;
    static inline std::function<QCoro::Task<>(bool hideAfter)> onSettle;
    // True when global keys cannot be read in this session (Wayland without X11): the user binds
    // `mirelo --toggle` to a desktop shortcut instead.
    static inline bool hotkeyUnavailable = false;

    static QCoro::Task<> settleDictate(bool hideAfter);
    static DesktopShellBridgeNotifier& notifier();
    // Back to the initial values (tests).
    static void reset();
};
