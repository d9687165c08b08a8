#pragma once

#include "config.h"
#include "engines.h"
#include "sessions.h"
#include "stats.h"
#include "store.h"

#include <atomic>
#include <memory>

namespace httplib {
class Server;
}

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

private:
    void setupRoutes();
    std::string renderAdmin();

    Config m_config;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<AsrEngine> m_asr;
    std::unique_ptr<LlmEngine> m_llm;
    std::unique_ptr<SessionManager> m_sessions;
    RequestStats m_stats;
    std::unique_ptr<httplib::Server> m_server;
    std::atomic<int> m_engineCalls{0};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    int m_port = 0;
    int64_t m_startedAt = 0;
};
