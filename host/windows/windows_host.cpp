/*
 * Turns the hotkey service and the insertion code into one host object driven by two message
 * threads. Hook callbacks only post to `events`, which runs the application's callback, so the
 * hook thread never blocks. Hotkey-channel calls are answered on the caller's own thread, under
 * `hotkeyMutex`. Capture, validation and insertion are posted to `insert`, which alone touches the
 * platform and the session table, so they need no lock. The constructor waits until the platform
 * exists on `insert`. The destructor takes things down in the reverse order.
 */
#include "windows_host.h"

#include "insertion_flow.h"
#include "message_thread.h"
#include "native_contract.h"
#include "target_capture.h"
#include "win_text.h"

#include <future>
#include <mutex>
#include <optional>

namespace winhost {

namespace nc = native_contract;

struct WindowsHost::Impl {
    CallApp callApp;
    Options options;
    // Guards `hotkey` and `running`, because channel calls and the status queries can come from
    // different threads.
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
    Reply chosenHotkey(const ValueMap& args);
    // When a chosen key cannot be had, chosenHotkey starts this request again; a stop clears it,
    // so nothing is restored after a stop.
    std::optional<HotkeyRequest> running; // the keys installed now, under hotkeyMutex
};

WindowsHost::WindowsHost(CallApp callApp, Options options) : d(std::make_unique<Impl>()) {
    d->callApp = std::move(callApp);
    d->options = std::move(options);
    d->events = std::make_unique<MessageThread>();
    d->insert = std::make_unique<MessageThread>();
    // A raw pointer is captured so that the lambdas do not own Impl; it stays valid because the
    // destructor stops the hook and resets both threads while `d` still exists.
    Impl* impl = d.get();
    d->hotkey = std::make_unique<HotkeyService>([impl](HotkeyService::Source) {
        // On the hook thread: hand over and return at once, the hook must never wait for the application.
        impl->events->post([impl] {
            if (impl->callApp)
                impl->callApp(nc::kHotkeyChannel, nc::kDictateToggle, Value());
        });
    });
    // Waiting here means the platform exists before any later insertion task runs, and it keeps
    // the local `ready` alive while the posted task uses it by reference.
    std::promise<void> ready;
    d->insert->post([impl, &ready] {
        // The factory runs on the insertion thread, so the UI Automation object is created on the
        // thread that later uses it.
        auto uia = impl->options.uia ? impl->options.uia() : makeSystemUiaAccess();
        impl->platform = std::make_unique<SystemInsertPlatform>(std::move(uia), impl->options.paste);
        ready.set_value();
    });
    ready.get_future().wait();
}

WindowsHost::~WindowsHost() {
    // The hook callback posts to `events`, so the hook must stop before `events` is reset, or a
    // late key press would use a null thread.
    d->hotkey->stop();
    d->events.reset();
    Impl* impl = d.get();
    d->insert->post([impl] { impl->platform.reset(); }); // the clipboard window belongs to that thread
    d->insert.reset();
}

HotkeyStatus WindowsHost::hotkeyStatus() const {
    // Taken because hotkeyCall may be starting or stopping the service on another thread.
    std::lock_guard lock(d->hotkeyMutex);
    return d->hotkey->status();
}

HookTiming WindowsHost::hookTiming() const {
    std::lock_guard lock(d->hotkeyMutex);
    return d->hotkey->hookTiming();
}

void WindowsHost::call(const std::string& channel, const std::string& method, const Value& args,
                       std::function<void(Reply)> done) {
    // Only the hotkey channel is served here, and `done` runs synchronously in both branches.
    if (channel == nc::kHotkeyChannel) {
        done(d->hotkeyCall(method, args));
        return;
    }
    done(Reply::notImplemented());
}

Reply WindowsHost::callSync(const std::string& channel, const std::string& method, const Value& args) {
    Reply reply;
    // Capturing `reply` by reference is sound only because call invokes `done` before it returns.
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
        // The process image name is preferred, and the window class is used when it is empty.
        c.appId = narrow(!t->processName.empty() ? t->processName : t->windowClass);
        // The window handle passes through uintptr_t so that the pointer becomes an integer
        // without losing bits.
        c.windowId = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(t->window));
        if (t->focus)
            c.elementHint = narrow(t->focusClass);
        // The session table takes the Target by move; the returned id is what validateTarget and
        // insertText look up later.
        c.sessionId = impl->sessions.add(std::move(*t));
        done(std::move(c));
    });
}

void WindowsHost::validateTarget(std::string sessionId, std::function<void(bool)> done) {
    Impl* impl = d.get();
    d->insert->post([impl, sessionId = std::move(sessionId), done = std::move(done)] {
        const Target* t = impl->sessions.find(sessionId);
        // An id that is unknown, or no longer kept, answers false without touching any window.
        done(t != nullptr && isForeground(*t));
    });
}

void WindowsHost::insertText(std::string text, std::optional<std::string> sessionId,
                             std::function<void(InsertOutcome)> done) {
    Impl* impl = d.get();
    d->insert->post([impl, text = std::move(text), sessionId = std::move(sessionId), done = std::move(done)] {
        // With no session id, or an unknown one, insertInto gets a null target.
        const Target* t = sessionId ? impl->sessions.find(*sessionId) : nullptr;
        done(insertInto(*impl->platform, t, text));
    });
}

Reply WindowsHost::Impl::hotkeyCall(const std::string& method, const Value& args) {
    // A "key" argument means a choice made in the settings, which has its own rules and replies.
    if (method == nc::kStartDictateHotkey) {
        if (const ValueMap* m = args.asMap(); m && m->count(nc::kKeyKey))
            return chosenHotkey(*m);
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
            // The request is remembered only if at least one key went in, so a total failure
            // leaves nothing to restore.
            if (st.any())
                running = req;
            else
                running.reset();
        }
        // This collects a failure for each requested key. With both keys requested, Right Alt
        // installed and Ctrl+Win+Space failing with 1409, the reply is still success and the log
        // line reads "WinHost hotkey: Right Alt (Ctrl+Win+Space registration failed (error 1409:
        // taken by another program))".
        std::string detail;
        if (req.rightAlt && !st.rightAlt)
            detail += "Right Alt hook failed (error " + std::to_string(st.rightAltError) + ")";
        if (req.ctrlWinSpace && !st.ctrlWinSpace) {
            if (!detail.empty())
                detail += "; ";
            detail += "Ctrl+Win+Space registration failed (error " + std::to_string(st.ctrlWinSpaceError) +
                      (st.ctrlWinSpaceError == 1409 ? ": taken by another program)" : ")");
        }
        // The result is an error only when no key is in place; if nothing was requested at all,
        // the detail says so.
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
        running.reset();
        return Reply::success(Value());
    }
    return Reply::notImplemented();
}

// A key chosen in the settings ("key" present): the answer is a map that says whether exactly that key with that
// trigger is in place, and if not why; the key in place before stays when the new one cannot be had.
Reply WindowsHost::Impl::chosenHotkey(const ValueMap& args) {
    const std::string key = textOf(args, nc::kKeyKey).value_or("");
    // A missing trigger counts as "toggle", the only trigger accepted below.
    const std::string trigger = textOf(args, nc::kKeyTrigger).value_or("toggle");
    auto answer = [](bool ok, std::string message) {
        return Reply::success(Value(ValueMap{{nc::kKeyOk, Value(ok)}, {nc::kKeyMessage, Value(std::move(message))}}));
    };
    if (trigger != "toggle")
        return answer(false, "Windows 版暂不支持按住说话，请选择「按一下开始、再按一下结束」");
    if (key != "rightAlt" && key != "ctrlWinSpace")
        return answer(false, "Windows 版暂只支持 Right Alt 和 Ctrl+Win+Space");
    // Exactly one of the two flags is set, because `key` was checked against both names just
    // above.
    const HotkeyRequest req{key == "rightAlt", key == "ctrlWinSpace"};
    // The lock is held across the attempt and the restore, so no other call sees the moment when
    // neither key is running.
    std::lock_guard lock(hotkeyMutex);
    const HotkeyStatus st = hotkey->start(req);
    if ((req.rightAlt && st.rightAlt) || (req.ctrlWinSpace && st.ctrlWinSpace)) {
        running = req;
        log("WinHost hotkey: " + std::string(req.rightAlt ? "Right Alt" : "Ctrl+Win+Space") + " (chosen)");
        return answer(true, "");
    }
    // Not to be had: what ran before runs again.
    if (running)
        (void)hotkey->start(*running);
    // A failed Ctrl+Win+Space gets its own wording, with 1409 singled out; any other failure is
    // reported for Right Alt with its error code.
    if (req.ctrlWinSpace)
        return answer(false, st.ctrlWinSpaceError == 1409
                                 ? "「Ctrl+Win+Space」已被其他程序占用，仍使用原来的快捷键"
                                 : "「Ctrl+Win+Space」未能注册（错误 " + std::to_string(st.ctrlWinSpaceError) + "）");
    return answer(false, "「Right Alt」未能生效（错误 " + std::to_string(st.rightAltError) + "）");
}

} // namespace winhost
