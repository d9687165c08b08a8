#include "service.h"

#include "admin/admin_page.h"
#include "core/log.h"
#include "core/temp_file.h"
#include "core/util.h"
#include "http/http_guard.h"
#include "http/sockets.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

thread_local int64_t t_requestStart = 0;

} // namespace

Service::Service(Config config) : m_config(std::move(config)) {}

Service::~Service() {
    stop();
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
    m_server = std::make_unique<GuardedServer>(limits);
    m_server->set_payload_max_length(static_cast<size_t>(m_config.maxBodyBytes));
    m_server->set_read_timeout(std::chrono::milliseconds(m_config.readTimeoutMs));
    m_server->set_write_timeout(std::chrono::milliseconds(std::max(m_config.readTimeoutMs, 5000)));
    m_server->set_keep_alive_timeout(2);
    m_server->set_keep_alive_max_count(100);
    m_server->set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, with which a second service on the same port starts without a word
    // and the kernel shares the requests between the two. Only SO_REUSEADDR (a restart may bind while old
    // connections linger): a second start fails with "address in use".
    // On Windows SO_REUSEADDR would let a second program take a port that is in use; SO_EXCLUSIVEADDRUSE makes the
    // second start fail there too.
    m_server->set_socket_options([](socket_t sock) {
        int yes = 1;
#ifdef _WIN32
        ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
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

    if (m_config.listenPort == 0)
        m_port = m_server->bind_to_any_port(m_config.listenHost);
    else
        m_port = m_server->bind_to_port(m_config.listenHost, m_config.listenPort) ? m_config.listenPort : -1;
    if (m_port <= 0) {
        const int err = errno;
        throw std::runtime_error("cannot listen on " + m_config.listenHost + ":" + std::to_string(m_config.listenPort) +
                                 (err == EADDRINUSE ? ": address in use (is another mirelo-service running?)"
                                                    : std::string(": ") + std::strerror(err)));
    }
    static_cast<GuardedServer&>(*m_server).widenBacklog(SOMAXCONN);
    std::string name = m_config.instanceName;
    if (name.empty()) {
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
    m_routes.sessions = m_sessions.get();
    m_routes.port = m_port;
    m_routes.startedAt = nowMs();
    return m_port;
}

void Service::run() {
    m_running = true;
    if (!m_stopRequested)
        m_server->listen_after_bind();
}

void Service::stop() {
    m_stopRequested = true;
    // Before the server stops: the process may end as soon as it has.
    if (m_sessions)
        m_sessions->release();
    if (m_server) {
        // A stop that comes before the accept loop has started would otherwise be lost.
        for (int i = 0; i < 400 && m_running && !m_server->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_server->stop();
    }
    if (m_sessions)
        m_sessions->stop();
}

void Service::setupServer() {
    httplib::Server& s = *m_server;

    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_requestStart = steadyMs();
        return m_gate.screen(req, res);
    });

    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        if (res.status == 404 && req.method != "POST" && postOnlyPath(req.path)) {
            res.status = 405;
            res.set_header("Allow", "POST");
        }
        std::string detail = statusDetail(res.status);
        if (res.status == 404)
            detail = "没有这个接口：" + routeLabel(req.method, req.path);
        else if (res.status == 405)
            detail = "这个接口只接受 POST：" + routeLabel(req.method, req.path);
        sendError(res, res.status, detail);
    });
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const StoreUnavailable& e) {
            // Routes that need the store say why they cannot answer; the connection is made again on the next use.
            logLine("store unavailable in " + routeLabel(req.method, req.path) + ": " + e.what());
            res.set_header("Retry-After", "5");
            sendError(res, 503, kStoreUnavailable);
            return;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        logLine("internal error in " + routeLabel(req.method, req.path) + ": " + what);
        sendError(res, 500, "服务内部错误");
    });
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        const double ms = t_requestStart ? double(steadyMs() - t_requestStart) : 0.0;
        t_requestStart = 0;
        const std::string label = routeLabel(req.method, req.path);
        m_stats.record(label, res.status, ms);
        if (m_config.logRequests)
            logLine(label + " " + std::to_string(res.status) + " " + std::to_string(static_cast<int64_t>(ms)) + "ms");
    });

    registerRoutes(s, m_gate, m_routes);
    if (!m_config.downloadDir.empty() && !std::filesystem::is_directory(m_config.downloadDir))
        logLine("download folder not found: " + m_config.downloadDir.string());
}

bool Service::databaseAnswers() {
    std::lock_guard lock(m_probeMutex);
    if (steadyMs() - m_probedAt >= 1000) {
        m_probeOk = m_store->reachable();
        m_probedAt = steadyMs();
    }
    return m_probeOk;
}
