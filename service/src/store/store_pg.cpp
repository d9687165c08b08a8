// The shared store: PostgreSQL through libpq, for several instances behind a load balancer. Every value travels as
// a bound parameter. Connections come from a small pool and are made again after the database went away; the
// schema is created or upgraded on the first connection, one version per transaction, under an advisory lock so
// that instances starting together take turns.

#include "store/session_columns.h"
#include "store/store.h"

#include "core/log.h"
#include "core/util.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

namespace {

// Milliseconds since the epoch by the database's clock: leases and heartbeats of instances on different machines
// are compared on one clock.
const std::string kNow = "(extract(epoch from clock_timestamp()) * 1000)::bigint";

// At 1 << 20 = 1,048,576 bytes per row, a 2.5 MiB upload becomes rows seq 0 and 1 holding 1 MiB
// each and seq 2 holding the last 0.5 MiB.
constexpr size_t kChunkBytes = 1 << 20;  // audio rows: large uploads never sit in one value
// Every instance must pass this same value to pg_advisory_xact_lock in migrate. Two processes that
// used different keys would not wait for each other.
constexpr int64_t kSchemaLockKey = 0x6d6972656c6f; // "mirelo"

// The schema, one step per version; each step runs in one transaction with its version.
const std::vector<std::vector<std::string>> kMigrations = {
    {"CREATE TABLE sessions (id text PRIMARY KEY, status text NOT NULL, source text NOT NULL, title text NOT NULL, "
     "mime_type text NOT NULL, duration_ms bigint, want_summary boolean NOT NULL, transcript text NOT NULL, "
     "summary text NOT NULL, error text, attempts integer NOT NULL, created_at bigint NOT NULL, "
     "updated_at bigint NOT NULL, started_at bigint, finished_at bigint, transcribe_ms bigint, summarize_ms bigint, "
     "lease_token text, lease_instance text, lease_until bigint)",
     "CREATE INDEX sessions_created ON sessions (created_at)",
     "CREATE INDEX sessions_open ON sessions (created_at) WHERE status IN ('queued', 'transcribing', 'summarizing')",
     "CREATE TABLE session_audio (session_id text NOT NULL REFERENCES sessions (id) ON DELETE CASCADE, "
     "seq integer NOT NULL, bytes bytea NOT NULL, PRIMARY KEY (session_id, seq))",
     "CREATE TABLE history (id text PRIMARY KEY, mode text NOT NULL, raw_text text NOT NULL, "
     "result_text text NOT NULL, created_at bigint NOT NULL)",
     "CREATE INDEX history_created ON history (created_at)",
     "CREATE TABLE instances (id text PRIMARY KEY, name text NOT NULL, version text NOT NULL, "
     "workers integer NOT NULL, started_at bigint NOT NULL, heartbeat_at bigint NOT NULL, "
     "stopped boolean NOT NULL DEFAULT false)"},
    {"CREATE TABLE request_counts (instance_id text NOT NULL REFERENCES instances (id) ON DELETE CASCADE, "
     "route text NOT NULL, count bigint NOT NULL, client_errors bigint NOT NULL, server_errors bigint NOT NULL, "
     "PRIMARY KEY (instance_id, route))"},
};

// The order of these columns is the column numbering that readSession hands to sessionFromColumns.
// recentSessions repeats the list by position with blanks, so the two must change together.
// COALESCE turns a NULL lease into an empty string, so an unclaimed session reads as "" rather
// than failing the text accessor.
const std::string kSessionColumns =
    "s.id, s.status, s.source, s.title, s.mime_type, s.duration_ms, s.want_summary, s.transcript, s.summary, "
    "s.error, s.attempts, s.created_at, s.updated_at, s.started_at, s.finished_at, s.transcribe_ms, "
    "s.summarize_ms, COALESCE(s.lease_token, ''), COALESCE(s.lease_instance, '')";

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Bound parameters: text unless marked binary; an absent value is SQL NULL.
class Params {
public:
    // A text-format parameter. The server infers its type from the statement, because run passes
    // no parameter types.
    Params& text(std::string v) {
        m_values.emplace_back(std::move(v));
        m_binary.push_back(0);
        return *this;
    }
    // A nullopt here reaches PQexecParams as a null pointer in values(), which libpq sends as SQL
    // NULL.
    Params& optText(const std::optional<std::string>& v) {
        m_values.push_back(v);
        m_binary.push_back(0);
        return *this;
    }
    // Integers travel as decimal text, for example 30000 becomes "30000", and the server converts
    // them to the column's type.
    Params& integer(int64_t v) { return text(std::to_string(v)); }
    Params& optInteger(const std::optional<int64_t>& v) {
        return optText(v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt);
    }
    // These are the text literals PostgreSQL accepts for boolean.
    Params& boolean(bool v) { return text(v ? "true" : "false"); }
    // Binary format sends the bytes unchanged, so bytea needs no escaping. Embedded zero bytes
    // survive because lengths() gives the exact size.
    Params& bytes(std::string v) {
        m_values.emplace_back(std::move(v));
        m_binary.push_back(1);
        return *this;
    }

    int count() const { return int(m_values.size()); }
    // The pointers point into m_values, so they stay valid only while this Params lives unchanged.
    // run keeps both alive across the call and its possible retry.
    std::vector<const char*> values() const {
        std::vector<const char*> out;
        for (const auto& v : m_values)
            out.push_back(v ? v->data() : nullptr);
        return out;
    }
    // libpq reads these lengths only for binary parameters. Text and NULL parameters are taken as
    // zero-terminated or absent.
    std::vector<int> lengths() const {
        std::vector<int> out;
        for (const auto& v : m_values)
            out.push_back(v ? int(v->size()) : 0);
        return out;
    }
    // Holds 0 or 1 per parameter, at the same index as values() and lengths().
    const std::vector<int>& formats() const { return m_binary; }

private:
    // m_values and m_binary always grow together, one entry per parameter, in $1, $2, … order.
    std::vector<std::optional<std::string>> m_values;
    std::vector<int> m_binary;
};

// Copies by the reported length, so bytes after an embedded zero are kept. A NULL cell gives "",
// because libpq returns an empty string for it.
std::string cell(const PGresult* r, int row, int col) {
    return std::string(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col)));
}
std::optional<std::string> optCell(const PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col))
        return std::nullopt;
    return cell(r, row, col);
}
// This parses text output only. NULL becomes 0, and callers that must tell NULL from 0 use
// optIntCell.
int64_t intCell(const PGresult* r, int row, int col) {
    return PQgetisnull(r, row, col) ? 0 : std::stoll(PQgetvalue(r, row, col));
}
std::optional<int64_t> optIntCell(const PGresult* r, int row, int col) {
    if (PQgetisnull(r, row, col))
        return std::nullopt;
    return std::stoll(PQgetvalue(r, row, col));
}
// PostgreSQL prints booleans as 't' or 'f'. A NULL cell is "", so it reads as false.
bool boolCell(const PGresult* r, int row, int col) {
    return PQgetvalue(r, row, col)[0] == 't';
}

// Cells exposes one result row by column number through text, optText, integer, optInteger and
// flag, which sessionFromColumns calls. The numbers follow the order of kSessionColumns.
SessionRow readSession(const PGresult* r, int i) {
    struct Cells {
        const PGresult* r;
        int row;
        std::string text(int col) const { return cell(r, row, col); }
        std::optional<std::string> optText(int col) const { return optCell(r, row, col); }
        int64_t integer(int col) const { return intCell(r, row, col); }
        std::optional<int64_t> optInteger(int col) const { return optIntCell(r, row, col); }
        bool flag(int col) const { return boolCell(r, row, col); }
    };
    return sessionFromColumns(Cells{r, i});
}

// Discards server notices, such as the "already exists, skipping" from CREATE TABLE IF NOT EXISTS
// in migrate, instead of letting libpq print them to stderr.
void quietNotices(void*, const char*) {}

// What every connection is opened with. A database host that goes away (cable, crash, a partition) would leave
// a connection waiting for ever: TCP keepalives find an idle one dead within about 25 s, a user time-out drops one
// whose sent bytes are not acknowledged for 30 s, and the server ends any statement running longer than 60 s. The
// operator's string comes last so that its own values win.
struct ConnectKeys {
    // values only points at the two strings. A ConnectKeys must not outlive them, which holds here
    // because both live in the Pool.
    ConnectKeys(const std::string& connectTimeout, const std::string& conninfo)
        : values{connectTimeout.c_str(), "mirelo-service", "1", "10", "5", "3", "30000",
                 "-c statement_timeout=60000", conninfo.c_str(), nullptr} {}
    // Keys and values pair by index and end with nullptr. With expand_dbname set to 1, libpq
    // parses the "dbname" value as a whole connection string or URL, and its settings override the
    // earlier ones. Keepalives: 10 s idle plus 3 probes × 5 s gives the 25 s.
    const char* keys[10] = {"connect_timeout",     "application_name", "keepalives", "keepalives_idle",
                            "keepalives_interval", "keepalives_count", "tcp_user_timeout", "options",
                            "dbname",              nullptr};
    const char* values[10];
};

// Waits until the connection's socket is ready for `events` or the deadline (steadyMs) passes; false then.
bool waitSocket(PGconn* c, short events, int64_t deadline) {
    // The remaining time is recomputed on every pass, so a poll interrupted by a signal resumes
    // with what is left. Example: interrupted 400 ms into a 1000 ms budget, the next poll waits
    // 600 ms.
    for (;;) {
        const int64_t left = deadline - steadyMs();
        // A negative socket means libpq has no open connection to wait on.
        if (left <= 0 || PQsocket(c) < 0)
            return false;
        pollfd p{PQsocket(c), events, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready > 0)
            return true;
        // A return of 0 is a time-out. The loop goes round and then fails on left <= 0.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// A few connections shared by the threads of the instance. A connection that failed is closed and made again on
// a later use; right after a failed attempt callers are told at once instead of each waiting for a time-out.
class Pool {
public:
    // The connect time-out is kept as a string because it is handed over as a connection keyword
    // value.
    Pool(std::string conninfo, int size, int connectTimeoutS)
        : m_conninfo(std::move(conninfo)), m_size(size), m_connectTimeout(std::to_string(connectTimeoutS)) {}
    // Only idle connections are closed here. Each Lease calls back into the pool when destroyed,
    // so every lease must end before the pool does.
    ~Pool() {
        for (PGconn* c : m_idle)
            PQfinish(c);
    }

    // A connection of its own started without waiting (PQconnectStartParams), with the pool's settings.
    PGconn* startConnect() const {
        // The caller owns the returned connection and must PQfinish it. It does not count against
        // m_open or m_size.
        ConnectKeys k(m_connectTimeout, m_conninfo);
        return PQconnectStartParams(k.keys, k.values, 1);
    }

    // Holds one pooled connection for one call and returns it in the destructor. A connection
    // marked broken is closed instead of being reused.
    class Lease {
    public:
        // fresh means the connection was opened by this take, so a failure on it is not a
        // stale-socket case worth retrying.
        Lease(Pool& pool, PGconn* c, bool fresh) : m_pool(pool), m_conn(c), m_fresh(fresh) {}
        ~Lease() { m_pool.give(m_conn, m_broken); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PGconn* get() const { return m_conn; }
        void broken() { m_broken = true; }
        // A connection kept from before may have been cut while it waited (the database restarted): its first
        // statement may be sent once more on a new connection.
        bool mayRetry() const { return !m_fresh && m_statements == 0; }
        // PQreset closes and reopens the same connection with its original parameters, blocking up
        // to the connect time-out. Marking it fresh allows only one retry.
        bool reconnect() {
            m_fresh = true;
            PQreset(m_conn);
            return PQstatus(m_conn) == CONNECTION_OK;
        }
        // Once any statement has succeeded, a later failure is never resent. This also covers
        // statements after BEGIN, which would run outside the transaction on a new connection.
        void ran() { ++m_statements; }

    private:
        Pool& m_pool;
        PGconn* m_conn;
        bool m_fresh;
        int m_statements = 0;
        bool m_broken = false;
    };

    // m_open counts idle connections, leased ones and connections being opened. Waiting up to 10 s
    // keeps that total at or below m_size.
    std::unique_ptr<Lease> take() {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return !m_idle.empty() || m_open < m_size; }))
            throw StoreUnavailable("all database connections are busy");
        // Taking from the back reuses the most recently returned connection.
        if (!m_idle.empty()) {
            PGconn* c = m_idle.back();
            m_idle.pop_back();
            // PQstatus only reports what libpq last saw, so a connection cut while idle can pass
            // this check. run's mayRetry path deals with that case.
            if (PQstatus(c) == CONNECTION_OK)
                return std::make_unique<Lease>(*this, c, false);
            // A dead idle connection gives up its slot, and the code falls through to open a new
            // one.
            PQfinish(c);
            --m_open;
        }
        // For 500 ms after a failed connect, callers get the last error at once rather than each
        // attempting their own connect.
        if (steadyMs() < m_retryAt)
            throw StoreUnavailable(m_lastError);
        // The slot is reserved before unlocking, so threads connecting at the same time cannot
        // exceed m_size.
        ++m_open;
        // PQconnectdbParams can block up to the connect time-out, so the mutex is not held during
        // it.
        lock.unlock();
        PGconn* c = connect();
        if (PQstatus(c) != CONNECTION_OK) {
            std::string message = PQerrorMessage(c);
            while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
                message.pop_back();
            PQfinish(c);
            lock.lock();
            --m_open;
            m_lastError = "cannot connect to the database: " + message;
            m_retryAt = steadyMs() + 500;
            // The freed slot wakes one waiter, which will then meet the m_retryAt check.
            m_cv.notify_one();
            throw StoreUnavailable(m_lastError);
        }
        PQsetNoticeProcessor(c, quietNotices, nullptr);
        return std::make_unique<Lease>(*this, c, true);
    }

private:
    PGconn* connect() const {
        ConnectKeys k(m_connectTimeout, m_conninfo);
        return PQconnectdbParams(k.keys, k.values, 1);
    }
    // A connection still inside a transaction, or in an aborted one, is closed rather than pooled,
    // so the next lease never inherits an open BEGIN.
    void give(PGconn* c, bool broken) {
        std::lock_guard lock(m_mutex);
        if (broken || PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) {
            PQfinish(c);
            --m_open;
        } else {
            m_idle.push_back(c);
        }
        m_cv.notify_one();
    }

    // Every member after the constants is guarded by m_mutex.
    const std::string m_conninfo;
    const int m_size;
    const std::string m_connectTimeout;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<PGconn*> m_idle;
    // Counts idle connections, leased ones and connections being opened.
    int m_open = 0;
    // A steadyMs time; m_lastError is what callers get until it passes.
    int64_t m_retryAt = 0;
    std::string m_lastError;
};

class PostgresStore final : public Store {
public:
    // m_location is declared before m_pool, so describe reads conninfo before it is moved into the
    // pool. An unparsable string makes the constructor throw, and no connection is made here.
    PostgresStore(std::string conninfo, int poolSize, int connectTimeoutS)
        : m_location(describe(conninfo)), m_pool(std::move(conninfo), poolSize, connectTimeoutS) {}
    // Only the probe needs closing here; the pool member closes its own idle connections.
    ~PostgresStore() override { dropProbe(); }

    std::string kind() const override { return "postgresql"; }
    std::string location() const override { return m_location; }
    // Goes through connection(), which migrates first, so once that succeeds this reports
    // kMigrations.size(). It reports 0 only for an empty schema_version table.
    int schemaVersion() override {
        auto c = connection();
        const ResultPtr r = run(*c, "SELECT version FROM schema_version", {});
        return PQntuples(r.get()) ? int(intCell(r.get(), 0, 0)) : 0;
    }
    // On a connection of its own, never one of the pool's (those may all be waiting on the database), and
    // without blocking past the deadline anywhere: a server that accepts connections and then stops answering
    // (frozen, swapping, stopped with SIGSTOP) leaves the kernel acknowledging every byte, so neither keepalives
    // nor time-outs of the socket would notice.
    bool reachable(int timeoutMs) override {
        // One shared probe connection, so probes run one at a time.
        std::lock_guard lock(m_probeMutex);
        // A single deadline covers connecting, sending and reading. Example: with timeoutMs 2000,
        // a connect that takes 1500 ms leaves 500 ms for the query.
        const int64_t deadline = steadyMs() + timeoutMs;
        if (!m_probe || PQstatus(m_probe) != CONNECTION_OK) {
            dropProbe();
            m_probe = m_pool.startConnect();
            // CONNECTION_BAD straight away means the options could not be used or no connection
            // could be allocated, so there is no socket to wait on.
            if (!m_probe || PQstatus(m_probe) == CONNECTION_BAD)
                return dropProbe();
            // Until the first call of PQconnectPoll the connection behaves as if it had asked for writing.
            for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
                // Each pass waits for whichever direction PQconnectPoll last asked for, until it
                // reports OK or FAILED.
                if (st == PGRES_POLLING_FAILED ||
                    !waitSocket(m_probe, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
                    return dropProbe();
                st = PQconnectPoll(m_probe);
            }
            PQsetNoticeProcessor(m_probe, [](void*, const char*) {}, nullptr);
            // In nonblocking mode PQsendQuery and PQflush return instead of blocking on a full
            // socket buffer. This keeps the deadline binding while sending.
            if (PQsetnonblocking(m_probe, 1) != 0)
                return dropProbe();
        }
        if (!PQsendQuery(m_probe, "SELECT 1"))
            return dropProbe();
        // PQflush returns 1 while data is still queued, 0 when everything is sent and -1 on
        // failure.
        for (int flushed; (flushed = PQflush(m_probe)) != 0;)
            if (flushed < 0 || !waitSocket(m_probe, POLLOUT, deadline))
                return dropProbe();
        // Reads until a whole result is in. A dead or silent server ends this loop only through
        // the deadline.
        while (PQisBusy(m_probe))
            if (!waitSocket(m_probe, POLLIN, deadline) || !PQconsumeInput(m_probe))
                return dropProbe();
        bool ok = true;
        // Every result is drained until null so the connection is idle for the next probe. Any
        // result other than rows marks the probe failed and drops it.
        while (PGresult* r = PQgetResult(m_probe)) {
            ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
            PQclear(r);
        }
        return ok ? true : dropProbe();
    }

    // The instance row is written with the database clock. Re-registering an existing id keeps its
    // started_at, name, version and workers from the first insert and only refreshes the heartbeat
    // and clears stopped.
    void startInstance(const InstanceRow& me) override {
        auto c = connection();
        run(*c,
            "INSERT INTO instances (id, name, version, workers, started_at, heartbeat_at) VALUES ($1, $2, $3, $4, " +
                kNow + ", " + kNow + ") ON CONFLICT (id) DO UPDATE SET heartbeat_at = EXCLUDED.heartbeat_at, stopped = false",
            Params().text(me.id).text(me.name).text(me.version).integer(me.workers));
    }
    // If deleteOlderThan has already removed the row, this matches nothing and does not recreate
    // it.
    void heartbeat(const std::string& instanceId) override {
        auto c = connection();
        run(*c, "UPDATE instances SET heartbeat_at = " + kNow + ", stopped = false WHERE id = $1",
            Params().text(instanceId));
    }
    void stopInstance(const std::string& instanceId) override {
        auto c = connection();
        run(*c, "UPDATE instances SET heartbeat_at = " + kNow + ", stopped = true WHERE id = $1",
            Params().text(instanceId));
    }
    // Column 5 is the heartbeat's age in ms, for example 12000 for a heartbeat 12 s ago. Column 7
    // counts sessions this instance holds under an unexpired lease. The braces fill InstanceRow's
    // members in declaration order.
    std::vector<InstanceRow> instances() override {
        auto c = connection();
        const ResultPtr r = run(*c,
                                "SELECT i.id, i.name, i.version, i.workers, i.started_at, " + kNow +
                                    " - i.heartbeat_at, i.stopped, (SELECT count(*) FROM sessions s WHERE "
                                    "s.lease_instance = i.id AND s.lease_token IS NOT NULL AND s.lease_until >= " +
                                    kNow + ") FROM instances i ORDER BY i.started_at DESC",
                                {});
        std::vector<InstanceRow> out;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back({cell(r.get(), i, 0), cell(r.get(), i, 1), cell(r.get(), i, 2), int(intCell(r.get(), i, 3)),
                           intCell(r.get(), i, 4), intCell(r.get(), i, 5), boolCell(r.get(), i, 6),
                           intCell(r.get(), i, 7)});
        return out;
    }

    // The stored values are the totals for the instance, replaced rather than added to. One
    // transaction means readers see either the whole set or none of it. An empty vector is only
    // BEGIN and COMMIT.
    void saveRequestCounts(const std::string& instanceId, const std::vector<RequestCount>& counts) override {
        auto c = connection();
        transaction(*c, [&] {
            for (const auto& r : counts)
                run(*c,
                    "INSERT INTO request_counts (instance_id, route, count, client_errors, server_errors) "
                    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (instance_id, route) DO UPDATE SET count = EXCLUDED.count, "
                    "client_errors = EXCLUDED.client_errors, server_errors = EXCLUDED.server_errors",
                    Params().text(instanceId).text(r.route).integer(r.count).integer(r.clientErrors)
                        .integer(r.serverErrors));
        });
    }
    // Sums across all instances. Rows of an instance removed by deleteOlderThan disappear with it
    // through the cascade.
    std::vector<RequestCount> requestCounts() override {
        auto c = connection();
        const ResultPtr r = run(*c,
                                "SELECT route, sum(count), sum(client_errors), sum(server_errors) FROM request_counts "
                                "GROUP BY route ORDER BY route",
                                {});
        std::vector<RequestCount> out;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back({cell(r.get(), i, 0), intCell(r.get(), i, 1), intCell(r.get(), i, 2), intCell(r.get(), i, 3)});
        return out;
    }

    // The file is opened before taking a connection, so an unreadable file never holds a pool
    // slot. The session and all its chunks commit together or not at all.
    void createSession(const SessionRow& row, const std::filesystem::path& audioFile) override {
        std::ifstream in(audioFile, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + audioFile.string());
        auto c = connection();
        transaction(*c, [&] {
            run(*c,
                "INSERT INTO sessions (id, status, source, title, mime_type, duration_ms, want_summary, transcript, "
                "summary, attempts, created_at, updated_at) VALUES ($1, 'queued', $2, $3, $4, $5, $6, '', '', 0, $7, $7)",
                Params().text(row.id).text(row.source).text(row.title).text(row.mimeType).optInteger(row.durationMs)
                    .boolean(row.wantSummary).integer(row.createdAt));
            // One buffer is reused for every chunk; substr passes only the bytes actually read.
            std::string chunk(kChunkBytes, '\0');
            // The last short read sets eof, and gcount still reports its size. A file of exactly 2
            // MiB gives two full reads, and then a third read of 0 bytes ends the loop. An empty
            // file stores no audio rows.
            for (int seq = 0; in; ++seq) {
                in.read(chunk.data(), std::streamsize(chunk.size()));
                const auto got = size_t(in.gcount());
                if (got == 0)
                    break;
                run(*c, "INSERT INTO session_audio (session_id, seq, bytes) VALUES ($1, $2, $3)",
                    Params().text(row.id).integer(seq).bytes(chunk.substr(0, got)));
            }
            // bad() separates a read error from end of file. Throwing here rolls back the session
            // row too.
            if (in.bad())
                throw std::runtime_error("cannot read " + audioFile.string());
        });
        // The file is removed only after the commit. If the transaction threw, the file stays. A
        // failed removal is ignored.
        std::error_code ignored;
        std::filesystem::remove(audioFile, ignored);
    }

    std::optional<SessionRow> session(const std::string& id) override {
        auto c = connection();
        const ResultPtr r = run(*c, "SELECT " + kSessionColumns + " FROM sessions s WHERE s.id = $1", Params().text(id));
        if (PQntuples(r.get()) == 0)
            return std::nullopt;
        return readSession(r.get(), 0);
    }

    // Title, transcript and summary are replaced by '' to keep the list small. The positions match
    // kSessionColumns, so readSession still applies.
    std::vector<SessionRow> recentSessions(int limit) override {
        auto c = connection();
        const ResultPtr r = run(*c,
                                "SELECT s.id, s.status, s.source, '', s.mime_type, s.duration_ms, s.want_summary, '', "
                                "'', s.error, s.attempts, s.created_at, s.updated_at, s.started_at, s.finished_at, "
                                "s.transcribe_ms, s.summarize_ms, COALESCE(s.lease_token, ''), "
                                "COALESCE(s.lease_instance, '') FROM sessions s ORDER BY s.created_at DESC LIMIT $1",
                                Params().integer(limit));
        std::vector<SessionRow> out;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back(readSession(r.get(), i));
        return out;
    }

    int64_t countSessions(const std::string& status) override {
        auto c = connection();
        const ResultPtr r = run(*c, "SELECT count(*) FROM sessions WHERE status = $1", Params().text(status));
        return intCell(r.get(), 0, 0);
    }

    // The query picks the oldest queued session, or one whose lease has run out by the database
    // clock, with id breaking ties. Reclaiming an expired lease adds one attempt, while a first
    // claim adds none. A fresh token makes the earlier holder's renew, update and finish calls
    // match no row. Example: leaseMs 30000 gives lease_until = database now + 30 s.
    std::optional<SessionRow> claimSession(const std::string& instanceId, int64_t leaseMs) override {
        auto c = connection();
        // SKIP LOCKED: a session another instance is claiming right now is passed over, not waited for.
        const ResultPtr r = run(
            *c,
            "WITH c AS (SELECT id FROM sessions WHERE status = 'queued' OR (status IN ('transcribing', 'summarizing') "
            "AND lease_until < " + kNow + ") ORDER BY created_at, id LIMIT 1 FOR UPDATE SKIP LOCKED) "
            "UPDATE sessions s SET lease_token = $1, lease_instance = $2, lease_until = " + kNow + " + $3, "
            "attempts = s.attempts + CASE WHEN s.status = 'queued' THEN 0 ELSE 1 END, "
            "status = CASE WHEN s.status = 'summarizing' THEN 'summarizing' ELSE 'transcribing' END, "
            "started_at = COALESCE(s.started_at, $4), updated_at = $4 FROM c WHERE s.id = c.id RETURNING " +
                kSessionColumns,
            Params().text(newUuid()).text(instanceId).integer(leaseMs).integer(nowMs()));
        if (PQntuples(r.get()) == 0)
            return std::nullopt;
        return readSession(r.get(), 0);
    }

    // Returns true only if exactly one row matched, meaning the caller still holds the token and
    // the session is still in progress. PQcmdTuples gives that count as text.
    bool renewLease(const std::string& id, const std::string& token, int64_t leaseMs) override {
        auto c = connection();
        const ResultPtr r = run(*c,
                                "UPDATE sessions SET lease_until = " + kNow + " + $3 WHERE id = $1 AND lease_token = $2 "
                                "AND status IN ('transcribing', 'summarizing')",
                                Params().text(id).text(token).integer(leaseMs));
        return std::string(PQcmdTuples(r.get())) == "1";
    }

    // A transcribing session goes back to queued without an attempt. A summarizing one keeps its
    // status with lease_until 0, which is below the current time, so claimSession takes it again
    // at once and counts an attempt. Clearing the token removes it from instances()' lease count.
    bool releaseLease(const std::string& id, const std::string& token) override {
        auto c = connection();
        const ResultPtr r = run(*c,
                                "UPDATE sessions SET lease_token = NULL, lease_until = 0, "
                                "status = CASE WHEN status = 'transcribing' THEN 'queued' ELSE status END "
                                "WHERE id = $1 AND lease_token = $2 AND status IN ('transcribing', 'summarizing')",
                                Params().text(id).text(token));
        return std::string(PQcmdTuples(r.get())) == "1";
    }

    // False means the lease was lost to another claim or the session is no longer in progress.
    bool updateClaimed(const SessionRow& row) override {
        auto c = connection();
        return writeClaimed(*c, row, false);
    }

    // The audio is deleted in the same transaction, and only if the final write matched. A lost
    // lease therefore leaves the audio in place.
    bool finishClaimed(const SessionRow& row) override {
        auto c = connection();
        bool done = false;
        transaction(*c, [&] {
            done = writeClaimed(*c, row, true);
            if (done)
                run(*c, "DELETE FROM session_audio WHERE session_id = $1", Params().text(row.id));
        });
        return done;
    }

    // Chunks are fetched as seq 0 to n−1 after counting them. A sequence with a gap, or rows
    // removed in between, gives nullopt. A binary result makes bytea arrive as raw bytes rather
    // than in its text form.
    std::optional<SessionAudio> sessionAudio(const SessionRow& row, const std::filesystem::path& scratchDir) override {
        auto c = connection();
        const ResultPtr count =
            run(*c, "SELECT count(*) FROM session_audio WHERE session_id = $1", Params().text(row.id));
        const int64_t chunks = intCell(count.get(), 0, 0);
        if (chunks == 0)
            return std::nullopt;
        SessionAudio audio{{}, TempFile(scratchDir, ".audio")};
        audio.path = audio.copy->path();
        std::ofstream out(audio.path, std::ios::binary | std::ios::trunc);
        // One chunk per round trip: a long recording is never held in memory whole.
        for (int64_t seq = 0; seq < chunks; ++seq) {
            const ResultPtr r = run(*c, "SELECT bytes FROM session_audio WHERE session_id = $1 AND seq = $2",
                                    Params().text(row.id).integer(seq), /*binaryResult=*/true);
            if (PQntuples(r.get()) != 1)
                return std::nullopt;
            out.write(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0));
        }
        out.close();
        // Close flushes first, so a failed final write shows up here.
        if (!out)
            throw std::runtime_error("cannot write " + audio.path.string());
        return audio;
    }

    void insertHistory(const HistoryRow& row) override {
        auto c = connection();
        run(*c, "INSERT INTO history (id, mode, raw_text, result_text, created_at) VALUES ($1, $2, $3, $4, $5)",
            Params().text(row.id).text(row.mode).text(row.rawText).text(row.resultText).integer(row.createdAt));
    }

    std::vector<HistoryRow> history(int limit) override {
        auto c = connection();
        const ResultPtr r = run(*c,
                                "SELECT id, mode, raw_text, result_text, created_at FROM history "
                                "ORDER BY created_at DESC LIMIT $1",
                                Params().integer(limit));
        std::vector<HistoryRow> out;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            out.push_back({cell(r.get(), i, 0), cell(r.get(), i, 1), cell(r.get(), i, 2), cell(r.get(), i, 3),
                           intCell(r.get(), i, 4)});
        return out;
    }

    // Each DELETE commits on its own. Unfinished sessions are never removed. Deleting sessions
    // takes their audio rows with them, and deleting instances takes their request_counts, through
    // ON DELETE CASCADE.
    void deleteOlderThan(int64_t cutoffMs) override {
        auto c = connection();
        for (const char* sql : {"DELETE FROM sessions WHERE finished_at IS NOT NULL AND finished_at < $1",
                                "DELETE FROM history WHERE created_at < $1",
                                "DELETE FROM instances WHERE heartbeat_at < $1"})
            run(*c, sql, Params().integer(cutoffMs));
    }

private:
    using Conn = Pool::Lease;

    // The atomic flag keeps later calls off the mutex. The first caller migrates on its leased
    // connection while the others wait. If migrate throws, the flag stays false and the next call
    // tries again.
    std::unique_ptr<Conn> connection() {
        auto c = m_pool.take();
        if (!m_schemaReady) {
            std::lock_guard lock(m_schemaMutex);
            if (!m_schemaReady) {
                migrate(*c);
                m_schemaReady = true;
            }
        }
        return c;
    }

    // Runs one statement; a failure that means the database is out of reach becomes StoreUnavailable and the
    // connection is dropped, anything else is an error of ours.
    static ResultPtr run(Conn& c, const std::string& sql, const Params& params, bool binaryResult = false) {
        // The values and lengths are kept in locals so that both the first attempt and a retry use
        // the same pointers.
        const auto values = params.values();
        const auto lengths = params.lengths();
        // No parameter types are given, so the server infers them. A null result, from libpq being
        // unable to allocate one, is treated as a fatal error.
        ResultPtr r(PQexecParams(c.get(), sql.c_str(), params.count(), nullptr, values.data(), lengths.data(),
                                 params.formats().data(), binaryResult ? 1 : 0),
                    &PQclear);
        ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        // The statement is resent only when the connection itself is down, it came from the idle
        // list and nothing has run on it yet. A statement error on a live connection is never
        // repeated.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && c.mayRetry() &&
            PQstatus(c.get()) != CONNECTION_OK && c.reconnect()) {
            r.reset(PQexecParams(c.get(), sql.c_str(), params.count(), nullptr, values.data(), lengths.data(),
                                 params.formats().data(), binaryResult ? 1 : 0));
            status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        }
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            c.ran();
            return r;
        }
        // A null result leaves only the connection's own message.
        std::string message = r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c.get());
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        // With no SQLSTATE, the failure is counted as an unreachable database.
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        const std::string code = state ? state : "";
        // 08: connection exception, 57P: the server is shutting down or restarting, 53: out of resources.
        if (PQstatus(c.get()) != CONNECTION_OK || code.empty() || code.rfind("08", 0) == 0 ||
            code.rfind("57P", 0) == 0 || code.rfind("53", 0) == 0) {
            // Marking the lease broken makes the pool close this connection instead of reusing it.
            c.broken();
            throw StoreUnavailable("database: " + message);
        }
        // Errors such as a constraint violation leave the connection usable, and it goes back to
        // the pool once idle.
        throw std::runtime_error("database: " + message);
    }

    // BEGIN goes through run, so a stale pooled connection is retried at BEGIN. After that, ran()
    // prevents any statement inside the transaction from being resent on a new connection.
    template <typename F>
    static void transaction(Conn& c, F&& body) {
        run(c, "BEGIN", {});
        try {
            body();
            run(c, "COMMIT", {});
        } catch (...) {
            // The rollback's own outcome is ignored. If it could not run, give sees a non-idle
            // transaction and closes the connection.
            if (PQstatus(c.get()) == CONNECTION_OK)
                PQclear(PQexec(c.get(), "ROLLBACK"));
            throw;
        }
    }

    // The parameters are numbered by the order of the Params calls: $1 id, $2 token, through $11
    // summarizeMs. The row is written only while the token still matches and the session is in
    // progress. The final write also clears the lease.
    static bool writeClaimed(Conn& c, const SessionRow& r, bool final) {
        const ResultPtr res = run(
            c,
            std::string("UPDATE sessions SET status = $3, transcript = $4, summary = $5, error = $6, updated_at = $7, "
                        "started_at = $8, finished_at = $9, transcribe_ms = $10, summarize_ms = $11") +
                (final ? ", lease_token = NULL, lease_until = NULL" : "") +
                " WHERE id = $1 AND lease_token = $2 AND status IN ('transcribing', 'summarizing')",
            Params().text(r.id).text(r.leaseToken).text(r.status).text(r.transcript).text(r.summary).optText(r.error)
                .integer(r.updatedAt).optInteger(r.startedAt).optInteger(r.finishedAt).optInteger(r.transcribeMs)
                .optInteger(r.summarizeMs));
        return std::string(PQcmdTuples(res.get())) == "1";
    }

    // Each pass is one transaction holding the advisory lock until commit. Example: a fresh
    // database runs step 0 and reaches version 1, then step 1 and version 2. The third pass sees 2
    // >= 2 and stops. An instance waiting on the lock then reads the new version and skips the
    // steps. A failing step rolls back and leaves the version unchanged.
    static void migrate(Conn& c) {
        for (;;) {
            bool done = false;
            transaction(c, [&] {
                run(c, "SELECT pg_advisory_xact_lock($1)", Params().integer(kSchemaLockKey));
                // This runs after taking the lock, so two instances starting together never race
                // to create the table.
                run(c, "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)", {});
                const ResultPtr r = run(c, "SELECT version FROM schema_version", {});
                const int version = PQntuples(r.get()) ? int(intCell(r.get(), 0, 0)) : 0;
                if (version >= int(kMigrations.size())) {
                    done = true;
                    return;
                }
                for (const auto& sql : kMigrations[size_t(version)])
                    run(c, sql, {});
                // The table is kept at exactly one row.
                run(c, "DELETE FROM schema_version", {});
                run(c, "INSERT INTO schema_version (version) VALUES ($1)", Params().integer(version + 1));
                logLine("database schema upgraded to version " + std::to_string(version + 1));
            });
            if (done)
                return;
        }
    }

    // user@host:port/database, never the password.
    static std::string describe(const std::string& conninfo) {
        // The result has the form user@host:port/database, with no password.
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
        if (!options) {
            PQfreemem(error);
            throw std::invalid_argument("MIRELO_DATABASE_URL is not a connection string libpq understands");
        }
        std::map<std::string, std::string> v;
        // PQconninfoParse returns every known keyword, ending with a null keyword. val is null for
        // any keyword the string does not set.
        for (PQconninfoOption* o = options; o->keyword; ++o)
            if (o->val)
                v[o->keyword] = o->val;
        PQconninfoFree(options);
        std::string out;
        if (!v["user"].empty())
            out += v["user"] + "@";
        out += v["host"].empty() ? (v["hostaddr"].empty() ? "localhost" : v["hostaddr"]) : v["host"];
        if (!v["port"].empty())
            out += ":" + v["port"];
        out += "/" + v["dbname"];
        return out;
    }

    // Closes the probe's connection (after a failure: the next probe connects again); false, for the callers.
    bool dropProbe() {
        // Returns false so that failure paths can end with return dropProbe().
        if (m_probe)
            PQfinish(m_probe);
        m_probe = nullptr;
        return false;
    }

    const std::string m_location;
    Pool m_pool;
    std::mutex m_probeMutex;
    // Guarded by m_probeMutex and never handed to the pool.
    PGconn* m_probe = nullptr;
    std::mutex m_schemaMutex;
    std::atomic<bool> m_schemaReady{false};
};

} // namespace

// Constructing the store only parses the string. The first connection and the migration happen on
// the first store call that takes a pooled connection. reachable does not do so.
std::unique_ptr<Store> makePostgresStore(const std::string& connection, int poolSize, int connectTimeoutS) {
    return std::make_unique<PostgresStore>(connection, poolSize, connectTimeoutS);
}
