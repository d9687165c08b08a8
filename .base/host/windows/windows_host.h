#pragma once

// The Windows native host behind the two method channels, as a plain C++ object: the application hands it each
// call (channel, method, arguments) and gets the reply the channel sends back; calls from the host to the
// application ("dictateToggle") arrive through the function given at construction.
//
// Hotkey channel: "startDictateHotkey" answers true when a bare Right Alt tap or Ctrl+Win+Space is in place, and a
// platform error when neither could be installed; "stopDictateHotkey" answers nothing.
// Insertion channel: "captureTarget" answers {"appId", "windowId", "sessionId", "elementHint"} (a platform error
// "no_target" when no window is in the foreground); "validateTarget" answers a bool; "insertText" answers
// {"method", "ok", "message"}.

#include "clipboard_paste.h"
#include "host_value.h"
#include "hotkey_service.h"
#include "uia_insert.h"

#include <functional>
#include <memory>
#include <string>

namespace winhost {

class InsertPlatform;

class WindowsHost {
public:
    // A call from the host to the application: channel, method, arguments. Runs on a thread of the host; the
    // application marshals it onto its own event loop.
    using CallApp = std::function<void(const std::string& channel, const std::string& method, const Value& args)>;
    using Log = std::function<void(const std::string& line)>;

    struct Options {
        PasteOptions paste;
        // Builds the UI Automation access on the insertion thread; the system's by default.
        std::function<std::unique_ptr<UiaAccess>()> uia;
        Log log;
    };

    explicit WindowsHost(CallApp callApp, Options options = {});
    ~WindowsHost();
    WindowsHost(const WindowsHost&) = delete;
    WindowsHost& operator=(const WindowsHost&) = delete;

    // Answers one call. `done` runs on a host thread once the reply is ready (insertText waits for the target).
    void call(const std::string& channel, const std::string& method, const Value& args,
              std::function<void(Reply)> done);
    // The same, waiting for the reply; not for the application's event loop.
    Reply callSync(const std::string& channel, const std::string& method, const Value& args = {});

    HotkeyStatus hotkeyStatus() const;
    HookTiming hookTiming() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace winhost
