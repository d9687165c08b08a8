#include "sessions/sessions.h"

#include "core/api_error.h"
#include "core/log.h"
#include "core/util.h"

#ifndef MIRELO_SERVICE_VERSION
#define MIRELO_SERVICE_VERSION "0"
#endif

namespace {

// The session is no longer this worker's: its lease ran out and another worker claimed it, or it was finished.
struct LeaseLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One log line per outage, not one per retry.
class OutageLog {
public:
    void failed(const std::string& what, const std::exception& e) {
        if (!m_down.exchange(true))
            logLine(what + ": " + e.what());
    }
    void ok(const std::string& what) {
        if (m_down.exchange(false))
            logLine(what + ": the store answers again");
    }

private:
    std::atomic<bool> m_down{false};
};

OutageLog g_outage;

} // namespace

SessionManager::SessionManager(const Config& config, Store& store, const AsrEngine& asr, const LlmEngine& llm,
                               std::string instanceName, std::filesystem::path scratchDir)
    : m_config(config), m_store(store), m_asr(asr), m_llm(llm), m_instanceId(newUuid()),
      m_instanceName(std::move(instanceName)), m_scratchDir(std::move(scratchDir)) {}

SessionManager::~SessionManager() {
    stop();
}

void SessionManager::start() {
    m_startedAt = nowMs();
    // Registered before any worker claims: with the file store this hands back what the last run held.
    try {
        m_store.startInstance({m_instanceId, m_instanceName, MIRELO_SERVICE_VERSION, m_config.sessionWorkers});
        m_registered = true;
    } catch (const StoreUnavailable& e) {
        g_outage.failed("sessions wait for the store", e);
    }
    std::lock_guard lock(m_mutex);
    m_stopping = false;
    for (int i = 0; i < m_config.sessionWorkers; ++i)
        m_threads.emplace_back([this] { work(); });
    m_threads.emplace_back([this] { keep(); });
    m_threads.emplace_back([this] { sweep(); });
}

void SessionManager::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_threads.empty())
            return;
    }
    release();
    for (auto& t : m_threads)
        t.join();
    m_threads.clear();
    try {
        if (m_registered && m_counters)
            m_store.saveRequestCounts(m_instanceId, m_counters());
        if (m_registered)
            m_store.stopInstance(m_instanceId);
    } catch (const std::exception&) {
        // The heartbeat stops either way; the admin page shows the instance as silent.
    }
}

void SessionManager::release() {
    std::map<std::string, std::string> held;
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        // A claim on its way counts too: it lands in m_held before the count drops.
        m_claimed.wait_for(lock, std::chrono::seconds(10), [this] { return m_claiming == 0; });
        held.swap(m_held);
    }
    for (const auto& [id, token] : held) {
        try {
            if (m_store.releaseLease(id, token))
                logLine("session " + id + " handed back (stopping)");
        } catch (const std::exception& e) {
            logLine("session " + id + " not handed back, its lease runs out instead: " + e.what());
        }
    }
}

int SessionManager::busy() const {
    std::lock_guard lock(m_mutex);
    return int(m_held.size());
}

bool SessionManager::waitFor(int ms) {
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

std::string SessionManager::submit(const NewSession& request, const std::filesystem::path& audioFile) {
    if (m_store.countSessions("queued") >= m_config.sessionQueue)
        throw ApiError(429, "录音处理队列已满，请稍后再试");
    SessionRow row;
    row.id = newUuid();
    row.status = "queued";
    row.source = request.source;
    row.title = request.title;
    row.mimeType = request.mimeType;
    row.durationMs = request.durationMs;
    row.wantSummary = request.wantSummary;
    row.createdAt = row.updatedAt = nowMs();
    m_store.createSession(row, audioFile);
    {
        std::lock_guard lock(m_mutex);
        ++m_pokes;
    }
    m_wake.notify_all();
    return row.id;
}

void SessionManager::work() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            ++m_claiming;
        }
        std::optional<SessionRow> row;
        try {
            row = m_store.claimSession(m_instanceId, m_config.sessionLeaseMs);
            g_outage.ok("session worker");
        } catch (const StoreUnavailable& e) {
            g_outage.failed("session worker", e);
        } catch (const std::exception& e) {
            logLine(std::string("session claim failed: ") + e.what());
        }
        {
            std::unique_lock lock(m_mutex);
            // Held from here on, also when stopping: release() waits for claims under way and gives them back.
            if (row)
                m_held[row->id] = row->leaseToken;
            --m_claiming;
            m_claimed.notify_all();
            if (m_stopping)
                return;
            if (!row) {
                m_wake.wait_for(lock, std::chrono::milliseconds(m_config.sessionClaimIntervalMs),
                                [this] { return m_stopping || m_pokes > 0; });
                if (m_pokes > 0)
                    --m_pokes;
                continue;
            }
        }
        const std::string id = row->id;
        try {
            handle(std::move(*row));
        } catch (const LeaseLost&) {
            logLine("session " + id + ": lease lost; the session is left to the worker that holds it now");
        } catch (const std::exception& e) {
            // The lease runs out and another claim counts the attempt.
            logLine("session " + id + " worker error: " + e.what());
        }
        std::lock_guard lock(m_mutex);
        m_held.erase(id);
    }
}

void SessionManager::keep() {
    const int interval = std::max(20, m_config.sessionLeaseMs / 3);
    do {
        try {
            if (!m_registered) {
                m_store.startInstance({m_instanceId, m_instanceName, MIRELO_SERVICE_VERSION, m_config.sessionWorkers});
                m_registered = true;
            }
            std::map<std::string, std::string> held;
            {
                std::lock_guard lock(m_mutex);
                held = m_held;
            }
            for (const auto& [id, token] : held) {
                if (m_store.renewLease(id, token, m_config.sessionLeaseMs))
                    continue;
                // Said once: the worker finds out at its next write, which the store refuses.
                logLine("session " + id + ": lease could not be renewed (claimed elsewhere or finished)");
                std::lock_guard lock(m_mutex);
                if (auto it = m_held.find(id); it != m_held.end() && it->second == token)
                    m_held.erase(it);
            }
            m_store.heartbeat(m_instanceId);
            if (m_counters)
                m_store.saveRequestCounts(m_instanceId, m_counters());
            g_outage.ok("lease keeper");
        } catch (const StoreUnavailable& e) {
            g_outage.failed("lease keeper", e);
        } catch (const std::exception& e) {
            logLine(std::string("lease keeper: ") + e.what());
        }
    } while (!waitFor(interval));
}

template <typename F>
auto SessionManager::persist(F&& call) -> decltype(call()) {
    for (;;) {
        try {
            auto result = call();
            g_outage.ok("session worker");
            return result;
        } catch (const StoreUnavailable& e) {
            g_outage.failed("session worker", e);
            if (waitFor(m_config.sessionClaimIntervalMs))
                throw;
        }
    }
}

void SessionManager::save(SessionRow& row) {
    row.updatedAt = nowMs();
    if (!persist([&] { return m_store.updateClaimed(row); }))
        throw LeaseLost(row.id);
}

void SessionManager::finish(SessionRow& row, const std::string& status) {
    row.status = status;
    row.finishedAt = row.updatedAt = nowMs();
    bool done = false;
    try {
        done = m_store.finishClaimed(row);
    } catch (const StoreUnavailable& e) {
        // The outcome is known: clients read it from memory while the store refuses it.
        logLine("session " + row.id + " " + status + " not saved yet: " + e.what());
        {
            std::lock_guard lock(m_mutex);
            m_unsaved[row.id] = row;
        }
        try {
            done = persist([&] { return m_store.finishClaimed(row); });
        } catch (...) {
            std::lock_guard lock(m_mutex);
            m_unsaved.erase(row.id);
            throw;
        }
        std::lock_guard lock(m_mutex);
        m_unsaved.erase(row.id);
    }
    if (!done)
        throw LeaseLost(row.id);
    logLine("session " + row.id + " " + status);
}

std::optional<SessionRow> SessionManager::unsaved(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_unsaved.find(id);
    if (it == m_unsaved.end())
        return std::nullopt;
    return it->second;
}

void SessionManager::handle(SessionRow row) {
    // A session claimed again after its lease ran out cost an attempt; one that keeps bringing its worker down
    // must not do so forever.
    if (row.attempts >= m_config.sessionMaxAttempts) {
        row.error = "处理中服务多次中断，已放弃这段录音，请重新上传或缩短音频";
        finish(row, row.transcript.empty() ? "failed" : "partial_ready");
        return;
    }
    if (row.status == "summarizing") { // the transcript is kept; only the minutes are left
        process(row, {});
        return;
    }
    const std::optional<SessionAudio> audio =
        persist([&] { return m_store.sessionAudio(row, m_scratchDir); });
    if (!audio) {
        row.error = "服务重启时录音文件已不在，请重新上传";
        finish(row, "failed");
        return;
    }
    process(row, audio->path);
}

void SessionManager::process(SessionRow& row, const std::filesystem::path& audio) {
    // One deadline for the whole session, counted from its acceptance (or this run's start, for a job resumed
    // after a restart), so that a client polling for a bounded time reads the reason rather than giving up.
    const int64_t deadline = std::max(row.createdAt, m_startedAt) + m_config.sessionUpstreamTimeoutMs;
    const std::string deadlineText = std::to_string((m_config.sessionUpstreamTimeoutMs + 999) / 1000) + " 秒";
    if (row.status != "summarizing") {
        if (nowMs() >= deadline) {
            row.error = "处理超时：" + deadlineText + "内没有开始转写（服务繁忙），请稍后重新上传";
            finish(row, "failed");
            return;
        }
        const int64_t begin = steadyMs();
        try {
            const AudioInfo info = probeAudio(audio);
            const BackgroundAsrScope background; // waits for a free recognition thread instead of being refused
            row.transcript = m_asr.transcribe(audio, info, "zh-CN", int(deadline - nowMs()));
            row.transcribeMs = steadyMs() - begin;
        } catch (const ApiError& e) {
            row.transcribeMs = steadyMs() - begin;
            row.error = e.detail();
            finish(row, "failed");
            return;
        } catch (const std::exception& e) {
            row.error = "转写失败";
            logLine(std::string("session transcription error: ") + e.what());
            finish(row, "failed");
            return;
        }
        if (!row.wantSummary) {
            finish(row, "ready");
            return;
        }
        row.status = "summarizing";
        save(row);
    }
    if (row.transcript.empty()) {
        row.error = "录音里没有识别出文字";
        finish(row, "partial_ready");
        return;
    }
    if (nowMs() >= deadline) {
        row.error = "纪要生成超时：" + deadlineText + "内没有处理完，转写已保留";
        finish(row, "partial_ready");
        return;
    }
    const int64_t begin = steadyMs();
    try {
        row.summary = m_llm.minutes(row.transcript, row.title, int(deadline - nowMs()));
        row.summarizeMs = steadyMs() - begin;
        row.error.reset();
        finish(row, "ready");
    } catch (const ApiError& e) {
        // The transcript stands on its own; the minutes failing does not take it away.
        row.summarizeMs = steadyMs() - begin;
        row.error = std::string("纪要生成失败：") + e.detail();
        finish(row, "partial_ready");
    }
}

void SessionManager::sweep() {
    const auto retentionMs = static_cast<int64_t>(m_config.retentionDays * 86400000.0);
    do {
        try {
            m_store.deleteOlderThan(nowMs() - retentionMs);
        } catch (const StoreUnavailable&) {
            // The keeper reports the outage.
        } catch (const std::exception& e) {
            logLine(std::string("retention sweep failed: ") + e.what());
        }
    } while (!waitFor(m_config.sweepIntervalMs));
}
