// The HTTP server of mirelo-service under wrk on GET /health and on POST /v1/polish (the rules polisher):
// requests per second, wrk's p99 latency, CPU per request and memory (RSS after the run, peak), at 1, 16 and 64
// connections, kept alive and fresh (a connection per request, as the application makes them). A bare Boost.Beast
// server doing the same work per request (bench_bare_beast_server) runs the same load in the same run: the ratio of
// requests per second, the service to it, is what our HTTP layer costs. With another build of the service named
// (first argument, or MIRELO_OLD_SERVICE_BIN), that build runs the same load as well. Each row runs `rounds` times,
// the servers taking turns, and the median of each figure is shown: on a shared machine one run of a few seconds
// can be off by a third either way.
// Then a crowd: 1,000 connections opened at once from 127.0.0.1, then 10,000 GET /health on them (each connection
// asks ten times, one after the other), while another client (127.0.0.2) asks /health on a fresh connection every
// 2 ms: how the crowd's requests were answered, their p50, p99 and worst answer times, and the other client's. Once with the connection caps
// raised past the crowd (every request served), once with the service's own caps (512 connections, 64 from one
// address: most of the crowd is turned away). The service runs with its request log, as it ships.
// `only` (health, polish or crowd) runs that part alone.
// Usage: bench_http_server [other-mirelo-service] [seconds=5] [rounds=1] [only]

#include "service_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Figures {
    double rps = 0;
    double p99Ms = 0;
    double cpuUsPerRequest = 0;
    long rssKb = 0;
    long peakKb = 0;
    long failed = 0; // answers other than 2xx, and socket errors
};

double toMs(const std::string& value, const std::string& unit) {
    const double v = std::atof(value.c_str());
    return unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v;
}

// `script`: a wrk Lua script that makes the request (empty: GET).
Figures runWrk(const Service& service, int connections, bool fresh, int seconds, const std::string& path,
               const std::string& script) {
    const std::string cmd = "wrk --latency -t " + std::to_string(std::min(connections, 2)) + " -c " +
                            std::to_string(connections) + " -d " + std::to_string(seconds) + "s" +
                            (fresh ? " -H 'Connection: close'" : "") + (script.empty() ? "" : " -s " + script) +
                            " http://127.0.0.1:" + std::to_string(service.port) + path + " 2>&1";
    const double cpu0 = processCpuMs(service.pid) * 1000.0;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    const double cpu = processCpuMs(service.pid) * 1000.0 - cpu0;
    Figures f;
    std::smatch m;
    long requests = 0;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([\d.]+))")))
        f.rps = std::atof(m[1].str().c_str());
    if (std::regex_search(out, m, std::regex(R"((\d+) requests in)")))
        requests = std::atol(m[1].str().c_str());
    if (std::regex_search(out, m, std::regex(R"(99%\s+([\d.]+)(us|ms|s)\b)")))
        f.p99Ms = toMs(m[1].str(), m[2].str());
    f.cpuUsPerRequest = requests > 0 ? cpu / double(requests) : 0;
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
        f.failed += std::atol(m[1].str().c_str());
    if (std::regex_search(out, m,
                          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
        for (int i = 1; i <= 4; ++i)
            f.failed += std::atol(m[i].str().c_str());
    f.rssKb = service.statusKb("VmRSS:");
    f.peakKb = service.statusKb("VmHWM:");
    if (f.rps == 0)
        std::fprintf(stderr, "wrk gave no figures:\n%s\n", out.c_str());
    return f;
}

// Each figure's median over the runs of a row (the figures of one row need not come from the same run).
Figures median(std::vector<Figures> runs) {
    auto mid = [&runs](auto field) {
        std::vector<double> v;
        for (const Figures& f : runs)
            v.push_back(double(f.*field));
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    Figures m;
    m.rps = mid(&Figures::rps);
    m.p99Ms = mid(&Figures::p99Ms);
    m.cpuUsPerRequest = mid(&Figures::cpuUsPerRequest);
    m.rssKb = long(mid(&Figures::rssKb));
    m.peakKb = long(mid(&Figures::peakKb));
    m.failed = long(mid(&Figures::failed));
    return m;
}

int connectFrom(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One answer read from a connection: its status (0 when the connection closed or stalled first). Reads the head,
// then as many body bytes as its Content-Length says.
int readStatus(int fd) {
    std::string got;
    char buf[4096];
    size_t end = std::string::npos;
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            return 0;
        got.append(buf, size_t(r));
        if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
            std::string head = got.substr(0, end);
            for (char& c : head)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = head.find("content-length:");
            want = end + 4 + (at == std::string::npos ? 0 : size_t(std::atol(head.c_str() + at + 15)));
        }
    }
    return got.size() > 12 && got.compare(0, 5, "HTTP/") == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// GET /health on a fresh connection from 127.0.0.2: the time to the whole answer in ms, -1 when it failed.
double probeHealth(int port) {
    const auto t0 = Clock::now();
    const int fd = connectFrom("127.0.0.2", port);
    if (fd < 0)
        return -1;
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const int status = readStatus(fd);
    ::close(fd);
    return status == 200 ? msSince(t0) : -1;
}

struct CrowdFigures {
    int opened = 0;
    std::map<int, int> statuses; // of the crowd's 10,000 requests (0: closed or no answer)
    std::vector<double> crowdMs; // each answered request of the crowd, from its sending to its whole answer
    double seconds = 0;
    std::vector<double> probes; // ms, -1 failed
    bool aliveAfter = false;
    double cpuMs = 0; // the server's, over the crowd
};

// The crowd: 1,000 non-blocking connections started at once from 127.0.0.1 on one epoll; each sends GET /health,
// waits for the whole answer, and sends the next, ten times (a connection the service refused or closed stops).
void crowdLoad(int port, CrowdFigures& f) {
    struct Conn {
        int fd = -1;
        int sent = 0;
        bool connected = false;
        Clock::time_point at;
        std::string got;
    };
    constexpr int kConnections = 1000, kRequests = 10;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int ep = ::epoll_create1(0);
    std::vector<Conn> conns(kConnections);
    const auto t0 = Clock::now();
    int active = 0;
    for (int i = 0; i < kConnections; ++i) {
        Conn& c = conns[size_t(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
            if (c.fd >= 0)
                ::close(c.fd);
            c.fd = -1;
            f.statuses[0] += kRequests;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = uint32_t(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++active;
    }
    // A connection ends after its last answer, or at a refusal or a failure: the requests it did not get to send
    // count as not answered.
    auto finish = [&](Conn& c, int status) {
        ++f.statuses[status];
        if (status != 200)
            f.statuses[0] += kRequests - std::max(c.sent, 1);
        ::close(c.fd);
        c.fd = -1;
        --active;
    };
    auto send = [&](Conn& c) {
        c.got.clear();
        c.at = Clock::now();
        ++c.sent;
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            finish(c, 0);
    };
    std::vector<epoll_event> events(256);
    while (active > 0 && msSince(t0) < 60000) {
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), 1000);
        for (int e = 0; e < n; ++e) {
            Conn& c = conns[events[size_t(e)].data.u32];
            if (c.fd < 0)
                continue;
            if (!c.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    finish(c, 0);
                    continue;
                }
                c.connected = true;
                ++f.opened;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = events[size_t(e)].data.u32;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                send(c);
                continue;
            }
            char buf[4096];
            const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
            if (r <= 0) {
                finish(c, 0);
                continue;
            }
            c.got.append(buf, size_t(r));
            const size_t end = c.got.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            std::string head = c.got.substr(0, end);
            for (char& ch : head)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            const size_t at = head.find("content-length:");
            if (c.got.size() < end + 4 + (at == std::string::npos ? 0 : size_t(std::atol(head.c_str() + at + 15))))
                continue;
            const int status = c.got.compare(0, 5, "HTTP/") == 0 ? std::atoi(c.got.c_str() + 9) : 0;
            if (status != 200 || c.sent == kRequests) {
                if (status == 200)
                    f.crowdMs.push_back(msSince(c.at));
                finish(c, status);
                continue;
            }
            ++f.statuses[200];
            f.crowdMs.push_back(msSince(c.at));
            send(c);
        }
    }
    for (Conn& c : conns)
        if (c.fd >= 0)
            finish(c, 0);
    ::close(ep);
    f.seconds = msSince(t0) / 1000;
}

CrowdFigures runCrowd(int port, pid_t pid) {
    CrowdFigures f;
    const double cpu0 = processCpuMs(pid);
    std::atomic<bool> done{false};
    std::thread load([&] {
        crowdLoad(port, f);
        done = true;
    });
    while (!done) {
        f.probes.push_back(probeHealth(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    load.join();
    f.cpuMs = processCpuMs(pid) - cpu0;
    f.aliveAfter = probeHealth(port) >= 0;
    return f;
}

void pool(CrowdFigures& into, const CrowdFigures& run) {
    into.opened += run.opened;
    for (const auto& [status, n] : run.statuses)
        into.statuses[status] += n;
    into.crowdMs.insert(into.crowdMs.end(), run.crowdMs.begin(), run.crowdMs.end());
    into.seconds = std::max(into.seconds, run.seconds);
    into.probes.insert(into.probes.end(), run.probes.begin(), run.probes.end());
    into.aliveAfter = (into.opened == run.opened || into.aliveAfter) && run.aliveAfter;
    into.cpuMs += run.cpuMs;
}

void printCrowd(const std::string& label, const std::string& caps, const CrowdFigures& f, int runs) {
    std::vector<double> ok;
    int failed = 0;
    for (double t : f.probes)
        t < 0 ? ++failed : (ok.push_back(t), 0);
    std::string answers;
    for (const auto& [status, n] : f.statuses)
        answers += (answers.empty() ? "" : ", ") + std::to_string(n) + " x " +
                   (status ? std::to_string(status) : std::string("none"));
    std::printf("%-12s %-21s %d run(s), %d opened, longest %.2f s, CPU %.0f ms a run: %s\n", label.c_str(),
                caps.c_str(), runs, f.opened, f.seconds, f.cpuMs / runs, answers.c_str());
    std::printf("%-34s the crowd's /health: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", "", percentile(f.crowdMs, 0.5),
                percentile(f.crowdMs, 0.99),
                f.crowdMs.empty() ? 0.0 : *std::max_element(f.crowdMs.begin(), f.crowdMs.end()));
    std::printf("%-34s another client's /health: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu, %d failed; alive "
                "after: %s\n",
                "", percentile(ok, 0.5), percentile(ok, 0.99), ok.empty() ? 0.0 : *std::max_element(ok.begin(), ok.end()),
                f.probes.size(), failed, f.aliveAfter ? "yes" : "no");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (std::system("wrk --version >/dev/null 2>&1") == -1 || std::system("command -v wrk >/dev/null") != 0) {
        std::fprintf(stderr, "bench_http_server needs wrk (scripts/install-deps.sh installs it)\n");
        return 1;
    }
    const char* other = argc > 1 && argv[1][0] ? argv[1] : std::getenv("MIRELO_OLD_SERVICE_BIN");
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const std::string only = argc > 4 ? argv[4] : "";
    const std::string root = std::filesystem::temp_directory_path() / ("bench-http-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    // Every client of the bench comes from 127.0.0.1: the per-address cap is raised past the largest row (a fresh
    // connection may arrive while the one before it is still being closed), as it would be behind a proxy.
    const std::vector<std::string> env{"MIRELO_LOG_REQUESTS=0", "MIRELO_MAX_CONNECTIONS_PER_PEER=512"};

    const std::string polishScript = root + "/polish.lua";
    {
        std::ofstream lua(polishScript);
        lua << "wrk.method = \"POST\"\n"
               "wrk.body = '{\"text\":\"嗯，那个我们明天三点开会，不对，四点开会\",\"mode\":\"dictation\"}'\n"
               "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
    }
    std::vector<std::pair<std::string, const char*>> builds{{"service", MIRELO_SERVICE_BIN},
                                                            {"bare beast", MIRELO_BARE_SERVER_BIN}};
    if (other)
        builds.push_back({"other build", other});
    std::printf("under wrk, %d s per row, median of %d round(s)\n", seconds, rounds);
    std::printf("%-12s %-7s %-6s %5s %10s %9s %12s %9s %9s %7s\n", "server", "request", "conn", "count", "req/s",
                "p99 ms", "CPU us/req", "RSS kB", "peak kB", "failed");
    std::map<std::string, Figures> figures;
    int n = 0;
    for (const char* what : {"health", "polish"}) {
        if (!only.empty() && only != what)
            continue;
        const bool polish = std::string(what) == "polish";
        for (const bool fresh : {false, true}) {
            for (const int connections : {1, 16, 64}) {
                // The servers take turns on each row, so that a change in the machine's load falls on all alike.
                std::map<std::string, std::vector<Figures>> runs;
                for (int round = 0; round < rounds; ++round) {
                    for (const auto& [label, bin] : builds) {
                        Service service(root + "/" + std::to_string(++n), env, bin);
                        if (service.port <= 0) {
                            std::fprintf(stderr, "%s did not start\n", bin);
                            return 1;
                        }
                        runs[label].push_back(runWrk(service, connections, fresh, seconds,
                                                     polish ? "/v1/polish" : "/health",
                                                     polish ? polishScript : std::string()));
                    }
                }
                for (const auto& [label, bin] : builds) {
                    const Figures f = median(runs[label]);
                    figures[label + " " + what + (fresh ? " fresh " : " kept ") + std::to_string(connections)] = f;
                    std::printf("%-12s %-7s %-6s %5d %10.0f %9.2f %12.1f %9ld %9ld %7ld\n", label.c_str(), what,
                                fresh ? "fresh" : "kept", connections, f.rps, f.p99Ms, f.cpuUsPerRequest, f.rssKb,
                                f.peakKb, f.failed);
                    std::fflush(stdout);
                }
            }
        }
    }
    for (const auto& [label, bin] : builds) {
        if (label == "service" || only == "crowd")
            continue;
        std::printf("service / %s: requests per second (CPU per request)\n", label.c_str());
        for (const char* what : {"health", "polish"})
            for (const char* kind : {" kept ", " fresh "})
                if (only.empty() || only == what)
                    for (const int connections : {1, 16, 64}) {
                        const std::string key = std::string(what) + kind + std::to_string(connections);
                        const Figures& ours = figures["service " + key];
                        const Figures& theirs = figures[label + " " + key];
                        std::printf("  %-7s %-6s %3d connections: %.2f (%.2f)\n", what, kind + 1, connections,
                                    theirs.rps > 0 ? ours.rps / theirs.rps : 0.0,
                                    theirs.cpuUsPerRequest > 0 ? ours.cpuUsPerRequest / theirs.cpuUsPerRequest : 0.0);
                    }
    }
    if (only.empty() || only == "crowd") {
        // The crowd and the service's own descriptors: 1,000 and more each.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 2200) {
            std::fprintf(stderr, "the crowd needs 2,200 open files (ulimit -n)\n");
            return 1;
        }
        std::printf("1,000 connections from 127.0.0.1 at once, then 10,000 GET /health on them; /health from "
                    "127.0.0.2 meanwhile\n");
        const std::vector<std::pair<std::string, std::vector<std::string>>> caps{
            {"caps 2000 / 2000 each", {"MIRELO_MAX_CONNECTIONS=2000", "MIRELO_MAX_CONNECTIONS_PER_PEER=2000"}},
            {"caps 512 / 64 each", {}}};
        // Each server's runs are pooled: one run gives only a few hundred answers of the other client.
        std::map<std::pair<std::string, std::string>, CrowdFigures> pooled;
        std::vector<std::pair<std::string, std::string>> order;
        for (int round = 0; round < rounds; ++round)
            for (const auto& [capLabel, capEnv] : caps)
                for (const auto& [label, bin] : builds) {
                    if (label == "bare beast" && !capEnv.empty())
                        continue; // no caps to set: it runs once, under the service's own caps' label
                    // As it ships, the request log included (to a file here).
                    Service service(root + "/" + std::to_string(++n), capEnv, bin);
                    if (service.port <= 0) {
                        std::fprintf(stderr, "%s did not start\n", bin);
                        return 1;
                    }
                    const std::pair<std::string, std::string> key{
                        label, label == "bare beast" ? std::string("no caps") : capLabel};
                    if (!pooled.count(key))
                        order.push_back(key);
                    pool(pooled[key], runCrowd(service.port, service.pid));
                }
        for (const auto& key : order)
            printCrowd(key.first, key.second, pooled[key], rounds);
    }
    std::filesystem::remove_all(root);
    return 0;
}
