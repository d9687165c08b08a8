#pragma once

#include "core/temp_file.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct Config;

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
    std::string audioPath; // file-backed stores: the kept audio file, empty once the job is over
    int attempts = 0;
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
    std::optional<int64_t> startedAt;
    std::optional<int64_t> finishedAt;
    std::optional<int64_t> transcribeMs;
    std::optional<int64_t> summarizeMs;
    // The claim a worker holds: a fresh token per claim, the instance that made it. Empty when nobody holds it.
    std::string leaseToken;
    std::string leaseInstance;
};

struct HistoryRow {
    std::string id;
    std::string mode;
    std::string rawText;
    std::string resultText;
    int64_t createdAt = 0;
};

// One running (or once running) service instance, as it reports itself.
struct InstanceRow {
    std::string id;
    std::string name;    // host name and port, or MIRELO_INSTANCE_NAME
    std::string version;
    int workers = 0;
    int64_t startedAt = 0;
    int64_t heartbeatAgeMs = 0; // how long ago it last reported, by the store's clock
    bool stopped = false;       // it said goodbye
    int64_t holding = 0;        // sessions it holds now
};

// Requests an instance answered on one route since it started.
struct RequestCount {
    std::string route;
    int64_t count = 0;
    int64_t clientErrors = 0;
    int64_t serverErrors = 0;
};

// The audio of a session as a file to read: the kept file itself, or a private copy that goes away with this.
struct SessionAudio {
    std::filesystem::path path;
    std::optional<TempFile> copy;
};

// The store cannot be reached (database down, network gone, too many connections). Routes answer 503 with
// kStoreUnavailable; workers wait and try again. The connection is made again by itself on the next use.
class StoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline const std::string kStoreUnavailable = "数据库暂时连不上：录音会话和历史记录暂不可用，请稍后重试（润色和翻译不受影响）";

// Where the service keeps sessions, their audio, the kept history and the instances. Two implementations: the
// SQLite file in the data folder (one instance, audio as files beside it), and PostgreSQL shared by any number of
// instances (audio in the database, in chunks). Every method may throw StoreUnavailable.
class Store {
public:
    virtual ~Store() = default;

    virtual std::string kind() const = 0;     // "sqlite" or "postgresql"
    virtual std::string location() const = 0; // file path, or host/port/database: never a password
    virtual int schemaVersion() = 0;
    // One round trip within `timeoutMs`; false when the store does not answer by then.
    virtual bool reachable(int timeoutMs) = 0;

    // Instances. A store that only one instance can use (the file) hands back every claimed session when that
    // instance starts: whoever held them is gone.
    virtual void startInstance(const InstanceRow& me) = 0;
    virtual void heartbeat(const std::string& instanceId) = 0;
    virtual void stopInstance(const std::string& instanceId) = 0;
    virtual std::vector<InstanceRow> instances() = 0;
    // An instance's request counters (its totals so far, replacing what it saved before), and the sums over every
    // instance the store still lists.
    virtual void saveRequestCounts(const std::string& instanceId, const std::vector<RequestCount>& counts) = 0;
    virtual std::vector<RequestCount> requestCounts() = 0;

    // Stores the row (status queued) and the audio file in one step; the file is taken over (moved or copied in,
    // then removed). Nothing is stored when it throws.
    virtual void createSession(const SessionRow& row, const std::filesystem::path& audioFile) = 0;
    virtual std::optional<SessionRow> session(const std::string& id) = 0;
    // Newest first, without transcripts and summaries.
    virtual std::vector<SessionRow> recentSessions(int limit) = 0;
    virtual int64_t countSessions(const std::string& status) = 0;

    // Claims the oldest session that is queued, or that was being worked on under a lease that ran out (which
    // counts as one more attempt). The claim gets a new token, the status becomes transcribing (summarizing stays)
    // and the lease lasts leaseMs from now by the store's clock. Nobody else can claim it meanwhile.
    virtual std::optional<SessionRow> claimSession(const std::string& instanceId, int64_t leaseMs) = 0;
    // Extends a held lease; false when the token no longer holds the session.
    virtual bool renewLease(const std::string& id, const std::string& token, int64_t leaseMs) = 0;
    // Gives a held session back at once (the instance is stopping): one not yet transcribed is queued again without
    // costing an attempt, one in its minutes can be claimed again at once. False when the token no longer holds it.
    virtual bool releaseLease(const std::string& id, const std::string& token) = 0;
    // Saves a worker's progress under its lease (row.leaseToken); false, with nothing written, when the lease is
    // no longer its own or the session is already finished.
    virtual bool updateClaimed(const SessionRow& row) = 0;
    // Ends a session under its lease: the final status and results, the lease cleared and the audio deleted in one
    // step. False, with nothing written, when the lease is lost or the session already finished: a finished
    // session is never set back.
    virtual bool finishClaimed(const SessionRow& row) = 0;
    // The audio of a session, or nothing when it is gone. Copies go into scratchDir.
    virtual std::optional<SessionAudio> sessionAudio(const SessionRow& row, const std::filesystem::path& scratchDir) = 0;

    virtual void insertHistory(const HistoryRow& row) = 0;
    virtual std::vector<HistoryRow> history(int limit) = 0;

    // Deletes finished sessions and history records older than the cut-off, with whatever audio they still had,
    // and instances silent since then.
    virtual void deleteOlderThan(int64_t cutoffMs) = 0;
};

// The SQLite file in the data folder.
std::unique_ptr<Store> makeSqliteStore(const std::filesystem::path& file, const std::filesystem::path& audioDir);
// PostgreSQL at a libpq connection string (URL or key=value). Connects lazily: the service starts while the
// database is down, and the schema is created or upgraded on the first connection.
std::unique_ptr<Store> makePostgresStore(const std::string& connection, int poolSize, int connectTimeoutS);
// The store the configuration names: PostgreSQL when MIRELO_DATABASE_URL is set, else the SQLite file.
std::unique_ptr<Store> makeStore(const Config& config);
