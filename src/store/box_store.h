#pragma once

#include "common/errors.h"

#include <QString>
#include <QStringList>
#include <QThread>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

// A storage failure (the box file cannot be opened, read or written).
class StorageError : public AppError {
public:
    using AppError::AppError;
    QString textForm() const override { return QStringLiteral("StorageException: ") + message(); }
};

// One named box of text values keyed by text, kept in its own SQLite file "<name>.sqlite" in the store's folder.
// Every write is in the box's log when it returns (WAL): it survives a crash of the process, and a power loss can
// drop only the last writes, never leave the box inconsistent. A group of writes can be made atomic with
// transaction().
class Box {
public:
    Box(const QString& directory, const QString& name);
    ~Box();
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    const QString& name() const { return m_name; }
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    void put(std::string_view key, std::string_view value);
    void remove(std::string_view key);
    void clear();
    qint64 count() const;
    // The SQLite journal mode and sync level of the connection ("wal", 1 = NORMAL), as SQLite reports them.
    std::pair<std::string, int> durability() const;
    // Calls `visit` with each value, in no particular order.
    void forEachValue(const std::function<void(std::string_view value)>& visit) const;
    void forEach(const std::function<void(std::string_view key, std::string_view value)>& visit) const;

    // Runs `body` inside one transaction: either all of its writes land or, when it throws, none do.
    void transaction(const std::function<void()>& body);

    // Test hook: called before every write; throwing from it simulates a failing disk.
    void setWriteFaultHook(std::function<void()> hook) { m_faultHook = std::move(hook); }

private:
    void exec(const char* sql);
    [[noreturn]] void fail(const char* what) const;
    void beforeWrite() const;

    QString m_name;
    sqlite3* m_db = nullptr;
    struct Statements;
    std::unique_ptr<Statements> m_stmts;
    std::function<void()> m_faultHook;
    int m_txDepth = 0;
};

// The key-value box store: one folder, one file per box, boxes opened once and kept open.
class BoxStore {
public:
    // The process-wide store used by the application.
    static BoxStore& instance();

    BoxStore() = default;
    explicit BoxStore(const QString& directory) { init(directory); }
    ~BoxStore();
    BoxStore(const BoxStore&) = delete;
    BoxStore& operator=(const BoxStore&) = delete;

    // Chooses the folder (created when missing), once: the boxes handed out stay open for the store's life, so
    // a second init throws StateError. Throws StorageError when the folder cannot be used (init may then be
    // tried again).
    void init(const QString& directory);
    const QString& directory() const { return m_dir; }

    // Opens the box on first use and returns the same box afterwards. Waits for a background opening first.
    Box& openBox(const QString& name);

    // Opens these boxes on a thread of its own, after init(): at start-up, while the window is built. A new folder
    // makes SQLite wait for the disk (the first synchronous writes of each file), which is no work for the UI
    // thread. The next openBox() of any box waits for that thread; a box it could not open throws there.
    void openInBackground(const QStringList& names);

private:
    void joinOpening();

    QString m_dir;
    std::map<QString, std::unique_ptr<Box>> m_boxes;
    std::unique_ptr<QThread> m_opening;
    std::map<QString, std::unique_ptr<Box>> m_opened;   // written by the opening thread, read after joining it
    std::map<QString, std::exception_ptr> m_openErrors; // likewise
};
