#include "core/platform.h"

#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <thread>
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

std::filesystem::path executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size())
            return std::filesystem::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

namespace {
// One argument quoted for CommandLineToArgvW and the C runtime: backslashes double only before a quote (one in
// the argument or the closing one).
std::wstring quotedArgument(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}
} // namespace

ChildOutcome runChild(const std::vector<std::string>& args, int timeoutMs) {
    ChildOutcome out;
    if (args.empty()) {
        out.error = "no program";
        return out;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        out.error = "CreatePipe failed: " + std::to_string(GetLastError());
        return out;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    std::wstring commandLine;
    for (const auto& a : args)
        commandLine += (commandLine.empty() ? L"" : L" ") + quotedArgument(widen(a));
    PROCESS_INFORMATION pi{};
    const std::wstring program = widen(args[0]);
    const BOOL created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    const DWORD createError = GetLastError();
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (!created) {
        CloseHandle(readEnd);
        out.error = "CreateProcess failed: " + std::to_string(createError);
        return out;
    }
    out.started = true;
    // The pipe is read on a thread of its own until the child's end closes, so a child that writes a lot never
    // blocks on a full pipe while we wait for it.
    std::thread reader([&out, readEnd] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
            out.output.append(buf, n);
            if (out.output.size() > 65536)
                out.output.erase(0, out.output.size() - 65536);
        }
    });
    if (WaitForSingleObject(pi.hProcess, DWORD(timeoutMs)) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        out.timedOut = true;
    }
    reader.join();
    CloseHandle(readEnd);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Exception codes (0xC0000005 and the like) are how a crash ends a process here.
    out.crashed = !out.timedOut && (code & 0xC0000000u) == 0xC0000000u;
    out.code = int(code);
    return out;
}

std::filesystem::path executableDir() {
    const std::filesystem::path exe = executablePath();
    return exe.empty() ? exe : exe.parent_path();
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
