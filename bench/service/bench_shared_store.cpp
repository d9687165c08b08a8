// Figures for mirelo-service instances sharing one PostgreSQL database (a cluster of the bench's own):
//  1. recording-session throughput with a scripted upstream that takes a fixed time per transcription: the SQLite
//     file with one instance, PostgreSQL with one and with two instances (2 workers each);
//  2. the time from the death (SIGKILL) of the instance holding a session to its completion by another one;
//  3. rules polish requests per second through HAProxy with one and with two instances behind it, and straight
//     to one instance without the proxy.
// Usage: bench_shared_store [sessions=200] [upstreamDelayMs=100] [polishRequests=10000] [clients=64]

#include "service/pcm_wav.h"
#include "service/pg_cluster.h"
#include "service_child.h"

#include <QCoreApplication>

#include <netinet/in.h>
#include <set>

using nlohmann::json;

namespace {

// A scripted transcription upstream. Each call waits delayMs, and holdNext makes the next call
// hang until destruction. `calls` lets main see that a session's transcription has begun.
struct Upstream {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> delayMs{100};
    std::atomic<bool> holdNext{false}; // the next transcription never gets an answer (its caller is to die)
    std::atomic<int> calls{0};
    std::atomic<bool> stopping{false};

    // Registers the route, binds a free port, serves on a thread and returns only once the server
    // is running.
    Upstream() {
        server.Post("/v1/audio/transcriptions", [this](const httplib::Request&, httplib::Response& res) {
            ++calls;
            // exchange(false) lets only the first call that arrives after holdNext is set hang;
            // later calls pass at once.
            if (holdNext.exchange(false)) {
                // A held call is released only when `stopping` is set, so a connection whose
                // caller was killed does not block shutdown forever.
                while (!stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The delay applies to a released held call too, after its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            res.set_content(R"({"text":"测试转写"})", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // `stopping` is set before stop(), so a held handler returns and the join in the next step can
    // finish.
    ~Upstream() {
        stopping = true;
        server.stop();
        thread.join();
    }
};

// Environment for one instance. An empty databaseUrl leaves MIRELO_DATABASE_URL unset, which is
// the SQLite case. leaseMs and claimMs set the session lease and claim interval.
std::vector<std::string> instanceEnv(const Upstream& up, const std::string& databaseUrl, int leaseMs, int claimMs) {
    std::vector<std::string> env{"MIRELO_ASR=openai",
                                 "MIRELO_ASR_BASE_URL=http://127.0.0.1:" + std::to_string(up.port) + "/v1",
                                 "MIRELO_ASR_API_KEY=sk-bench",
                                 "MIRELO_LOG_REQUESTS=0",
                                 "MIRELO_SESSION_QUEUE=100000",
                                 "MIRELO_SESSION_LEASE_MS=" + std::to_string(leaseMs),
                                 "MIRELO_SESSION_CLAIM_INTERVAL_MS=" + std::to_string(claimMs)};
    if (!databaseUrl.empty())
        env.push_back("MIRELO_DATABASE_URL=" + databaseUrl);
    return env;
}

// Built once, by the thread-safe initialisation of a static local. The 32,000 zero bytes are
// 16,000 16-bit samples.
std::string sessionBody() {
    static const std::string body = [] {
        std::string samples(32000, '\0'); // one second of silence
        return json{{"audio_base64", base64(pcm16MonoWav(samples))}, {"mime_type", "audio/wav"},
                    {"language", "zh-CN"}, {"source", "imported_file"}, {"want_summary", false}}
            .dump();
    }();
    return body;
}

// Returns the new session's id, or an empty string when the answer is missing or not 202;
// throughput counts those as refused.
std::string submit(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Post("/v1/recording/process", sessionBody(), "application/json; charset=utf-8");
    return res && res->status == 202 ? json::parse(res->body).value("id", "") : std::string();
}

// Returns an empty string when the answer is missing or not 200. finalStatus treats that as not
// final, so callers keep polling.
std::string statusOf(int port, const std::string& id) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get(("/v1/recording/sessions/" + id).c_str());
    return res && res->status == 200 ? json::parse(res->body).value("status", "") : std::string();
}

bool finalStatus(const std::string& s) {
    return s == "ready" || s == "partial_ready" || s == "failed";
}

// Submits `count` sessions to the instances in turn and waits until all are final; prints sessions per second.
void throughput(const std::string& label, const std::vector<Service*>& instances, int count, int delayMs,
                int workersEach) {
    // The clock starts before the uploads, so the rate covers uploading and processing together.
    const auto start = Clock::now();
    std::set<std::string> open;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        // Round robin: session i goes to instance i % n.
        const std::string id = submit(instances[size_t(i) % instances.size()]->port);
        if (id.empty())
            ++refused;
        else
            open.insert(id);
    }
    const double submitMs = msSince(start);
    int notReady = 0;
    size_t turn = 0;
    // Stops after 600,000 ms, which is ten minutes; sessions still open then are printed as
    // unfinished.
    while (!open.empty() && msSince(start) < 600000) {
        for (auto it = open.begin(); it != open.end();) {
            // `turn` rotates on every query, so a session's status may be asked of an instance
            // other than the one that took it.
            const std::string s = statusOf(instances[turn++ % instances.size()]->port, *it);
            if (finalStatus(s)) {
                // Counts partial_ready and failed as not ready.
                notReady += s != "ready";
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds = msSince(start) / 1000.0;
    // The ideal is instances × workers × 1000 / delay. For example, 2 × 2 × 1000 / 100 gives 40
    // sessions/s.
    const double ideal = double(instances.size()) * workersEach * 1000.0 / delayMs;
    std::printf("%s: %d sessions (upstream %d ms each) in %.2f s = %.1f sessions/s (ideal %zu×%d workers: %.1f/s, "
                "%.0f%%); uploads took %.2f s; refused %d, not ready %d, unfinished %zu\n",
                label.c_str(), count, delayMs, seconds, count / seconds, instances.size(), workersEach, ideal,
                100.0 * count / seconds / ideal, submitMs / 1000.0, refused, notReady, open.size());
}

// HAProxy in front of the given ports, in the foreground as a child process; TLS is left out (it would measure
// the cipher, not the service).
struct Proxy {
    // pid is the haproxy child's. A port of 0 after construction means the proxy never answered
    // /health.
    pid_t pid = -1;
    int port = 0;
    Proxy(const std::string& dir, const std::vector<int>& backends) {
        // freePort is PgCluster's; the chosen port goes into the config's bind line.
        port = PgCluster::freePort();
        const std::string cfg = dir + "/haproxy-" + std::to_string(backends.size()) + ".cfg";
        std::ofstream f(cfg);
        f << "global\n  maxconn 4096\n"
             "defaults\n  mode http\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
             "  option forwardfor\n  option http-server-close\n"
             "frontend voice\n  bind 127.0.0.1:" << port << "\n  default_backend services\n"
             "backend services\n  balance roundrobin\n  option httpchk\n"
             // The service answers only Host names it knows; HAProxy's own check sends none unless told.
             "  http-check send meth GET uri /health ver HTTP/1.1 hdr Host localhost\n";
        // One server line per backend, named s0, s1 and so on, each health-checked every 2 s.
        for (size_t i = 0; i < backends.size(); ++i)
            f << "  server s" << i << " 127.0.0.1:" << backends[i] << " check inter 2s\n";
        f.close();
        // The child sends its output to the log beside the config and runs haproxy in the
        // foreground (-db). If the exec fails, it exits with 127.
        pid = fork();
        if (pid == 0) {
            const std::string log = cfg + ".log";
            FILE* out = std::fopen(log.c_str(), "w");
            if (out) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            execlp("haproxy", "haproxy", "-db", "-f", cfg.c_str(), nullptr);
            _exit(127);
        }
        // Waits up to 200 × 50 ms = 10 s for a 200 from /health through the proxy, which needs a
        // backend that has passed its check.
        for (int i = 0; i < 200; ++i) {
            httplib::Client client("127.0.0.1", port);
            const auto res = client.Get("/health");
            if (res && res->status == 200)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Only the port is cleared on failure; pid stays, so the destructor still stops the child.
        port = 0;
    }
    ~Proxy() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

// The Qt application object comes first because PgCluster uses Qt types, as its error() through
// qPrintable and freshDatabase().toStdString() show.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
    const int delayMs = argc > 2 ? std::atoi(argv[2]) : 100;
    const int polishRequests = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int clients = argc > 4 ? std::atoi(argv[4]) : 64;
    char tmpl[] = "/tmp/bench-shared-XXXXXX";
    const std::string dir = mkdtemp(tmpl);

    // The cluster must start before anything else; without it, none of the PostgreSQL figures can
    // be made.
    PgCluster pg;
    if (!pg.create()) {
        std::fprintf(stderr, "PostgreSQL cluster did not start: %s\n", qPrintable(pg.error()));
        return 1;
    }
    // `up` is declared after `pg`, so the upstream is destroyed first, at the end of main.
    Upstream up;
    up.delayMs = delayMs;
    std::printf("machine: %u cores; PostgreSQL 15 on the same machine (fsync off)\n",
                std::thread::hardware_concurrency());

    // 1. Throughput.
    {
        // SQLite case: the empty URL, a 30 s lease and a 1 s claim interval; the SQLite file goes
        // in the instance's data folder.
        Service single(dir + "/sqlite", instanceEnv(up, "", 30000, 1000));
        throughput("SQLite, 1 instance", {&single}, sessions, delayMs, 2);
    }
    {
        // A fresh database per case, so no sessions from earlier cases are waiting in the shared
        // queue.
        const std::string url = pg.freshDatabase().toStdString();
        Service a(dir + "/pg1-a", instanceEnv(up, url, 30000, 1000));
        throughput("PostgreSQL, 1 instance", {&a}, sessions, delayMs, 2);
    }
    {
        const std::string url = pg.freshDatabase().toStdString();
        Service a(dir + "/pg2-a", instanceEnv(up, url, 30000, 1000));
        // Both instances get the same URL, so they work through one shared set of sessions.
        Service b(dir + "/pg2-b", instanceEnv(up, url, 30000, 1000));
        throughput("PostgreSQL, 2 instances", {&a, &b}, sessions, delayMs, 2);
    }

    // 2. Death of the holder → completion elsewhere.
    {
        // A short lease and claim interval, so the takeover happens within seconds.
        const int leaseMs = 3000, claimMs = 500;
        const std::string url = pg.freshDatabase().toStdString();
        std::vector<double> times;
        for (int run = 0; run < 3; ++run) {
            // A alone takes the session and hangs in its transcription; B starts beside it; A is killed.
            Service a(dir + "/death-a" + std::to_string(run), instanceEnv(up, url, leaseMs, claimMs));
            // Set before submitting, so A's transcription of this session is the call that hangs.
            up.holdNext = true;
            const int callsBefore = up.calls;
            const std::string id = submit(a.port);
            // Waits until the upstream has received A's call, so A surely holds the session before
            // B exists.
            while (up.calls == callsBefore)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // B starts only now, so it cannot have claimed the session before A did.
            Service b(dir + "/death-b" + std::to_string(run), instanceEnv(up, url, leaseMs, claimMs));
            // SIGKILL gives A no chance to release the session, so B can take it only after the
            // lease runs out.
            a.crash();
            const auto death = Clock::now();
            std::string status;
            // Polls B for up to 60 s; only runs that end "ready" are timed.
            while (!finalStatus(status = statusOf(b.port, id)) && msSince(death) < 60000)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (status == "ready")
                times.push_back(msSince(death));
        }
        std::printf("holder killed mid-transcription (lease %d ms, claim interval %d ms, upstream %d ms): finished "
                    "elsewhere after",
                    leaseMs, claimMs, delayMs);
        for (double t : times)
            std::printf(" %.0f ms", t);
        // With the values above, the bound is 3000 + 500 + 100 = 3600 ms.
        std::printf(" (bound: lease + claim interval + one transcription = %d ms)\n", leaseMs + claimMs + delayMs);
    }

    // 3. Polish through the load balancer.
    {
        // A fresh database again, shared by both instances behind the proxy.
        const std::string url = pg.freshDatabase().toStdString();
        Service a(dir + "/lb-a", instanceEnv(up, url, 30000, 1000));
        Service b(dir + "/lb-b", instanceEnv(up, url, 30000, 1000));
        // The four-argument benchPolish from service_child.h: no server CPU figure, only rates,
        // latencies and failures.
        benchPolish(a.port, polishRequests, clients, "polish straight to 1 instance");
        {
            // Each Proxy lives in its own block, so its destructor stops haproxy before the next
            // one starts.
            Proxy one(dir, {a.port});
            if (one.port)
                benchPolish(one.port, polishRequests, clients, "polish through HAProxy, 1 instance");
            else
                std::printf("HAProxy did not start (is the haproxy package installed?)\n");
        }
        {
            Proxy two(dir, {a.port, b.port});
            if (two.port)
                benchPolish(two.port, polishRequests, clients, "polish through HAProxy, 2 instances");
        }
    }
    // Removes the data folders, configs and logs; the PostgreSQL cluster is torn down by its
    // destructor after this.
    std::filesystem::remove_all(dir);
    return 0;
}
