/*
 * Grabs key combinations on X11 through XCB on Qt's own connection to the root window, and turns
 * matching key presses into callbacks. registerHotKey maps the Qt key to a keysym, then to the
 * first keycode with it, converts the Qt modifiers to X masks and grabs once for each Lock/NumLock
 * state; any failed grab rolls back all four. A native event filter, installed on the first
 * successful grab, compares each key press, minus Lock and NumLock, with the stored grabs.
 * unregisterHotKey and the destructor release grabs through the same four-variant loop.
 */
#include "shell/linux/x11_global_hotkey_plugin.h"

#include "common/errors.h"
#include "channel/method_channel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>

namespace {

constexpr quint32 kXkSpace = 0x20;
// NumLock is taken as Mod2 here.
constexpr quint16 kNumLockMask = XCB_MOD_MASK_2;
// Every state of Lock and NumLock that must not change whether the key matches.
constexpr quint16 kIgnoredVariants[] = {0, XCB_MOD_MASK_LOCK, kNumLockMask, XCB_MOD_MASK_LOCK | kNumLockMask};

xcb_connection_t* connection() {
    // Throws when there is no GUI application or it is not running on X11, e.g. under a Wayland
    // platform plugin.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        throw StateError(QStringLiteral("global hotkeys need an X11 display"));
    return c;
}

xcb_window_t rootWindow(xcb_connection_t* c) {
    // The root window of the first screen that the setup lists.
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The first keycode whose keysyms include `keysym`; 0 when the keymap has none.
quint8 keycodeFor(xcb_connection_t* c, quint32 keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    // Example: min 8 and max 255 give 248 keycodes, fetched in one request.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first), static_cast<quint8>(count)), nullptr);
    if (!reply)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    quint8 found = 0;
    for (int i = 0; i < count && !found; ++i) {
        // Every level of the keycode is searched, so a keysym reached only with Shift still
        // matches.
        for (int j = 0; j < per; ++j) {
            if (syms[i * per + j] == keysym) {
                found = static_cast<quint8>(first + i);
                break;
            }
        }
    }
    std::free(reply);
    return found;
}

quint16 modifierMask(Qt::KeyboardModifiers m) {
    quint16 mask = 0;
    if (m & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (m & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (m & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    // Alt maps to Mod1 and Meta to Mod4; e.g. Ctrl+Meta gives CONTROL | MOD4.
    if (m & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

} // namespace

X11GlobalHotkeyPlugin::X11GlobalHotkeyPlugin() = default;

X11GlobalHotkeyPlugin::~X11GlobalHotkeyPlugin() {
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    try {
        for (const Grab& g : m_grabs)
            ungrab(g);
    } catch (const std::exception&) {
    }
}

void X11GlobalHotkeyPlugin::registerHotKey(const HotKey& hotKey, std::function<void()> onKeyDown) {
    if (hotKey.key == kKeyRightAlt)
        throw StateError(QStringLiteral("a bare modifier key cannot be grabbed without taking its chords"));
    xcb_connection_t* c = connection();
    quint32 keysym = 0;
    if (hotKey.key == Qt::Key_Space)
        keysym = kXkSpace;
    else if (hotKey.key >= Qt::Key_A && hotKey.key <= Qt::Key_Z)
        keysym = static_cast<quint32>('a' + (hotKey.key - Qt::Key_A));
    else
        throw StateError(QStringLiteral("unsupported hotkey"));
    const quint8 keycode = keycodeFor(c, keysym);
    if (!keycode)
        throw StateError(QStringLiteral("the key is not on the keyboard map"));

    Grab grab{hotKey.identifier, keycode, modifierMask(hotKey.modifiers), std::move(onKeyDown)};
    const xcb_window_t root = rootWindow(c);
    bool failed = false;
    for (quint16 variant : kIgnoredVariants) {
        // Checked requests make the server's answer synchronous, so a combination held by another
        // client is known here.
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_grab_key_checked(c, 1, root, grab.modifiers | variant, keycode, XCB_GRAB_MODE_ASYNC,
                                    XCB_GRAB_MODE_ASYNC));
        if (err) {
            failed = true;
            std::free(err);
        }
    }
    if (failed) {
        // Releases all four variants, including any that did succeed, so a failed registration
        // leaves no partial grab.
        ungrab(grab);
        throw PlatformException(QStringLiteral("grab_failed"),
                                QStringLiteral("the key combination is held by another application"));
    }
    // A single filter serves every grab; it is installed only after the first grab succeeds.
    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
    m_grabs.append(std::move(grab));
}

void X11GlobalHotkeyPlugin::ungrab(const Grab& grab) {
    xcb_connection_t* c = connection();
    const xcb_window_t root = rootWindow(c);
    for (quint16 variant : kIgnoredVariants)
        xcb_ungrab_key(c, grab.keycode, root, grab.modifiers | variant);
    // Ungrab requests are unchecked and only buffered, so they are flushed to reach the server
    // now.
    xcb_flush(c);
}

void X11GlobalHotkeyPlugin::unregisterHotKey(const HotKey& hotKey) {
    // Matches by identifier only, the first hit; an unknown identifier does nothing.
    for (qsizetype i = 0; i < m_grabs.size(); ++i) {
        if (m_grabs[i].identifier == hotKey.identifier) {
            const Grab g = m_grabs.takeAt(i);
            ungrab(g);
            return;
        }
    }
}

bool X11GlobalHotkeyPlugin::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The high bit marks events sent by another client; masking it lets those count as key presses
    // too.
    if ((ev->response_type & 0x7f) != XCB_KEY_PRESS)
        return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    // Example: Ctrl+Super+Space with Caps Lock on arrives as CONTROL | LOCK | MOD4 and becomes
    // CONTROL | MOD4, matching the grab.
    const quint16 state = key->state & ~(XCB_MOD_MASK_LOCK | kNumLockMask);
    for (const Grab& g : m_grabs) {
        // The low byte keeps the modifier bits and drops mouse-button state.
        if (g.keycode == key->detail && (state & 0xff) == g.modifiers) {
            if (g.onKeyDown)
                g.onKeyDown();
            // Returning true consumes the press, so Qt does not deliver it to a window.
            return true;
        }
    }
    return false;
}

std::shared_ptr<GlobalHotkeyPlugin> createPlatformGlobalHotkeyPlugin() {
    return std::make_shared<X11GlobalHotkeyPlugin>();
}
