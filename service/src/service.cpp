/*
 * Assembles the running service: bind() makes the data folders, store and engines, fills the
 * RouteContext that handlers read, installs the server hooks and routes, binds the socket, and
 * then starts the session workers and the database probe thread. run() needs bind() first, because
 * bind() creates m_server. The probe thread and databaseAnswers() share m_probeOk and m_probeSince
 * under m_probeMutex, so a health check reads the last probe without touching the store. The
 * error, exception and logger hooks all name requests by routeLabel.
 */
#include "service.h"

#include "admin/admin_page.h"
#include "core/log.h"
#include "core/temp_file.h"
#include "core/util.h"
#include "http/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <thread>

Service::Service(Config config) : m_config(std::move(config)) {}

Service::~Service() {
    // stop() runs first. The flag is then set under m_probeMutex, so the probe's wait_for
    // predicate sees it and notify_all cuts its pause short before the join.
    stop();
    {
        std::lock_guard lock(m_probeMutex);
        m_probeStop = true;
    }
    m_probeWake.notify_all();
    if (m_probeThread.joinable())
        m_probeThread.join();
}

int Service::bind() {
    ensurePrivateDir(m_config.dataDir);
    m_tempDir = prepareTempDir(m_config.dataDir);
    m_adminToken = loadAdminToken(m_config);
    ensurePrivateDir(m_config.dataDir / "audio");
    m_store = makeStore(m_config);
    logLine("store=" + m_store->kind() + " " + m_store->location());
    m_asr = makeAsrEngine(m_config);
    m_llm = makeLlmEngine(m_config);

    ConnectionLimits limits;
    limits.maxConnections = m_config.maxConnections;
    limits.maxPerPeer = m_config.maxConnectionsPerPeer;
    limits.headerTimeoutMs = m_config.headerTimeoutMs;
    limits.idleTimeoutMs = m_config.readTimeoutMs;
    limits.bodyTimeoutMs = m_config.bodyTimeoutMs;
    // Route handlers wait on engines and the database, each connection at most one at a time: as many worker
    // threads as connections may be open, made only when needed.
    limits.maxWorkers = m_config.maxConnections;
    // The route context points into this object's members. Sessions, dictations and port are
    // filled in only after binding, before run() serves.
    m_server = std::make_unique<HttpServer>(limits);
    m_routes.config = &m_config;
    m_routes.store = m_store.get();
    m_routes.asr = m_asr.get();
    m_routes.llm = m_llm.get();
    m_routes.gate = &m_gate;
    m_routes.stats = &m_stats;
    m_routes.adminToken = &m_adminToken;
    m_routes.tempDir = m_tempDir;
    m_routes.databaseAnswers = [this] { return databaseAnswers(); };
    setupServer();

    try {
        // With port 0 the system picks one, and the returned port is the one the instance name and
        // the route context use.
        m_port = m_server->bind(m_config.listenHost, m_config.listenPort);
    } catch (const BindError& e) {
        throw std::runtime_error("cannot listen on " + m_config.listenHost + ":" + std::to_string(m_config.listenPort) +
                                 (e.addressInUse() ? ": address in use (is another mirelo-service running?)"
                                                   : std::string(": ") + e.what()));
    }
    std::string name = m_config.instanceName;
    if (name.empty()) {
        // The buffer is zeroed and one byte short is passed, so the host name stays terminated
        // even when it is cut. With no configured name, a host box bound on 8080 is named
        // box:8080.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        name = std::string(host) + ":" + std::to_string(m_port);
    }
    m_sessions = std::make_unique<SessionManager>(m_config, *m_store, *m_asr, *m_llm, name, m_tempDir);
    m_sessions->setCounterSource([this] {
        std::vector<RequestCount> counts;
        for (const auto& r : m_stats.snapshot())
            counts.push_back({r.route, int64_t(r.count), int64_t(r.clientErrors), int64_t(r.serverErrors)});
        return counts;
    });
    m_sessions->start();
    // One synchronous probe before the thread starts, so databaseAnswers() has a real result from
    // the first request on.
    m_probeOk = m_store->reachable(1000);
    m_probeThread = std::thread([this] { probeDatabase(); });
    m_routes.sessions = m_sessions.get();
    m_routes.dictations = &m_dictations;
    m_routes.port = m_port;
    m_routes.startedAt = nowMs();
    return m_port;
}

void Service::run() {
    m_running = true;
    if (!m_stopRequested)
        m_server->run();
}

void Service::stop() {
    m_stopRequested = true;
    // Before the server stops: the process may end as soon as it has.
    if (m_sessions)
        m_sessions->release();
    // A stop that comes before run() makes run() return at once.
    if (m_server)
        m_server->stop();
    if (m_sessions)
        m_sessions->stop();
}

void Service::setupServer() {
    HttpServer& s = *m_server;

    s.setScreen([this](const HttpRequest& req, HttpResponse& res) { return m_gate.screen(req, res); });

    s.setErrorHandler([](const HttpRequest& req, HttpResponse& res) {
        // A 404 for a path the table serves only by POST becomes 405 with Allow: POST, e.g. GET
        // /v1/polish.
        if (res.status == 404 && req.method != "POST" && postOnlyPath(req.path)) {
            res.status = 405;
            res.setHeader("Allow", "POST");
        }
        std::string detail = statusDetail(res.status);
        // 404 and 405 name the request by its route label, so an unknown path reads as "GET
        // (other)".
        if (res.status == 404)
            detail = "没有这个接口：" + routeLabel(req.method, req.path);
        else if (res.status == 405)
            detail = "这个接口只接受 POST：" + routeLabel(req.method, req.path);
        sendError(res, res.status, detail);
    });
    s.setExceptionHandler([](const HttpRequest& req, HttpResponse& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const StoreUnavailable& e) {
            // Routes that need the store say why they cannot answer; the connection is made again on the next use.
            logLine("store unavailable in " + routeLabel(req.method, req.path) + ": " + e.what());
            // A store outage answers 503 with a five-second Retry-After rather than 500.
            res.setHeader("Retry-After", "5");
            sendError(res, 503, kStoreUnavailable);
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        logLine("internal error in " + routeLabel(req.method, req.path) + ": " + what);
        sendError(res, 500, "服务内部错误");
    });
    s.setLogger([this](const HttpRequest& req, const HttpResponse& res, double ms) {
        // Every response is counted under its route label; the logged time is cut to whole
        // milliseconds.
        const std::string label = routeLabel(req.method, req.path);
        m_stats.record(label, res.status, ms);
        if (m_config.logRequests)
            logRequestLine(label + " " + std::to_string(res.status) + " " + std::to_string(static_cast<int64_t>(ms)) +
                           "ms");
    });

    registerRoutes(s, m_gate, m_routes);
    // Only logged: the download routes are still registered, since their enabled check looks only
    // at whether the path is set.
    if (!m_config.downloadDir.empty() && !std::filesystem::is_directory(m_config.downloadDir))
        logLine("download folder not found: " + m_config.downloadDir.string());
}

bool Service::databaseAnswers() {
    std::lock_guard lock(m_probeMutex);
    // A probe in flight over a second means no answer even if the last one succeeded: started at
    // 5000 and read at 6200, the result is false.
    if (m_probeSince != 0 && steadyMs() - m_probeSince > 1000)
        return false;
    return m_probeOk;
}

void Service::probeDatabase() {
    std::unique_lock lock(m_probeMutex);
    while (!m_probeStop) {
        // Clamped to 1 so a start time never equals the 0 that means none in flight.
        m_probeSince = std::max<int64_t>(steadyMs(), 1);
        // Unlocked for the round trip, so databaseAnswers() never waits on the store.
        lock.unlock();
        const bool ok = m_store->reachable(1000);
        lock.lock();
        m_probeOk = ok;
        m_probeSince = 0;
        // The predicate also catches a stop notified before the wait began.
        m_probeWake.wait_for(lock, std::chrono::seconds(1), [this] { return m_probeStop; });
    }
}
