#pragma once

#include "core/config.h"
#include "engines/engines.h"
#include "sessions/sessions.h"
#include "http/stats.h"
#include "store/store.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// The whole service: configuration, store, engines, recording sessions and the HTTP server with its routes.
class Service {
public:
    explicit Service(Config config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds the listening socket and starts the session workers; returns the port (useful with port 0).
    int bind();
    // Serves until stop(); blocks.
    void run();
    void stop();

    const Config& config() const { return m_config; }
    int port() const { return m_port; }
    // The token the admin page wants (set, or made at the first start); known after bind().
    const std::string& adminToken() const { return m_adminToken; }

private:
    void setupRoutes();
    std::string renderAdmin();
    // Whether the store answered a round trip within the last second (cached: load balancers ask often).
    bool databaseAnswers();
    bool hostAllowed(const std::string& header) const;
    bool originAllowed(const std::string& origin) const;
    void serveDownload(const httplib::Request& req, httplib::Response& res);

    Config m_config;
    std::filesystem::path m_tempDir;
    std::string m_adminToken;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<AsrEngine> m_asr;
    std::unique_ptr<LlmEngine> m_llm;
    std::unique_ptr<SessionManager> m_sessions;
    RequestStats m_stats;
    std::unique_ptr<httplib::Server> m_server;
    int cpuJobLimit() const;
    bool diskFull(int64_t needed) const;
    std::atomic<int64_t> m_diskFullAt{0};
    std::atomic<int> m_asrCalls{0};
    std::atomic<int> m_llmCalls{0};
    std::atomic<int> m_cpuJobs{0};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_probeMutex;
    int64_t m_probedAt = 0;
    bool m_probeOk = false;
    int m_port = 0;
    int64_t m_startedAt = 0;
};
