#pragma once

// Helpers of the Windows host's window tests: starting the target program in its own process, waiting while this
// thread's messages are handled, and reading an EDIT control of another process.

#include <chrono>
#include <functional>
#include <string>

#include <windows.h>

namespace wintest {

// Handles this thread's messages until `done` or the limit; returns `done()`. Limits are generous: a slow machine
// only makes a passing test slower, it never changes its outcome.
inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done())
            return true;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(limitMs))
            return done();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

inline void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

inline std::wstring programDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// A process started by a test, ended (if still running) when the object goes.
struct Process {
    PROCESS_INFORMATION pi{};
    bool start(const std::wstring& commandLine) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        std::wstring cmd = commandLine;
        return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
    }
    bool waitExit(int ms) { return pi.hProcess && WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms)) == 0; }
    ~Process() {
        if (pi.hProcess) {
            if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
};

// The control with keyboard focus in the thread of window `w`.
inline HWND focusOf(HWND w) {
    GUITHREADINFO gti{};
    gti.cbSize = sizeof gti;
    return GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gti) ? gti.hwndFocus : nullptr;
}

// Starts winhost_test_target in `mode` and waits for its window, which it brings to the foreground, and for the
// focus to settle in it (on its EDIT control in "edit" mode).
inline HWND startTarget(Process& p, const wchar_t* mode, const std::wstring& title) {
    if (!p.start(L"\"" + programDir() + L"winhost_test_target.exe\" " + mode + L" \"" + title + L"\""))
        return nullptr;
    HWND w = nullptr;
    const bool wantEdit = std::wstring(mode) == L"edit";
    pumpUntil([&] {
        w = FindWindowW(L"MireloTestTarget", title.c_str());
        if (!w || GetForegroundWindow() != w)
            return false;
        HWND f = focusOf(w);
        return wantEdit ? f && f != w : f != nullptr;
    });
    return w;
}

inline std::wstring windowText(HWND w) {
    const LRESULT n = SendMessageW(w, WM_GETTEXTLENGTH, 0, 0);
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    const LRESULT got = SendMessageW(w, WM_GETTEXT, static_cast<WPARAM>(s.size()), reinterpret_cast<LPARAM>(s.data()));
    s.resize(static_cast<size_t>(got));
    return s;
}

inline HWND childOfClass(HWND parent, const wchar_t* cls) {
    return FindWindowExW(parent, nullptr, cls, nullptr);
}

} // namespace wintest
