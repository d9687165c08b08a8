#include "core/platform.h"

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

void prepareProcess() {
    // SIGINT and SIGTERM are taken by one thread with sigwait; every other thread keeps them blocked.
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Everything the service writes (database, audio, the admin token) is for this user alone, whatever the mode
    // of the folder it is in.
    ::umask(077);
    // Every open connection takes a descriptor: the usual soft limit of 1024 would stop MIRELO_MAX_CONNECTIONS
    // (and a thousand clients at once) well short. The hard limit is what the system allows this process.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

void onStopRequest(std::function<void()> stop) {
    std::thread([stop = std::move(stop)] {
        const sigset_t set = stopSignals();
        int signal = 0;
        sigwait(&set, &signal);
        stop();
    }).detach();
}

std::string pathUtf8(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::string(utf8));
}

std::filesystem::path envPath(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

bool outputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::filesystem::path executableDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

void* openLibrary(const std::filesystem::path& file, std::string& error) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = why ? why : "";
    }
    return handle;
}

void* librarySymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void lowerThisThreadsPriority() {
    ::setpriority(PRIO_PROCESS, ::gettid(), 10);
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::vector<std::string> utf8Environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e)
        out.emplace_back(*e);
    return out;
}
