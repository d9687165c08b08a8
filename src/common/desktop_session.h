#pragma once

// Whether this is a Wayland session (GNOME and KDE by default): no application may read global keys there, and
// the dictation key is a binding of the desktop that runs `mirelo --toggle` (or a key held in a field typed through
// fcitx5). True through XWayland too, where X key reading sees only the keys typed into X windows.

#include <QtGlobal>

inline bool waylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}
