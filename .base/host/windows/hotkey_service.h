#pragma once

// The global dictation key: a bare Right Alt tap seen by a low-level keyboard hook, and Ctrl+Win+Space registered
// with the system as the fallback. Both live on a thread of their own with its own message loop: Windows calls a
// low-level hook on the thread that installed it and silently removes hooks that answer slowly, so nothing else may
// ever block that thread. Each activation calls the toggle callback on that thread (never inside the hook).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace winhost {

struct HotkeyRequest {
    bool rightAlt = true;     // the bare Right Alt tap through the keyboard hook
    bool ctrlWinSpace = true; // Ctrl+Win+Space through RegisterHotKey
};

struct HotkeyStatus {
    bool rightAlt = false;
    bool ctrlWinSpace = false;
    unsigned long rightAltError = 0;     // GetLastError of SetWindowsHookEx when it failed
    unsigned long ctrlWinSpaceError = 0; // GetLastError of RegisterHotKey (1409: taken by another program)
    bool any() const { return rightAlt || ctrlWinSpace; }
};

// Time spent inside the hook procedure, for the benchmark: Windows drops hooks that take too long. The release
// that completes a tap is counted apart from all other events.
struct HookTiming {
    std::uint64_t events = 0;
    std::uint64_t totalNs = 0;
    std::uint64_t maxNs = 0;
    std::uint64_t tapEvents = 0;
    std::uint64_t tapTotalNs = 0;
};

class HotkeyService {
public:
    enum class Source { rightAlt, ctrlWinSpace };
    using ToggleFn = std::function<void(Source)>;

    explicit HotkeyService(ToggleFn onToggle);
    ~HotkeyService();
    HotkeyService(const HotkeyService&) = delete;
    HotkeyService& operator=(const HotkeyService&) = delete;

    // Installs what is asked for and reports what is in place. A running service is stopped first. Only one
    // service per process can hold the hook at a time; a second one reports the hook as failed.
    HotkeyStatus start(HotkeyRequest request = {});
    void stop();
    bool running() const { return m_thread.joinable(); }
    HotkeyStatus status() const { return m_status; }
    HookTiming hookTiming() const;

    struct Loop; // the hook thread's state; public only so the hook procedure can reach it

private:
    ToggleFn m_onToggle;
    std::thread m_thread;
    std::atomic<unsigned long> m_threadId{0};
    HotkeyStatus m_status;
    std::shared_ptr<Loop> m_loop;
};

} // namespace winhost
