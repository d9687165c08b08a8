/*
 * Listens for two global toggles on a dedicated thread with its own message loop: a Right Alt tap,
 * seen by a low-level keyboard hook feeding RightAltTapDetector, and Ctrl+Win+Space registered as
 * a hotkey. start() spawns the thread, which installs what was requested, reports through a
 * promise what succeeded, and then pumps messages. The hook posts a private message to its own
 * thread so the toggle callback runs from the loop rather than inside the hook. stop() ends the
 * loop with WM_QUIT and joins.
 */
#include "hotkey_service.h"

#include "key_tap.h"

#include <future>

#include <windows.h>

namespace winhost {

namespace {

// A private message, posted with no window, telling the loop thread that a Right Alt tap was
// swallowed.
constexpr UINT kMsgTap = WM_APP + 0x31;
// Id passed to RegisterHotKey; the loop matches the wParam of WM_HOTKEY against it.
constexpr int kHotkeyId = 0x4D52;

std::int64_t ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

} // namespace

// Shared between the hook and hookTiming(); the counters are atomics, so reading them needs no
// lock.
struct HotkeyService::Loop {
    RightAltTapDetector detector;
    LARGE_INTEGER freq{};
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> totalNs{0};
    std::atomic<std::uint64_t> maxNs{0};

    std::atomic<std::uint64_t> tapEvents{0};
    std::atomic<std::uint64_t> tapTotalNs{0};

    // Ticks become nanoseconds: with a 10,000,000 Hz counter, 250 ticks give 250·10^9/10^7 =
    // 25,000 ns. Taps are counted apart so the time spent injecting the masked release does not
    // skew the per-key figures.
    void record(std::int64_t t0, bool tap) {
        const auto ns = static_cast<std::uint64_t>((ticks() - t0) * 1000000000LL / freq.QuadPart);
        if (tap) {
            tapEvents.fetch_add(1, std::memory_order_relaxed);
            tapTotalNs.fetch_add(ns, std::memory_order_relaxed);
            return;
        }
        events.fetch_add(1, std::memory_order_relaxed);
        totalNs.fetch_add(ns, std::memory_order_relaxed);
        // Raises maxNs only if this sample is larger; a failed compare_exchange reloads m, so a
        // larger value stored meanwhile is never overwritten.
        std::uint64_t m = maxNs.load(std::memory_order_relaxed);
        while (ns > m && !maxNs.compare_exchange_weak(m, ns, std::memory_order_relaxed)) {
        }
    }
};

namespace {

// The hook procedure has no context argument; the loop of the thread that installed it is kept here.
std::atomic<HotkeyService::Loop*> g_hookOwner{nullptr};
// The hook runs on the thread that installed it, so the pointer set on that thread reaches the
// hook; it is null on every other thread.
thread_local HotkeyService::Loop* t_loop = nullptr;

// Replaces the Right Alt release of a tap: a key no layout maps goes first, so the window's menu bar, which opens
// on an Alt release that followed nothing but the Alt press, stays closed; then the release itself.
void sendMaskedRelease(DWORD scanCode) {
    // All three inputs carry kOwnInputTag in dwExtraInfo, which the hook hands to the detector as
    // extraInfo when they pass back through it.
    INPUT in[3] = {};
    for (INPUT& i : in) {
        i.type = INPUT_KEYBOARD;
        i.ki.dwExtraInfo = kOwnInputTag;
    }
    in[0].ki.wVk = static_cast<WORD>(kMenuMaskVk);
    in[1].ki.wVk = static_cast<WORD>(kMenuMaskVk);
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    in[2].ki.wVk = VK_RMENU;
    in[2].ki.wScan = static_cast<WORD>(scanCode);
    in[2].ki.dwFlags = KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP;
    SendInput(3, in, sizeof(INPUT));
}

LRESULT CALLBACK keyboardHook(int code, WPARAM wParam, LPARAM lParam) {
    HotkeyService::Loop* loop = t_loop;
    // Only HC_ACTION events with a loop installed are examined; everything else goes straight down
    // the chain.
    if (code == HC_ACTION && loop) {
        const std::int64_t t0 = ticks();
        const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        KeyEvent e;
        e.vk = k->vkCode;
        e.scanCode = k->scanCode;
        e.down = (k->flags & LLKHF_UP) == 0;
        e.extended = (k->flags & LLKHF_EXTENDED) != 0;
        e.injected = (k->flags & LLKHF_INJECTED) != 0;
        e.extraInfo = k->dwExtraInfo;
        if (loop->detector.onKey(e) == RightAltTapDetector::Action::tap) {
            // The release is swallowed and sent again behind the mask key from right here, so that nothing the
            // user types next can come between; the toggle itself runs outside the hook.
            sendMaskedRelease(k->scanCode);
            // The toggle is posted to this same thread, whose loop calls m_onToggle after the hook
            // has returned.
            PostThreadMessageW(GetCurrentThreadId(), kMsgTap, 0, 0);
            loop->record(t0, true);
            // A nonzero return drops the original release, so only the masked one reaches
            // applications.
            return 1;
        }
        loop->record(t0, false);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

} // namespace

HotkeyService::HotkeyService(ToggleFn onToggle) : m_onToggle(std::move(onToggle)) {}

HotkeyService::~HotkeyService() {
    stop();
}

HookTiming HotkeyService::hookTiming() const {
    HookTiming t;
    if (m_loop) {
        t.events = m_loop->events.load();
        t.totalNs = m_loop->totalNs.load();
        t.maxNs = m_loop->maxNs.load();
        t.tapEvents = m_loop->tapEvents.load();
        t.tapTotalNs = m_loop->tapTotalNs.load();
    }
    return t;
}

HotkeyStatus HotkeyService::start(HotkeyRequest request) {
    // A running service is stopped first, so start() also serves as a restart with a new request.
    stop();
    auto loop = std::make_shared<Loop>();
    QueryPerformanceFrequency(&loop->freq);
    // The detector's probe reads the live key state; the high bit of GetAsyncKeyState means the
    // key is down now.
    loop->detector.setKeyProbe([](std::uint32_t vk) { return (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; });
    m_loop = loop;

    std::promise<HotkeyStatus> ready;
    std::future<HotkeyStatus> readyFuture = ready.get_future();
    // `ready` is captured by reference, which holds because start() waits on its future before
    // returning, and set_value is the thread's last use of it.
    m_thread = std::thread([this, loop, request, &ready] {
        MSG msg;
        // Forces the thread's message queue into existence, so a PostThreadMessageW from stop() or
        // the hook is not lost before GetMessage runs.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE); // the thread's queue exists from here on
        m_threadId = GetCurrentThreadId();

        HotkeyStatus st;
        HHOOK hook = nullptr;
        if (request.rightAlt) {
            Loop* expected = nullptr;
            // Only one Loop per process may own the hook; the compare-exchange claims it, and a
            // start while another service holds it reports ERROR_ALREADY_EXISTS.
            if (g_hookOwner.compare_exchange_strong(expected, loop.get())) {
                t_loop = loop.get();
                hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboardHook, GetModuleHandleW(nullptr), 0);
                if (hook) {
                    st.rightAlt = true;
                } else {
                    st.rightAltError = GetLastError();
                    // On failure the claim is released so that another service can try.
                    t_loop = nullptr;
                    g_hookOwner = nullptr;
                }
            } else {
                st.rightAltError = ERROR_ALREADY_EXISTS;
            }
        }
        if (request.ctrlWinSpace) {
            if (RegisterHotKey(nullptr, kHotkeyId, MOD_CONTROL | MOD_WIN | MOD_NOREPEAT, VK_SPACE))
                st.ctrlWinSpace = true;
            else
                st.ctrlWinSpaceError = GetLastError();
        }
        ready.set_value(st);
        // With nothing installed, the thread ends at once and start() joins it.
        if (!st.any())
            return;

        // Runs until WM_QUIT makes GetMessage return 0, or until it fails with -1; the tap and
        // hotkey messages have no window, which sets them apart from window traffic that is
        // dispatched normally.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr && msg.message == kMsgTap) {
                if (m_onToggle)
                    m_onToggle(Source::rightAlt);
            } else if (msg.hwnd == nullptr && msg.message == WM_HOTKEY && msg.wParam == kHotkeyId) {
                if (m_onToggle)
                    m_onToggle(Source::ctrlWinSpace);
            } else {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        // Teardown runs on the loop thread that made the registrations; the global claim is
        // released only after unhooking, so a new start can take it.
        if (hook) {
            UnhookWindowsHookEx(hook);
            t_loop = nullptr;
            g_hookOwner = nullptr;
        }
        if (st.ctrlWinSpace)
            UnregisterHotKey(nullptr, kHotkeyId);
    });
    // Blocks until the thread reports what it installed.
    m_status = readyFuture.get();
    if (!m_status.any()) {
        m_thread.join();
        m_threadId = 0;
    }
    return m_status;
}

void HotkeyService::stop() {
    if (!m_thread.joinable())
        return;
    // WM_QUIT ends the loop, so the join returns after the thread's own cleanup; after a failed
    // start the thread is already joined and this is not reached.
    PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    m_thread.join();
    m_threadId = 0;
    m_status = {};
}

} // namespace winhost
