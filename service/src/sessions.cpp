#include "sessions.h"

#include "api_error.h"
#include "log.h"
#include "util.h"

SessionManager::SessionManager(const Config& config, Store& store, const AsrEngine& asr, const LlmEngine& llm)
    : m_config(config), m_store(store), m_asr(asr), m_llm(llm) {}

SessionManager::~SessionManager() {
    stop();
}

std::filesystem::path SessionManager::audioDir() const {
    return m_config.dataDir / "audio";
}

void SessionManager::start() {
    m_startedAt = nowMs();
    // A job found unfinished was cut off by a crash or restart. It starts again from its audio unless it has
    // already been cut off too often (a file that brings the process down must not do so forever).
    for (SessionRow row : m_store.unfinishedSessions()) {
        std::error_code ec;
        const bool haveAudio = !row.audioPath.empty() && std::filesystem::exists(row.audioPath, ec);
        const bool wasRunning = row.status != "queued";
        if (wasRunning)
            row.attempts += 1;
        if (!haveAudio && row.status != "summarizing") {
            row.error = "服务重启时录音文件已不在，请重新上传";
            finish(row, "failed");
        } else if (row.attempts >= m_config.sessionMaxAttempts) {
            row.error = "处理中服务多次中断，已放弃这段录音，请重新上传或缩短音频";
            finish(row, row.transcript.empty() ? "failed" : "partial_ready");
        } else {
            if (row.status != "summarizing")
                row.status = "queued";
            try {
                save(row);
            } catch (const std::exception& e) {
                // A full disk must not keep the service from starting; the job runs from what is stored.
                logLine(std::string("cannot save session at start: ") + e.what());
            }
            std::lock_guard lock(m_mutex);
            m_queue.push_back(row.id);
        }
    }
    std::lock_guard lock(m_mutex);
    m_stopping = false;
    for (int i = 0; i < m_config.sessionWorkers; ++i)
        m_workers.emplace_back([this] { work(); });
    m_sweeper = std::thread([this] { sweep(); });
}

void SessionManager::stop() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_workers.empty())
            return;
        m_stopping = true;
    }
    m_wake.notify_all();
    m_sweepWake.notify_all();
    for (auto& t : m_workers)
        t.join();
    m_workers.clear();
    if (m_sweeper.joinable())
        m_sweeper.join();
}

size_t SessionManager::queued() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

std::string SessionManager::submit(const NewSession& request, const std::filesystem::path& audioFile) {
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= static_cast<size_t>(m_config.sessionQueue))
            throw ApiError(429, "录音处理队列已满，请稍后再试");
    }
    SessionRow row;
    row.id = newUuid();
    row.status = "queued";
    row.source = request.source;
    row.title = request.title;
    row.mimeType = request.mimeType;
    row.durationMs = request.durationMs;
    row.wantSummary = request.wantSummary;
    // The row comes first: when the store refuses it, the audio is still the caller's temporary file and goes
    // with it. A row whose audio cannot be moved in is ended at once.
    const std::filesystem::path kept = audioDir() / (row.id + ".audio");
    row.audioPath = kept.string();
    row.createdAt = row.updatedAt = nowMs();
    m_store.insertSession(row);
    std::error_code moved;
    std::filesystem::rename(audioFile, kept, moved);
    if (moved) {
        row.audioPath.clear();
        row.error = "保存录音失败，请重新上传";
        finish(row, "failed");
        throw std::runtime_error("cannot move audio into " + kept.string() + ": " + moved.message());
    }
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(row.id);
    }
    m_wake.notify_one();
    return row.id;
}

void SessionManager::work() {
    for (;;) {
        std::string id;
        bool retry = false;
        {
            std::unique_lock lock(m_mutex);
            // While the store refuses writes, look again every second.
            const auto pause = std::chrono::milliseconds(1000);
            m_wake.wait_for(lock, pause, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            retry = !m_unsaved.empty() || !m_retry.empty();
            if (!m_queue.empty()) {
                id = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (retry)
            retryUnsaved();
        if (id.empty())
            continue;
        try {
            if (auto row = m_store.session(id))
                process(std::move(*row));
        } catch (const std::exception& e) {
            // The store failed before the job could start (or between steps): the job is not lost, it is queued
            // again once the store takes writes.
            logLine(std::string("session worker error: ") + e.what());
            std::lock_guard lock(m_mutex);
            m_retry.push_back(id);
        }
    }
}

void SessionManager::retryUnsaved() {
    std::map<std::string, SessionRow> rows;
    std::deque<std::string> jobs;
    {
        std::lock_guard lock(m_mutex);
        rows = m_unsaved;
        jobs.swap(m_retry);
    }
    for (auto& [id, row] : rows) {
        try {
            m_store.updateSession(row);
            std::lock_guard lock(m_mutex);
            m_unsaved.erase(id);
        } catch (const std::exception&) {
            break; // still refused; the next round tries again
        }
    }
    std::lock_guard lock(m_mutex);
    for (auto& id : jobs)
        m_queue.push_back(std::move(id));
    if (!jobs.empty())
        m_wake.notify_all();
}

std::optional<SessionRow> SessionManager::unsaved(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_unsaved.find(id);
    if (it == m_unsaved.end())
        return std::nullopt;
    return it->second;
}

void SessionManager::save(SessionRow& row) {
    row.updatedAt = nowMs();
    m_store.updateSession(row);
}

void SessionManager::finish(SessionRow& row, const std::string& status) {
    row.status = status;
    row.finishedAt = nowMs();
    if (!row.audioPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove(row.audioPath, ignored);
        row.audioPath.clear();
    }
    try {
        save(row);
    } catch (const std::exception& e) {
        // The outcome is known; it must not wait for a restart to be seen. Clients read it from memory until the
        // store takes it.
        logLine("session " + row.id + " " + status + " not saved yet: " + e.what());
        std::lock_guard lock(m_mutex);
        m_unsaved[row.id] = row;
        return;
    }
    logLine("session " + row.id + " " + status);
}

void SessionManager::process(SessionRow row) {
    if (!row.startedAt)
        row.startedAt = nowMs();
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
        row.status = "transcribing";
        save(row);
        const int64_t begin = steadyMs();
        try {
            const AudioInfo info = probeAudio(row.audioPath);
            const BackgroundAsrScope background; // waits for a free recognition thread instead of being refused
            row.transcript = m_asr.transcribe(row.audioPath, info, "zh-CN", int(deadline - nowMs()));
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
    for (;;) {
        try {
            for (const auto& file : m_store.deleteOlderThan(nowMs() - retentionMs)) {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
        } catch (const std::exception& e) {
            logLine(std::string("retention sweep failed: ") + e.what());
        }
        std::unique_lock lock(m_mutex);
        if (m_sweepWake.wait_for(lock, std::chrono::milliseconds(m_config.sweepIntervalMs), [this] { return m_stopping; }))
            return;
    }
}
