/*
 * Keeps sessions and history rows in one SQLite database. Every public method takes `m_mutex`,
 * prepares a fresh `Statement`, binds its parameters, steps it and reads any rows. `Statement`
 * owns one prepared statement and turns SQLite errors into exceptions. `readSession` and
 * `bindSession` map a `SessionRow` to and from the column order of `kSessionColumns`.
 */
#include "store.h"

#include <sqlite3.h>

#include <stdexcept>

namespace {

// Finalized when it goes out of scope; a failed prepare throws instead of leaving a statement to
// step.
struct Statement {
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporary strings may be bound. The
    // explicit length keeps embedded NUL bytes.
    void text(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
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
    // Returns true for each result row and false once the statement is done; any other result code
    // throws with the connection's error message.
    bool step() {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(sqlite3_db_handle(stmt)));
    }
    std::string colText(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // A NULL column reads as an empty string; the byte count is taken from SQLite rather than
        // from a terminating NUL.
        return p ? std::string(p, size_t(sqlite3_column_bytes(stmt, i))) : std::string();
    }
    std::optional<std::string> colOptText(int i) const {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
            return std::nullopt;
        return colText(i);
    }
    int64_t colInt(int i) const { return sqlite3_column_int64(stmt, i); }
    std::optional<int64_t> colOptInt(int i) const {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
            return std::nullopt;
        return colInt(i);
    }
    sqlite3_stmt* stmt = nullptr;
};

// `readSession` reads these 0-based and `bindSession` binds them 1-based. Adding a column means
// changing both, the 18 placeholders in the insert and update, and the table definition.
constexpr const char* kSessionColumns =
    "id, status, source, title, mime_type, duration_ms, want_summary, transcript, summary, error, audio_path, "
    "attempts, created_at, updated_at, started_at, finished_at, transcribe_ms, summarize_ms";

SessionRow readSession(const Statement& s) {
    SessionRow r;
    r.id = s.colText(0);
    r.status = s.colText(1);
    r.source = s.colText(2);
    r.title = s.colText(3);
    r.mimeType = s.colText(4);
    r.durationMs = s.colOptInt(5);
    // want_summary is stored as 0 or 1.
    r.wantSummary = s.colInt(6) != 0;
    r.transcript = s.colText(7);
    r.summary = s.colText(8);
    r.error = s.colOptText(9);
    r.audioPath = s.colText(10);
    r.attempts = int(s.colInt(11));
    r.createdAt = s.colInt(12);
    r.updatedAt = s.colInt(13);
    r.startedAt = s.colOptInt(14);
    r.finishedAt = s.colOptInt(15);
    r.transcribeMs = s.colOptInt(16);
    r.summarizeMs = s.colOptInt(17);
    return r;
}

// Parameter index = column position in `kSessionColumns` + 1. For example, error is column 9 when
// read and parameter 10 when bound.
void bindSession(Statement& s, const SessionRow& r) {
    s.text(1, r.id);
    s.text(2, r.status);
    s.text(3, r.source);
    s.text(4, r.title);
    s.text(5, r.mimeType);
    s.optInteger(6, r.durationMs);
    s.integer(7, r.wantSummary ? 1 : 0);
    s.text(8, r.transcript);
    s.text(9, r.summary);
    s.optText(10, r.error);
    s.text(11, r.audioPath);
    s.integer(12, r.attempts);
    s.integer(13, r.createdAt);
    s.integer(14, r.updatedAt);
    s.optInteger(15, r.startedAt);
    s.optInteger(16, r.finishedAt);
    s.optInteger(17, r.transcribeMs);
    s.optInteger(18, r.summarizeMs);
}

} // namespace

// The connection is opened in full-mutex mode and every method also holds `m_mutex`. On a failed
// open SQLite may still return a handle carrying the error message, so it is read and then closed;
// a null handle means SQLite could not allocate one.
Store::Store(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw std::runtime_error("cannot open database " + file.string() + ": " + message);
    }
    // Waits up to 5 seconds on a locked database before an operation fails with a busy error.
    sqlite3_busy_timeout(m_db, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // IF NOT EXISTS reuses an existing file as is, so a table created earlier keeps its old
    // columns.
    exec("CREATE TABLE IF NOT EXISTS sessions ("
         "id TEXT PRIMARY KEY, status TEXT NOT NULL, source TEXT NOT NULL, title TEXT NOT NULL, "
         "mime_type TEXT NOT NULL, duration_ms INTEGER, want_summary INTEGER NOT NULL, transcript TEXT NOT NULL, "
         "summary TEXT NOT NULL, error TEXT, audio_path TEXT NOT NULL, attempts INTEGER NOT NULL, "
         "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, started_at INTEGER, finished_at INTEGER, "
         "transcribe_ms INTEGER, summarize_ms INTEGER)");
    exec("CREATE INDEX IF NOT EXISTS sessions_created ON sessions(created_at)");
    exec("CREATE TABLE IF NOT EXISTS history (id TEXT PRIMARY KEY, mode TEXT NOT NULL, raw_text TEXT NOT NULL, "
         "result_text TEXT NOT NULL, created_at INTEGER NOT NULL)");
    exec("CREATE INDEX IF NOT EXISTS history_created ON history(created_at)");
}

Store::~Store() {
    sqlite3_close(m_db);
}

// The message SQLite allocates is copied and freed before throwing.
void Store::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown";
        sqlite3_free(error);
        throw std::runtime_error("sqlite: " + message);
    }
}

void Store::insertSession(const SessionRow& row) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, (std::string("INSERT INTO sessions (") + kSessionColumns +
                       ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)").c_str());
    bindSession(s, row);
    s.step();
}

// REPLACE deletes any row with the same id and inserts the new one, so every column is rewritten
// from `row`. An id not yet stored is simply inserted.
void Store::updateSession(const SessionRow& row) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, (std::string("REPLACE INTO sessions (") + kSessionColumns +
                       ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)").c_str());
    bindSession(s, row);
    s.step();
}

// Returns nullopt when no row has this id.
std::optional<SessionRow> Store::session(const std::string& id) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, (std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE id = ?").c_str());
    s.text(1, id);
    if (!s.step())
        return std::nullopt;
    return readSession(s);
}

std::vector<SessionRow> Store::recentSessions(int limit) {
    std::lock_guard lock(m_mutex);
    // Title, transcript and summary are selected as empty strings so the list stays small. They
    // keep their positions so `readSession` still maps every column.
    Statement s(m_db, "SELECT id, status, source, '', mime_type, duration_ms, want_summary, '', '', error, "
                      "audio_path, attempts, created_at, updated_at, started_at, finished_at, transcribe_ms, "
                      "summarize_ms FROM sessions ORDER BY created_at DESC LIMIT ?");
    s.integer(1, limit);
    std::vector<SessionRow> out;
    while (s.step())
        out.push_back(readSession(s));
    return out;
}

std::vector<SessionRow> Store::unfinishedSessions() {
    std::lock_guard lock(m_mutex);
    // Oldest first, so resumed jobs are requeued in the order they were submitted.
    Statement s(m_db, (std::string("SELECT ") + kSessionColumns +
                       " FROM sessions WHERE status IN ('queued','transcribing','summarizing') ORDER BY created_at")
                          .c_str());
    std::vector<SessionRow> out;
    while (s.step())
        out.push_back(readSession(s));
    return out;
}

int64_t Store::countSessions(const std::string& status) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT COUNT(*) FROM sessions WHERE status = ?");
    s.text(1, status);
    // COUNT(*) always yields one row, so the step result needs no check.
    s.step();
    return s.colInt(0);
}

void Store::insertHistory(const HistoryRow& row) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "INSERT INTO history (id, mode, raw_text, result_text, created_at) VALUES (?,?,?,?,?)");
    s.text(1, row.id);
    s.text(2, row.mode);
    s.text(3, row.rawText);
    s.text(4, row.resultText);
    s.integer(5, row.createdAt);
    s.step();
}

std::vector<HistoryRow> Store::history(int limit) {
    std::lock_guard lock(m_mutex);
    Statement s(m_db, "SELECT id, mode, raw_text, result_text, created_at FROM history "
                      "ORDER BY created_at DESC LIMIT ?");
    s.integer(1, limit);
    std::vector<HistoryRow> out;
    while (s.step())
        out.push_back({s.colText(0), s.colText(1), s.colText(2), s.colText(3), s.colInt(4)});
    return out;
}

// Only rows with finished_at set can be removed, however old, so unfinished jobs are never deleted
// here. History goes by created_at. The audio paths are read before the rows are deleted and
// returned so the caller can remove the files.
std::vector<std::string> Store::deleteOlderThan(int64_t cutoffMs) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> files;
    {
        // Rows whose path `finish` has already cleared are left out, so no empty paths are
        // returned.
        Statement s(m_db, "SELECT audio_path FROM sessions WHERE finished_at IS NOT NULL AND finished_at < ? "
                          "AND audio_path != ''");
        s.integer(1, cutoffMs);
        while (s.step())
            files.push_back(s.colText(0));
    }
    {
        Statement s(m_db, "DELETE FROM sessions WHERE finished_at IS NOT NULL AND finished_at < ?");
        s.integer(1, cutoffMs);
        s.step();
    }
    {
        Statement s(m_db, "DELETE FROM history WHERE created_at < ?");
        s.integer(1, cutoffMs);
        s.step();
    }
    return files;
}
