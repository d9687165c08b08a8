// The HTTP server of mirelo-service under wrk on GET /health and on POST /v1/polish (the rules polisher):
// requests per second, wrk's p99 latency, CPU per request and memory (RSS after the run, peak), at 1, 16 and 64
// connections, kept alive and fresh (a connection per request, as the application makes them). A bare Boost.Beast
// server doing the same work per request (bench_bare_beast_server) runs the same load in the same run: the ratio of
// requests per second, the service to it, is what our HTTP layer costs. With another build of the service named
// (first argument, or MIRELO_OLD_SERVICE_BIN), that build runs the same load as well. Each row runs `rounds` times,
// the servers taking turns, and the median of each figure is shown: on a shared machine one run of a few seconds
// can be off by a third either way. `only` (health or polish) runs that request alone.
// Usage: bench_http_server [other-mirelo-service] [seconds=5] [rounds=1] [only]

#include "service_child.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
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
        if (label == "service")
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
    std::filesystem::remove_all(root);
    return 0;
}
