#pragma once

#include "core/config.h"
#include "engines/engines.h"
#include "store/store.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Recording sessions as a queue kept in the store: an upload is stored and answered at once; the workers of every
// instance on the same store claim the oldest queued session under a lease that a keeper thread renews while they
// work. A session whose lease ran out (its instance died or a restart cut it off) is claimed again and counted as
// an attempt; after too many attempts it is given up. Every write of a worker is conditional on its lease, so a
// session is finished once and never set back. Finished sessions are deleted after the retention period.
class SessionManager {
public:
    // Audio copied out of the store for a worker goes into scratchDir.
    SessionManager(const Config& config, Store& store, const AsrEngine& asr, const LlmEngine& llm,
                   std::string instanceName, std::filesystem::path scratchDir);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Registers the instance, then starts the workers, the lease keeper and the sweeper. The store may be out of
    // reach: the keeper registers the instance once it answers.
    void start();
    void stop();
    // The first step of stopping, which cannot wait for jobs to end: no more claims, and the sessions held now are
    // given back for another worker (or the next start) to take at once.
    void release();

    struct NewSession {
        std::string source;
        std::string title;
        std::string mimeType;
        std::optional<int64_t> durationMs;
        bool wantSummary = true;
    };
    // Takes over `audioFile` (already probed, mode 0600). Throws ApiError 429 when the queue is full,
    // StoreUnavailable when the store is out of reach.
    std::string submit(const NewSession& request, const std::filesystem::path& audioFile);

    // What the keeper saves as this instance's request counters with each heartbeat. Set before start().
    void setCounterSource(std::function<std::vector<RequestCount>()> source) { m_counters = std::move(source); }

    const std::string& instanceId() const { return m_instanceId; }
    // Sessions this instance's workers hold now.
    int busy() const;
    // A session whose outcome is known but not yet written (the store refuses writes: a full disk, the database
    // away): what clients see meanwhile. The worker keeps trying to write it.
    std::optional<SessionRow> unsaved(const std::string& id) const;

private:
    void work();
    void keep();
    void sweep();
    void handle(SessionRow row);
    void process(SessionRow& row, const std::filesystem::path& audio);
    void save(SessionRow& row);
    void finish(SessionRow& row, const std::string& status);
    // Runs a store call until it gets through: a worker that has done the work keeps its result through a short
    // outage of the database. Gives up (rethrows) when the instance stops.
    template <typename F>
    auto persist(F&& call) -> decltype(call());
    bool waitFor(int ms);

    const Config& m_config;
    Store& m_store;
    const AsrEngine& m_asr;
    const LlmEngine& m_llm;
    const std::string m_instanceId;
    const std::string m_instanceName;
    const std::filesystem::path m_scratchDir;
    std::function<std::vector<RequestCount>()> m_counters;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_pokes = 0;        // uploads of this instance not yet looked for by a worker
    int m_claiming = 0;     // workers inside a claim right now
    std::condition_variable m_claimed;
    int64_t m_startedAt = 0; // deadlines of sessions claimed by this run start no earlier
    bool m_stopping = false;
    bool m_registered = false;
    std::map<std::string, std::string> m_held; // session id → lease token, renewed by the keeper
    std::map<std::string, SessionRow> m_unsaved; // outcomes waiting for the store to take them
    std::vector<std::thread> m_threads;
};
