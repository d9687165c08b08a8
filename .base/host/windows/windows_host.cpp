/*
 * Routes channel calls to their handlers. Hotkey calls run at once on the caller's thread;
 * insertion calls are posted to the `insert` message thread, which alone touches the platform and
 * the session table. Hotkey presses reach the application through the `events` thread.
 * Construction blocks until the insertion thread has built the platform, and destruction stops the
 * hook before tearing down the threads and destroying the platform on its own thread.
 */
#include "windows_host.h"

#include "insertion_flow.h"
#include "message_thread.h"
#include "native_contract.h"
#include "target_capture.h"
#include "win_text.h"

#include <future>
#include <mutex>

namespace winhost {

namespace nc = native_contract;

struct WindowsHost::Impl {
    CallApp callApp;
    Options options;
    // Guards `hotkey`, which channel calls and the status getters reach from different threads.
    std::mutex hotkeyMutex;
    std::unique_ptr<HotkeyService> hotkey;
    std::unique_ptr<MessageThread> events; // calls into the application
    std::unique_ptr<MessageThread> insert; // everything of the insertion channel
    std::unique_ptr<SystemInsertPlatform> platform; // lives on `insert`
    SessionTable sessions;                          // used on `insert` only

    void log(const std::string& line) const {
        if (options.log)
            options.log(line);
    }

    Reply hotkeyCall(const std::string& method, const Value& args);
    Reply insertCall(const std::string& method, const Value& args);
};

WindowsHost::WindowsHost(CallApp callApp, Options options) : d(std::make_unique<Impl>()) {
    d->callApp = std::move(callApp);
    d->options = std::move(options);
    d->events = std::make_unique<MessageThread>();
    d->insert = std::make_unique<MessageThread>();
    Impl* impl = d.get();
    d->hotkey = std::make_unique<HotkeyService>([impl](HotkeyService::Source) {
        // On the hook thread: hand over and return at once, the hook must never wait for the application.
        impl->events->post([impl] {
            if (impl->callApp)
                impl->callApp(nc::kHotkeyChannel, nc::kDictateToggle, Value());
        });
    });
    // `ready` lives on this stack frame, so the constructor must wait until the posted task has
    // set it before returning.
    std::promise<void> ready;
    d->insert->post([impl, &ready] {
        auto uia = impl->options.uia ? impl->options.uia() : makeSystemUiaAccess();
        impl->platform = std::make_unique<SystemInsertPlatform>(std::move(uia), impl->options.paste);
        ready.set_value();
    });
    ready.get_future().wait();
}

WindowsHost::~WindowsHost() {
    // The hook is stopped first, so no new press is posted to `events` while that thread is being
    // destroyed.
    d->hotkey->stop();
    d->events.reset();
    Impl* impl = d.get();
    d->insert->post([impl] { impl->platform.reset(); }); // the clipboard window belongs to that thread
    d->insert.reset();
}

HotkeyStatus WindowsHost::hotkeyStatus() const {
    std::lock_guard lock(d->hotkeyMutex);
    return d->hotkey->status();
}

HookTiming WindowsHost::hookTiming() const {
    std::lock_guard lock(d->hotkeyMutex);
    return d->hotkey->hookTiming();
}

void WindowsHost::call(const std::string& channel, const std::string& method, const Value& args,
                       std::function<void(Reply)> done) {
    // Hotkey calls are answered synchronously, and `done` runs on the caller's thread.
    if (channel == nc::kHotkeyChannel) {
        done(d->hotkeyCall(method, args));
        return;
    }
    if (channel == nc::kInsertChannel) {
        Impl* impl = d.get();
        // `method` and `args` are copied into the task, since the caller's references may be gone
        // by the time the insertion thread runs it.
        d->insert->post([impl, method, args, done = std::move(done)] { done(impl->insertCall(method, args)); });
        return;
    }
    done(Reply::notImplemented());
}

Reply WindowsHost::callSync(const std::string& channel, const std::string& method, const Value& args) {
    // Refused on the insertion thread, because the posted task could never run while that thread
    // waits for its reply.
    if (d->insert->isCurrent())
        return Reply::error("wrong_thread", "callSync on the host's own thread");
    std::promise<Reply> reply;
    auto f = reply.get_future();
    call(channel, method, args, [&reply](Reply r) { reply.set_value(std::move(r)); });
    return f.get();
}

Reply WindowsHost::Impl::hotkeyCall(const std::string& method, const Value& args) {
    if (method == nc::kStartDictateHotkey) {
        HotkeyRequest req;
        if (const ValueMap* m = args.asMap()) {
            // Absent keys keep both keys; a key asked for by another name is not installed.
            if (const auto prefer = textOf(*m, "prefer"))
                req.rightAlt = *prefer == "rightAlt";
            if (const auto fallback = textOf(*m, "fallback"))
                req.ctrlWinSpace = *fallback == "ctrlWinSpace";
        }
        // The mutex is held only around start(), not while the reply and log line are built.
        HotkeyStatus st;
        {
            std::lock_guard lock(hotkeyMutex);
            st = hotkey->start(req);
        }
        std::string detail;
        if (req.rightAlt && !st.rightAlt)
            detail += "Right Alt hook failed (error " + std::to_string(st.rightAltError) + ")";
        if (req.ctrlWinSpace && !st.ctrlWinSpace) {
            if (!detail.empty())
                detail += "; ";
            // Error 1409 is reported as the combination being taken by another program; any other
            // code is shown bare.
            detail += "Ctrl+Win+Space registration failed (error " + std::to_string(st.ctrlWinSpaceError) +
                      (st.ctrlWinSpaceError == 1409 ? ": taken by another program)" : ")");
        }
        // One installed key is enough for success; a key that failed then appears only in the log
        // line's detail.
        if (!st.any())
            return Reply::error("hotkey_unavailable", detail.empty() ? "no hotkey requested" : detail);
        log(std::string("WinHost hotkey: ") + (st.rightAlt ? "Right Alt" : "") +
            (st.rightAlt && st.ctrlWinSpace ? " + " : "") + (st.ctrlWinSpace ? "Ctrl+Win+Space" : "") +
            (detail.empty() ? "" : " (" + detail + ")"));
        return Reply::success(true);
    }
    if (method == nc::kStopDictateHotkey) {
        std::lock_guard lock(hotkeyMutex);
        hotkey->stop();
        return Reply::success(Value());
    }
    return Reply::notImplemented();
}

Reply WindowsHost::Impl::insertCall(const std::string& method, const Value& args) {
    const ValueMap* m = args.asMap();
    // Null when the arguments are not a map, carry no session id, or name an unknown session.
    const auto sessionOf = [&]() -> const Target* {
        if (!m)
            return nullptr;
        const auto id = textOf(*m, nc::kKeySessionId);
        return id ? sessions.find(*id) : nullptr;
    };
    if (method == nc::kCaptureTarget) {
        std::optional<Target> t = captureForeground();
        if (!t)
            return Reply::error("no_target", "no foreground window");
        ValueMap reply;
        // appId falls back to the window class when the process name is empty; windowId is the
        // window handle's value as a signed 64-bit integer.
        reply[nc::kKeyAppId] = Value(narrow(!t->processName.empty() ? t->processName : t->windowClass));
        reply[nc::kKeyWindowId] = Value(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(t->window)));
        if (t->focus)
            reply[nc::kKeyElementHint] = Value(narrow(t->focusClass));
        // The target is moved into the table only after its fields have been read; the returned
        // session id finds it again in later calls.
        reply[nc::kKeySessionId] = Value(sessions.add(std::move(*t)));
        return Reply::success(std::move(reply));
    }
    if (method == nc::kValidateTarget) {
        const Target* t = sessionOf();
        return Reply::success(t != nullptr && isForeground(*t));
    }
    if (method == nc::kInsertText) {
        // A missing text key inserts an empty string, and an unknown session reaches insertInto as
        // null.
        const std::string text = m ? textOf(*m, nc::kKeyText).value_or(std::string()) : std::string();
        return Reply::success(insertInto(*platform, sessionOf(), text));
    }
    return Reply::notImplemented();
}

} // namespace winhost
