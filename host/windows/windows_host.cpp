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
    std::promise<void> ready;
    d->insert->post([impl, &ready] {
        auto uia = impl->options.uia ? impl->options.uia() : makeSystemUiaAccess();
        impl->platform = std::make_unique<SystemInsertPlatform>(std::move(uia), impl->options.paste);
        ready.set_value();
    });
    ready.get_future().wait();
}

WindowsHost::~WindowsHost() {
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
    if (channel == nc::kHotkeyChannel) {
        done(d->hotkeyCall(method, args));
        return;
    }
    done(Reply::notImplemented());
}

Reply WindowsHost::callSync(const std::string& channel, const std::string& method, const Value& args) {
    Reply reply;
    call(channel, method, args, [&reply](Reply r) { reply = std::move(r); });
    return reply;
}

void WindowsHost::captureTarget(std::function<void(std::optional<CapturedTarget>)> done) {
    Impl* impl = d.get();
    d->insert->post([impl, done = std::move(done)] {
        std::optional<Target> t = captureForeground();
        if (!t) {
            done(std::nullopt);
            return;
        }
        CapturedTarget c;
        c.appId = narrow(!t->processName.empty() ? t->processName : t->windowClass);
        c.windowId = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(t->window));
        if (t->focus)
            c.elementHint = narrow(t->focusClass);
        c.sessionId = impl->sessions.add(std::move(*t));
        done(std::move(c));
    });
}

void WindowsHost::validateTarget(std::string sessionId, std::function<void(bool)> done) {
    Impl* impl = d.get();
    d->insert->post([impl, sessionId = std::move(sessionId), done = std::move(done)] {
        const Target* t = impl->sessions.find(sessionId);
        done(t != nullptr && isForeground(*t));
    });
}

void WindowsHost::insertText(std::string text, std::optional<std::string> sessionId,
                             std::function<void(InsertOutcome)> done) {
    Impl* impl = d.get();
    d->insert->post([impl, text = std::move(text), sessionId = std::move(sessionId), done = std::move(done)] {
        const Target* t = sessionId ? impl->sessions.find(*sessionId) : nullptr;
        done(insertInto(*impl->platform, t, text));
    });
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
            detail += "Ctrl+Win+Space registration failed (error " + std::to_string(st.ctrlWinSpaceError) +
                      (st.ctrlWinSpaceError == 1409 ? ": taken by another program)" : ")");
        }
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

} // namespace winhost
