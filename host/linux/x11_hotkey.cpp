#include "host/linux/x11_hotkey.h"

#include "common/coro.h"
#include "channel/native_contract.h"
#include "channel/method_channel.h"
#include "common/desktop_session.h"
#include "common/log.h"
#include "host/linux/fcitx5_hold_key.h"
#include "host/linux/kde_global_shortcut.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <mutex>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace {

// Xlib's error handler is process-wide: errors on the hotkey connections are counted, everything else goes to
// the handler that was installed before (the toolkit's or another part of the host).
QSet<Display*> g_displays;
int g_errors = 0;
XErrorHandler g_previous = nullptr;

int countErrors(Display* dpy, XErrorEvent* ev) {
    if (g_displays.contains(dpy)) {
        ++g_errors;
        return 0;
    }
    return g_previous ? g_previous(dpy, ev) : 0;
}

const unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

} // namespace

struct X11HotkeyReader::Private {
    Display* dpy = nullptr;
    int xiOpcode = 0;
    QSet<int> rightAlt;
    int space = 0;
    // The grabbed combination while the mode is ctrlSuperSpace or chord.
    int grabCode = 0;
    unsigned int grabMods = ControlMask | Mod4Mask;
    // The keys that produce the grab's modifiers (both Ctrl keys, both Shift keys…): the release of any of them
    // ends a held chord as the release of the key itself does.
    QSet<int> grabModifierKeys;

    void setGrab(int code, unsigned int mods) {
        grabCode = code;
        grabMods = mods;
        grabModifierKeys.clear();
        XModifierKeymap* map = XGetModifierMapping(dpy);
        if (!map)
            return;
        for (int mod = 0; mod < 8; ++mod) {
            if (!(mods & (1u << mod)))
                continue;
            for (int i = 0; i < map->max_keypermod; ++i)
                if (const KeyCode k = map->modifiermap[mod * map->max_keypermod + i])
                    grabModifierKeys.insert(k);
        }
        XFreeModifiermap(map);
    }

    bool grab(int code, unsigned int mods) {
        const Window root = DefaultRootWindow(dpy);
        const bool ok = trapped([&] {
            for (unsigned int v : kLockVariants)
                XGrabKey(dpy, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
        });
        if (!ok)
            ungrab(code, mods); // another client holds the combination: release whatever part of it we got
        return ok;
    }
    void ungrab(int code, unsigned int mods) {
        const Window root = DefaultRootWindow(dpy);
        trapped([&] {
            for (unsigned int v : kLockVariants)
                XUngrabKey(dpy, code, mods | v, root);
        });
    }
    void deselectRaw() {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
        trapped([&] { XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1); });
    }

    // Runs `requests` and tells whether the server answered all of them without an error.
    template <typename F>
    bool trapped(F&& requests) {
        XSync(dpy, False);
        g_errors = 0;
        requests();
        XSync(dpy, False);
        return g_errors == 0;
    }
};

std::unique_ptr<X11HotkeyReader> X11HotkeyReader::open(Options options) {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return nullptr;
    static std::once_flag once;
    std::call_once(once, [] { g_previous = XSetErrorHandler(countErrors); });
    g_displays.insert(dpy);

    std::unique_ptr<X11HotkeyReader> r(new X11HotkeyReader);
    r->d = std::make_unique<Private>();
    r->d->dpy = dpy;
    r->m_options = options;

    // The physical Right Alt: the key that carries Alt_R, or on layouts that use it as AltGr, ISO_Level3_Shift.
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    QSet<int> altR, level3;
    for (int code = minCode; map && code <= maxCode; ++code) {
        for (int i = 0; i < perCode; ++i) {
            const KeySym sym = map[(code - minCode) * perCode + i];
            if (sym == XK_Alt_R)
                altR.insert(code);
            else if (sym == XK_ISO_Level3_Shift && i == 0)
                level3.insert(code);
        }
    }
    if (map)
        XFree(map);
    r->d->rightAlt = altR.isEmpty() ? level3 : altR;
    r->d->space = XKeysymToKeycode(dpy, XK_space);

    r->m_notifier = new QSocketNotifier(ConnectionNumber(dpy), QSocketNotifier::Read, r.get());
    connect(r->m_notifier, &QSocketNotifier::activated, r.get(), &X11HotkeyReader::readEvents);
    return r;
}

X11HotkeyReader::~X11HotkeyReader() {
    if (d && d->dpy) {
        stop();
        delete m_notifier;
        m_notifier = nullptr;
        g_displays.remove(d->dpy);
        XCloseDisplay(d->dpy);
    }
}

X11HotkeyReader::Mode X11HotkeyReader::start() {
    stop();
    m_hold = false;
    if (m_options.useXInput2 && !d->rightAlt.isEmpty() && startRawRightAlt())
        m_mode = Mode::rightAltTap;
    else if (startGrab())
        m_mode = Mode::ctrlSuperSpace;
    // Events that Xlib read while waiting for the answers above do not wake the socket notifier.
    QTimer::singleShot(0, this, &X11HotkeyReader::readEvents);
    return m_mode;
}

bool X11HotkeyReader::startRawRightAlt() {
    int event = 0, error = 0;
    if (!XQueryExtension(d->dpy, "XInputExtension", &d->xiOpcode, &event, &error))
        return false;
    int major = 2, minor = 2;
    if (XIQueryVersion(d->dpy, &major, &minor) != Success || major * 100 + minor < 202)
        return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
    m_down.clear();
    m_tapCandidate = false;
    return d->trapped([&] { XISelectEvents(d->dpy, DefaultRootWindow(d->dpy), &mask, 1); });
}

bool X11HotkeyReader::startGrab() {
    if (!d->space)
        return false;
    d->setGrab(d->space, ControlMask | Mod4Mask);
    if (!d->grab(d->grabCode, d->grabMods))
        return false;
    // Held keys then repeat presses only, so one hold is one activation.
    XkbSetDetectableAutoRepeat(d->dpy, True, nullptr);
    m_grabbedDown = false;
    return true;
}

void X11HotkeyReader::stop() {
    if (!d || !d->dpy)
        return;
    const Window root = DefaultRootWindow(d->dpy);
    (void)root;
    if (m_mode == Mode::rightAltTap)
        d->deselectRaw();
    else if (m_mode == Mode::ctrlSuperSpace || m_mode == Mode::chord)
        d->ungrab(d->grabCode, d->grabMods);
    m_mode = Mode::none;
    m_down.clear();
    m_tapCandidate = false;
    m_holding = false;
}

namespace {

// "Ctrl+Shift+K" → the X key symbol and modifier mask; false for what the grab cannot express.
bool chordToX(const QString& text, KeySym& sym, unsigned int& mods) {
    const QKeySequence seq = QKeySequence::fromString(text, QKeySequence::PortableText);
    if (seq.count() != 1)
        return false;
    const QKeyCombination combo = seq[0];
    const Qt::KeyboardModifiers m = combo.keyboardModifiers();
    mods = (m & Qt::ControlModifier ? ControlMask : 0) | (m & Qt::ShiftModifier ? ShiftMask : 0) |
           (m & Qt::AltModifier ? Mod1Mask : 0) | (m & Qt::MetaModifier ? Mod4Mask : 0);
    const int key = combo.key();
    static const QHash<int, KeySym> named{
        {Qt::Key_Space, XK_space},     {Qt::Key_Return, XK_Return}, {Qt::Key_Enter, XK_KP_Enter},
        {Qt::Key_Tab, XK_Tab},         {Qt::Key_Escape, XK_Escape}, {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Insert, XK_Insert},   {Qt::Key_Delete, XK_Delete}, {Qt::Key_Home, XK_Home},
        {Qt::Key_End, XK_End},         {Qt::Key_PageUp, XK_Prior},  {Qt::Key_PageDown, XK_Next},
        {Qt::Key_Left, XK_Left},       {Qt::Key_Right, XK_Right},   {Qt::Key_Up, XK_Up},
        {Qt::Key_Down, XK_Down},       {Qt::Key_Pause, XK_Pause},   {Qt::Key_Print, XK_Print}};
    if (named.contains(key))
        sym = named.value(key);
    else if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        sym = XK_F1 + (key - Qt::Key_F1);
    else if (key > 0x20 && key <= 0xff) // printable Latin-1: Qt's code is the character, X's is its lower case
        sym = KeySym(QChar(key).toLower().unicode());
    else
        return false;
    return mods != 0;
}

} // namespace

QString X11HotkeyReader::rebind(const Binding& binding) {
    const Mode oldMode = m_mode;
    const int oldCode = d->grabCode;
    const unsigned int oldMods = d->grabMods;
    const bool oldGrab = oldMode == Mode::ctrlSuperSpace || oldMode == Mode::chord;
    const QString name = binding.key == Mode::chord ? binding.chord : QStringLiteral("Ctrl+Win+Space");

    if (binding.key == Mode::rightAltTap) {
        if (!m_options.useXInput2 || d->rightAlt.isEmpty() || !startRawRightAlt())
            return QStringLiteral("本机不支持单按 Right Alt，请选择组合键");
        if (oldGrab)
            d->ungrab(oldCode, oldMods);
    } else {
        KeySym sym = XK_space;
        unsigned int mods = ControlMask | Mod4Mask;
        if (binding.key == Mode::chord && !chordToX(binding.chord, sym, mods))
            return QStringLiteral("「%1」不能用作快捷键，请换一个带 Ctrl、Alt、Shift 或 Win 的组合").arg(binding.chord);
        const int code = XKeysymToKeycode(d->dpy, sym);
        if (!code)
            return QStringLiteral("键盘上没有「%1」的按键").arg(name);
        const bool same = oldGrab && code == oldCode && mods == oldMods;
        if (!same && !d->grab(code, mods))
            return QStringLiteral("「%1」已被其他程序占用，仍使用原来的快捷键").arg(name);
        // The new key is in place: now the old one goes.
        if (oldMode == Mode::rightAltTap)
            d->deselectRaw();
        else if (oldGrab && !same)
            d->ungrab(oldCode, oldMods);
        d->setGrab(code, mods);
        XkbSetDetectableAutoRepeat(d->dpy, True, nullptr);
        m_grabbedDown = false;
    }
    m_mode = binding.key;
    m_hold = binding.hold;
    m_holding = false;
    QTimer::singleShot(0, this, &X11HotkeyReader::readEvents);
    return QString();
}

void X11HotkeyReader::readEvents() {
    while (d && d->dpy && XPending(d->dpy)) {
        XEvent ev;
        XNextEvent(d->dpy, &ev);
        if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == d->xiOpcode) {
            if (!XGetEventData(d->dpy, &ev.xcookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            const int type = ev.xcookie.evtype;
            const int detail = raw->detail;
            const bool repeat = raw->flags & XIKeyRepeat;
            const unsigned long time = raw->time;
            XFreeEventData(d->dpy, &ev.xcookie);
            if (repeat)
                continue; // a held key repeating is not a new press
            if (m_mode != Mode::rightAltTap)
                continue;
            if (type == XI_RawKeyPress)
                onRawKey(true, detail, time);
            else if (type == XI_RawKeyRelease)
                onRawKey(false, detail, time);
            else if (type == XI_RawButtonPress)
                m_tapCandidate = false; // Right Alt with a click is a chord, not a tap
        } else if (ev.type == KeyPress && (m_mode == Mode::ctrlSuperSpace || m_mode == Mode::chord)) {
            // While the grab is active every key comes here: only the key with exactly the chord's modifiers
            // (Lock and NumLock aside) is the chord; the key repeating after a modifier went up is not.
            const unsigned int held = ev.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
            if (static_cast<int>(ev.xkey.keycode) == d->grabCode && held == d->grabMods && !m_grabbedDown) {
                m_grabbedDown = true;
                if (m_hold)
                    Q_EMIT pressed();
                else
                    Q_EMIT activated();
            }
        } else if (ev.type == KeyRelease && m_grabbedDown) {
            // The chord ends with the release of its key or of any of its modifiers, whichever comes first.
            const int code = static_cast<int>(ev.xkey.keycode);
            if (code == d->grabCode || d->grabModifierKeys.contains(code)) {
                m_grabbedDown = false;
                if (m_hold)
                    Q_EMIT released(false);
            }
        }
    }
}

void X11HotkeyReader::onRawKey(bool press, int keycode, unsigned long time) {
    const bool rightAlt = d->rightAlt.contains(keycode);
    if (m_hold) {
        // Hold trigger: Right Alt down starts, up ends; a key pressed in between makes it a chord (AltGr typing),
        // which cancels instead.
        if (press && rightAlt) {
            forgetStaleKeys(time);
            if (m_down.isEmpty() && !m_holding) {
                m_holding = true;
                m_chorded = false;
                Q_EMIT pressed();
            }
        } else if (press) {
            m_chorded = m_chorded || m_holding;
        } else if (rightAlt && m_holding) {
            m_holding = false;
            Q_EMIT released(m_chorded);
        }
        if (press)
            m_down.insert(keycode, time);
        else
            m_down.remove(keycode);
        return;
    }
    if (!press) {
        m_down.remove(keycode);
        if (rightAlt && m_tapCandidate) {
            m_tapCandidate = false;
            Q_EMIT activated();
        }
        return;
    }
    if (rightAlt) {
        forgetStaleKeys(time);
        m_tapCandidate = m_down.isEmpty();
    } else {
        m_tapCandidate = false; // another key between press and release: a chord
    }
    m_down.insert(keycode, time);
}

void X11HotkeyReader::forgetStaleKeys(unsigned long now) {
    // A release this connection never saw (a key already held when the reader started) would block every later
    // tap. Keys pressed a while ago are checked against the server's key map; recent ones are trusted, since a
    // chord's modifier may already be up again by the time this event is read.
    constexpr unsigned long kTrustMs = 2000;
    bool needMap = false;
    for (auto it = m_down.cbegin(); it != m_down.cend(); ++it)
        needMap |= now - it.value() > kTrustMs;
    if (!needMap)
        return;
    char keys[32] = {};
    XQueryKeymap(d->dpy, keys);
    for (auto it = m_down.begin(); it != m_down.end();) {
        const int code = it.key();
        const bool down = code >= 0 && code < 256 && (keys[code / 8] & (1 << (code % 8)));
        if (now - it.value() > kTrustMs && !down)
            it = m_down.erase(it);
        else
            ++it;
    }
}

namespace {

struct HotkeyHostState {
    X11HotkeyReader::Options options;
    std::unique_ptr<X11HotkeyReader> reader;
    // Hold-to-talk where the desktop lets no application read global keys: through fcitx5 (see fcitx5_hold_key.h).
    std::unique_ptr<Fcitx5HoldKey> holdKey;
    // A combination on KDE's Wayland desktop: through its global-shortcut service (see kde_global_shortcut.h).
    std::unique_ptr<KdeGlobalShortcut> kde;
    QString kdeChord;                                   // the key it holds
    std::shared_ptr<bool> kdeHold = std::make_shared<bool>(false); // its trigger
};

bool kdeDesktop() {
    const QStringList names = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
    return names.contains(QStringLiteral("KDE"), Qt::CaseInsensitive);
}

// The binding in fcitx5's notation; empty for a chord nothing can express.
QString fcitx5KeyOf(const X11HotkeyReader::Binding& b) {
    if (b.key == X11HotkeyReader::Mode::rightAltTap)
        return QStringLiteral("Alt_R");
    KeySym sym = XK_space;
    unsigned int mods = ControlMask | Mod4Mask;
    if (b.key == X11HotkeyReader::Mode::chord && !chordToX(b.chord, sym, mods))
        return {};
    const char* name = XKeysymToString(sym);
    return name ? Fcitx5HoldKey::notation(mods, QString::fromLatin1(name)) : QString();
}

QCoro::Task<> reportToggle() {
    (void)co_await MethodChannelHost::invokeApp(QString::fromLatin1(native_contract::kHotkeyChannel),
                                                QString::fromLatin1(native_contract::kDictateToggle));
}

QCoro::Task<> report(const char* method, QVariant args) {
    (void)co_await MethodChannelHost::invokeApp(QString::fromLatin1(native_contract::kHotkeyChannel),
                                                QString::fromLatin1(method), args);
}

QVariantMap answer(const QString& problem) {
    return QVariantMap{{QString::fromLatin1(native_contract::kKeyOk), problem.isEmpty()},
                       {QString::fromLatin1(native_contract::kKeyMessage), problem}};
}

// Hold-to-talk in a Wayland session: the key goes to fcitx5, and the X reader lets its key go (in X windows it
// would report the same press a second time).
QVariantMap holdThroughFcitx5(HotkeyHostState& st, const X11HotkeyReader::Binding& b) {
    st.kde.reset();
    st.kdeChord.clear();
    const QString key = fcitx5KeyOf(b);
    if (key.isEmpty())
        return answer(QStringLiteral("「%1」不能用作快捷键，请换一个带 Ctrl、Alt、Shift 或 Win 的组合").arg(b.chord));
    if (st.reader)
        st.reader->stop();
    if (st.holdKey && st.holdKey->key() == key)
        return answer({});
    // The old key is let go first: fcitx5 hears both on one connection, in this order.
    st.holdKey.reset();
    st.holdKey = std::make_unique<Fcitx5HoldKey>(key);
    Fcitx5HoldKey* h = st.holdKey.get();
    QObject::connect(h, &Fcitx5HoldKey::pressed, h, [] {
        fireAndForget(report(native_contract::kDictatePress, QVariant()),
                      QStringLiteral("DesktopHotkey host press failed: "));
    });
    QObject::connect(h, &Fcitx5HoldKey::released, h, [](bool cancelled) {
        fireAndForget(report(native_contract::kDictateRelease,
                             QVariantMap{{QString::fromLatin1(native_contract::kKeyCancelled), cancelled}}),
                      QStringLiteral("DesktopHotkey host release failed: "));
    });
    QObject::connect(h, &Fcitx5HoldKey::installedChanged, h, [key](bool on) {
        debugLog(QStringLiteral("DesktopHotkey: hold key ") + key +
                 (on ? QStringLiteral(" installed in fcitx5") : QStringLiteral(" not in fcitx5 now")));
    });
    // fcitx5 may start after us (both at login) or restart: the key follows it, so the choice stands either way.
    return answer({});
}

// A combination through KDE's global-shortcut service, for either trigger (it reports the release too). One action
// of ours holds the key: a new key replaces the old one there, and when the service refuses it, the old one is asked
// for again and stays.
QCoro::Task<QVariantMap> throughKdeService(std::shared_ptr<HotkeyHostState> st, X11HotkeyReader::Binding b) {
    const QString chord = b.key == X11HotkeyReader::Mode::chord ? b.chord : QStringLiteral("Ctrl+Meta+Space");
    if (!st->kde) {
        st->kde = std::make_unique<KdeGlobalShortcut>();
        KdeGlobalShortcut* k = st->kde.get();
        QObject::connect(k, &KdeGlobalShortcut::pressed, k, [hold = st->kdeHold] {
            if (*hold)
                fireAndForget(report(native_contract::kDictatePress, QVariant()),
                              QStringLiteral("DesktopHotkey host press failed: "));
            else
                fireAndForget(reportToggle(), QStringLiteral("DesktopHotkey host toggle failed: "));
        });
        QObject::connect(k, &KdeGlobalShortcut::released, k, [hold = st->kdeHold] {
            if (*hold)
                fireAndForget(report(native_contract::kDictateRelease,
                                     QVariantMap{{QString::fromLatin1(native_contract::kKeyCancelled), false}}),
                              QStringLiteral("DesktopHotkey host release failed: "));
        });
    }
    QPointer<KdeGlobalShortcut> k = st->kde.get();
    const QString problem = co_await k->install(chord);
    if (!k)
        co_return answer(QStringLiteral("快捷键已停用"));
    if (!problem.isEmpty()) {
        if (!st->kdeChord.isEmpty())
            (void)co_await k->install(st->kdeChord);
        else
            st->kde.reset();
        co_return answer(problem);
    }
    st->kdeChord = chord;
    *st->kdeHold = b.hold;
    st->holdKey.reset();
    if (st->reader)
        st->reader->stop();
    debugLog(QStringLiteral("DesktopHotkey: ") + chord + QStringLiteral(" through KDE's global shortcuts"));
    co_return answer({});
}

QCoro::Task<QVariant> handleHotkeyCall(std::shared_ptr<HotkeyHostState> st, MethodCall call) {
    if (call.method == QLatin1String(native_contract::kStartDictateHotkey)) {
        const QVariantMap args = call.arguments.toMap();
        const bool chosen = args.contains(QString::fromLatin1(native_contract::kKeyKey));
        X11HotkeyReader::Binding b;
        const QString key = args.value(QString::fromLatin1(native_contract::kKeyKey)).toString();
        b.key = key == QLatin1String("chord")          ? X11HotkeyReader::Mode::chord
                : key == QLatin1String("ctrlWinSpace") ? X11HotkeyReader::Mode::ctrlSuperSpace
                                                       : X11HotkeyReader::Mode::rightAltTap;
        b.chord = args.value(QString::fromLatin1(native_contract::kKeyChord)).toString();
        b.hold = args.value(QString::fromLatin1(native_contract::kKeyTrigger)).toString() == QLatin1String("hold");
        // On KDE's Wayland desktop a combination goes to its global-shortcut service; a bare Right Alt (which that
        // service cannot take) held to talk goes to fcitx5, as on every other Wayland desktop.
        if (chosen && waylandSession() && b.key != X11HotkeyReader::Mode::rightAltTap && kdeDesktop() &&
            co_await KdeGlobalShortcut::available())
            co_return co_await throughKdeService(st, b);
        st->kde.reset();
        st->kdeChord.clear();
        if (chosen && b.hold && waylandSession())
            co_return holdThroughFcitx5(*st, b);
        st->holdKey.reset();
        if (!st->reader) {
            st->reader = X11HotkeyReader::open(st->options);
            if (!st->reader)
                co_return chosen ? QVariant(answer(QStringLiteral("没有可用的 X 显示"))) : QVariant(false);
            X11HotkeyReader* r = st->reader.get();
            QObject::connect(r, &X11HotkeyReader::activated, r,
                             [] { fireAndForget(reportToggle(), QStringLiteral("DesktopHotkey host toggle failed: ")); });
            QObject::connect(r, &X11HotkeyReader::pressed, r, [] {
                fireAndForget(report(native_contract::kDictatePress, QVariant()),
                              QStringLiteral("DesktopHotkey host press failed: "));
            });
            QObject::connect(r, &X11HotkeyReader::released, r, [](bool cancelled) {
                fireAndForget(report(native_contract::kDictateRelease,
                                     QVariantMap{{QString::fromLatin1(native_contract::kKeyCancelled), cancelled}}),
                              QStringLiteral("DesktopHotkey host release failed: "));
            });
        }
        if (!chosen)
            co_return st->reader->start() != X11HotkeyReader::Mode::none;
        co_return answer(st->reader->rebind(b));
    }
    if (call.method == QLatin1String(native_contract::kStopDictateHotkey)) {
        st->kde.reset();
        st->kdeChord.clear();
        st->holdKey.reset();
        if (st->reader)
            st->reader->stop();
        co_return QVariant();
    }
    throw MissingPluginException(call.method);
}

} // namespace

void registerLinuxHotkeyHost(X11HotkeyReader::Options options) {
    auto st = std::make_shared<HotkeyHostState>();
    st->options = options;
    MethodChannelHost::setHandler(QString::fromLatin1(native_contract::kHotkeyChannel),
                                  [st](MethodCall call) { return handleHotkeyCall(st, std::move(call)); });
}
