#pragma once

// The few things the service asks of the operating system that differ between Linux and Windows, each with one
// implementation per system (platform_unix.cpp, platform_win.cpp).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A path as UTF-8 (what FFmpeg, SQLite and the log take on every system; on Windows path::string() would be the
// ANSI code page, which cannot name every user's folder).
std::string pathUtf8(const std::filesystem::path& path);
std::filesystem::path pathFromUtf8(std::string_view utf8);

// The command line and the environment ("NAME=value") as UTF-8 (on Windows from their wide forms: the char
// versions are in the ANSI code page).
std::vector<std::string> utf8Arguments(int argc, char** argv);
std::vector<std::string> utf8Environment();

// An environment variable naming a folder; empty when unset or empty.
std::filesystem::path envPath(const char* name);

// Whether standard output is a terminal (not a pipe, a file or the journal).
bool outputIsTerminal();

// The folder of the running executable; empty when unknown.
std::filesystem::path executableDir();
// The running executable itself, to run it again as a child (on Linux /proc/self/exe); empty when unknown.
std::filesystem::path executablePath();

// How a child process ended.
struct ChildOutcome {
    bool started = false;
    bool timedOut = false; // killed at the deadline
    bool crashed = false;  // ended by a signal (Unix) or an exception code (Windows)
    int code = 0;          // exit code, or the signal / exception code when crashed
    std::string output;    // what it wrote to stdout and stderr, the last 64 kB
    std::string error;     // why it could not be started
};

// Runs `args` (args[0] is the program, UTF-8) as a new program, with its stdin empty and both outputs collected,
// and waits for it, killing it after `timeoutMs`. Unix: posix_spawn, never a fork of this multithreaded process
// going on as a copy of it; the child starts with no blocked or ignored stop signals. Windows: no console window.
ChildOutcome runChild(const std::vector<std::string>& args, int timeoutMs);

// A shared library opened for good (never closed: ONNX Runtime keeps threads and process-wide state for the life
// of the process). Null with `error` set when it cannot be opened.
void* openLibrary(const std::filesystem::path& file, std::string& error);
void* librarySymbol(void* library, const char* name);

// Once, first thing in main(), before any thread starts: on Unix SIGINT and SIGTERM are blocked in every thread
// (onStopRequest takes them), SIGPIPE is ignored and files are made for this user alone (umask 077); on Windows no
// error dialog is ever shown (the service may run with no one to close it).
void prepareProcess();

// Calls `stop` (once) when the service is asked to end: SIGINT or SIGTERM on Unix; Ctrl+C, Ctrl+Break, closing
// the console, logoff or shutdown on Windows.
void onStopRequest(std::function<void()> stop);

// Puts the calling thread below the others in the scheduler's order (long CPU work behind quick answers).
void lowerThisThreadsPriority();

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif
