#include "store/box_store.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <sqlite3.h>

struct Box::Statements {
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* remove = nullptr;
    ~Statements() {
        sqlite3_finalize(get);
        sqlite3_finalize(put);
        sqlite3_finalize(remove);
    }
};

namespace {

// Resets a statement when the scope ends, whatever happened.
struct StmtReset {
    sqlite3_stmt* s;
    // Resetting readies the cached statement for its next use, and clearing the bindings drops the
    // pointers to the caller's key and value.
    ~StmtReset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

// SQLITE_STATIC: SQLite reads the caller's bytes without copying, so they must stay alive until
// StmtReset clears the binding.
void bindText(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_STATIC);
}

// Points into SQLite's row buffer, valid only until the next step, reset or finalize; a NULL
// column gives an empty view.
std::string_view columnText(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string_view(p, size_t(sqlite3_column_bytes(s, i))) : std::string_view();
}

} // namespace

Box::Box(const QString& directory, const QString& name) : m_name(name), m_stmts(std::make_unique<Statements>()) {
    const QString path = QDir(directory).filePath(name + QStringLiteral(".sqlite"));
    // NOMUTEX: SQLite does not lock this connection, so one thread at a time may use the box;
    // BoxStore hands over a box opened on its thread only after joining it.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const QString msg = QStringLiteral("cannot open box %1: %2")
                                .arg(path, QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "out of memory"));
        // A failed open can still return a handle, which must be closed; a null handle means
        // SQLite could not allocate one.
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StorageError(msg);
    }
    try {
        sqlite3_busy_timeout(m_db, 2000);
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode NORMAL syncs at checkpoints, not at every commit: a commit is a write() into the log, so a
        // history save on the UI thread no longer waits for the disk. A crash of the process loses nothing
        // committed, and the box stays consistent after a power loss, which can only drop the last commits.
        exec("PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE IF NOT EXISTS box (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
        auto prepare = [this](const char* sql, sqlite3_stmt** out) {
            // PERSISTENT: the three statements live as long as the box and are reused by every
            // get, put and remove.
            if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK)
                fail("prepare");
        };
        prepare("SELECT value FROM box WHERE key = ?1", &m_stmts->get);
        prepare("INSERT OR REPLACE INTO box (key, value) VALUES (?1, ?2)", &m_stmts->put);
        prepare("DELETE FROM box WHERE key = ?1", &m_stmts->remove);
    } catch (...) {
        // A throwing constructor runs no destructor, so the statements and connection are freed
        // here; statements first, since sqlite3_close refuses a connection with unfinalized
        // statements.
        m_stmts.reset();
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

Box::~Box() {
    m_stmts.reset();
    sqlite3_close(m_db);
}

void Box::fail(const char* what) const {
    throw StorageError(
        QStringLiteral("box %1: %2 failed: %3").arg(m_name, QString::fromUtf8(what), QString::fromUtf8(sqlite3_errmsg(m_db))));
}

void Box::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const QString msg = QStringLiteral("box %1: %2").arg(m_name, QString::fromUtf8(err ? err : "error"));
        sqlite3_free(err);
        throw StorageError(msg);
    }
}

void Box::beforeWrite() const {
    if (m_faultHook)
        m_faultHook();
}

std::optional<std::string> Box::get(std::string_view key) const {
    sqlite3_stmt* s = m_stmts->get;
    StmtReset reset{s};
    bindText(s, 1, key);
    const int rc = sqlite3_step(s);
    // The value is copied out here, before StmtReset runs at scope end and invalidates the column
    // text.
    if (rc == SQLITE_ROW)
        return std::string(columnText(s, 0));
    if (rc != SQLITE_DONE)
        fail("read");
    return std::nullopt;
}

bool Box::contains(std::string_view key) const {
    return get(key).has_value();
}

void Box::put(std::string_view key, std::string_view value) {
    // The fault hook runs before SQLite is touched, so a simulated failure leaves the box
    // unchanged.
    beforeWrite();
    sqlite3_stmt* s = m_stmts->put;
    StmtReset reset{s};
    bindText(s, 1, key);
    bindText(s, 2, value);
    // INSERT OR REPLACE overwrites an existing key; anything but SQLITE_DONE, such as a lock still
    // held after the busy timeout, throws.
    if (sqlite3_step(s) != SQLITE_DONE)
        fail("write");
}

void Box::remove(std::string_view key) {
    beforeWrite();
    sqlite3_stmt* s = m_stmts->remove;
    StmtReset reset{s};
    bindText(s, 1, key);
    if (sqlite3_step(s) != SQLITE_DONE)
        fail("delete");
}

void Box::clear() {
    beforeWrite();
    exec("DELETE FROM box");
}

qint64 Box::count() const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM box", -1, &s, nullptr) != SQLITE_OK)
        fail("count");
    qint64 n = 0;
    if (sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

std::pair<std::string, int> Box::durability() const {
    std::pair<std::string, int> out{std::string(), -1};
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        out.first = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    s = nullptr;
    if (sqlite3_prepare_v2(m_db, "PRAGMA synchronous", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        out.second = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return out;
}

// The views given to `visit` are valid only during that call; a throw from `visit` finalizes the
// scan before it propagates.
void Box::forEach(const std::function<void(std::string_view, std::string_view)>& visit) const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT key, value FROM box", -1, &s, nullptr) != SQLITE_OK)
        fail("scan");
    int rc;
    try {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            visit(columnText(s, 0), columnText(s, 1));
    } catch (...) {
        sqlite3_finalize(s);
        throw;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE)
        fail("scan");
}

void Box::forEachValue(const std::function<void(std::string_view)>& visit) const {
    forEach([&](std::string_view, std::string_view value) { visit(value); });
}

void Box::transaction(const std::function<void()>& body) {
    // A throw in a nested body propagates to the outermost call, which rolls back the whole
    // transaction.
    if (m_txDepth > 0) {
        // Nested use joins the outer transaction.
        body();
        return;
    }
    // IMMEDIATE takes the write lock at once, so a held lock fails here, after the busy timeout,
    // not at the body's first write.
    exec("BEGIN IMMEDIATE");
    ++m_txDepth;
    try {
        body();
    } catch (...) {
        // The depth drops before the rollback so the box can begin a new transaction after the
        // exception.
        --m_txDepth;
        char* err = nullptr;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, &err);
        sqlite3_free(err);
        throw;
    }
    --m_txDepth;
    try {
        exec("COMMIT");
    } catch (...) {
        // A failed COMMIT can leave the transaction open; rolling back ends it so the next BEGIN
        // does not fail.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

BoxStore& BoxStore::instance() {
    static BoxStore store;
    return store;
}

void BoxStore::init(const QString& directory) {
    if (!m_dir.isEmpty())
        throw StateError(QStringLiteral("box store already initialised in %1").arg(m_dir));
    if (directory.isEmpty())
        throw StorageError(QStringLiteral("no storage folder"));
    QDir dir(directory);
    if (!dir.exists() && !QDir().mkpath(directory))
        throw StorageError(QStringLiteral("cannot create storage folder %1").arg(directory));
    if (!QFileInfo(directory).isWritable())
        throw StorageError(QStringLiteral("storage folder %1 is not writable").arg(directory));
    m_dir = QFileInfo(directory).absoluteFilePath();
}

BoxStore::~BoxStore() {
    joinOpening();
}

void BoxStore::openInBackground(const QStringList& names) {
    if (m_dir.isEmpty())
        throw StorageError(QStringLiteral("box store not initialised"));
    // An earlier opening thread is joined first, so at most one runs and the names it opened are
    // skipped.
    joinOpening();
    QStringList todo;
    for (const QString& name : names)
        if (!m_boxes.count(name))
            todo << name;
    // The thread gets the names and folder by value and writes only m_opened and m_openErrors,
    // which are read only after wait().
    m_opening.reset(QThread::create([this, todo, dir = m_dir] {
        for (const QString& name : todo) {
            try {
                m_opened.emplace(name, std::make_unique<Box>(dir, name));
            } catch (...) {
                m_openErrors.emplace(name, std::current_exception());
            }
        }
    }));
    m_opening->setObjectName(QStringLiteral("mirelo-storage-open"));
    m_opening->start();
}

void BoxStore::joinOpening() {
    if (!m_opening)
        return;
    m_opening->wait();
    m_opening.reset();
    for (auto& [name, box] : m_opened)
        m_boxes.emplace(name, std::move(box));
    m_opened.clear();
}

Box& BoxStore::openBox(const QString& name) {
    if (m_dir.isEmpty())
        throw StorageError(QStringLiteral("box store not initialised"));
    joinOpening();
    // What the background opening met is thrown once; the next call tries again.
    if (auto failed = m_openErrors.find(name); failed != m_openErrors.end()) {
        const std::exception_ptr error = failed->second;
        m_openErrors.erase(failed);
        std::rethrow_exception(error);
    }
    auto it = m_boxes.find(name);
    if (it == m_boxes.end())
        it = m_boxes.emplace(name, std::make_unique<Box>(m_dir, name)).first;
    // Boxes are never erased and map nodes do not move, so the reference holds for the store's
    // life.
    return *it->second;
}
