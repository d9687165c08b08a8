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
