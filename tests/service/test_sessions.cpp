// Recording sessions through the real service: the states a job goes through, partial results, a service killed
// in the middle of a job and started again, the queue limit and the retention period.

#include "pg_cluster.h"
#include "service_fixture.h"

#include "core/config.h"

#include <QTemporaryDir>

#include <sqlite3.h>

using nlohmann::json;

namespace {

using Reply = JsonReply;

Reply call(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
    return callJson(port, method, path, body);
}

std::string base64(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

json recordingBody(const QByteArray& audio, const std::string& title = "周会") {
    return json{{"audio_base64", base64(audio)}, {"mime_type", "audio/mp4"}, {"language", "zh-CN"},
                {"source", "microphone"}, {"want_summary", true}, {"duration_ms", 2000}, {"title", title}};
}

bool finalStatus(const std::string& s) {
    return s == "ready" || s == "partial_ready" || s == "failed";
}

// Polls like the workbench (without its 2 s pause) until the session is final; returns it and the states seen.
json pollToEnd(int port, const std::string& id, std::vector<std::string>* seen = nullptr) {
    json last;
    for (int i = 0; i < 2000; ++i) {
        const Reply r = call(port, "GET", "/v1/recording/sessions/" + id);
        if (r.status != 200)
            return json{{"http_status", r.status}};
        last = r.body;
        const std::string status = last.value("status", "");
        if (seen && (seen->empty() || seen->back() != status))
            seen->push_back(status);
        if (finalStatus(status))
            return last;
        QTest::qWait(10);
    }
    return last;
}

// Runs SQL on the service's database from outside, as a second connection: triggers that fail a write the way a
// full disk does ("database or disk is full") make the store refuse exactly the writes a test names.
QString execSql(const QString& dataDir, const QString& sql) {
    sqlite3* db = nullptr;
    QString result;
    if (sqlite3_open((dataDir + "/mirelo-service.db").toUtf8().constData(), &db) != SQLITE_OK)
        return QStringLiteral("cannot open");
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW)
            result += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    } else {
        result = QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}

QString failingTrigger(const QString& name, const QString& when) {
    return QStringLiteral("CREATE TRIGGER %1 %2 BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END")
        .arg(name, when);
}

} // namespace

class TestSessions : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_audio;
    std::unique_ptr<ScriptedUpstream> m_up;
    int m_case = 0;

    std::unique_ptr<PgCluster> m_pg;

    // Every case runs twice: on the SQLite file, and on a fresh PostgreSQL database with a short lease, so that a
    // session cut off by a crash is claimed again soon after the restart.
    static bool onPostgres() {
        QFETCH_GLOBAL(QString, store);
        return store == QLatin1String("postgresql");
    }
    QMap<QString, QString> openAiSettings() {
        QMap<QString, QString> s = baseSettings();
        if (onPostgres()) {
            s["MIRELO_DATABASE_URL"] = m_pg->freshDatabase();
            s["MIRELO_SESSION_LEASE_MS"] = "1000";
            s["MIRELO_SESSION_CLAIM_INTERVAL_MS"] = "100";
        }
        return s;
    }
    QMap<QString, QString> baseSettings() const {
        return {{"MIRELO_ASR", "openai"},
                {"MIRELO_ASR_BASE_URL", m_up->baseUrl()},
                {"MIRELO_ASR_API_KEY", "sk-sessions"},
                {"MIRELO_LLM", "openai"},
                {"MIRELO_LLM_BASE_URL", m_up->baseUrl()},
                {"MIRELO_LLM_API_KEY", "sk-sessions"},
                {"MIRELO_LLM_MODEL", "test-model"},
                {"MIRELO_SESSION_UPSTREAM_TIMEOUT_MS", "20000"}};
    }
    QString freshDataDir() { return m_dir.path() + QStringLiteral("/case-%1/data").arg(++m_case); }
    // Audio files left in the data folder. A job's scratch copy goes just after its final answer is stored, so the
    // checks wait a moment for it.
    std::vector<std::string> leftoverAudio(const QString& dataDir) {
        std::vector<std::string> files;
        for (const char* sub : {"/audio", "/mirelo-service-tmp"})
            for (const auto& e : std::filesystem::directory_iterator((dataDir + sub).toStdString()))
                if (e.path().filename() != ".mirelo-service-tmp") // the folder's own marker
                    files.push_back(e.path().string());
        return files;
    }

private Q_SLOTS:
    void initTestCase_data() {
        QTest::addColumn<QString>("store");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QVERIFY2(PgCluster::available(), "PostgreSQL 15 server programs are missing: run scripts/install-deps.sh");
        m_pg = std::make_unique<PgCluster>();
        QVERIFY2(m_pg->create(), qPrintable(m_pg->error()));
        m_audio = makeAudio(m_dir.path(), "m4a", 2);
        QVERIFY(!m_audio.isEmpty());
    }
    void init() { m_up = std::make_unique<ScriptedUpstream>(); }
    void cleanup() { m_up.reset(); }

    // queued → transcribing → summarizing → ready, with the transcript and the minutes, and no audio left behind.
    void progressesToReady() {
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([up](const ScriptedUpstream::Received&, httplib::Response& res) {
            up->sleepMs(300);
            res.set_content(R"({"text":"今天讨论上线时间。"})", "application/json");
        });
        m_up->onChat([up](const ScriptedUpstream::Received&, httplib::Response& res) {
            up->sleepMs(300);
            res.set_content(ScriptedUpstream::chatReply("## 要点\n- 下周上线"), "application/json");
        });
        ServiceProcess service(freshDataDir(), openAiSettings());
        QVERIFY2(service.start(), service.log().constData());
        const Reply accepted = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        QCOMPARE(accepted.status, 202);
        const std::string id = accepted.body.value("id", "");
        QCOMPARE(id.size(), size_t(36));
        std::vector<std::string> seen;
        const json end = pollToEnd(service.port(), id, &seen);
        QCOMPARE(end.value("status", ""), std::string("ready"));
        QCOMPARE(end.value("transcript", ""), std::string("今天讨论上线时间。"));
        QCOMPARE(end.value("summary", ""), std::string("## 要点\n- 下周上线"));
        QVERIFY(!end.contains("error"));
        QCOMPARE(end.value("title", ""), std::string("周会"));
        // The states come in order; quick ones may be missed between two polls.
        const std::vector<std::string> order{"queued", "transcribing", "summarizing", "ready"};
        size_t at = 0;
        for (const auto& s : seen) {
            while (at < order.size() && order[at] != s)
                ++at;
            QVERIFY2(at < order.size(), s.c_str());
        }
        QVERIFY(std::find(seen.begin(), seen.end(), "transcribing") != seen.end());
        QVERIFY(std::find(seen.begin(), seen.end(), "summarizing") != seen.end());
        QTRY_VERIFY_WITH_TIMEOUT(leftoverAudio(service.dataDir()).empty(), 5000);
        // The minutes were asked for with the transcript and the title.
        const auto chats = m_up->received();
        QVERIFY(std::any_of(chats.begin(), chats.end(), [](const auto& r) {
            return r.path == "/v1/chat/completions" && r.body.find("今天讨论上线时间") != std::string::npos &&
                   r.body.find("周会") != std::string::npos;
        }));
    }

    // The transcript survives a failure of the minutes; a failed transcription ends the job with the reason.
    void partialAndFailed_data() {
        QTest::addColumn<int>("asrStatus");
        QTest::addColumn<int>("chatStatus");
        QTest::addColumn<bool>("rulesLlm");
        QTest::addColumn<QString>("expectedStatus");
        QTest::addColumn<QString>("errorContains");
        QTest::addColumn<bool>("transcriptKept");
        QTest::newRow("minutes fail") << 200 << 500 << false << "partial_ready" << "纪要生成失败" << true;
        QTest::newRow("no language model") << 200 << 200 << true << "partial_ready" << "服务未配置" << true;
        QTest::newRow("recognition refused") << 401 << 200 << false << "failed" << "密钥无效" << false;
    }
    void partialAndFailed() {
        QFETCH(int, asrStatus);
        QFETCH(int, chatStatus);
        QFETCH(bool, rulesLlm);
        QFETCH(QString, expectedStatus);
        QFETCH(QString, errorContains);
        QFETCH(bool, transcriptKept);
        m_up->onTranscribe([asrStatus](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.status = asrStatus;
            res.set_content(asrStatus == 200 ? R"({"text":"逐字稿内容"})" : R"({"error":{"message":"bad key"}})",
                            "application/json");
        });
        m_up->onChat([chatStatus](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.status = chatStatus;
            res.set_content(ScriptedUpstream::chatReply("纪要"), "application/json");
        });
        auto settings = openAiSettings();
        if (rulesLlm)
            settings["MIRELO_LLM"] = "rules";
        ServiceProcess service(freshDataDir(), settings);
        QVERIFY2(service.start(), service.log().constData());
        const Reply accepted = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        QCOMPARE(accepted.status, 202);
        const json end = pollToEnd(service.port(), accepted.body.value("id", ""));
        QCOMPARE(QString::fromStdString(end.value("status", "")), expectedStatus);
        QVERIFY2(QString::fromStdString(end.value("error", "")).contains(errorContains), end.dump().c_str());
        QCOMPARE(end.value("transcript", "") == "逐字稿内容", transcriptKept);
        QCOMPARE(end.value("summary", ""), std::string());
        QTRY_VERIFY_WITH_TIMEOUT(leftoverAudio(service.dataDir()).empty(), 5000);
    }

    // The session's deadline covers all of it: a recording sent in several pieces, each answered well inside the
    // deadline, fails with the worded reason once their sum passes it. The default deadline ends before the
    // application stops polling (180 s), so that reason is read.
    void sessionDeadlineIsTotal() {
        QVERIFY(Config{}.sessionUpstreamTimeoutMs < 180000);
        m_up->onTranscribe([this](const ScriptedUpstream::Received&, httplib::Response& res) {
            m_up->sleepMs(500);
            res.set_content(R"({"text":"片段"})", "application/json");
        });
        auto settings = openAiSettings();
        settings["MIRELO_SESSION_UPSTREAM_TIMEOUT_MS"] = "1800";
        settings["MIRELO_ASR_MAX_UPLOAD_BYTES"] = "65536";
        ServiceProcess service(freshDataDir(), settings);
        QVERIFY2(service.start(), service.log().constData());
        const Reply accepted = call(service.port(), "POST", "/v1/recording/process", recordingBody(countingWav(12)));
        QCOMPARE(accepted.status, 202);
        const json end = pollToEnd(service.port(), accepted.body.value("id", ""));
        QCOMPARE(QString::fromStdString(end.value("status", "")), QStringLiteral("failed"));
        QVERIFY2(QString::fromStdString(end.value("error", "")).contains("超时"), end.dump().c_str());
        QVERIFY2(m_up->received().size() < 6, qPrintable(QString::number(m_up->received().size())));
        QTRY_VERIFY_WITH_TIMEOUT(leftoverAudio(service.dataDir()).empty(), 5000);
    }

    // The store refuses the new session (a full disk): the answer says the disk is full, and the audio is not left
    // behind in any folder of the service.
    void storeRefusesNewSession() {
        if (onPostgres())
            QSKIP("a full disk is made with triggers on the SQLite file; the database's own refusal is covered by "
                  "test_service_shared_store");
        ServiceProcess service(freshDataDir(), openAiSettings());
        QVERIFY2(service.start(), service.log().constData());
        QCOMPARE(execSql(service.dataDir(), failingTrigger("full", "BEFORE INSERT ON sessions")), QString());
        const Reply refused = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        QCOMPARE(refused.status, 507);
        QVERIFY2(QString::fromStdString(refused.body.value("detail", "")).contains("磁盘已满"), refused.body.dump().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(leftoverAudio(service.dataDir()).empty(), 5000);
        QVERIFY(m_up->received().empty());
    }

    // The store refuses a write in the middle of a job (rows are written whole, as a replacing insert). A job whose first write fails is not stuck at "queued":
    // it runs once the store takes writes again. A job whose final write fails shows its outcome at once and
    // the store has it once it takes writes again — no restart needed for either.
    void storeRefusesJobWrites_data() {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("whileRefused");
        // A worker's writes change the row in place: its claim (the first write) and its outcome (the last).
        QTest::newRow("first write") << "BEFORE UPDATE ON sessions WHEN NEW.status = 'transcribing'" << "queued";
        QTest::newRow("final write") << "BEFORE UPDATE ON sessions WHEN NEW.status IN ('ready', 'partial_ready', 'failed')"
                                     << "ready";
    }
    void storeRefusesJobWrites() {
        if (onPostgres())
            QSKIP("a full disk is made with triggers on the SQLite file; the database's own refusal is covered by "
                  "test_service_shared_store");
        QFETCH(QString, when);
        QFETCH(QString, whileRefused);
        m_up->onTranscribe([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(R"({"text":"逐字稿内容"})", "application/json");
        });
        ServiceProcess service(freshDataDir(), openAiSettings());
        QVERIFY2(service.start(), service.log().constData());
        QCOMPARE(execSql(service.dataDir(), failingTrigger("full", when)), QString());
        const Reply accepted = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        QCOMPARE(accepted.status, 202);
        const std::string id = accepted.body.value("id", "");
        const std::string path = "/v1/recording/sessions/" + id;
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(call(service.port(), "GET", path).body.value("status", "")),
                                  whileRefused, 10000);
        QTest::qWait(1500); // the service has tried again meanwhile; the state holds
        QCOMPARE(QString::fromStdString(call(service.port(), "GET", path).body.value("status", "")), whileRefused);

        QCOMPARE(execSql(service.dataDir(), "DROP TRIGGER full"), QString());
        const json end = pollToEnd(service.port(), id);
        QCOMPARE(QString::fromStdString(end.value("status", "")), QStringLiteral("ready"));
        QCOMPARE(end.value("transcript", ""), std::string("逐字稿内容"));
        QTRY_COMPARE_WITH_TIMEOUT(
            execSql(service.dataDir(), QStringLiteral("SELECT status FROM sessions WHERE id = '%1'").arg(QString::fromStdString(id))),
            QStringLiteral("ready"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(leftoverAudio(service.dataDir()).empty(), 5000);
    }

    // SIGKILL in the middle of a transcription: after the restart the job resumes and ends ready; with no
    // attempts left it ends failed. Never "transcribing" forever.
    void killedMidJob_data() {
        QTest::addColumn<int>("maxAttempts");
        QTest::addColumn<QString>("expectedStatus");
        QTest::newRow("resumed") << 3 << "ready";
        QTest::newRow("given up") << 1 << "failed";
    }
    void killedMidJob() {
        QFETCH(int, maxAttempts);
        QFETCH(QString, expectedStatus);
        std::atomic<bool> hold{true};
        std::atomic<int> transcribeCalls{0};
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([&hold, &transcribeCalls, up](const ScriptedUpstream::Received&, httplib::Response& res) {
            ++transcribeCalls;
            while (hold && !up->stopping())
                up->sleepMs(20);
            res.set_content(R"({"text":"重启后完成的转写"})", "application/json");
        });
        m_up->onChat([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(ScriptedUpstream::chatReply("纪要"), "application/json");
        });
        auto settings = openAiSettings();
        settings["MIRELO_SESSION_MAX_ATTEMPTS"] = QString::number(maxAttempts);
        const QString dataDir = freshDataDir();
        std::string id;
        {
            ServiceProcess first(dataDir, settings);
            QVERIFY2(first.start(), first.log().constData());
            const Reply accepted = call(first.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
            QCOMPARE(accepted.status, 202);
            id = accepted.body.value("id", "");
            QTRY_VERIFY_WITH_TIMEOUT(transcribeCalls.load() == 1, 20000);
            QCOMPARE(call(first.port(), "GET", "/v1/recording/sessions/" + id).body.value("status", ""),
                     std::string("transcribing"));
            first.crash();
        }
        hold = false;
        ServiceProcess second(dataDir, settings);
        QVERIFY2(second.start(), second.log().constData());
        const json end = pollToEnd(second.port(), id);
        QCOMPARE(QString::fromStdString(end.value("status", "")), expectedStatus);
        if (expectedStatus == QLatin1String("ready")) {
            QCOMPARE(end.value("transcript", ""), std::string("重启后完成的转写"));
            QCOMPARE(transcribeCalls.load(), 2);
        } else {
            QVERIFY(end.value("error", "").find("中断") != std::string::npos);
            QCOMPARE(transcribeCalls.load(), 1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(leftoverAudio(dataDir).empty(), 5000);
    }

    // A full queue says so at once; the jobs already accepted still finish.
    void fullQueueIsRefused() {
        std::atomic<bool> hold{true};
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([&hold, up](const ScriptedUpstream::Received&, httplib::Response& res) {
            while (hold && !up->stopping())
                up->sleepMs(20);
            res.set_content(R"({"text":"好"})", "application/json");
        });
        auto settings = openAiSettings();
        settings["MIRELO_SESSION_WORKERS"] = "1";
        settings["MIRELO_SESSION_QUEUE"] = "1";
        ServiceProcess service(freshDataDir(), settings);
        QVERIFY2(service.start(), service.log().constData());
        const Reply a = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        QTRY_VERIFY_WITH_TIMEOUT(!m_up->received().empty(), 20000); // the worker holds the first job
        const Reply b = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        const Reply c = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        QCOMPARE(a.status, 202);
        QCOMPARE(b.status, 202);
        QCOMPARE(c.status, 429);
        QVERIFY(c.body.value("detail", "").find("队列已满") != std::string::npos);
        hold = false;
        QCOMPARE(pollToEnd(service.port(), a.body.value("id", "")).value("status", ""), std::string("ready"));
        QCOMPARE(pollToEnd(service.port(), b.body.value("id", "")).value("status", ""), std::string("ready"));
    }

    // Finished sessions go away after the retention period (here a fraction of a second).
    void retentionDeletesFinished() {
        auto settings = openAiSettings();
        settings["MIRELO_RETENTION_DAYS"] = "0.000005"; // about 0.4 s
        settings["MIRELO_SWEEP_INTERVAL_MS"] = "50";
        settings["MIRELO_LLM"] = "rules";
        ServiceProcess service(freshDataDir(), settings);
        QVERIFY2(service.start(), service.log().constData());
        const Reply accepted = call(service.port(), "POST", "/v1/recording/process", recordingBody(m_audio));
        const std::string path = "/v1/recording/sessions/" + accepted.body.value("id", "");
        QTRY_COMPARE_WITH_TIMEOUT(call(service.port(), "GET", path).status, 404, 20000);
        QVERIFY(call(service.port(), "GET", path).body.value("detail", "").find("保留期") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestSessions)
#include "test_sessions.moc"
