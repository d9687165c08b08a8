/*
 * Runs recording jobs on a pool of worker threads fed by an in-memory queue of session ids under
 * `m_mutex`, while the store holds each job's full state. `submit` moves the audio into the audio
 * directory, inserts the row, queues its id and wakes one worker. Each worker reloads the row and
 * runs `process`, which saves the status before and after transcription and summarizing. `finish`
 * writes the final status and deletes the audio. `start` must run before jobs are worked: it
 * requeues unfinished rows from the store, then launches the workers and the sweeper, which `stop`
 * joins.
 */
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

// Only rows that had left "queued" count as cut off. For example, with sessionMaxAttempts 3, a
// "transcribing" row at attempts 2 rises to 3 and is given up: "partial_ready" if a transcript was
// stored, else "failed".
void SessionManager::start() {
    // A job found unfinished was cut off by a crash or restart. It starts again from its audio unless it has
    // already been cut off too often (a file that brings the process down must not do so forever).
    for (SessionRow row : m_store.unfinishedSessions()) {
        std::error_code ec;
        const bool haveAudio = !row.audioPath.empty() && std::filesystem::exists(row.audioPath, ec);
        const bool wasRunning = row.status != "queued";
        if (wasRunning)
            row.attempts += 1;
        // A "summarizing" row needs only its stored transcript, so a missing audio file does not
        // fail it.
        if (!haveAudio && row.status != "summarizing") {
            row.error = "服务重启时录音文件已不在，请重新上传";
            finish(row, "failed");
        } else if (row.attempts >= m_config.sessionMaxAttempts) {
            row.error = "处理中服务多次中断，已放弃这段录音，请重新上传或缩短音频";
            finish(row, row.transcript.empty() ? "failed" : "partial_ready");
        } else {
            // Leaving "summarizing" in place makes `process` skip transcription and go straight to
            // the minutes.
            if (row.status != "summarizing")
                row.status = "queued";
            save(row);
            std::lock_guard lock(m_mutex);
            // Resumed ids are pushed before any worker exists and without the sessionQueue limit
            // that `submit` applies.
            m_queue.push_back(row.id);
        }
    }
    std::lock_guard lock(m_mutex);
    // Cleared so that `start` after `stop` launches working threads again.
    m_stopping = false;
    for (int i = 0; i < m_config.sessionWorkers; ++i)
        m_workers.emplace_back([this] { work(); });
    m_sweeper = std::thread([this] { sweep(); });
}

// Calling it again after the threads are joined does nothing. Workers exit even with ids still
// queued; those rows stay "queued" in the store and the next `start` picks them up.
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
        // The check comes before the file is touched, so on 429 the caller still owns `audioFile`.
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
    const std::filesystem::path kept = audioDir() / (row.id + ".audio");
    std::filesystem::rename(audioFile, kept);
    row.audioPath = kept.string();
    row.createdAt = row.updatedAt = nowMs();
    // The row is stored before its id is queued, because a worker looks the id up with
    // `m_store.session`.
    m_store.insertSession(row);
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
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Stopping wins over a non-empty queue.
            if (m_stopping)
                return;
            id = std::move(m_queue.front());
            m_queue.pop_front();
        }
        try {
            // An id whose row is gone is skipped.
            if (auto row = m_store.session(id))
                process(std::move(*row));
        } catch (const std::exception& e) {
            logLine(std::string("session worker error: ") + e.what());
        }
    }
}

void SessionManager::save(SessionRow& row) {
    row.updatedAt = nowMs();
    m_store.updateSession(row);
}

// Every end state deletes the audio, and the cleared path keeps the stored row from naming a
// removed file.
void SessionManager::finish(SessionRow& row, const std::string& status) {
    row.status = status;
    row.finishedAt = nowMs();
    if (!row.audioPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove(row.audioPath, ignored);
        row.audioPath.clear();
    }
    save(row);
    logLine("session " + row.id + " " + status);
}

void SessionManager::process(SessionRow row) {
    // A resumed job keeps the start time of its first attempt.
    if (!row.startedAt)
        row.startedAt = nowMs();
    if (row.status != "summarizing") {
        row.status = "transcribing";
        save(row);
        const int64_t begin = steadyMs();
        try {
            const AudioInfo info = probeAudio(row.audioPath);
            row.transcript = m_asr.transcribe(row.audioPath, info, "zh-CN", m_config.sessionUpstreamTimeoutMs);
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
    // An empty transcript ends as "partial_ready" without calling the language model.
    if (row.transcript.empty()) {
        row.error = "录音里没有识别出文字";
        finish(row, "partial_ready");
        return;
    }
    const int64_t begin = steadyMs();
    try {
        row.summary = m_llm.minutes(row.transcript, row.title, m_config.sessionUpstreamTimeoutMs);
        row.summarizeMs = steadyMs() - begin;
        // Clears an error carried over from an earlier interrupted run.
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
    // Fractional days are allowed; 0.5 gives 43,200,000 ms.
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
        // The first sweep runs at once. The predicate returns true only when stopping, which ends
        // the thread; otherwise the loop sweeps again after sweepIntervalMs.
        if (m_sweepWake.wait_for(lock, std::chrono::milliseconds(m_config.sweepIntervalMs), [this] { return m_stopping; }))
            return;
    }
}
