// Several service instances on one PostgreSQL database (a cluster of the test's own): sessions uploaded anywhere are
// finished exactly once by whichever instance claims them, a killed instance's session is finished by another once
// its lease runs out, and a database that goes away and comes back costs worded 503s meanwhile but no session.

#include "pg_cluster.h"
#include "service_fixture.h"
#include "store/store.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <QTemporaryDir>

#include <map>
#include <set>

using nlohmann::json;

namespace {

using Reply = JsonReply;

Reply call(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
    return callJson(port, method, path, body);
}

// A tenth of a second of WAV whose samples all hold `tag`: the upstream reads the tag back from what it receives.
QByteArray taggedWav(int tag) {
    std::string samples;
    for (int i = 0; i < 1600; ++i) {
        samples += char(tag & 0xff);
        samples += char((tag >> 8) & 0xff);
    }
    return QByteArray::fromStdString(pcm16MonoWav(samples));
}

int tagOf(const std::string& wav) {
    return countingRange(wav).first;
}

json sessionBody(int tag) {
    return json{{"audio_base64", taggedWav(tag).toBase64().toStdString()},
                {"mime_type", "audio/wav"},
                {"language", "zh-CN"},
                {"source", "imported_file"},
                {"want_summary", false}};
}

bool finalStatus(const std::string& s) {
    return s == "ready" || s == "partial_ready" || s == "failed";
}

// One value from the database, for what the HTTP interface does not show.
int64_t scalar(const QString& url, const char* sql) {
    PGconn* c = PQconnectdb(url.toUtf8().constData());
    PGresult* r = PQexec(c, sql);
    const int64_t v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) ? std::stoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(c);
    return v;
}

} // namespace

class TestSharedStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PgCluster> m_pg;
    std::unique_ptr<ScriptedUpstream> m_up;
    int m_instances = 0;

    QMap<QString, QString> settings(const QString& url, int leaseMs, int claimMs, int workers = 2) const {
        return {{"MIRELO_ASR", "openai"},
                {"MIRELO_ASR_BASE_URL", m_up->baseUrl()},
                {"MIRELO_ASR_API_KEY", "sk-shared"},
                {"MIRELO_LLM", "openai"},
                {"MIRELO_LLM_BASE_URL", m_up->baseUrl()},
                {"MIRELO_LLM_API_KEY", "sk-shared"},
                {"MIRELO_DATABASE_URL", url},
                {"MIRELO_SESSION_LEASE_MS", QString::number(leaseMs)},
                {"MIRELO_SESSION_CLAIM_INTERVAL_MS", QString::number(claimMs)},
                {"MIRELO_SESSION_WORKERS", QString::number(workers)},
                {"MIRELO_SESSION_QUEUE", "1000"},
                {"MIRELO_ADMIN_TOKEN", "admin-shared"},
                {"MIRELO_LOG_REQUESTS", "0"},
                {"MIRELO_SESSION_UPSTREAM_TIMEOUT_MS", "60000"}};
    }
    // A database URL with a password in it (the test cluster trusts local connections and ignores it): whatever
    // the service shows or logs must never contain it.
    QString freshUrl() {
        QString url = m_pg->freshDatabase();
        return url.replace(QStringLiteral("mirelo@"), QStringLiteral("mirelo:%1@").arg(QLatin1String(kPassword)));
    }
    static constexpr const char* kPassword = "pw-not-to-be-shown";

    std::unique_ptr<ServiceProcess> instance(const QMap<QString, QString>& s) {
        return std::make_unique<ServiceProcess>(m_dir.path() + QStringLiteral("/instance-%1/data").arg(++m_instances),
                                                s);
    }
    // Polls until every session is final (asking the instances in turn); returns the last answer of each.
    std::map<std::string, json> pollAll(const std::vector<std::string>& ids, const std::vector<int>& ports,
                                        int timeoutMs) {
        std::map<std::string, json> last;
        std::set<std::string> open(ids.begin(), ids.end());
        const int64_t deadline = steadyNow() + timeoutMs;
        size_t turn = 0;
        while (!open.empty() && steadyNow() < deadline) {
            for (auto it = open.begin(); it != open.end();) {
                const Reply r = call(ports[turn++ % ports.size()], "GET", "/v1/recording/sessions/" + *it);
                if (r.status == 200)
                    last[*it] = r.body;
                if (r.status == 200 && finalStatus(r.body.value("status", "")))
                    it = open.erase(it);
                else
                    ++it;
            }
            QTest::qWait(50);
        }
        return last;
    }
    static int64_t steadyNow() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QVERIFY2(PgCluster::available(), "PostgreSQL 15 server programs are missing: run scripts/install-deps.sh");
        m_pg = std::make_unique<PgCluster>();
        QVERIFY2(m_pg->create(), qPrintable(m_pg->error()));
    }
    void init() { m_up = std::make_unique<ScriptedUpstream>(); }
    void cleanup() { m_up.reset(); }

    // 200 sessions uploaded to two instances in turn: every one ends ready with its own transcript, each was
    // transcribed exactly once, both instances worked, and no audio is left in the database.
    void everySessionOnceAcrossInstances() {
        std::mutex mutex;
        std::map<int, int> transcriptions;
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([&, up](const ScriptedUpstream::Received& r, httplib::Response& res) {
            const int tag = tagOf(r.fileBytes);
            {
                std::lock_guard lock(mutex);
                ++transcriptions[tag];
            }
            up->sleepMs(20);
            res.set_content(json{{"text", "会话" + std::to_string(tag)}}.dump(), "application/json");
        });
        const QString url = freshUrl();
        QVERIFY2(!url.isEmpty(), qPrintable(m_pg->error()));
        auto a = instance(settings(url, 5000, 200));
        auto b = instance(settings(url, 5000, 200));
        QVERIFY2(a->start(), a->log().constData());
        QVERIFY2(b->start(), b->log().constData());

        std::map<std::string, int> tagOfSession;
        std::vector<std::string> ids;
        for (int tag = 1; tag <= 200; ++tag) {
            const Reply r = call((tag % 2 ? a : b)->port(), "POST", "/v1/recording/process", sessionBody(tag));
            QCOMPARE(r.status, 202);
            ids.push_back(r.body.value("id", ""));
            tagOfSession[ids.back()] = tag;
        }
        const auto end = pollAll(ids, {a->port(), b->port()}, 120000);
        QCOMPARE(end.size(), ids.size());
        for (const auto& [id, body] : end) {
            QCOMPARE(body.value("status", ""), std::string("ready"));
            QCOMPARE(body.value("transcript", ""), "会话" + std::to_string(tagOfSession[id]));
        }
        {
            std::lock_guard lock(mutex);
            QCOMPARE(transcriptions.size(), size_t(200));
            for (const auto& [tag, count] : transcriptions)
                QVERIFY2(count == 1, qPrintable(QStringLiteral("session %1 transcribed %2 times").arg(tag).arg(count)));
        }
        QCOMPARE(scalar(url, "SELECT count(DISTINCT lease_instance) FROM sessions"), int64_t(2));
        QCOMPARE(scalar(url, "SELECT max(attempts) FROM sessions"), int64_t(0));
        QCOMPARE(scalar(url, "SELECT count(*) FROM session_audio"), int64_t(0));
        // Each instance shows both on its admin page.
        for (auto* s : {a.get(), b.get()}) {
            httplib::Client client("127.0.0.1", s->port());
            client.set_bearer_token_auth("admin-shared");
            auto page = client.Get("/admin");
            QVERIFY(page && page->status == 200);
            QCOMPARE(int(QString::fromStdString(page->body).count(QStringLiteral("在线"))), 2);
            QVERIFY(page->body.find("（本实例）") != std::string::npos);
            QVERIFY(page->body.find("PostgreSQL") != std::string::npos);
            QVERIFY(page->body.find(kPassword) == std::string::npos);
            // The request counters of both instances add up: 100 uploads each.
            QTRY_VERIFY_WITH_TIMEOUT(
                client.Get("/admin")->body.find("<td>POST /v1/recording/process</td><td>200</td>") != std::string::npos,
                10000);
        }
    }

    // The instance holding a session is killed in the middle of its transcription. While it lived its lease was
    // renewed and nobody else took the session; after its death the other instance claims it once the lease runs
    // out and finishes it: one more attempt, two transcriptions, one completion.
    void killedHolderIsReplaced() {
        const int leaseMs = 1500, claimMs = 200;
        std::atomic<int> calls{0};
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([&calls, up](const ScriptedUpstream::Received&, httplib::Response& res) {
            if (++calls == 1) {
                while (!up->stopping()) // the first holder never gets an answer: it dies waiting
                    up->sleepMs(20);
            }
            res.set_content(R"({"text":"接手后完成"})", "application/json");
        });
        const QString url = freshUrl();
        QVERIFY(!url.isEmpty());
        auto a = instance(settings(url, leaseMs, claimMs));
        QVERIFY2(a->start(), a->log().constData());
        const Reply accepted = call(a->port(), "POST", "/v1/recording/process", sessionBody(7));
        QCOMPARE(accepted.status, 202);
        const std::string id = accepted.body.value("id", "");
        QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, 20000);

        auto b = instance(settings(url, leaseMs, claimMs));
        QVERIFY2(b->start(), b->log().constData());
        // Three lease periods with a live holder: renewed, not taken.
        QTest::qWait(3 * leaseMs);
        QCOMPARE(calls.load(), 1);
        QCOMPARE(call(b->port(), "GET", "/v1/recording/sessions/" + id).body.value("status", ""),
                 std::string("transcribing"));

        a->crash();
        QElapsedTimer sinceDeath;
        sinceDeath.start();
        json end;
        QTRY_VERIFY_WITH_TIMEOUT(
            finalStatus((end = call(b->port(), "GET", "/v1/recording/sessions/" + id).body).value("status", "")),
            leaseMs + claimMs + 15000);
        qInfo("finished elsewhere %lld ms after the holder died (lease %d ms, claim interval %d ms)",
              sinceDeath.elapsed(), leaseMs, claimMs);
        QCOMPARE(end.value("status", ""), std::string("ready"));
        QCOMPARE(end.value("transcript", ""), std::string("接手后完成"));
        QCOMPARE(calls.load(), 2);
        QCOMPARE(scalar(url, "SELECT attempts FROM sessions"), int64_t(1));
        QCOMPARE(scalar(url, "SELECT count(*) FROM session_audio"), int64_t(0));
    }

    // An instance stopped (SIGTERM, as systemd stops it for an upgrade) while it transcribes hands the session
    // back: the other instance takes it at once, long before the lease would have run out, without an attempt.
    void stoppedHolderHandsBack() {
        std::atomic<int> calls{0};
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([&calls, up](const ScriptedUpstream::Received&, httplib::Response& res) {
            if (++calls == 1) {
                while (!up->stopping())
                    up->sleepMs(20);
            }
            res.set_content(R"({"text":"交接后完成"})", "application/json");
        });
        const QString url = freshUrl();
        QVERIFY(!url.isEmpty());
        auto a = instance(settings(url, 120000, 200));
        QVERIFY2(a->start(), a->log().constData());
        const Reply accepted = call(a->port(), "POST", "/v1/recording/process", sessionBody(9));
        QCOMPARE(accepted.status, 202);
        const std::string id = accepted.body.value("id", "");
        QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, 20000);
        auto b = instance(settings(url, 120000, 200));
        QVERIFY2(b->start(), b->log().constData());
        a->stop();
        QVERIFY(a->log().contains("handed back"));
        const auto end = pollAll({id}, {b->port()}, 30000); // a quarter of the lease
        QVERIFY2(end.size() == 1, (a->log() + "\n---\n" + b->log()).constData());
        QVERIFY2(end.begin()->second.value("status", "") == "ready",
                 (QByteArray::fromStdString(end.begin()->second.dump()) + "\n" + a->log() + "\n---\n" + b->log())
                     .constData());
        QCOMPARE(end.begin()->second.value("transcript", ""), std::string("交接后完成"));
        QCOMPARE(scalar(url, "SELECT attempts FROM sessions"), int64_t(0));
    }

    // An instance started while the database is down serves what needs no database, says why the rest cannot
    // be served, and takes uploads once the database is up (schema created then, instance registered then).
    void startsWhileDatabaseDown() {
        const QString url = freshUrl();
        QVERIFY(!url.isEmpty());
        QVERIFY2(m_pg->stop(), qPrintable(m_pg->error()));
        const auto restart = qScopeGuard([this] { // the next cases need the database whatever happens here
            if (!m_pg->running())
                m_pg->start();
        });
        auto local = settings(url, 2000, 200);
        local["MIRELO_LLM"] = "rules";
        auto a = instance(local);
        QVERIFY2(a->start(), a->log().constData());
        QCOMPARE(call(a->port(), "POST", "/v1/polish", json{{"text", "嗯好的"}, {"mode", "dictation"}}).status, 200);
        const Reply refused = call(a->port(), "POST", "/v1/recording/process", sessionBody(1));
        QCOMPARE(refused.status, 503);
        QCOMPARE(refused.body.value("detail", ""), kStoreUnavailable);
        QCOMPARE(call(a->port(), "GET", "/health").body.value("database", ""), std::string("unreachable"));

        QVERIFY2(m_pg->start(), qPrintable(m_pg->error()));
        Reply accepted;
        QTRY_COMPARE_WITH_TIMEOUT((accepted = call(a->port(), "POST", "/v1/recording/process", sessionBody(2))).status,
                                  202, 20000);
        const auto end = pollAll({accepted.body.value("id", "")}, {a->port()}, 30000);
        QCOMPARE(end.size(), size_t(1));
        QCOMPARE(end.begin()->second.value("status", ""), std::string("ready"));
        QTRY_COMPARE_WITH_TIMEOUT(scalar(url, "SELECT count(*) FROM instances WHERE NOT stopped"), int64_t(1), 5000);
    }

    // The database server hangs (connections open, nothing answers): /health keeps answering at once and says
    // so within a second or two, polishing is not held up, and the database is "ok" again once it answers.
    void frozenDatabase() {
        const QString url = freshUrl();
        QVERIFY(!url.isEmpty());
        auto local = settings(url, 2000, 200);
        local["MIRELO_LLM"] = "rules";
        auto a = instance(local);
        QVERIFY2(a->start(), a->log().constData());
        QCOMPARE(call(a->port(), "GET", "/health").body.value("database", ""), std::string("ok"));

        QVERIFY2(m_pg->freeze(), qPrintable(m_pg->error()));
        const auto thaw = qScopeGuard([this] { m_pg->thaw(); });
        // Each call has two seconds to be answered at all (a /health that waited on the database would not be).
        auto health = [&a] { return callJson(a->port(), "GET", "/health", {}, 2); };
        QTRY_COMPARE_WITH_TIMEOUT(health().body.value("database", ""), std::string("unreachable"), 5000);
        for (int i = 0; i < 5; ++i) {
            const Reply h = health();
            QCOMPARE(h.status, 200);
            QCOMPARE(h.body.value("database", ""), std::string("unreachable"));
            QCOMPARE(h.body.value("status", ""), std::string("degraded"));
        }
        const Reply polish = callJson(a->port(), "POST", "/v1/polish", json{{"text", "嗯好的"}, {"mode", "dictation"}}, 2);
        QCOMPARE(polish.status, 200);

        QVERIFY(m_pg->thaw());
        QTRY_COMPARE_WITH_TIMEOUT(health().body.value("database", ""), std::string("ok"), 10000);
    }

    // The database stops while sessions are being worked on and uploads keep coming: routes that need it answer
    // 503 with the reason, polishing and health keep answering; once it is back the instances reconnect by
    // themselves, uploads succeed again and every session accepted before, during or after ends ready.
    void databaseOutageUnderLoad() {
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([up](const ScriptedUpstream::Received& r, httplib::Response& res) {
            up->sleepMs(150);
            res.set_content(json{{"text", "会话" + std::to_string(tagOf(r.fileBytes))}}.dump(), "application/json");
        });
        const QString url = freshUrl();
        QVERIFY(!url.isEmpty());
        auto local = settings(url, 2000, 200);
        local["MIRELO_LLM"] = "rules"; // polishing by the built-in rules: no upstream
        local["MIRELO_KEEP_HISTORY"] = "1";
        auto a = instance(local);
        auto b = instance(local);
        QVERIFY2(a->start(), a->log().constData());
        QVERIFY2(b->start(), b->log().constData());
        const std::vector<ServiceProcess*> both{a.get(), b.get()};

        std::map<std::string, int> tags;
        int tag = 0;
        auto upload = [&](ServiceProcess* s) {
            const Reply r = call(s->port(), "POST", "/v1/recording/process", sessionBody(++tag));
            if (r.status == 202)
                tags[r.body.value("id", "")] = tag;
            return r;
        };
        for (int i = 0; i < 16; ++i)
            QCOMPARE(upload(both[size_t(i % 2)]).status, 202);
        QTRY_VERIFY_WITH_TIMEOUT(!m_up->received().empty(), 20000); // work is under way

        QVERIFY2(m_pg->stop(), qPrintable(m_pg->error()));
        const auto restart = qScopeGuard([this] {
            if (!m_pg->running())
                m_pg->start();
        });
        for (ServiceProcess* s : both) {
            const Reply refused = upload(s);
            QCOMPARE(refused.status, 503);
            QCOMPARE(refused.body.value("detail", ""), kStoreUnavailable);
            const Reply poll = call(s->port(), "GET", "/v1/recording/sessions/" + tags.begin()->first);
            if (poll.status == 200) {
                // Finished by this instance as the database went away: its outcome is answered from memory until
                // the database takes it; nothing else is answered without the database.
                const std::string status = poll.body.value("status", "");
                QVERIFY2(status == "ready" || status == "partial_ready" || status == "failed", status.c_str());
            } else {
                QCOMPARE(poll.status, 503);
                QCOMPARE(poll.body.value("detail", ""), kStoreUnavailable);
            }
            const Reply polish = call(s->port(), "POST", "/v1/polish", json{{"text", "嗯那个我们开会"}, {"mode", "dictation"}});
            QCOMPARE(polish.status, 200);
            QCOMPARE(polish.body.value("polished", ""), std::string("我们开会。"));
            const Reply history = call(s->port(), "GET", "/v1/history");
            QCOMPARE(history.status, 503);
            QCOMPARE(history.body.value("detail", ""), kStoreUnavailable);
            const Reply health = call(s->port(), "GET", "/health");
            QCOMPARE(health.status, 200);
            QCOMPARE(health.body.value("store", ""), std::string("postgresql"));
            QTRY_COMPARE_WITH_TIMEOUT(call(s->port(), "GET", "/health").body.value("database", ""),
                                      std::string("unreachable"), 5000);
        }
        QTest::qWait(2500); // longer than a lease: held sessions' leases run out meanwhile

        QVERIFY2(m_pg->start(), qPrintable(m_pg->error()));
        for (ServiceProcess* s : both) {
            QTRY_COMPARE_WITH_TIMEOUT(upload(s).status, 202, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(call(s->port(), "GET", "/health").body.value("database", ""), std::string("ok"),
                                      5000);
        }
        std::vector<std::string> ids;
        for (const auto& [id, t] : tags)
            ids.push_back(id);
        const auto end = pollAll(ids, {a->port(), b->port()}, 90000);
        QCOMPARE(end.size(), ids.size());
        for (const auto& [id, body] : end) {
            QVERIFY2(body.value("status", "") == "ready", body.dump().c_str());
            QCOMPARE(body.value("transcript", ""), "会话" + std::to_string(tags[id]));
        }
        QCOMPARE(scalar(url, "SELECT count(*) FROM sessions WHERE status = 'ready'"), int64_t(ids.size()));
        // History works again; what was polished while the database was away was answered but not kept.
        const Reply history = call(a->port(), "GET", "/v1/history");
        QCOMPARE(history.status, 200);
        QVERIFY(history.body.is_array());
        QVERIFY(history.body.empty());
        QCOMPARE(scalar(url, "SELECT count(*) FROM session_audio"), int64_t(0));
        // The connection string is a secret: no log shows its password, not even while it failed to connect.
        for (ServiceProcess* s : both) {
            QVERIFY(s->log().contains("store=postgresql mirelo@127.0.0.1"));
            QVERIFY(!s->log().contains(kPassword));
        }
    }
};

QTEST_GUILESS_MAIN(TestSharedStore)
#include "test_shared_store.moc"
