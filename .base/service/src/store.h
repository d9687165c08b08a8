#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// One recording session as stored.
struct SessionRow {
    std::string id;
    std::string status; // queued, transcribing, summarizing, ready, partial_ready, failed
    std::string source;
    std::string title;
    std::string mimeType;
    std::optional<int64_t> durationMs;
    bool wantSummary = true;
    std::string transcript;
    std::string summary;
    std::optional<std::string> error;
    std::string audioPath; // empty once the job is over
    int attempts = 0;
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
    std::optional<int64_t> startedAt;
    std::optional<int64_t> finishedAt;
    std::optional<int64_t> transcribeMs;
    std::optional<int64_t> summarizeMs;
};

struct HistoryRow {
    std::string id;
    std::string mode;
    std::string rawText;
    std::string resultText;
    int64_t createdAt = 0;
};

// The service's SQLite file (WAL): recording sessions and, when enabled, history. One connection behind a mutex;
// every statement is short.
class Store {
public:
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void insertSession(const SessionRow& row);
    std::optional<SessionRow> session(const std::string& id);
    // Newest first, without transcripts and summaries.
    std::vector<SessionRow> recentSessions(int limit);
    std::vector<SessionRow> unfinishedSessions();
    void updateSession(const SessionRow& row);
    int64_t countSessions(const std::string& status);

    void insertHistory(const HistoryRow& row);
    std::vector<HistoryRow> history(int limit);

    // Deletes finished sessions and history records older than the cut-off; returns the audio files of removed
    // sessions that still had one.
    std::vector<std::string> deleteOlderThan(int64_t cutoffMs);

private:
    void exec(const char* sql);
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};
