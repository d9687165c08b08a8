// The global dictation key under wine: the hook's tap and chord rules fed with SendInput into a window of this
// process that has a menu bar, Ctrl+Win+Space through RegisterHotKey, a registration another program already
// holds, and the "dictateToggle" call that reaches the application.

#include "hotkey_service.h"
#include "key_tap.h"
#include "native_contract.h"
#include "test_desktop.h"
#include "windows_host.h"
#include "winhost_test.h"

#include <atomic>
#include <mutex>
#include <vector>

using namespace winhost;
namespace nc = native_contract;

namespace {

std::atomic<int> g_menuOpens{0};

// A window with a menu bar that counts the bare-Alt menu activations it gets instead of entering the menu loop.
LRESULT CALLBACK menuWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == SC_KEYMENU && lp == 0) {
        ++g_menuOpens;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

HWND makeMenuWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = menuWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MireloMenuWindow";
    RegisterClassW(&wc);
    HMENU bar = CreateMenu();
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, 1, L"&Open");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), L"&File");
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"menu target", WS_OVERLAPPEDWINDOW, 60, 60, 400, 200, nullptr, bar,
                             wc.hInstance, nullptr);
    ShowWindow(w, SW_SHOW);
    SetForegroundWindow(w);
    SetFocus(w);
    wintest::pumpUntil([&] { return GetForegroundWindow() == w; });
    return w;
}

struct Key {
    WORD vk;
    bool down;
    WORD scan = 0;
    bool own = false;
};

void send(const std::vector<Key>& keys) {
    std::vector<INPUT> in;
    for (const Key& k : keys) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = k.vk;
        i.ki.wScan = k.scan ? k.scan : static_cast<WORD>(MapVirtualKeyW(k.vk, MAPVK_VK_TO_VSC));
        i.ki.dwFlags = (k.down ? 0 : KEYEVENTF_KEYUP) |
                       ((k.vk == VK_RMENU || k.vk == VK_LWIN || k.vk == VK_RCONTROL) ? KEYEVENTF_EXTENDEDKEY : 0);
        i.ki.dwExtraInfo = k.own ? kOwnInputTag : 0;
        in.push_back(i);
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

struct Toggles {
    std::mutex m;
    std::vector<HotkeyService::Source> seen;
    int count() {
        std::lock_guard l(m);
        return static_cast<int>(seen.size());
    }
    int count(HotkeyService::Source s) {
        std::lock_guard l(m);
        int n = 0;
        for (auto x : seen)
            n += x == s ? 1 : 0;
        return n;
    }
    HotkeyService::ToggleFn fn() {
        return [this](HotkeyService::Source s) {
            std::lock_guard l(m);
            seen.push_back(s);
        };
    }
};

const std::vector<Key> kTap = {{VK_RMENU, true}, {VK_RMENU, false}};

} // namespace

TEST_CASE(hook_tap_and_chord_table) {
    HWND w = makeMenuWindow();
    CHECK(GetForegroundWindow() == w);
    Toggles toggles;
    HotkeyService svc(toggles.fn());
    const HotkeyStatus st = svc.start({true, false});
    CHECK(st.rightAlt);
    CHECK(!st.ctrlWinSpace);

    constexpr WORD kFakeCtrlScan = 0x21D;
    struct Case {
        const char* name;
        std::vector<Key> keys;
        int taps;
        int menus; // bare-Alt menu activations the window gets
    };
    const Case cases[] = {
        {"bare tap", kTap, 1, 0},
        {"right alt + key", {{VK_RMENU, true}, {'A', true}, {'A', false}, {VK_RMENU, false}}, 0, 0},
        {"ctrl held at press", {{VK_LCONTROL, true}, {VK_RMENU, true}, {VK_RMENU, false}, {VK_LCONTROL, false}}, 0, 0},
        {"altgr typing",
         {{VK_LCONTROL, true, kFakeCtrlScan},
          {VK_RMENU, true},
          {'E', true},
          {'E', false},
          {VK_LCONTROL, false, kFakeCtrlScan},
          {VK_RMENU, false}},
         0, 0},
        {"altgr tap",
         {{VK_LCONTROL, true, kFakeCtrlScan}, {VK_RMENU, true}, {VK_LCONTROL, false, kFakeCtrlScan}, {VK_RMENU, false}},
         1, 0},
        {"auto-repeat", {{VK_RMENU, true}, {VK_RMENU, true}, {VK_RMENU, true}, {VK_RMENU, false}}, 1, 0},
        {"own keys between", {{VK_RMENU, true}, {'V', true, 0, true}, {'V', false, 0, true}, {VK_RMENU, false}}, 1, 0},
        // Our own injected keys pass untouched: a bare Right Alt of ours is an Alt press like any other.
        {"own right alt", {{VK_RMENU, true, 0, true}, {VK_RMENU, false, 0, true}}, 0, 1},
        {"left alt", {{VK_LMENU, true}, {VK_LMENU, false}}, 0, 1},
        {"two taps", {kTap[0], kTap[1], kTap[0], kTap[1]}, 2, 0},
    };
    for (const Case& c : cases) {
        wintest::Row row(c.name);
        const int before = toggles.count();
        const int menusBefore = g_menuOpens;
        send(c.keys);
        // A bare tap closes every row: when its toggle has come, the hook has judged everything before it.
        send(kTap);
        CHECK(wintest::pumpUntil([&] { return toggles.count() >= before + c.taps + 1; }));
        wintest::pumpFor(30); // the window's own messages for the last keys
        CHECK_MSG(toggles.count() == before + c.taps + 1, std::to_string(toggles.count() - before - 1) + " taps");
        CHECK_MSG(g_menuOpens - menusBefore == c.menus, std::to_string(g_menuOpens - menusBefore) + " menus");
    }
    CHECK(toggles.count(HotkeyService::Source::ctrlWinSpace) == 0);
    const HookTiming t = svc.hookTiming();
    CHECK(t.events > 0);
    std::printf("hook: %llu events, mean %.1f us, max %.1f us\n", static_cast<unsigned long long>(t.events),
                t.events ? t.totalNs / 1000.0 / static_cast<double>(t.events) : 0.0, t.maxNs / 1000.0);

    // Without the hook the same tap opens the menu bar: the mask above is what kept it closed.
    svc.stop();
    const int menusBefore = g_menuOpens;
    send(kTap);
    CHECK(wintest::pumpUntil([&] { return g_menuOpens > menusBefore; }, 3000));
    DestroyWindow(w);
}

TEST_CASE(ctrl_win_space_registration_and_conflicts) {
    HWND w = makeMenuWindow();
    Toggles toggles;
    {
        HotkeyService svc(toggles.fn());
        const HotkeyStatus st = svc.start({false, true});
        CHECK(st.ctrlWinSpace);
        CHECK(!st.rightAlt);
        send({{VK_LCONTROL, true}, {VK_LWIN, true}, {VK_SPACE, true}, {VK_SPACE, false}, {VK_LWIN, false},
              {VK_LCONTROL, false}});
        CHECK(wintest::pumpUntil([&] { return toggles.count(HotkeyService::Source::ctrlWinSpace) == 1; }));

        // A second registration of the same keys fails with "hot key already registered", and says so.
        HotkeyService second(toggles.fn());
        const HotkeyStatus st2 = second.start({false, true});
        CHECK(!st2.ctrlWinSpace);
        CHECK_MSG(st2.ctrlWinSpaceError == ERROR_HOTKEY_ALREADY_REGISTERED, std::to_string(st2.ctrlWinSpaceError));
        CHECK(!second.running());
    }

    // Another program holds Ctrl+Win+Space: the host still confirms with Right Alt and reports the conflict, and
    // asked for Ctrl+Win+Space alone it answers with a platform error naming it.
    wintest::Process holder;
    HWND hw = wintest::startTarget(holder, L"hotkey", L"hotkey holder");
    CHECK(hw != nullptr);
    std::vector<std::string> logLines;
    WindowsHost::Options opts;
    opts.log = [&](const std::string& l) { logLines.push_back(l); };
    WindowsHost host(nullptr, opts);
    const ValueMap both{{"prefer", Value("rightAlt")}, {"fallback", Value("ctrlWinSpace")}};
    Reply r = host.callSync(nc::kHotkeyChannel, nc::kStartDictateHotkey, Value(both));
    CHECK(r.kind == Reply::Kind::success && r.value == Value(true));
    CHECK(host.hotkeyStatus().rightAlt);
    CHECK(host.hotkeyStatus().ctrlWinSpaceError == ERROR_HOTKEY_ALREADY_REGISTERED);
    CHECK(logLines.size() == 1 && logLines[0].find("1409") != std::string::npos);

    const ValueMap fallbackOnly{{"prefer", Value("none")}, {"fallback", Value("ctrlWinSpace")}};
    r = host.callSync(nc::kHotkeyChannel, nc::kStartDictateHotkey, Value(fallbackOnly));
    CHECK(r.kind == Reply::Kind::error);
    CHECK(r.errorCode == "hotkey_unavailable");
    CHECK_MSG(r.errorMessage.find("1409") != std::string::npos, r.errorMessage);
    CHECK(!host.hotkeyStatus().any());

    r = host.callSync(nc::kHotkeyChannel, nc::kStopDictateHotkey);
    CHECK(r.kind == Reply::Kind::success && r.value.isNull());
    PostMessageW(hw, WM_CLOSE, 0, 0);
    CHECK(holder.waitExit(10000));
    DestroyWindow(w);
}

TEST_CASE(tap_reaches_the_application_as_dictate_toggle) {
    HWND w = makeMenuWindow();
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> calls;
    WindowsHost host([&](const std::string& channel, const std::string& method, const Value&) {
        std::lock_guard l(m);
        calls.emplace_back(channel, method);
    });
    // Arguments as the application sends them; none at all means both keys as well.
    Reply r = host.callSync(nc::kHotkeyChannel, nc::kStartDictateHotkey);
    CHECK(r.kind == Reply::Kind::success && r.value == Value(true));
    CHECK(host.hotkeyStatus().rightAlt && host.hotkeyStatus().ctrlWinSpace);
    send(kTap);
    const auto count = [&] {
        std::lock_guard l(m);
        return calls.size();
    };
    CHECK(wintest::pumpUntil([&] { return count() == 1; }));
    {
        std::lock_guard l(m);
        CHECK(!calls.empty() && calls[0].first == nc::kHotkeyChannel && calls[0].second == nc::kDictateToggle);
    }
    // Stopped: taps are the application's own again.
    CHECK(host.callSync(nc::kHotkeyChannel, nc::kStopDictateHotkey).kind == Reply::Kind::success);
    send(kTap);
    wintest::pumpFor(200);
    CHECK(count() == 1);

    CHECK(host.callSync(nc::kHotkeyChannel, "somethingElse").kind == Reply::Kind::notImplemented);
    CHECK(host.callSync("com.example/other", nc::kCaptureTarget).kind == Reply::Kind::notImplemented);
    DestroyWindow(w);
}

// A key chosen in the settings: the host installs exactly that key, or answers why not and keeps the one it had;
// it never confirms a key or a trigger it did not install.
TEST_CASE(chosen_key_is_installed_or_refused) {
    HWND w = makeMenuWindow();
    WindowsHost host(nullptr);
    struct Case {
        const char* key;
        const char* trigger;
        bool ok;
        const char* said; // part of the message when refused
        bool rightAlt;    // the keys in place afterwards
        bool ctrlWinSpace;
    };
    const Case cases[] = {
        {"ctrlWinSpace", "toggle", true, "", false, true},
        {"chord", "toggle", false, "Right Alt 和 Ctrl+Win+Space", false, true},
        {"rightAlt", "hold", false, "按住说话", false, true},
        {"rightAlt", "toggle", true, "", true, false},
        {"ctrlWinSpace", "hold", false, "按住说话", true, false},
    };
    for (const Case& c : cases) {
        ValueMap args{{"prefer", Value("rightAlt")},
                      {"fallback", Value("ctrlWinSpace")},
                      {nc::kKeyKey, Value(c.key)},
                      {nc::kKeyTrigger, Value(c.trigger)}};
        if (std::string(c.key) == "chord")
            args[nc::kKeyChord] = Value("Ctrl+Shift+K");
        const Reply r = host.callSync(nc::kHotkeyChannel, nc::kStartDictateHotkey, Value(args));
        const std::string label = std::string(c.key) + "/" + c.trigger;
        CHECK_MSG(r.kind == Reply::Kind::success, label);
        const ValueMap* m = r.value.asMap();
        CHECK_MSG(m != nullptr, label + ": the answer is not a map");
        if (!m)
            continue;
        CHECK_MSG(m->at(nc::kKeyOk) == Value(c.ok), label);
        const std::string message = textOf(*m, nc::kKeyMessage).value_or("");
        CHECK_MSG(c.ok ? message.empty() : message.find(c.said) != std::string::npos, label + ": " + message);
        CHECK_MSG(host.hotkeyStatus().rightAlt == c.rightAlt, label);
        CHECK_MSG(host.hotkeyStatus().ctrlWinSpace == c.ctrlWinSpace, label);
    }
    CHECK(host.callSync(nc::kHotkeyChannel, nc::kStopDictateHotkey).kind == Reply::Kind::success);
    DestroyWindow(w);
}

TEST_MAIN
