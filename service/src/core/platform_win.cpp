#include "core/platform.h"

#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {
std::function<void()> g_stop;
std::once_flag g_stopOnce;

BOOL WINAPI consoleEvent(DWORD) {
    std::call_once(g_stopOnce, [] { g_stop(); });
    // Handled: for a close, logoff or shutdown event Windows ends the process once this returns, so the service
    // gets this moment to stop its server; for Ctrl+C main() returns by itself.
    return TRUE;
}
} // namespace

void prepareProcess() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void onStopRequest(std::function<void()> stop) {
    g_stop = std::move(stop);
    SetConsoleCtrlHandler(consoleEvent, TRUE);
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string pathUtf8(const std::filesystem::path& path) {
    return narrow(path.native());
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(widen(utf8));
}

std::filesystem::path envPath(const char* name) {
    const std::wstring wname = widen(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n <= 1)
        return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return std::filesystem::path(value);
}

bool outputIsTerminal() {
    // A console (the operator started us in one); a pipe, a file or no handle at all (started by the application,
    // with no console) is not.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::filesystem::path executableDir() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size())
            return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
        buf.resize(buf.size() * 2);
    }
}

void* openLibrary(const std::filesystem::path& file, std::string& error) {
    // The library's own folder is searched for what it imports (onnxruntime.dll beside sherpa-onnx-c-api.dll), and
    // never the current folder.
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) {
        const DWORD code = GetLastError();
        wchar_t* text = nullptr;
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        error = "Windows error " + std::to_string(code) + (text ? ": " + narrow(text) : std::string());
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r' || error.back() == ' '))
            error.pop_back();
        LocalFree(text);
    }
    return reinterpret_cast<void*>(module);
}

void* librarySymbol(void* library, const char* name) {
    // A function's address handed on as the void* dlsym gives on other systems; the caller casts it back.
    const FARPROC f = GetProcAddress(static_cast<HMODULE>(library), name);
    void* p = nullptr;
    static_assert(sizeof p == sizeof f);
    std::memcpy(&p, &f, sizeof p);
    return p;
}

void lowerThisThreadsPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(narrow(wide[i]));
    LocalFree(wide);
    return out;
}

std::vector<std::string> utf8Environment() {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block)
        return out;
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1)
        out.push_back(narrow(e));
    FreeEnvironmentStringsW(block);
    return out;
}
