// The insertion channel under wine against real windows of another process: capture of an EDIT target and of
// notepad, validation after they close, the clipboard paste of a text with CJK punctuation and an emoji (exactly
// once, the user's clipboard byte-equal afterwards, the exclusion formats on it only while our text is), a target
// that never reads the clipboard, and UI Automation missing (wine has none) leading to the paste.

#include "clipboard_paste.h"
#include "native_contract.h"
#include "test_desktop.h"
#include "uia_insert.h"
#include "win_text.h"
#include "windows_host.h"
#include "winhost_test.h"

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace winhost;
namespace nc = native_contract;

namespace {

const std::string kText = "你好，世界! Hello 😀";
const std::wstring kPrevious = L"上一次复制的内容 ✓ previous";

UINT privateFormat() {
    static const UINT f = RegisterClipboardFormatW(L"MireloTestPrivate");
    return f;
}

std::vector<unsigned char> privateBytes() {
    std::vector<unsigned char> b(700);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
    return b;
}

HGLOBAL global(const void* p, size_t n) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, n);
    std::memcpy(GlobalLock(h), p, n);
    GlobalUnlock(h);
    return h;
}

void putUserClipboard() {
    wintest::pumpUntil([] { return OpenClipboard(nullptr) != 0; });
    EmptyClipboard();
    SetClipboardData(CF_UNICODETEXT, global(kPrevious.c_str(), (kPrevious.size() + 1) * sizeof(wchar_t)));
    const auto bytes = privateBytes();
    SetClipboardData(privateFormat(), global(bytes.data(), bytes.size()));
    CloseClipboard();
}

struct ClipboardContents {
    std::wstring text;
    std::vector<unsigned char> priv;
    bool exclusion = false;
};

ClipboardContents readClipboard() {
    ClipboardContents c;
    wintest::pumpUntil([] { return OpenClipboard(nullptr) != 0; });
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        c.text = static_cast<const wchar_t*>(GlobalLock(h));
        GlobalUnlock(h);
    }
    if (HANDLE h = GetClipboardData(privateFormat())) {
        const auto* p = static_cast<const unsigned char*>(GlobalLock(h));
        c.priv.assign(p, p + GlobalSize(h));
        GlobalUnlock(h);
    }
    c.exclusion = IsClipboardFormatAvailable(RegisterClipboardFormatW(kExcludeFromMonitorFormat)) != 0;
    CloseClipboard();
    return c;
}

// Watches clipboard changes from a thread of its own and notes which formats each change offered, without
// opening the clipboard (opening it would get in the way of the paste it watches).
struct ClipboardWatch {
    struct Seen {
        bool text, priv, exclude, history, cloud;
    };
    std::mutex m;
    std::vector<Seen> changes;
    std::thread thread;
    DWORD tid = 0;

    ClipboardWatch() {
        std::atomic<bool> ready{false};
        thread = std::thread([this, &ready] {
            tid = GetCurrentThreadId();
            HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
            SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ClipboardWatch::proc));
            AddClipboardFormatListener(w);
            ready = true;
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
            RemoveClipboardFormatListener(w);
            DestroyWindow(w);
        });
        while (!ready)
            Sleep(1);
    }
    ~ClipboardWatch() {
        PostThreadMessageW(tid, WM_QUIT, 0, 0);
        thread.join();
    }
    static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_CLIPBOARDUPDATE) {
            auto* self = reinterpret_cast<ClipboardWatch*>(GetWindowLongPtrW(w, GWLP_USERDATA));
            Seen s{IsClipboardFormatAvailable(CF_UNICODETEXT) != 0, IsClipboardFormatAvailable(privateFormat()) != 0,
                   IsClipboardFormatAvailable(RegisterClipboardFormatW(kExcludeFromMonitorFormat)) != 0,
                   IsClipboardFormatAvailable(RegisterClipboardFormatW(kHistoryFormat)) != 0,
                   IsClipboardFormatAvailable(RegisterClipboardFormatW(kCloudFormat)) != 0};
            std::lock_guard l(self->m);
            self->changes.push_back(s);
            return 0;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }
    std::vector<Seen> seen() {
        std::lock_guard l(m);
        return changes;
    }
};

// The host's typed calls, waited for from the test's thread.
template <typename T, typename Start>
T waitFor(Start start) {
    std::promise<T> result;
    auto f = result.get_future();
    start([&result](T value) { result.set_value(std::move(value)); });
    return f.get();
}

std::optional<WindowsHost::CapturedTarget> capture(WindowsHost& host) {
    return waitFor<std::optional<WindowsHost::CapturedTarget>>([&](auto done) { host.captureTarget(done); });
}

bool validate(WindowsHost& host, const std::string& sessionId) {
    return waitFor<bool>([&](auto done) { host.validateTarget(sessionId, done); });
}

InsertOutcome insert(WindowsHost& host, const std::string& text, const std::optional<std::string>& sessionId) {
    return waitFor<InsertOutcome>([&](auto done) { host.insertText(text, sessionId, done); });
}

std::string messageOr(const InsertOutcome& r) {
    return r.message.empty() ? "<none>" : r.message;
}

std::string sessionOf(const std::optional<WindowsHost::CapturedTarget>& c) {
    return c ? c->sessionId : "<none>";
}

} // namespace

TEST_CASE(capture_and_validate_edit_target) {
    WindowsHost host(nullptr);
    wintest::Process target;
    HWND w = wintest::startTarget(target, L"edit", L"capture target");
    CHECK(w != nullptr && GetForegroundWindow() == w);

    const auto r = capture(host);
    CHECK(r.has_value());
    if (!r)
        return;
    CHECK_MSG(r->appId == "winhost_test_target.exe", r->appId);
    CHECK_MSG(r->elementHint.value_or("<none>") == "Edit", r->elementHint.value_or("<none>"));
    CHECK(r->windowId == static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(w)));
    const std::string session = r->sessionId;
    CHECK(session.size() == 36);
    CHECK(validate(host, session));
    CHECK(!validate(host, "no-such-session"));
    CHECK(!validate(host, ""));

    PostMessageW(w, WM_CLOSE, 0, 0);
    CHECK(target.waitExit(10000));
    CHECK(!validate(host, session));
    // Its text is only copied now, with the reason.
    const InsertOutcome ins = insert(host, "late", session);
    CHECK(ins.method == nc::kMethodClipboardOnly && ins.ok);
    CHECK(ins.message == "target window is gone");
    CHECK(readClipboard().text == L"late");
}

TEST_CASE(paste_into_edit_keeps_the_clipboard) {
    // The system's UI Automation: wine has none, which must lead to the paste, without touching uiautomationcore.
    CHECK(makeSystemUiaAccess()->available() == uiaClientRegistered());
    std::printf("UI Automation client registered: %s\n", uiaClientRegistered() ? "yes" : "no");

    WindowsHost host(nullptr);
    wintest::Process target;
    HWND w = wintest::startTarget(target, L"edit", L"paste target");
    HWND edit = wintest::childOfClass(w, L"Edit");
    CHECK(edit != nullptr);
    putUserClipboard();
    const std::string session = sessionOf(capture(host));

    std::vector<ClipboardWatch::Seen> seen;
    {
        ClipboardWatch watch;
        const InsertOutcome r = insert(host, kText, session);
        CHECK_MSG(r.method == "clipboardPaste", r.method + " / " + messageOr(r));
        CHECK(r.ok);
        CHECK_MSG(messageOr(r) == "<none>", messageOr(r));
        wintest::pumpUntil([&] { return !wintest::windowText(edit).empty(); });
        wintest::pumpFor(150); // a second paste would show by now
        CHECK(wintest::windowText(edit) == widen(kText));
        wintest::pumpUntil([&] { return watch.seen().size() >= 2; }, 3000);
        seen = watch.seen();
    }

    const ClipboardContents after = readClipboard();
    CHECK(after.text == kPrevious);
    const auto bytes = privateBytes();
    CHECK(after.priv.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), after.priv.begin()));
    CHECK(!after.exclusion);

    // While our text was on the clipboard it carried the three exclusion formats; the restored contents do not.
    CHECK_MSG(seen.size() >= 2, std::to_string(seen.size()) + " clipboard changes");
    if (seen.size() >= 2) {
        const auto& ours = seen.front();
        CHECK(ours.text && !ours.priv && ours.exclude && ours.history && ours.cloud);
        const auto& back = seen.back();
        CHECK(back.text && back.priv && !back.exclude && !back.history && !back.cloud);
    }
}

TEST_CASE(paste_into_notepad) {
    WindowsHost host(nullptr);
    wintest::Process notepad;
    CHECK(notepad.start(L"notepad.exe"));
    HWND w = nullptr;
    HWND edit = nullptr;
    CHECK(wintest::pumpUntil([&] {
        w = FindWindowW(L"Notepad", nullptr);
        edit = w ? wintest::childOfClass(w, L"Edit") : nullptr;
        return edit && GetForegroundWindow() == w && wintest::focusOf(w) == edit;
    }));
    putUserClipboard();
    const auto cap = capture(host);
    CHECK_MSG(cap && cap->appId == "notepad.exe", cap ? cap->appId : "<none>");
    CHECK(cap && cap->elementHint == std::optional<std::string>("Edit"));
    const std::string session = sessionOf(cap);
    CHECK(validate(host, session));

    const InsertOutcome r = insert(host, kText, session);
    CHECK_MSG(r.method == "clipboardPaste" && r.ok, messageOr(r));
    wintest::pumpUntil([&] { return !wintest::windowText(edit).empty(); });
    wintest::pumpFor(150);
    CHECK(wintest::windowText(edit) == widen(kText));
    CHECK(readClipboard().text == kPrevious);

    // Closed (notepad would ask to save the change, so it is ended): the session no longer validates.
    TerminateProcess(notepad.pi.hProcess, 0);
    CHECK(notepad.waitExit(10000));
    CHECK(!validate(host, session));
}

TEST_CASE(target_that_never_reads_gets_copy_only) {
    WindowsHost::Options opts;
    opts.paste.pasteReadWaitMs = 600;
    WindowsHost host(nullptr, opts);
    wintest::Process target;
    HWND w = wintest::startTarget(target, L"plain", L"no text control");
    CHECK(w != nullptr);
    putUserClipboard();
    const std::string session = sessionOf(capture(host));
    const InsertOutcome r = insert(host, kText, session);
    CHECK(r.method == "clipboardOnly");
    CHECK(r.ok);
    CHECK_MSG(r.message == "target did not read the clipboard", r.message);
    // The text waits on the clipboard for the user, as a plain copy.
    const ClipboardContents after = readClipboard();
    CHECK(after.text == widen(kText));
    CHECK(!after.exclusion);
}

TEST_CASE(insert_without_session_only_copies) {
    WindowsHost host(nullptr);
    putUserClipboard();
    InsertOutcome r = insert(host, kText, std::nullopt);
    CHECK(r.method == "clipboardOnly" && r.ok);
    CHECK(readClipboard().text == widen(kText));
    r = insert(host, "", std::nullopt);
    CHECK(r.method == "clipboardOnly" && !r.ok);
    CHECK(r.message == "empty text");
    CHECK(readClipboard().text == widen(kText));
}

// The host's message thread is stopped with WM_QUIT. A paste waiting on that thread (here for a window that never
// comes to the front) must leave the quit request in the queue for the thread's loop, or the loop never ends and
// the owner waits in join() for ever.
TEST_CASE(quit_during_a_paste_reaches_the_thread_loop) {
    std::thread t([] {
        ClipboardPaster paster;
        Target gone;
        gone.window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ffff0)); // no such window
        PostQuitMessage(7);
        const auto result = paster.paste(gone, L"text");
        CHECK(result.outcome == ClipboardPaster::Outcome::notForeground);
        CHECK(paster.quitting());
        MSG msg{};
        CHECK(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0);
        CHECK(msg.message == WM_QUIT && msg.wParam == 7);
    });
    t.join();
}

TEST_MAIN
