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
//
// Only the user that runs fcitx5 may call it: the session bus is that user's already, and each call's sender is
// checked against our uid as well. Nothing here changes the user's input method or its state.

#include <dbus_public.h>
#include <fcitx-utils/dbus/bus.h>
#include <fcitx-utils/dbus/message.h>
#include <fcitx-utils/dbus/objectvtable.h>
#include <fcitx-utils/utf8.h>
#include <fcitx/addonfactory.h>
#include <fcitx/addoninstance.h>
#include <fcitx/addonmanager.h>
#include <fcitx/inputcontext.h>
#include <fcitx/inputpanel.h>
#include <fcitx/instance.h>

#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

constexpr char kObjectPath[] = "/mirelo";
constexpr char kInterface[] = "org.mirelo.Fcitx5";
constexpr uint64_t kUidQueryUsec = 500 * 1000;

class MireloObject : public fcitx::dbus::ObjectVTable<MireloObject> {
public:
    MireloObject(fcitx::Instance* instance, fcitx::dbus::Bus* bus) : m_instance(instance), m_bus(bus) {}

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

private:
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

    FCITX_OBJECT_VTABLE_METHOD(focusedContext, "FocusedContext", "", "bsss");
    FCITX_OBJECT_VTABLE_METHOD(commitText, "CommitText", "ss", "b");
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
