#pragma once

// Text into a native Wayland window. The application itself runs through XWayland, where it sees only X windows:
// a focused Wayland window is none of them, and Wayland lets no client send keys to another or read its fields.
// What remains are the compositor's own protocols, through their command-line clients (each run with an argument
// list, never through a shell):
//   1. typed as keys of a virtual keyboard (`wtype`, where the compositor offers the virtual-keyboard protocol:
//      wlroots desktops such as sway);
//   2. put on the Wayland clipboard (`wl-copy`) and pasted with Ctrl+V from that virtual keyboard, for text that
//      must not be typed (a typed line break is an Enter key: it sends a chat message or a form);
//   3. only copied, and the user is told.
// Nothing reads the field back, so a typed or pasted text is "sent", never "seen": the verdict is unconfirmed and
// the text is on the clipboard too, as after any insertion nothing confirms.

#include "insert/insertion_host.h"

#include <QString>

struct WaylandInputOptions {
    QString wtype = QStringLiteral("wtype");    // the virtual-keyboard client (a name on PATH or a path)
    QString wlCopy = QStringLiteral("wl-copy"); // the Wayland clipboard's
    int probeMs = 2000;                         // for wtype to tell whether the compositor has the protocol
    int toolMs = 10000;                         // for one typing, copy or paste key to finish
};

namespace wayland_input {

// The session has a Wayland display (WAYLAND_DISPLAY), whether or not this process talks to it.
bool sessionPresent();

// Delivers the text to the focused Wayland window by the first route that works (see above). The result's
// ok is false only when the text is not even on the Wayland clipboard (the caller then copies it another way).
DesktopInsertResult insert(const QString& text, const WaylandInputOptions& options = {});

} // namespace wayland_input
