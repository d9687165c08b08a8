// The application's own speech service: the real mirelo-service started as our child on a free port of 127.0.0.1,
// a service someone else started, a port held by another program, a program that cannot start, kill -9.

#include "service_fixture.h"

#include "api/local_service.h"
#include "common/coro.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <signal.h>

namespace {

int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool processAlive(qint64 pid) {
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

bool healthAnswers(int port) {
    const JsonReply reply = callJson(port, "GET", "/health");
    return reply.status == 200 && reply.body.contains("asr_provider");
}

LocalService::Options quickOptions(const QString& dataDir) {
    LocalService::Options o;
    o.program = QStringLiteral(MIRELO_SERVICE_BIN);
    o.dataDir = dataDir;
    o.firstRestartDelayMs = 50;
    o.maxRestartDelayMs = 200;
    o.probeTimeoutMs = 800;
    return o;
}

// A program on the port that is not our service: an HTML page, or silence.
class OtherProgram : public QObject {
public:
    explicit OtherProgram(bool silent) : m_silent(silent) {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                if (m_silent)
                    continue; // accepted, never answered
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    s->readAll();
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 14\r\n"
                             "Connection: close\r\n\r\n<html></html>\n");
                    s->disconnectFromHost();
                });
            }
        });
    }
    int port() const { return m_server.serverPort(); }

private:
    bool m_silent;
    QTcpServer m_server;
};

} // namespace

class TestLocalService : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;

    QString dataDir(const char* name) const { return m_tmp.path() + u'/' + QLatin1String(name); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_tmp.isValid());
        // A model in the user's own folder would change what the service reports.
        qputenv("XDG_DATA_HOME", (m_tmp.path() + QStringLiteral("/xdg-data")).toUtf8());
    }

    void addresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("local");
        QTest::newRow("loopback") << "http://127.0.0.1:8787" << true;
        QTest::newRow("loopback range") << "http://127.3.4.5:80" << true;
        QTest::newRow("localhost") << "http://LocalHost:8787" << true;
        QTest::newRow("ipv6 loopback") << "http://[::1]:8787" << true;
        QTest::newRow("lan address") << "http://192.168.1.2:8787" << false;
        QTest::newRow("name") << "https://api.example.com" << false;
        QTest::newRow("localhost lookalike") << "http://localhost.example.com" << false;
    }
    void addresses() {
        QFETCH(QString, url);
        QFETCH(bool, local);
        QCOMPARE(LocalService::isLocalAddress(QUrl(url)), local);
    }

    // Nothing answers: ours is started, answers /health, and is gone (process and port) when we are.
    void startsWhenNothingAnswersAndStopsWithUs() {
        const int port = freePort();
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
        qint64 pid = 0;
        {
            LocalService service([url] { return url; }, quickOptions(dataDir("own")), nullptr);
            syncWait(service.ensure());
            QTRY_COMPARE_WITH_TIMEOUT(service.state(), LocalService::State::running, 15000);
            QVERIFY(service.ours());
            QVERIFY(service.problem().isEmpty());
            pid = service.childPid();
            QVERIFY(processAlive(pid));
            QVERIFY(healthAnswers(port));
            // Its data stays in the folder it was given.
            QVERIFY(QFileInfo::exists(dataDir("own") + QStringLiteral("/service.log")));
            // A second look at the same address keeps the one child.
            syncWait(service.ensure());
            QCOMPARE(service.childPid(), pid);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 5000);
        QCOMPARE(callJson(port, "GET", "/health").status, 0);
    }

    // A service that was already there is used, and still answers after we are gone.
    void usesOneAlreadyRunningAndLeavesItRunning() {
        ServiceProcess theirs(dataDir("theirs"));
        QVERIFY2(theirs.start(), theirs.log().constData());
        {
            LocalService service([&theirs] { return theirs.baseUrl(); }, quickOptions(dataDir("unused")), nullptr);
            syncWait(service.ensure());
            QCOMPARE(service.state(), LocalService::State::external);
            QVERIFY(!service.ours());
            QVERIFY(service.problem().isEmpty());
        }
        QVERIFY(theirs.running());
        QVERIFY(healthAnswers(theirs.port()));
        QVERIFY(!QFileInfo::exists(dataDir("unused") + QStringLiteral("/service.log")));
    }

    // kill -9 of our child: a new one answers; crashes in a row end the restarts with a worded reason, and asking
    // again starts it once more.
    void restartsAfterCrashUntilItKeepsCrashing() {
        const int port = freePort();
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
        LocalService::Options options = quickOptions(dataDir("crash"));
        options.crashLimit = 3;
        LocalService service([url] { return url; }, options, nullptr);
        syncWait(service.ensure());
        QTRY_COMPARE_WITH_TIMEOUT(service.state(), LocalService::State::running, 15000);
        for (int crash = 1; crash <= 2; ++crash) {
            const qint64 before = service.childPid();
            ::kill(pid_t(before), SIGKILL);
            QTRY_VERIFY_WITH_TIMEOUT(service.state() == LocalService::State::running && service.childPid() != before,
                                     15000);
            QVERIFY(healthAnswers(port));
        }
        ::kill(pid_t(service.childPid()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(service.state(), LocalService::State::crashLoop, 15000);
        QVERIFY2(service.problem().contains(QStringLiteral("反复意外退出")), qPrintable(service.problem()));
        QVERIFY(!service.ours());
        QTest::qWait(400); // longer than any restart pause: nothing comes back by itself
        QCOMPARE(callJson(port, "GET", "/health").status, 0);
        syncWait(service.ensure());
        QTRY_COMPARE_WITH_TIMEOUT(service.state(), LocalService::State::running, 15000);
        QVERIFY(healthAnswers(port));
    }

    void portHeldByAnotherProgram_data() {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("says");
        QTest::newRow("web page") << false << QStringLiteral("已被其他程序占用");
        QTest::newRow("no answer") << true << QStringLiteral("接受连接却不回应请求");
    }
    void portHeldByAnotherProgram() {
        QFETCH(bool, silent);
        QFETCH(QString, says);
        OtherProgram other(silent);
        const QString url = QStringLiteral("http://localhost:%1").arg(other.port());
        LocalService service([url] { return url; }, quickOptions(dataDir("taken")), nullptr);
        syncWait(service.ensure());
        QCOMPARE(service.state(), LocalService::State::portTaken);
        QVERIFY(!service.ours());
        QVERIFY2(service.problem().contains(QString::number(other.port())), qPrintable(service.problem()));
        QVERIFY2(service.problem().contains(says), qPrintable(service.problem()));
    }

    // A program that is missing or ends before it listens is worded with its own last line, and not restarted.
    void serviceThatCannotStart_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("says");
        QTest::newRow("missing program") << QString() << QStringLiteral("找不到自带的语音服务程序");
        QTest::newRow("refused settings")
            << "echo 'MIRELO_ASR must be \"mock\", \"openai\" or \"local\"' >&2; exit 2"
            << "自带的语音服务无法启动：MIRELO_ASR must be";
    }
    void serviceThatCannotStart() {
        QFETCH(QString, script);
        QFETCH(QString, says);
        LocalService::Options options = quickOptions(dataDir("broken"));
        if (script.isEmpty()) {
            options.program = m_tmp.path() + QStringLiteral("/no-such-service");
        } else {
            options.program = m_tmp.path() + QStringLiteral("/broken-service.sh");
            QFile file(options.program);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("#!/bin/sh\n" + script.toUtf8() + "\n");
            file.close();
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(freePort());
        LocalService service([url] { return url; }, options, nullptr);
        syncWait(service.ensure());
        QTRY_COMPARE_WITH_TIMEOUT(service.state(), LocalService::State::failed, 10000);
        QVERIFY2(service.problem().contains(says), qPrintable(service.problem()));
        QTest::qWait(300);
        QCOMPARE(service.state(), LocalService::State::failed);
    }

    // Before the window: a refused connect starts ours at once; a port something listens on is left to ensure().
    void startEarly() {
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(freePort());
        LocalService service([url] { return url; }, quickOptions(dataDir("early")), nullptr);
        service.startEarly();
        QVERIFY(service.ours());
        QTRY_COMPARE_WITH_TIMEOUT(service.state(), LocalService::State::running, 15000);
        const qint64 pid = service.childPid();
        syncWait(service.ensure()); // the check after the first frame keeps it
        QCOMPARE(service.childPid(), pid);

        OtherProgram other(false);
        const QString taken = QStringLiteral("http://127.0.0.1:%1").arg(other.port());
        LocalService second([taken] { return taken; }, quickOptions(dataDir("early2")), nullptr);
        second.startEarly();
        QVERIFY(!second.ours());
        QVERIFY(!second.active());
        syncWait(second.ensure());
        QCOMPARE(second.state(), LocalService::State::portTaken);
    }

    // An address on another machine: nothing runs, and our child stops when the address moves there.
    void remoteAddressStopsOurs() {
        QString url = QStringLiteral("http://127.0.0.1:%1").arg(freePort());
        LocalService service([&url] { return url; }, quickOptions(dataDir("moving")), nullptr);
        syncWait(service.ensure());
        QTRY_COMPARE_WITH_TIMEOUT(service.state(), LocalService::State::running, 15000);
        const qint64 pid = service.childPid();
        url = QStringLiteral("https://api.example.com");
        syncWait(service.ensure());
        QCOMPARE(service.state(), LocalService::State::remote);
        QVERIFY(!service.ours());
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 5000);
    }
};

QTEST_GUILESS_MAIN(TestLocalService)
#include "test_local_service.moc"
