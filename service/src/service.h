#pragma once

#include "core/config.h"
#include "engines/engines.h"
#include "http/gate.h"
#include "http/stats.h"
#include "routes/route_table.h"
#include "sessions/sessions.h"
#include "store/store.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class HttpServer;

// The whole service assembled: configuration, store, engines, recording sessions, the request gate and the HTTP
// server serving the route table.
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
    // The server-wide hooks (gate, errors, figures) and the routes of the table.
    void setupServer();
    // Whether the store answers, as the background probe last saw it; never waits on the store. A probe that has
    // not had its answer for a second counts as no answer.
    bool databaseAnswers();
    // The probe: one round trip (with a one-second deadline) a second, on a thread of its own.
    void probeDatabase();

    Config m_config;
    std::filesystem::path m_tempDir;
    std::string m_adminToken;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<AsrEngine> m_asr;
    std::unique_ptr<LlmEngine> m_llm;
    std::unique_ptr<SessionManager> m_sessions;
    DictationTable m_dictations{{m_config.dictationIdleMs, m_config.dictationMaxOpen}};
    RequestStats m_stats;
    RequestGate m_gate{m_config};
    RouteContext m_routes;
    std::unique_ptr<HttpServer> m_server;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_probeMutex;
    std::condition_variable m_probeWake;
    int64_t m_probeSince = 0; // steadyMs when the probe in flight began; 0 when none is
    bool m_probeOk = false;
    bool m_probeStop = false;
    std::thread m_probeThread;
    int m_port = 0;
};
