// The embedded store: one SQLite file (WAL) for one instance, audio as private files in a folder beside it. One
// connection behind a mutex; every statement is short.

#include "store/session_columns.h"
#include "store/store.h"

#include "core/platform.h"

#include "core/util.h"

#include <sqlite3.h>

#include <mutex>
#include <stdexcept>

namespace {

// Owns one prepared statement for its whole life. A failed prepare throws with the connection's
// message, so every constructed Statement has a handle to finalize. Copying is deleted so that
// finalize runs exactly once. Binders take 1-based parameter numbers and column readers take
// 0-based indexes, as in the SQLite API.
struct Statement {
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so `v` may be destroyed before
    // step(). The explicit length keeps embedded zero bytes.
    void text(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
    // An absent value binds SQL NULL rather than empty text, so nullable columns such as error
    // keep the difference.
    void optText(int i, const std::optional<std::string>& v) {
        if (v)
            text(i, *v);
        else
            sqlite3_bind_null(stmt, i);
    }
    void integer(int i, int64_t v) { sqlite3_bind_int64(stmt, i, v); }
    void optInteger(int i, const std::optional<int64_t>& v) {
        if (v)
            integer(i, *v);
        else
            sqlite3_bind_null(stmt, i);
    }
    // Returns true for each result row and false once the statement is done. Busy, locked, I/O and
    // full-disk failures throw StoreUnavailable; every other failure throws runtime_error.
    bool step() {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        const std::string message = sqlite3_errmsg(sqlite3_db_handle(stmt));
        // A full disk refuses writes for a while: the store is out of reach, not broken.
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_IOERR || rc == SQLITE_FULL ||
            message.find("database or disk is full") != std::string::npos)
            throw StoreUnavailable("sqlite: " + message);
        throw std::runtime_error("sqlite step: " + message);
    }
    std::string colText(int i) const {
        // sqlite3_column_text is called before sqlite3_column_bytes so the byte count matches the
        // text form. A NULL column reads as an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return p ? std::string(p, size_t(sqlite3_column_bytes(stmt, i))) : std::string();
    }
    // Separates SQL NULL from empty text, which colText alone cannot do.
    std::optional<std::string> colOptText(int i) const {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
            return std::nullopt;
        return colText(i);
    }
    int64_t colInt(int i) const { return sqlite3_column_int64(stmt, i); }
    // Returns nullopt for NULL instead of the 0 that colInt would give.
    std::optional<int64_t> colOptInt(int i) const {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
            return std::nullopt;
        return colInt(i);
    }
    sqlite3_stmt* stmt = nullptr;
};

// The positions here must match the indexes sessionFromColumns reads, with audio_path last at
// index 19. recentSessions repeats this list by hand and has to keep the same order. COALESCE
// turns an unleased row's NULL token and instance into empty text.
const std::string kSessionColumns =
    "id, status, source, title, mime_type, duration_ms, want_summary, transcript, summary, error, "
    "attempts, created_at, updated_at, started_at, finished_at, transcribe_ms, summarize_ms, "
    "COALESCE(lease_token, ''), COALESCE(lease_instance, ''), audio_path";

// The columns of sessionFromColumns, then audio_path.
SessionRow readSession(const Statement& s) {
    // Adapter that gives sessionFromColumns the accessors it calls, each reading the current row
    // of `s`.
    struct Cells {
        const Statement& s;
        std::string text(int i) const { return s.colText(i); }
        std::optional<std::string> optText(int i) const { return s.colOptText(i); }
        int64_t integer(int i) const { return s.colInt(i); }
        std::optional<int64_t> optInteger(int i) const { return s.colOptInt(i); }
        bool flag(int i) const { return s.colInt(i) != 0; }
    };
    SessionRow r = sessionFromColumns(Cells{s});
    // audio_path is the twentieth selected column (index 19), after the columns sessionFromColumns
    // reads.
    r.audioPath = s.colText(19);
    return r;
}

// The schema, one step per version. A file written before versions were kept has the tables of step 1 already;
// its steps use IF NOT EXISTS for that reason.
const std::vector<std::vector<const char*>> kMigrations = {
    {"CREATE TABLE IF NOT EXISTS sessions ("
     "id TEXT PRIMARY KEY, status TEXT NOT NULL, source TEXT NOT NULL, title TEXT NOT NULL, "
     "mime_type TEXT NOT NULL, duration_ms INTEGER, want_summary INTEGER NOT NULL, transcript TEXT NOT NULL, "
     "summary TEXT NOT NULL, error TEXT, audio_path TEXT NOT NULL, attempts INTEGER NOT NULL, "
     "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, started_at INTEGER, finished_at INTEGER, "
     "transcribe_ms INTEGER, summarize_ms INTEGER)",
     "CREATE INDEX IF NOT EXISTS sessions_created ON sessions(created_at)",
     "CREATE TABLE IF NOT EXISTS history (id TEXT PRIMARY KEY, mode TEXT NOT NULL, raw_text TEXT NOT NULL, "
     "result_text TEXT NOT NULL, created_at INTEGER NOT NULL)",
     "CREATE INDEX IF NOT EXISTS history_created ON history(created_at)"},
    {"ALTER TABLE sessions ADD COLUMN lease_token TEXT",
     "ALTER TABLE sessions ADD COLUMN lease_instance TEXT",
     "ALTER TABLE sessions ADD COLUMN lease_until INTEGER",
     "CREATE TABLE instances (id TEXT PRIMARY KEY, name TEXT NOT NULL, version TEXT NOT NULL, "
     "workers INTEGER NOT NULL, started_at INTEGER NOT NULL, heartbeat_at INTEGER NOT NULL, "
     "stopped INTEGER NOT NULL DEFAULT 0)"},
    {"CREATE TABLE request_counts (instance_id TEXT NOT NULL, route TEXT NOT NULL, count INTEGER NOT NULL, "
     "client_errors INTEGER NOT NULL, server_errors INTEGER NOT NULL, PRIMARY KEY (instance_id, route))"},
};

// Implements Store over a single connection. Every public method that touches m_db takes m_mutex
// first. Audio files are removed only after the lock has been released.
class SqliteStore final : public Store {
public:
    SqliteStore(const std::filesystem::path& file, std::filesystem::path audioDir)
        : m_file(file), m_audioDir(std::move(audioDir)) {
        // FULLMUTEX serialises use of the handle inside SQLite as well. On failure SQLite may
        // still return a handle carrying the error text; a null handle is reported as out of
        // memory. Either way the handle is closed before the throw.
        if (sqlite3_open_v2(pathUtf8(file).c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
            const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw std::runtime_error("cannot open database " + file.string() + ": " + message);
        }
        // Another connection holding a lock makes a statement wait up to 5000 ms before it fails
        // as busy, which step() reports as StoreUnavailable.
        sqlite3_busy_timeout(m_db, 5000);
        // WAL is set before migrate, so the schema steps already run in that journal mode.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        migrate();
    }
    // Every Statement is scoped to a method, so all of them are finalized before this close.
    ~SqliteStore() override { sqlite3_close(m_db); }

    std::string kind() const override { return "sqlite"; }
    std::string location() const override { return m_file.string(); }
    // Returns 0 when schema_version has no row.
    int schemaVersion() override {
        std::lock_guard lock(m_mutex);
        return readVersion();
    }
    bool reachable(int) override { // a local file: nothing to wait for but our own lock
        std::lock_guard lock(m_mutex);
        // The timeout argument is ignored. `SELECT 1` only shows that the connection still
        // answers.
        return sqlite3_exec(m_db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    void startInstance(const InstanceRow& me) override {
        std::lock_guard lock(m_mutex);
        // One instance per file: what the last one held is free the moment this one starts.
        exec("UPDATE sessions SET lease_until = 0 WHERE lease_token IS NOT NULL");
        exec("UPDATE instances SET stopped = 1");
        // REPLACE overwrites a row with the same id, so restarting under the same id resets that
        // row and clears its stopped flag.
        Statement s(m_db, "REPLACE INTO instances (id, name, version, workers, started_at, heartbeat_at, stopped) "
                          "VALUES (?,?,?,?,?,?,0)");
        s.text(1, me.id);
        s.text(2, me.name);
        s.text(3, me.version);
        s.integer(4, me.workers);
        s.integer(5, nowMs());
        s.integer(6, nowMs());
        s.step();
    }
    // Goes through stampInstance. An unknown id updates no row and reports nothing.
    void heartbeat(const std::string& instanceId) override {
        stampInstance("UPDATE instances SET heartbeat_at = ? WHERE id = ?", instanceId);
    }
    void stopInstance(const std::string& instanceId) override {
        stampInstance("UPDATE instances SET stopped = 1, heartbeat_at = ? WHERE id = ?", instanceId);
    }
    std::vector<InstanceRow> instances() override {
        std::lock_guard lock(m_mutex);
        // ?1 is the time now, used twice: the sixth column becomes the heartbeat's age (a
        // heartbeat 1000 ms ago reads 1000), and only leases with lease_until at or after now are
        // counted. Instances are listed newest start first.
        Statement s(m_db, "SELECT i.id, i.name, i.version, i.workers, i.started_at, ?1 - i.heartbeat_at, i.stopped, "
                          "(SELECT COUNT(*) FROM sessions WHERE lease_instance = i.id AND lease_token IS NOT NULL "
                          "AND lease_until >= ?1) FROM instances i ORDER BY i.started_at DESC");
        s.integer(1, nowMs());
        std::vector<InstanceRow> out;
        while (s.step())
            out.push_back({s.colText(0), s.colText(1), s.colText(2), int(s.colInt(3)), s.colInt(4), s.colInt(5),
                           s.colInt(6) != 0, s.colInt(7)});
        return out;
    }

    void saveRequestCounts(const std::string& instanceId, const std::vector<RequestCount>& counts) override {
        std::lock_guard lock(m_mutex);
        // BEGIN IMMEDIATE takes the write lock up front, so all routes commit together or not at
        // all. REPLACE keyed on (instance_id, route) stores totals, not increments. An empty
        // `counts` commits an empty transaction.
        exec("BEGIN IMMEDIATE");
        try {
            for (const auto& c : counts) {
                Statement s(m_db, "REPLACE INTO request_counts (instance_id, route, count, client_errors, "
                                  "server_errors) VALUES (?,?,?,?,?)");
                s.text(1, instanceId);
                s.text(2, c.route);
                s.integer(3, c.count);
                s.integer(4, c.clientErrors);
                s.integer(5, c.serverErrors);
                s.step();
            }
            exec("COMMIT");
        } catch (...) {
            // A failed ROLLBACK is ignored so the original exception is what propagates.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    std::vector<RequestCount> requestCounts() override {
        std::lock_guard lock(m_mutex);
        // Only instances that still have a row are summed, so counts disappear together with their
        // instance in deleteOlderThan. Results are ordered by route.
        Statement s(m_db, "SELECT route, SUM(count), SUM(client_errors), SUM(server_errors) FROM request_counts "
                          "WHERE instance_id IN (SELECT id FROM instances) GROUP BY route ORDER BY route");
        std::vector<RequestCount> out;
        while (s.step())
            out.push_back({s.colText(0), s.colInt(1), s.colInt(2), s.colInt(3)});
        return out;
    }

    void createSession(const SessionRow& row, const std::filesystem::path& audioFile) override {
        // The upload is moved into the audio folder before the lock is taken. The throwing
        // overload of rename reports a failed move as filesystem_error, and in that case no row is
        // written.
        const std::filesystem::path kept = m_audioDir / (row.id + ".audio");
        std::filesystem::rename(audioFile, kept);
        // The new row starts queued, with empty transcript and summary, a NULL error, zero
        // attempts, and updated_at equal to createdAt.
        try {
            std::lock_guard lock(m_mutex);
            Statement s(m_db, "INSERT INTO sessions (id, status, source, title, mime_type, duration_ms, want_summary, "
                              "transcript, summary, error, audio_path, attempts, created_at, updated_at) "
                              "VALUES (?,?,?,?,?,?,?,'','',NULL,?,0,?,?)");
            s.text(1, row.id);
            s.text(2, "queued");
            s.text(3, row.source);
            s.text(4, row.title);
            s.text(5, row.mimeType);
            s.optInteger(6, row.durationMs);
            s.integer(7, row.wantSummary ? 1 : 0);
            s.text(8, kept.string());
            s.integer(9, row.createdAt);
            s.integer(10, row.createdAt);
            s.step();
        } catch (...) {
            // If the insert fails, the moved file is removed so no audio is left without a row. A
            // removal error is ignored so the insert's exception stays the one thrown.
            std::error_code ignored;
            std::filesystem::remove(kept, ignored);
            throw;
        }
    }

    std::optional<SessionRow> session(const std::string& id) override {
        std::lock_guard lock(m_mutex);
        Statement s(m_db, "SELECT " + kSessionColumns + " FROM sessions WHERE id = ?");
        s.text(1, id);
        if (!s.step())
            return std::nullopt;
        return readSession(s);
    }

    std::vector<SessionRow> recentSessions(int limit) override {
        std::lock_guard lock(m_mutex);
        // List query: title, transcript and summary are selected as '' so their text is never
        // loaded. The positions still match kSessionColumns, so readSession works on these rows.
        // SQLite treats a negative LIMIT as no limit.
        Statement s(m_db, "SELECT id, status, source, '', mime_type, duration_ms, want_summary, '', '', error, "
                          "attempts, created_at, updated_at, started_at, finished_at, transcribe_ms, summarize_ms, "
                          "COALESCE(lease_token, ''), COALESCE(lease_instance, ''), audio_path "
                          "FROM sessions ORDER BY created_at DESC LIMIT ?");
        s.integer(1, limit);
        std::vector<SessionRow> out;
        while (s.step())
            out.push_back(readSession(s));
        return out;
    }

    int64_t countSessions(const std::string& status) override {
        std::lock_guard lock(m_mutex);
        // COUNT(*) always yields one row, so the result of step() is not checked.
        Statement s(m_db, "SELECT COUNT(*) FROM sessions WHERE status = ?");
        s.text(1, status);
        s.step();
        return s.colInt(0);
    }

    std::optional<SessionRow> claimSession(const std::string& instanceId, int64_t leaseMs) override {
        std::lock_guard lock(m_mutex);
        const int64_t now = nowMs();
        // A single UPDATE both picks and takes the session. The candidate is the oldest queued
        // row, or an in-progress row whose lease has ended; a NULL lease_until counts as 0. Ties
        // on created_at are broken by rowid. A fresh token on every claim means the previous
        // holder's token no longer matches. attempts grows by 1 only on a reclaim (status !=
        // 'queued' evaluates to 1). A summarizing row stays summarizing, and started_at keeps its
        // first value. Example: now 10000 and leaseMs 30000 give lease_until 40000, so the row can
        // be taken again from 40001.
        Statement s(m_db, "UPDATE sessions SET lease_token = ?1, lease_instance = ?2, lease_until = ?3 + ?4, "
                          "attempts = attempts + (status != 'queued'), "
                          "status = CASE WHEN status = 'summarizing' THEN 'summarizing' ELSE 'transcribing' END, "
                          "started_at = COALESCE(started_at, ?3), updated_at = ?3 "
                          "WHERE id = (SELECT id FROM sessions WHERE status = 'queued' OR "
                          "(status IN ('transcribing', 'summarizing') AND COALESCE(lease_until, 0) < ?3) "
                          "ORDER BY created_at, rowid LIMIT 1) RETURNING " + kSessionColumns);
        s.text(1, newUuid());
        s.text(2, instanceId);
        s.integer(3, now);
        s.integer(4, leaseMs);
        // If no row qualifies, the subquery yields NULL, nothing matches, and there is no row to
        // return.
        if (!s.step())
            return std::nullopt;
        SessionRow row = readSession(s);
        // The RETURNING statement is stepped through to SQLITE_DONE so the update completes before
        // the Statement is finalized.
        while (s.step()) {
        }
        return row;
    }

    bool renewLease(const std::string& id, const std::string& token, int64_t leaseMs) override {
        std::lock_guard lock(m_mutex);
        // The new lease is measured from now, not from the old end. A changed token or a status
        // outside the two working states matches no row, which tells the worker it has lost the
        // session.
        Statement s(m_db, "UPDATE sessions SET lease_until = ? WHERE id = ? AND lease_token = ? "
                          "AND status IN ('transcribing', 'summarizing')");
        s.integer(1, nowMs() + leaseMs);
        s.text(2, id);
        s.text(3, token);
        s.step();
        // sqlite3_changes reports the last statement on this connection; the lock keeps any other
        // statement from running in between.
        return sqlite3_changes(m_db) == 1;
    }

    bool releaseLease(const std::string& id, const std::string& token) override {
        std::lock_guard lock(m_mutex);
        // A transcribing session goes back to queued. A summarizing one keeps its status without a
        // token, and since lease_until becomes 0, claimSession takes it next as an expired lease
        // and counts an attempt.
        Statement s(m_db, "UPDATE sessions SET lease_token = NULL, lease_until = 0, "
                          "status = CASE WHEN status = 'transcribing' THEN 'queued' ELSE status END "
                          "WHERE id = ? AND lease_token = ? AND status IN ('transcribing', 'summarizing')");
        s.text(1, id);
        s.text(2, token);
        s.step();
        return sqlite3_changes(m_db) == 1;
    }

    bool updateClaimed(const SessionRow& r) override {
        std::lock_guard lock(m_mutex);
        // A progress write: the lease, token and audio path are left as they are.
        return writeClaimed(r, false);
    }

    bool finishClaimed(const SessionRow& r) override {
        // A unique_lock lets the file be removed after the lock is released. The path comes from
        // the caller's row, not from the database. When the write matches no row (the lease is
        // lost), the file is kept.
        std::unique_lock lock(m_mutex);
        if (!writeClaimed(r, true))
            return false;
        lock.unlock();
        if (!r.audioPath.empty()) {
            std::error_code ignored;
            std::filesystem::remove(r.audioPath, ignored);
        }
        return true;
    }

    std::optional<SessionAudio> sessionAudio(const SessionRow& row, const std::filesystem::path&) override {
        std::error_code ec;
        // A file-system error from exists reads as absent audio. The second parameter is unused.
        if (row.audioPath.empty() || !std::filesystem::exists(row.audioPath, ec))
            return std::nullopt;
        return SessionAudio{row.audioPath, std::nullopt};
    }

    void insertHistory(const HistoryRow& row) override {
        std::lock_guard lock(m_mutex);
        // A repeated id breaks the primary key, and step() throws runtime_error for it.
        Statement s(m_db, "INSERT INTO history (id, mode, raw_text, result_text, created_at) VALUES (?,?,?,?,?)");
        s.text(1, row.id);
        s.text(2, row.mode);
        s.text(3, row.rawText);
        s.text(4, row.resultText);
        s.integer(5, row.createdAt);
        s.step();
    }

    std::vector<HistoryRow> history(int limit) override {
        std::lock_guard lock(m_mutex);
        // Newest first, at most `limit` rows.
        Statement s(m_db, "SELECT id, mode, raw_text, result_text, created_at FROM history "
                          "ORDER BY created_at DESC LIMIT ?");
        s.integer(1, limit);
        std::vector<HistoryRow> out;
        while (s.step())
            out.push_back({s.colText(0), s.colText(1), s.colText(2), s.colText(3), s.colInt(4)});
        return out;
    }

    void deleteOlderThan(int64_t cutoffMs) override {
        // Audio paths are gathered first, then the rows are deleted, and the files are removed
        // only after the lock is released. Sessions without finished_at are kept whatever their
        // age.
        std::vector<std::string> files;
        {
            std::lock_guard lock(m_mutex);
            {
                Statement s(m_db, "SELECT audio_path FROM sessions WHERE finished_at IS NOT NULL AND finished_at < ? "
                                  "AND audio_path != ''");
                s.integer(1, cutoffMs);
                while (s.step())
                    files.push_back(s.colText(0));
            }
            // Request counts are deleted before their instances because that statement finds its
            // instances through the instances table. Each statement runs on its own, outside any
            // transaction, and each binds the cutoff as parameter 1.
            for (const char* sql : {"DELETE FROM sessions WHERE finished_at IS NOT NULL AND finished_at < ?",
                                    "DELETE FROM history WHERE created_at < ?",
                                    "DELETE FROM request_counts WHERE instance_id IN "
                                    "(SELECT id FROM instances WHERE heartbeat_at < ?1)",
                                    "DELETE FROM instances WHERE heartbeat_at < ?"}) {
                Statement s(m_db, sql);
                s.integer(1, cutoffMs);
                s.step();
            }
        }
        for (const auto& f : files) {
            std::error_code ignored;
            std::filesystem::remove(f, ignored);
        }
    }

private:
    // Runs `sql` with the time now as its first parameter and the instance's id as its second.
    void stampInstance(const char* sql, const std::string& instanceId) {
        // Callers do not hold m_mutex; this method takes it.
        std::lock_guard lock(m_mutex);
        Statement s(m_db, sql);
        s.integer(1, nowMs());
        s.text(2, instanceId);
        s.step();
    }

    // Writes the worker's fields while the token still holds the session. `final` also clears the lease and the
    // audio path.
    bool writeClaimed(const SessionRow& r, bool final) {
        // Matches only while the session is in progress and still carries this token, so a worker
        // whose lease was taken over changes nothing and gets false. Parameters 10 and 11 come
        // after the optional suffix. The caller must hold m_mutex. The final write sets
        // lease_until to NULL, which claimSession's COALESCE reads as 0.
        Statement s(m_db, std::string("UPDATE sessions SET status = ?, transcript = ?, summary = ?, error = ?, "
                                      "updated_at = ?, started_at = ?, finished_at = ?, transcribe_ms = ?, "
                                      "summarize_ms = ?") +
                              (final ? ", audio_path = '', lease_token = NULL, lease_until = NULL" : "") +
                              " WHERE id = ? AND lease_token = ? AND status IN ('transcribing', 'summarizing')");
        s.text(1, r.status);
        s.text(2, r.transcript);
        s.text(3, r.summary);
        s.optText(4, r.error);
        s.integer(5, r.updatedAt);
        s.optInteger(6, r.startedAt);
        s.optInteger(7, r.finishedAt);
        s.optInteger(8, r.transcribeMs);
        s.optInteger(9, r.summarizeMs);
        s.text(10, r.id);
        s.text(11, r.leaseToken);
        s.step();
        return sqlite3_changes(m_db) == 1;
    }

    // 0 means no step has been applied yet. The constructor calls this before any lock exists;
    // schemaVersion calls it under the lock.
    int readVersion() {
        Statement s(m_db, "SELECT version FROM schema_version");
        return s.step() ? int(s.colInt(0)) : 0;
    }

    // Each step in its own transaction, the version written with it.
    void migrate() {
        // This runs outside the transaction so that readVersion has a table to read, even on a new
        // file.
        exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        // Each pass applies kMigrations[version] and stores version + 1 in the same transaction,
        // then reads the version again. Example: a file at version 1 runs step index 1, then index
        // 2, then commits at 3 and returns. BEGIN IMMEDIATE makes a second process opening the
        // file wait, and it then reads the version the first one stored. A file newer than this
        // table returns without changes.
        for (;;) {
            exec("BEGIN IMMEDIATE");
            try {
                const int version = readVersion();
                if (version >= int(kMigrations.size())) {
                    exec("COMMIT");
                    return;
                }
                for (const char* sql : kMigrations[size_t(version)])
                    exec(sql);
                // schema_version holds a single row: the old one is deleted before the new one is
                // inserted.
                exec("DELETE FROM schema_version");
                Statement s(m_db, "INSERT INTO schema_version (version) VALUES (?)");
                s.integer(1, version + 1);
                s.step();
                exec("COMMIT");
            } catch (...) {
                sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
    }

    // sqlite3_exec may run several statements. Every failure becomes a runtime_error, never
    // StoreUnavailable, and SQLite's message buffer is freed after it is copied.
    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : "unknown";
            sqlite3_free(error);
            throw std::runtime_error("sqlite: " + message);
        }
    }

    // Returned by location(). Audio files are kept in m_audioDir, named `<id>.audio`.
    std::filesystem::path m_file;
    std::filesystem::path m_audioDir;
    // Guards m_db, including the sqlite3_changes reads that follow a statement.
    std::mutex m_mutex;
    // Owned; it is closed in the destructor.
    sqlite3* m_db = nullptr;
};

} // namespace

// Opening the file or running the schema steps can throw from here.
std::unique_ptr<Store> makeSqliteStore(const std::filesystem::path& file, const std::filesystem::path& audioDir) {
    return std::make_unique<SqliteStore>(file, audioDir);
}
