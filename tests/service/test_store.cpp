// The store contract, one table of cases run against both stores: the SQLite file and PostgreSQL (a real cluster
// started by the test). Sessions with their audio, claims under leases, exactly-once completion, history,
// retention, instances and the schema.

#include "pg_cluster.h"
#include "store/store.h"
#include "core/util.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <sqlite3.h>
#include <QTest>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that tell where each part came from: a misplaced or lost chunk changes them.
std::string patternBytes(size_t size, int seed) {
    std::string out(size, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

SessionRow newRow(int64_t createdAt, const std::string& title = "周会") {
    SessionRow r;
    r.id = newUuid();
    r.status = "queued";
    r.source = "microphone";
    r.title = title;
    r.mimeType = "audio/mp4";
    r.durationMs = 2000;
    r.createdAt = r.updatedAt = createdAt;
    return r;
}

} // namespace

class TestStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    std::unique_ptr<PgCluster> m_pg;
    int m_case = 0;
    std::filesystem::path m_scratch;

    std::unique_ptr<Store> open(const QString& kind, std::filesystem::path* sqliteDir = nullptr) {
        if (kind == QLatin1String("postgresql")) {
            const QString url = m_pg->freshDatabase();
            if (url.isEmpty())
                return nullptr;
            return makePostgresStore(url.toStdString(), 8, 3);
        }
        const std::filesystem::path dir = m_tmp.path().toStdString() + "/case-" + std::to_string(++m_case);
        std::filesystem::create_directories(dir / "audio");
        if (sqliteDir)
            *sqliteDir = dir;
        return makeSqliteStore(dir / "mirelo-service.db", dir / "audio");
    }

    // A file the store takes over.
    std::filesystem::path audioFile(const std::string& bytes) {
        const std::filesystem::path p = m_scratch / (newUuid() + ".upload");
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    SessionRow create(Store& store, int64_t createdAt, const std::string& bytes = "audio") {
        SessionRow r = newRow(createdAt);
        store.createSession(r, audioFile(bytes));
        return r;
    }

    static void stores() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_tmp.isValid());
        m_scratch = m_tmp.path().toStdString() + "/scratch";
        std::filesystem::create_directories(m_scratch);
        QVERIFY2(PgCluster::available(), "PostgreSQL 15 server programs are missing: run scripts/install-deps.sh");
        m_pg = std::make_unique<PgCluster>();
        QVERIFY2(m_pg->create(), qPrintable(m_pg->error()));
    }

    // An upload is stored with its audio (several chunks) and read back byte for byte; the uploaded file is taken
    // over; listings leave out the texts.
    void sessionWithAudio_data() { stores(); }
    void sessionWithAudio() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        const std::string bytes = patternBytes((5u << 20) / 2 + 17, 1); // 2.5 MiB: three chunks of at most 1 MiB
        SessionRow row = newRow(1000, "产品评审");
        row.wantSummary = false;
        row.durationMs.reset();
        const std::filesystem::path upload = audioFile(bytes);
        store->createSession(row, upload);
        QVERIFY(!std::filesystem::exists(upload));

        const auto got = store->session(row.id);
        QVERIFY(got);
        QCOMPARE(got->status, std::string("queued"));
        QCOMPARE(got->title, std::string("产品评审"));
        QCOMPARE(got->source, std::string("microphone"));
        QCOMPARE(got->mimeType, std::string("audio/mp4"));
        QVERIFY(!got->durationMs);
        QVERIFY(!got->wantSummary);
        QCOMPARE(got->attempts, 0);
        QCOMPARE(got->createdAt, int64_t(1000));
        QVERIFY(got->leaseToken.empty());
        QVERIFY(!got->error);
        QVERIFY(!store->session(newUuid()));

        const auto audio = store->sessionAudio(*got, m_scratch);
        QVERIFY(audio);
        QVERIFY(bytesOf(audio->path) == bytes);
        QCOMPARE(store->countSessions("queued"), int64_t(1));
        QCOMPARE(store->countSessions("ready"), int64_t(0));

        create(*store, 3000);
        create(*store, 2000);
        const auto recent = store->recentSessions(2);
        QCOMPARE(recent.size(), size_t(2));
        QCOMPARE(recent[0].createdAt, int64_t(3000));
        QCOMPARE(recent[1].createdAt, int64_t(2000));
        QVERIFY(recent[0].title.empty() && recent[0].transcript.empty());
    }

    // Claims go oldest first, each session to one claimer only, also with many claimers at once.
    void claimsOldestOnce_data() { stores(); }
    void claimsOldestOnce() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        const SessionRow second = create(*store, 2000);
        const SessionRow first = create(*store, 1000);
        auto a = store->claimSession("A", 60000);
        QVERIFY(a);
        QCOMPARE(a->id, first.id);
        QCOMPARE(a->status, std::string("transcribing"));
        QCOMPARE(a->leaseInstance, std::string("A"));
        QVERIFY(!a->leaseToken.empty());
        QCOMPARE(a->attempts, 0);
        QVERIFY(a->startedAt);
        auto b = store->claimSession("B", 60000);
        QVERIFY(b);
        QCOMPARE(b->id, second.id);
        QVERIFY(b->leaseToken != a->leaseToken);
        QVERIFY(!store->claimSession("C", 60000));

        std::set<std::string> created;
        for (int i = 0; i < 40; ++i)
            created.insert(create(*store, 10000 + i).id);
        std::mutex mutex;
        std::multiset<std::string> claimed;
        std::atomic<int> errors{0};
        std::vector<std::thread> claimers;
        for (int t = 0; t < 6; ++t)
            claimers.emplace_back([&, t] {
                try {
                    while (auto row = store->claimSession("T" + std::to_string(t), 60000)) {
                        std::lock_guard lock(mutex);
                        claimed.insert(row->id);
                    }
                } catch (const std::exception&) {
                    ++errors;
                }
            });
        for (auto& t : claimers)
            t.join();
        QCOMPARE(errors.load(), 0);
        QCOMPARE(claimed.size(), created.size());
        QVERIFY(std::set<std::string>(claimed.begin(), claimed.end()) == created);
    }

    // A lease that runs out lets another claim take the session (one more attempt); the old holder can then
    // neither renew nor write nor finish, and the finished session is never set back.
    void expiredLeaseMovesOn_data() { stores(); }
    void expiredLeaseMovesOn() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        const SessionRow row = create(*store, 1000, "the audio");
        auto first = store->claimSession("A", 300);
        QVERIFY(first);
        QVERIFY(store->renewLease(first->id, first->leaseToken, 300));
        QVERIFY(!store->renewLease(first->id, "someone else", 300));
        QVERIFY(!store->claimSession("B", 300)); // held
        QTest::qWait(450);

        auto second = store->claimSession("B", 60000);
        QVERIFY(second);
        QCOMPARE(second->id, row.id);
        QCOMPARE(second->attempts, 1);
        QCOMPARE(second->leaseInstance, std::string("B"));
        QVERIFY(second->leaseToken != first->leaseToken);

        SessionRow stale = *first;
        stale.status = "summarizing";
        stale.transcript = "旧的转写";
        QVERIFY(!store->renewLease(first->id, first->leaseToken, 60000));
        QVERIFY(!store->updateClaimed(stale));
        stale.status = "ready";
        QVERIFY(!store->finishClaimed(stale));
        QCOMPARE(store->session(row.id)->transcript, std::string());

        SessionRow done = *second;
        done.status = "ready";
        done.transcript = "新的转写";
        done.finishedAt = 5000;
        QVERIFY(store->updateClaimed([&] {
            SessionRow progress = *second;
            progress.transcript = "新的转写";
            return progress;
        }()));
        QVERIFY(store->finishClaimed(done));
        const auto end = store->session(row.id);
        QCOMPARE(end->status, std::string("ready"));
        QCOMPARE(end->transcript, std::string("新的转写"));
        QCOMPARE(end->finishedAt, std::optional<int64_t>(5000));
        QVERIFY(end->leaseToken.empty());
        QVERIFY(!store->sessionAudio(*end, m_scratch)); // audio gone with the finish

        // Finished is final: the same holder finishing again, or anyone claiming, changes nothing.
        SessionRow again = done;
        again.status = "failed";
        again.error = "晚到的失败";
        QVERIFY(!store->finishClaimed(again));
        QVERIFY(!store->updateClaimed(again));
        QVERIFY(!store->claimSession("C", 60000));
        QCOMPARE(store->session(row.id)->status, std::string("ready"));
        QVERIFY(!store->session(row.id)->error);
    }

    // A stopping instance hands its sessions back: not yet transcribed ones are queued again without costing an
    // attempt, one in its minutes is claimable at once (as an attempt).
    void releaseHandsBack_data() { stores(); }
    void releaseHandsBack() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        const SessionRow row = create(*store, 1000);
        auto held = store->claimSession("A", 60000);
        QVERIFY(held);
        QVERIFY(!store->releaseLease(held->id, "not the token"));
        QVERIFY(store->releaseLease(held->id, held->leaseToken));
        QCOMPARE(store->session(row.id)->status, std::string("queued"));
        QVERIFY(!store->updateClaimed(*held)); // the old holder writes nothing any more

        auto next = store->claimSession("B", 60000);
        QVERIFY(next);
        QCOMPARE(next->id, row.id);
        QCOMPARE(next->attempts, 0);
        next->status = "summarizing";
        next->transcript = "逐字稿";
        QVERIFY(store->updateClaimed(*next));
        QVERIFY(store->releaseLease(next->id, next->leaseToken));
        auto last = store->claimSession("C", 60000);
        QVERIFY(last);
        QCOMPARE(last->status, std::string("summarizing"));
        QCOMPARE(last->transcript, std::string("逐字稿"));
        QCOMPARE(last->attempts, 1);
    }

    // A session cut off while its minutes were written keeps its transcript and stays in summarizing when it is
    // claimed again.
    void reclaimKeepsTranscript_data() { stores(); }
    void reclaimKeepsTranscript() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        create(*store, 1000);
        auto held = store->claimSession("A", 200);
        QVERIFY(held);
        held->status = "summarizing";
        held->transcript = "逐字稿";
        held->transcribeMs = 42;
        QVERIFY(store->updateClaimed(*held));
        QTest::qWait(350);
        auto again = store->claimSession("B", 60000);
        QVERIFY(again);
        QCOMPARE(again->status, std::string("summarizing"));
        QCOMPARE(again->transcript, std::string("逐字稿"));
        QCOMPARE(again->transcribeMs, std::optional<int64_t>(42));
        QCOMPARE(again->attempts, 1);
    }

    void history_data() { stores(); }
    void history() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        store->insertHistory({"svc-1", "dictation", "嗯今天那个开会", "今天开会。", 1000});
        store->insertHistory({"svc-3", "speak_edit", "a'b\"c;--", "x", 3000});
        store->insertHistory({"svc-2", "translate", "你好", "Hello", 2000});
        const auto h = store->history(2);
        QCOMPARE(h.size(), size_t(2));
        QCOMPARE(h[0].id, std::string("svc-3"));
        QCOMPARE(h[0].rawText, std::string("a'b\"c;--"));
        QCOMPARE(h[1].id, std::string("svc-2"));
        QCOMPARE(h[1].mode, std::string("translate"));
        QCOMPARE(h[1].resultText, std::string("Hello"));
        QCOMPARE(store->history(10).size(), size_t(3));
        QCOMPARE(store->history(10).back().rawText, std::string("嗯今天那个开会"));
    }

    // Retention removes finished sessions and history older than the cut-off; queued and running sessions stay.
    void retention_data() { stores(); }
    void retention() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        const SessionRow oldDone = create(*store, 100);
        const SessionRow running = create(*store, 200);
        const SessionRow queued = create(*store, 300);
        auto claim = store->claimSession("A", 60000);
        QCOMPARE(claim->id, oldDone.id);
        claim->status = "failed";
        claim->error = "x";
        claim->finishedAt = 1000;
        QVERIFY(store->finishClaimed(*claim));
        QCOMPARE(store->claimSession("A", 60000)->id, running.id);
        store->insertHistory({"svc-old", "dictation", "a", "a", 500});
        store->insertHistory({"svc-new", "dictation", "b", "b", 5000});

        store->deleteOlderThan(2000);
        QVERIFY(!store->session(oldDone.id));
        QVERIFY(store->session(running.id));
        QVERIFY(store->session(queued.id));
        const auto h = store->history(10);
        QCOMPARE(h.size(), size_t(1));
        QCOMPARE(h[0].id, std::string("svc-new"));
    }

    // Instances report themselves; the list says what each holds and whether it stopped.
    void instances_data() { stores(); }
    void instances() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        store->startInstance({"inst-a", "host-a:8787", "1.0.0", 2, 0, 0, false, 0});
        create(*store, 1000);
        QVERIFY(store->claimSession("inst-a", 60000));
        store->heartbeat("inst-a");
        auto list = store->instances();
        QCOMPARE(list.size(), size_t(1));
        QCOMPARE(list[0].name, std::string("host-a:8787"));
        QCOMPARE(list[0].workers, 2);
        QCOMPARE(list[0].holding, int64_t(1));
        QVERIFY(!list[0].stopped);
        QVERIFY(list[0].heartbeatAgeMs >= 0 && list[0].heartbeatAgeMs < 60000);
        store->stopInstance("inst-a");
        QVERIFY(store->instances()[0].stopped);
    }

    // Request counters: each instance's totals replace what it saved before; the sums cover every instance.
    void requestCounters_data() { stores(); }
    void requestCounters() {
        QFETCH(QString, kind);
        auto store = open(kind);
        QVERIFY(store);
        store->startInstance({"inst-a", "a", "1", 2, 0, 0, false, 0});
        store->saveRequestCounts("inst-a", {{"POST /v1/polish", 5, 1, 0}});
        store->startInstance({"inst-b", "b", "1", 2, 0, 0, false, 0});
        store->saveRequestCounts("inst-b", {{"POST /v1/polish", 3, 0, 1}, {"GET /health", 2, 0, 0}});
        store->saveRequestCounts("inst-a", {{"POST /v1/polish", 7, 2, 0}});
        const auto totals = store->requestCounts();
        QCOMPARE(totals.size(), size_t(2));
        QCOMPARE(totals[0].route, std::string("GET /health"));
        QCOMPARE(totals[0].count, int64_t(2));
        QCOMPARE(totals[1].route, std::string("POST /v1/polish"));
        QCOMPARE(totals[1].count, int64_t(10));
        QCOMPARE(totals[1].clientErrors, int64_t(2));
        QCOMPARE(totals[1].serverErrors, int64_t(1));
    }

    // The schema is created at the newest version; stores opened on it together (instances starting at once)
    // agree on it without errors.
    void schemaOnceForAll_data() { stores(); }
    void schemaOnceForAll() {
        QFETCH(QString, kind);
        std::filesystem::path dir;
        std::string url;
        if (kind == QLatin1String("postgresql")) {
            url = m_pg->freshDatabase().toStdString();
            QVERIFY(!url.empty());
        } else {
            dir = m_tmp.path().toStdString() + "/case-" + std::to_string(++m_case);
            std::filesystem::create_directories(dir / "audio");
        }
        std::atomic<int> errors{0};
        std::vector<int> versions(6, -1);
        std::vector<std::thread> starters;
        for (size_t i = 0; i < versions.size(); ++i)
            starters.emplace_back([&, i] {
                try {
                    auto s = url.empty() ? makeSqliteStore(dir / "mirelo-service.db", dir / "audio")
                                         : makePostgresStore(url, 2, 3);
                    versions[i] = s->schemaVersion();
                } catch (const std::exception& e) {
                    qWarning("%s", e.what());
                    ++errors;
                }
            });
        for (auto& t : starters)
            t.join();
        QCOMPARE(errors.load(), 0);
        QVERIFY(versions[0] > 0);
        for (int v : versions)
            QCOMPARE(v, versions[0]);
    }

    // A database that does not answer is reported as unreachable: StoreUnavailable, never another error.
    void unreachableDatabase() {
        auto store = makePostgresStore("postgresql://mirelo@127.0.0.1:1/none", 2, 2);
        QCOMPARE(store->kind(), std::string("postgresql"));
        QCOMPARE(store->location(), std::string("mirelo@127.0.0.1:1/none"));
        QVERIFY(!store->reachable(2000));
        QVERIFY_THROWS_EXCEPTION(StoreUnavailable, store->session(newUuid()));
        QVERIFY_THROWS_EXCEPTION(StoreUnavailable, store->claimSession("A", 1000));
        // The password of a connection string is never part of what is shown.
        auto secret = makePostgresStore("postgresql://mirelo:hunter2@db.example:5433/mirelo", 1, 1);
        QCOMPARE(secret->location(), std::string("mirelo@db.example:5433/mirelo"));
        auto keywords = makePostgresStore("host=db2 user=svc password=hunter2 dbname=x", 1, 1);
        QCOMPARE(keywords->location(), std::string("svc@db2/x"));
    }

    // A database server that hangs (connections open, nothing answers): the probe gives up at its deadline and
    // works again, on a new connection, once the server answers.
    void frozenDatabaseMissesTheDeadline() {
        const QString url = m_pg->freshDatabase();
        QVERIFY(!url.isEmpty());
        auto store = makePostgresStore(url.toStdString(), 1, 3);
        QVERIFY(store->reachable(2000));
        QVERIFY2(m_pg->freeze(), qPrintable(m_pg->error()));
        const auto thaw = qScopeGuard([this] { m_pg->thaw(); });
        QElapsedTimer waited;
        waited.start();
        QVERIFY(!store->reachable(300));
        QVERIFY2(waited.elapsed() < 5000, qPrintable(QString::number(waited.elapsed())));
        QVERIFY(m_pg->thaw());
        QTRY_VERIFY_WITH_TIMEOUT(store->reachable(2000), 10000);
    }

    // After the database restarted, a connection kept from before is made again on its first use: the first call
    // after the restart already succeeds. While it is down, calls fail as unavailable.
    void reconnectsAfterRestart() {
        const QString url = m_pg->freshDatabase();
        QVERIFY(!url.isEmpty());
        auto store = makePostgresStore(url.toStdString(), 1, 3);
        const SessionRow row = create(*store, 1000);
        QVERIFY(m_pg->stop());
        const auto restart = qScopeGuard([this] {
            if (!m_pg->running())
                m_pg->start();
        });
        QVERIFY_THROWS_EXCEPTION(StoreUnavailable, store->session(row.id));
        QVERIFY(!store->reachable(2000));
        QVERIFY2(m_pg->start(), qPrintable(m_pg->error()));
        QTest::qWait(600); // past the pause after a failed connection attempt
        QVERIFY(store->session(row.id));
        QVERIFY(store->reachable(2000));

        // A restart while the connection waits in the pool: no failure at all.
        QVERIFY(m_pg->stop());
        QVERIFY2(m_pg->start(), qPrintable(m_pg->error()));
        const auto again = store->session(row.id);
        QVERIFY(again);
        QCOMPARE(again->status, std::string("queued"));
    }

    // A SQLite file written before schema versions were kept is upgraded in place; its sessions stay and an
    // unfinished one is claimed again as an attempt.
    void sqliteFileFromBefore() {
        const std::filesystem::path dir = m_tmp.path().toStdString() + "/legacy";
        std::filesystem::create_directories(dir / "audio");
        const std::filesystem::path audio = dir / "audio" / "old.audio";
        std::ofstream(audio) << "old audio";
        {
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open((dir / "mirelo-service.db").c_str(), &db), SQLITE_OK);
            const std::string sql =
                "CREATE TABLE sessions (id TEXT PRIMARY KEY, status TEXT NOT NULL, source TEXT NOT NULL, title TEXT "
                "NOT NULL, mime_type TEXT NOT NULL, duration_ms INTEGER, want_summary INTEGER NOT NULL, transcript "
                "TEXT NOT NULL, summary TEXT NOT NULL, error TEXT, audio_path TEXT NOT NULL, attempts INTEGER NOT "
                "NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, started_at INTEGER, finished_at "
                "INTEGER, transcribe_ms INTEGER, summarize_ms INTEGER);"
                "CREATE TABLE history (id TEXT PRIMARY KEY, mode TEXT NOT NULL, raw_text TEXT NOT NULL, result_text "
                "TEXT NOT NULL, created_at INTEGER NOT NULL);"
                "INSERT INTO sessions VALUES ('s1','transcribing','microphone','t','audio/mp4',NULL,1,'','',NULL,'" +
                audio.string() + "',0,1,1,1,NULL,NULL,NULL);"
                "INSERT INTO history VALUES ('h1','dictation','a','b',7);";
            QCOMPARE(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        auto store = makeSqliteStore(dir / "mirelo-service.db", dir / "audio");
        QVERIFY(store->schemaVersion() >= 2);
        QCOMPARE(store->history(5).size(), size_t(1));
        auto claim = store->claimSession("A", 60000);
        QVERIFY(claim);
        QCOMPARE(claim->id, std::string("s1"));
        QCOMPARE(claim->attempts, 1);
        QCOMPARE(bytesOf(store->sessionAudio(*claim, m_scratch)->path), std::string("old audio"));
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
