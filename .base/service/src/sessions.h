#pragma once

#include "config.h"
#include "engines.h"
#include "store.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Recording sessions: accepted at once, worked on by a small pool of threads, kept in the store so that a restart
// resumes or ends every job. Finished sessions are deleted after the retention period.
class SessionManager {
public:
    SessionManager(const Config& config, Store& store, const AsrEngine& asr, const LlmEngine& llm);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Resumes what a previous run left unfinished, then starts the workers and the sweeper.
    void start();
    void stop();

    struct NewSession {
        std::string source;
        std::string title;
        std::string mimeType;
        std::optional<int64_t> durationMs;
        bool wantSummary = true;
    };
    // Takes over `audioFile` (already probed, mode 0600). Throws ApiError 429 when the queue is full.
    std::string submit(const NewSession& request, const std::filesystem::path& audioFile);

    std::filesystem::path audioDir() const;
    size_t queued() const;

private:
    void work();
    void sweep();
    void process(SessionRow row);
    void save(SessionRow& row);
    void finish(SessionRow& row, const std::string& status);

    const Config& m_config;
    Store& m_store;
    const AsrEngine& m_asr;
    const LlmEngine& m_llm;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_sweepWake;
    std::deque<std::string> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    std::thread m_sweeper;
};
