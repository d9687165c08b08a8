// A small window program that the Windows host's tests type and paste into from another process:
//   winhost_test_target edit <title>    a window with a focused EDIT control
//   winhost_test_target plain <title>   a window without any text control (a paste reads nothing)
//   winhost_test_target hotkey <title>  a window that holds Ctrl+Win+Space registered
// It ends when its window is closed.

#include <windows.h>

#include <cwchar>

namespace {

HWND g_edit = nullptr;

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SETFOCUS:
        if (g_edit)
            SetFocus(g_edit);
        return 0;
    case WM_SIZE:
        if (g_edit)
            MoveWindow(g_edit, 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 3)
        return 2;
    const wchar_t* mode = argv[1];
    const wchar_t* title = argv[2];

    WNDCLASSW wc{};
    wc.lpfnWndProc = wndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"MireloTestTarget";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&wc);
    HWND top = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 40, 40, 480, 200, nullptr, nullptr,
                               wc.hInstance, nullptr);
    if (!top)
        return 3;
    if (std::wcscmp(mode, L"edit") == 0) {
        g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 480,
                                 200, top, nullptr, wc.hInstance, nullptr);
    } else if (std::wcscmp(mode, L"hotkey") == 0) {
        if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_WIN | MOD_NOREPEAT, VK_SPACE))
            return 4;
    }
    ShowWindow(top, SW_SHOW);
    SetForegroundWindow(top);
    if (g_edit)
        SetFocus(g_edit);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
