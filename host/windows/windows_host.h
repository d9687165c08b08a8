#pragma once

// The Windows native host, as a plain C++ object.
//
// Hotkey channel: the application hands it each call (method, arguments) and gets the reply the channel sends
// back; calls from the host to the application ("dictateToggle") arrive through the function given at
// construction. "startDictateHotkey" answers true when a bare Right Alt tap or Ctrl+Win+Space is in place, and a
// platform error when neither could be installed; "stopDictateHotkey" answers nothing.
//
// Insertion: captureTarget, validateTarget and insertText, with plain values. They run on the host's insertion
// thread, one at a time, and hand their result to `done` there. The application's adapter
// (host/windows/qt/native_host_windows.cpp) puts them behind the insertion channel.

#include "clipboard_paste.h"
#include "host_value.h"
#include "hotkey_service.h"
#include "insertion_flow.h"
#include "uia_insert.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

    // Answers one call of the hotkey channel (any other channel: "not implemented"). `done` runs before the
    // function returns.
    void call(const std::string& channel, const std::string& method, const Value& args,
              std::function<void(Reply)> done);
    // The same, returning the reply.
    Reply callSync(const std::string& channel, const std::string& method, const Value& args = {});

    // The foreground window and its focused control, remembered under a new session id (the last 16 are kept).
    struct CapturedTarget {
        std::string appId;                      // the image name of its process, or else the window class
        std::int64_t windowId = 0;              // the window handle
        std::optional<std::string> elementHint; // the focused control's class
        std::string sessionId;
    };
    // Nothing when no window is in the foreground.
    void captureTarget(std::function<void(std::optional<CapturedTarget>)> done);
    // Whether the session's window still exists and is in front again; false for an unknown session.
    void validateTarget(std::string sessionId, std::function<void(bool)> done);
    // Delivers the text into the session's target (insertion_flow.h); without a known session only copies.
    void insertText(std::string text, std::optional<std::string> sessionId, std::function<void(InsertOutcome)> done);

    HotkeyStatus hotkeyStatus() const;
    HookTiming hookTiming() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace winhost
