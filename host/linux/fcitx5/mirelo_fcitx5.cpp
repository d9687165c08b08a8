// mirelo's fcitx5 add-on: lets the application commit dictated text into the focused input context, the way an
// input method does, so the text reaches any application with an input context (X11 and Wayland alike) without
// the clipboard or synthetic keys.
//
// It is an object on fcitx5's own session-bus connection (service org.fcitx.Fcitx5, object /mirelo, interface
// org.mirelo.Fcitx5):
//   FocusedContext() -> (b has, s program, s frontend, s inputMethod)
//       whether an input context has the focus, the program it belongs to as its frontend reported it, the
//       frontend ("dbus", "xim", "wayland", ...) and the input method active in it
//   CommitText(s program, s text) -> (b committed)
//       commits the text into the focused input context, only if it belongs to `program`: the application names
//       the program of the window it captured, so a focus that moved meanwhile gets nothing
//   SetHoldKey(s key) -> (b accepted)
//       the dictation key held to talk, in fcitx5's own notation ("Alt_R", "Control+Super+space"); empty: none.
//       Where a desktop lets no application read global keys (Wayland), the key still reaches the input method of
//       the focused field: its press and release go to the caller alone as the signal
//   HoldKey(b down, b cancelled)
//       down: the key went down in a focused field; up again (cancelled: a bare modifier key was used in a chord
//       meanwhile, as Right Alt is for AltGr typing). The key is taken from the field while it is the one set,
//       and only it: every other key, the user's typing and the input method's composition, goes on as before.
//       The key is dropped when its caller leaves the bus.
//
// Only the user that runs fcitx5 may call it: the session bus is that user's already, and each call's sender is
// checked against our uid as well. Nothing here changes the user's input method or its state.

#include <dbus_public.h>
#include <fcitx-utils/dbus/bus.h>
#include <fcitx-utils/dbus/message.h>
#include <fcitx-utils/dbus/objectvtable.h>
#include <fcitx-utils/dbus/servicewatcher.h>
#include <fcitx-utils/event.h>
#include <fcitx-utils/key.h>
#include <fcitx-utils/utf8.h>
#include <fcitx/addonfactory.h>
#include <fcitx/addoninstance.h>
#include <fcitx/addonmanager.h>
#include <fcitx/event.h>
#include <fcitx/inputcontext.h>
#include <fcitx/inputpanel.h>
#include <fcitx/instance.h>

#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kObjectPath[] = "/mirelo";
constexpr char kInterface[] = "org.mirelo.Fcitx5";
constexpr uint64_t kUidQueryUsec = 500 * 1000;
// An X key repeating reaches a client as a release and a press at once; a toolkit that cannot tell (it reads the
// press only later) passes on a release that looks final. The press follows within this time.
constexpr uint64_t kRepeatGapUsec = 60 * 1000;

class MireloObject : public fcitx::dbus::ObjectVTable<MireloObject> {
public:
    MireloObject(fcitx::Instance* instance, fcitx::dbus::Bus* bus) : m_instance(instance), m_bus(bus), m_watcher(*bus) {
        m_handlers.push_back(
            instance->watchEvent(fcitx::EventType::InputContextKeyEvent, fcitx::EventWatcherPhase::PreInputMethod,
                                 [this](fcitx::Event& event) { onKey(static_cast<fcitx::KeyEvent&>(event)); }));
        // A field that loses the focus while the key is down never sees its release: the hold ends there.
        m_handlers.push_back(instance->watchEvent(
            fcitx::EventType::InputContextFocusOut, fcitx::EventWatcherPhase::PreInputMethod,
            [this](fcitx::Event& event) {
                if (m_holding && static_cast<fcitx::InputContextEvent&>(event).inputContext() == m_holdingIn)
                    endHold(false);
            }));
        m_endTimer =
            instance->eventLoop().addTimeEvent(CLOCK_MONOTONIC, 0, 0, [this](fcitx::EventSourceTime*, uint64_t) {
                if (m_endPending)
                    endHold(m_chorded);
                return true;
            });
        m_endTimer->setEnabled(false);
    }

    std::tuple<bool, std::string, std::string, std::string> focusedContext() {
        checkCaller();
        fcitx::InputContext* ic = focused();
        if (!ic)
            return {false, {}, {}, {}};
        return {true, ic->program(), std::string(ic->frontend()), m_instance->inputMethod(ic)};
    }

    bool commitText(const std::string& program, const std::string& text) {
        checkCaller();
        if (text.empty() || !fcitx::utf8::validate(text))
            throw fcitx::dbus::MethodCallError("org.freedesktop.DBus.Error.InvalidArgs",
                                               "the text must be non-empty UTF-8");
        fcitx::InputContext* ic = focused();
        if (!ic || program.empty() || ic->program() != program)
            return false;
        ic->commitString(text);
        // A client drops the preedit it shows when a commit arrives (the Qt frontend clears it; an input method
        // always sends its new preedit right after). The input method's composition is untouched: show it again,
        // so pinyin typed before the dictation stays where it was and the user goes on choosing from it.
        if (!ic->inputPanel().clientPreedit().empty())
            ic->updatePreedit();
        return true;
    }

    bool setHoldKey(const std::string& key) {
        checkCaller();
        if (m_holding)
            endHold(false);
        m_ownerWatch.reset();
        m_owner.clear();
        m_key = fcitx::Key();
        if (key.empty())
            return true;
        const fcitx::Key parsed(key);
        if (!parsed.isValid())
            return false;
        m_key = parsed.normalize();
        m_owner = currentMessage()->sender();
        // Its caller gone (quit, crashed), the key is the field's again.
        m_ownerWatch = m_watcher.watchService(
            m_owner, [this](const std::string&, const std::string&, const std::string& newOwner) {
                if (newOwner.empty()) {
                    m_endPending = false;
                    m_endTimer->setEnabled(false);
                    m_holding = false;
                    m_holdingIn = nullptr;
                    m_key = fcitx::Key();
                    m_owner.clear();
                }
            });
        return true;
    }

private:
    void onKey(fcitx::KeyEvent& event) {
        if (!m_key.isValid() || m_owner.empty())
            return;
        const fcitx::Key key = event.key();
        const bool bareModifier = m_key.isModifier();
        // A held key repeating: X sends a release and a press each time, which the frontends mark as a repeat.
        if (m_holding && event.rawKey().states().test(fcitx::KeyState::Repeat)) {
            if (event.rawKey().code() == m_holdCode && event.inputContext() == m_holdingIn) {
                event.filterAndAccept();
                if (!event.isRelease()) {
                    m_endPending = false;
                    m_endTimer->setEnabled(false);
                }
            }
            return;
        }
        if (!event.isRelease()) {
            if (m_holding) {
                // The key repeating is still the one hold; any other key makes a bare modifier a chord.
                if (event.rawKey().code() == m_holdCode && event.inputContext() == m_holdingIn) {
                    m_endPending = false;
                    m_endTimer->setEnabled(false);
                    event.filterAndAccept();
                    return;
                }
                if (m_endPending) // a new key after the release: that release was final
                    endHold(m_chorded);
                m_chorded = m_chorded || bareModifier;
                return;
            }
            // By symbol and modifiers: a key that carries its keycode would be compared by keycode alone.
            if (!m_key.check(fcitx::Key(key.sym(), key.states())))
                return;
            m_holding = true;
            m_chorded = false;
            m_holdingIn = event.inputContext();
            m_holdCode = event.rawKey().code();
            event.filterAndAccept();
            holdKeyTo(m_owner, true, false);
            return;
        }
        if (!m_holding || event.inputContext() != m_holdingIn)
            return;
        // A chord ends with the release of its key or of any of its modifiers, whichever comes first.
        const bool ownKey = event.rawKey().code() == m_holdCode;
        const bool itsModifier =
            !bareModifier && key.isModifier() && (fcitx::Key::keySymToStates(key.sym()) & m_key.states());
        if (!ownKey && !itsModifier)
            return;
        // The field saw no press of the key: it sees no release either (the modifiers of a chord it did see).
        if (ownKey) {
            event.filterAndAccept();
            // Modifier keys do not repeat; other keys may, and their release waits for a press that may follow.
            if (!bareModifier) {
                m_endPending = true;
                m_endTimer->setTime(fcitx::now(CLOCK_MONOTONIC) + kRepeatGapUsec);
                m_endTimer->setOneShot();
                return;
            }
        }
        endHold(m_chorded);
    }

    void endHold(bool cancelled) {
        m_endPending = false;
        m_endTimer->setEnabled(false);
        m_holding = false;
        m_holdingIn = nullptr;
        if (!m_owner.empty())
            holdKeyTo(m_owner, false, cancelled);
    }

    fcitx::InputContext* focused() const {
        fcitx::InputContext* ic = m_instance->lastFocusedInputContext();
        return ic && ic->hasFocus() ? ic : nullptr;
    }

    // The session bus is reachable only by its user; a bus configured more loosely still lets no other uid in.
    void checkCaller() {
        fcitx::dbus::Message* call = currentMessage();
        if (!call)
            throw fcitx::dbus::MethodCallError("org.freedesktop.DBus.Error.AccessDenied", "no caller");
        fcitx::dbus::Message query = m_bus->createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                             "org.freedesktop.DBus", "GetConnectionUnixUser");
        query << call->sender();
        fcitx::dbus::Message reply = query.call(kUidQueryUsec);
        uint32_t uid = 0;
        if (reply.type() != fcitx::dbus::MessageType::Reply || !(reply >> uid) || uid != uint32_t(::getuid()))
            throw fcitx::dbus::MethodCallError("org.freedesktop.DBus.Error.AccessDenied",
                                               "only the user running fcitx5 may commit text");
    }

    fcitx::Instance* m_instance;
    fcitx::dbus::Bus* m_bus;
    fcitx::dbus::ServiceWatcher m_watcher;
    std::vector<std::unique_ptr<fcitx::HandlerTableEntry<fcitx::EventHandler>>> m_handlers;
    // The hold key and the bus name it is reported to.
    fcitx::Key m_key;
    std::string m_owner;
    std::unique_ptr<fcitx::dbus::ServiceWatcherEntry> m_ownerWatch;
    bool m_holding = false;
    bool m_chorded = false;
    bool m_endPending = false; // the key came up; ended unless it repeats at once
    std::unique_ptr<fcitx::EventSourceTime> m_endTimer;
    fcitx::InputContext* m_holdingIn = nullptr;
    int m_holdCode = 0;

    FCITX_OBJECT_VTABLE_METHOD(focusedContext, "FocusedContext", "", "bsss");
    FCITX_OBJECT_VTABLE_METHOD(commitText, "CommitText", "ss", "b");
    FCITX_OBJECT_VTABLE_METHOD(setHoldKey, "SetHoldKey", "s", "b");
    FCITX_OBJECT_VTABLE_SIGNAL(holdKey, "HoldKey", "bb")
};

class MireloAddon : public fcitx::AddonInstance {
    fcitx::Instance* m_instance;

public:
    FCITX_ADDON_DEPENDENCY_LOADER(dbus, m_instance->addonManager())

    explicit MireloAddon(fcitx::Instance* instance) : m_instance(instance) {
        fcitx::AddonInstance* module = dbus();
        fcitx::dbus::Bus* bus = module ? module->call<fcitx::IDBusModule::bus>() : nullptr;
        if (!bus)
            return; // no session bus: nobody could call us
        m_object = std::make_unique<MireloObject>(instance, bus);
        bus->addObjectVTable(kObjectPath, kInterface, *m_object);
    }

private:
    std::unique_ptr<MireloObject> m_object;
};

class MireloAddonFactory : public fcitx::AddonFactory {
public:
    fcitx::AddonInstance* create(fcitx::AddonManager* manager) override { return new MireloAddon(manager->instance()); }
};

} // namespace

FCITX_ADDON_FACTORY(MireloAddonFactory)
