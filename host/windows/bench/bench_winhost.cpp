// Figures of the Windows host (not a test): time inside the keyboard hook per key event, a Right Alt tap until
// "dictateToggle" reaches the application, and "insertText" until the text is in an EDIT control of another
// process by paste. Run under wine with scripts/wine-test-run.sh (see docs/windows.md), or on Windows as it is.
//   bench_winhost [runs]

#include "hotkey_service.h"
#include "native_contract.h"
#include "test_desktop.h"
#include "win_text.h"
#include "windows_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

using namespace winhost;
namespace nc = native_contract;
using Clock = std::chrono::steady_clock;

namespace {

// Injects one key event; Right Alt is flagged as an extended key, which is what tells it apart
// from the left Alt.
void sendKey(WORD vk, bool down) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (vk == VK_RMENU ? KEYEVENTF_EXTENDEDKEY : 0);
    SendInput(1, &i, sizeof i);
}

// Sorts the samples and takes the value at index q*n, clamped to the last one: for n=30 the median
// is ms[15] and p90 is ms[27], and with a single sample all figures equal it.
void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-40s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("%-40s n=%zu  median %.2f ms  p90 %.2f ms  max %.2f ms\n", what, ms.size(), at(0.5), at(0.9),
                ms.back());
}

// Creates a visible window of this process and pumps messages until it is foreground, so the
// injected keys are delivered here and not to another application.
HWND ownWindow() {
    HWND w = CreateWindowExW(0, L"STATIC", L"bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 100, nullptr,
                             nullptr, nullptr, nullptr);
    SetForegroundWindow(w);
    wintest::pumpUntil([&] { return GetForegroundWindow() == w; });
    return w;
}

} // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for a non-numeric argument, which max raises to 1; with no argument there are
    // 30 runs.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    HWND own = ownWindow();

    // Both are written by the callback handed to the host and read by the loops below, hence
    // atomics; lastToggleNs is a steady_clock reading, the same clock as t0.
    std::atomic<int> toggles{0};
    std::atomic<std::int64_t> lastToggleNs{0};
    WindowsHost host([&](const std::string&, const std::string& method, const Value&) {
        if (method == nc::kDictateToggle) {
            lastToggleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            ++toggles;
        }
    });
    // Without the installed hotkey no tap could be timed.
    if (host.callSync(nc::kHotkeyChannel, nc::kStartDictateHotkey).value != Value(true)) {
        std::printf("hotkey could not be installed\n");
        return 1;
    }

    // Ordinary keys through the hook (F13 is bound to nothing), then taps.
    for (int i = 0; i < runs * 20; ++i) {
        // Each run adds 20 F13 press/release pairs, 600 for 30 runs, which fill the hook's timing
        // of ordinary events.
        sendKey(VK_F13, true);
        sendKey(VK_F13, false);
    }
    // Lets the queued F13 events pass the hook before the first tap.
    wintest::pumpFor(300);
    std::vector<double> tapMs;
    for (int i = 0; i < runs; ++i) {
        // A toggle counts for this tap only once the count rises above its value before the tap.
        const int before = toggles;
        const auto t0 = Clock::now();
        sendKey(VK_RMENU, true);
        sendKey(VK_RMENU, false);
        // A tap without a toggle within 5 s adds no sample.
        if (!wintest::pumpUntil([&] { return toggles > before; }, 5000))
            continue;
        const auto t0ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        // From just before the key-down was injected to the callback's time stamp, nanoseconds
        // divided by 1e6 into milliseconds.
        tapMs.push_back((lastToggleNs - t0ns) / 1e6);
    }
    const HookTiming t = host.hookTiming();
    // Totals are in nanoseconds; dividing by 1e3 and then by the event count gives the mean in
    // microseconds, and zero events print 0.
    std::printf("%-40s %llu events  mean %.1f us  max %.1f us\n", "time in hook, ordinary key event",
                static_cast<unsigned long long>(t.events), t.events ? t.totalNs / 1e3 / t.events : 0.0,
                t.maxNs / 1e3);
    std::printf("%-40s %llu events  mean %.1f us\n", "time in hook, release ending a tap",
                static_cast<unsigned long long>(t.tapEvents), t.tapEvents ? t.tapTotalNs / 1e3 / t.tapEvents : 0.0);
    report("tap -> dictateToggle delivered", tapMs);
    // The hotkey is stopped before the paste runs.
    host.callSync(nc::kHotkeyChannel, nc::kStopDictateHotkey);
    DestroyWindow(own);

    wintest::Process target;
    HWND w = wintest::startTarget(target, L"edit", L"bench paste target");
    // The paste goes to the Edit child of the started target window.
    HWND edit = w ? wintest::childOfClass(w, L"Edit") : nullptr;
    if (!edit) {
        std::printf("paste target did not start\n");
        return 1;
    }
    const std::string text = "你好，世界! Hello 😀";
    const std::wstring wide = widen(text);
    std::vector<double> pasteMs;
    for (int i = 0; i < runs; ++i) {
        // Emptied each round, so the comparison below only matches this round's paste.
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
        std::promise<std::optional<WindowsHost::CapturedTarget>> captured;
        // captureTarget answers through a callback; the promise lets this thread wait for that
        // answer.
        host.captureTarget([&](std::optional<WindowsHost::CapturedTarget> c) { captured.set_value(std::move(c)); });
        const auto cap = captured.get_future().get();
        // A round without a captured target is skipped.
        if (!cap)
            continue;
        std::atomic<bool> replied{false};
        const auto t0 = Clock::now();
        host.insertText(text, cap->sessionId, [&](InsertOutcome) { replied = true; });
        // Latency runs from the insertText call until the Edit control, polled by windowText,
        // shows the text.
        if (wintest::pumpUntil([&] { return wintest::windowText(edit) == wide; }, 5000))
            pasteMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Waiting for insertText's reply as well keeps a round from starting while the previous
        // one is still running.
        wintest::pumpUntil([&] { return replied.load(); }, 5000);
    }
    report("insertText -> text in EDIT (paste)", pasteMs);
    return 0;
}
