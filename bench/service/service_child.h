#pragma once

// What the service benches share: the service as a child process (settings through its environment, log in a file
// beside its data folder), clocks, percentiles and Base64.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef MIRELO_SERVICE_BIN
#error "MIRELO_SERVICE_BIN must name the service executable"
#endif

using Clock = std::chrono::steady_clock;

// The first line a child writes to the pipe `fd` (without its newline); the pipe is closed after it.
inline std::string readLineAndClose(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    close(fd);
    return line;
}

// Processor time (user + system) a process has used so far, in ms.
inline double processCpuMs(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

inline double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

inline std::string base64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (i < in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (i + 1 < in.size() ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The service as a child process; its log goes to a file.
struct Service {
    pid_t pid = -1;
    int port = 0;

    // `bin`: another build of the service, for comparisons.
    Service(const std::string& dataDir, const std::vector<std::string>& env, const char* bin = MIRELO_SERVICE_BIN) {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            const std::string log = dataDir + ".log";
            FILE* f = std::fopen(log.c_str(), "w");
            if (f)
                dup2(fileno(f), 2);
            for (const auto& e : env)
                putenv(strdup(e.c_str()));
            execl(bin, "mirelo-service", "--listen", "127.0.0.1:0", "--env", "/dev/null", "--data-dir",
                  dataDir.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        const std::string line = readLineAndClose(out[0]);
        const size_t colon = line.rfind(':');
        port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    }
    ~Service() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    // SIGKILL: the instance dies as in a crash.
    void crash() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // A field of /proc/PID/status in kB ("VmHWM:", "VmRSS:").
    long statusKb(const char* field) const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        long value = 0;
        while (f >> key) {
            if (key == field) {
                f >> value;
                return value;
            }
            f.ignore(1 << 12, '\n');
        }
        return 0;
    }
    long peakRssKb() const { return statusKb("VmHWM:"); }
};

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What a polish load came to: its wall time, every request's latency, and the failures by kind.
struct PolishLoad {
    double seconds = 0;
    int failures = 0;
    std::vector<double> latencies; // milliseconds
    std::map<std::string, int> errors;
    void printFailures() const {
        for (const auto& [kind, n] : errors)
            std::printf("  failure %s: %d\n", kind.c_str(), n);
    }
};

// Rules polish from `clients` threads, a fresh connection per request (as the application does), after 200
// requests of warm-up (then `afterWarmup` runs, e.g. to read a clock).
inline PolishLoad runPolishLoad(int port, int total, int clients, const std::function<void()>& afterWarmup = {}) {
    const std::string body =
        nlohmann::json{{"text", "嗯，那个，我们明天下午三点，不对，是四点在3楼开会，然后然后讨论一下Q4的OKR"}, {"mode", "dictation"}}
            .dump();
    PolishLoad load;
    std::mutex errorsMutex;
    auto once = [&]() {
        httplib::Client client("127.0.0.1", port); // a new connection for every request
        client.set_keep_alive(false);
        const auto res = client.Post("/v1/polish", body, "application/json; charset=utf-8");
        if (res && res->status == 200)
            return true;
        std::lock_guard lock(errorsMutex);
        ++load.errors[res ? "HTTP " + std::to_string(res->status) : httplib::to_string(res.error())];
        return false;
    };
    for (int i = 0; i < 200; ++i)
        once();
    if (afterWarmup)
        afterWarmup();
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<int> failures{0};
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (next.fetch_add(1) < total) {
                const auto t = Clock::now();
                if (!once())
                    ++failures;
                latencies[size_t(c)].push_back(msSince(t));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    load.seconds = msSince(start) / 1000.0;
    load.failures = failures.load();
    for (const auto& l : latencies)
        load.latencies.insert(load.latencies.end(), l.begin(), l.end());
    return load;
}

// runPolishLoad with its figures printed: requests per second, p50 and p99 and the failures, the line starting
// with `label`.
inline void benchPolish(int port, int total, int clients, const std::string& label = "rules polish") {
    const PolishLoad load = runPolishLoad(port, total, clients);
    std::printf("%s, %d clients, fresh connections: %d requests in %.2f s = %.0f req/s (%.0f/s answered 200); "
                "p50 %.2f ms, p99 %.2f ms; failed %d\n",
                label.c_str(), clients, total, load.seconds, total / load.seconds, (total - load.failures) / load.seconds,
                percentile(load.latencies, 0.5), percentile(load.latencies, 0.99), load.failures);
    load.printFailures();
}
