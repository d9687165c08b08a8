/*
 * Tests AppUpdateService against a ScriptedServer on the local machine, along with its
 * build-number parser, its opening of the download link and the package info it reads from the
 * build. Two stubs stand in for the platform. FixedPackageInfo reports version 1.2.0 with a chosen
 * build, or throws. RecordingLauncher logs each launch and answers from a script. Each case builds
 * a fresh service from a base address and a time limit in milliseconds. It runs the service's
 * coroutine to the end with syncWait, then checks both what the server received and the fields of
 * the result. Each data-driven slot reads, with QFETCH, the columns its _data table declares.
 */
#include "common/coro.h"
#include "common/errors.h"
#include "scripted_server.h"
#include "api/app_update_service.h"

#include <QTest>

namespace {

// Stands in for the platform's package info. The version is always "1.2.0", so every check can
// compare currentVersion with one constant, and the build is whatever the case passes. With fail
// set, fromPlatform throws StateError instead of returning.
class FixedPackageInfo : public PackageInfoService {
public:
    explicit FixedPackageInfo(QString build, bool fail = false) : m_build(std::move(build)), m_fail(fail) {}
    QCoro::Task<PackageInfo> fromPlatform() override {
        // The throw reaches the caller through the task, so syncWait in
        // packageInfoFailurePassesThrough sees a StateError.
        if (m_fail)
            throw StateError(QStringLiteral("package info unavailable"));
        co_return PackageInfo{QStringLiteral("1.2.0"), m_build};
    }

private:
    QString m_build;
    bool m_fail;
};

// Records every launch; each call answers with the next scripted step ("true", "false" or "throw").
class RecordingLauncher : public UrlLauncher {
public:
    // Consumed front to back, one entry per launch; once the list is empty every launch answers
    // true.
    QStringList steps;
    // Kept in arrival order, so a test can read both how many launches there were and the order of
    // their modes.
    QList<QPair<QUrl, LaunchMode>> calls;
    QCoro::Task<bool> launchUrl(QUrl url, LaunchMode mode) override {
        calls.append({url, mode});
        // For example, steps {"throw", "true"} make the first call throw, the second return true,
        // and any third call return true by default.
        const QString step = steps.isEmpty() ? QStringLiteral("true") : steps.takeFirst();
        if (step == QLatin1String("throw"))
            throw std::runtime_error("PlatformException(no handler)");
        // Any step text other than "true" or "throw" answers false.
        co_return step == QLatin1String("true");
    }
};

// Turns the enum into text so that rows can hold the expected outcome as a string and a failed
// QCOMPARE prints a readable name.
QString statusName(UpdateAvailability s) {
    switch (s) {
    case UpdateAvailability::upToDate:
        return QStringLiteral("upToDate");
    case UpdateAvailability::updateAvailable:
        return QStringLiteral("updateAvailable");
    case UpdateAvailability::unknown:
        return QStringLiteral("unknown");
    }
    // Reached only for a value outside the three cases; the empty string matches no row.
    return {};
}

} // namespace

class AppUpdateTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The whole check against a real server: the request, then the outcome for each kind of version file.
    void check_data() {
        // The build FixedPackageInfo reports as the running one; status and body form the single
        // scripted reply.
        QTest::addColumn<QString>("running");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");
        // "message" for unknown outcomes (a prefix when it ends in "…"), else "version|build|apkUrl|notes".
        QTest::addColumn<QString>("expected");

        // check() replaces $BASE with the server's base URL, since the port is known only at run
        // time; rows expect this address whenever the reply has no android apkUrl.
        const QString apk = QStringLiteral("$BASE/download/dezoravuri-release.apk");
        // "-" in the last field stands for absent notes, because check() joins
        // notes.value_or("-").
        QTest::newRow("same build") << "42" << 200 << QByteArray("{\"version\":\"1.2.0\",\"build\":42}") << "upToDate"
                                    << "1.2.0|42|" + apk + "|-";
        QTest::newRow("newer build") << "42" << 200
                                     << QByteArray("{\"version\":\"1.3.0\",\"build\":43,\"notes\":\"修复\"}")
                                     << "updateAvailable"
                                     << QStringLiteral("1.3.0|43|") + apk + QStringLiteral("|修复");
        // Only builds are compared: 41 < 42 gives upToDate even though the version text is higher.
        QTest::newRow("older build, newer version")
            << "42" << 200 << QByteArray("{\"version\":\"9.9.9\",\"build\":41}") << "upToDate"
            << "9.9.9|41|" + apk + "|-";
        // An empty or non-numeric running build still gives updateAvailable against build 1; a
        // reply without a version reports "0.0.0".
        QTest::newRow("empty running build") << "" << 200 << QByteArray("{\"build\":1}") << "updateAvailable"
                                             << "0.0.0|1|" + apk + "|-";
        QTest::newRow("running build not a number") << "beta" << 200 << QByteArray("{\"build\":1}") << "updateAvailable"
                                                    << "0.0.0|1|" + apk + "|-";
        // A build sent as text is trimmed and parsed: " 43 " becomes 43, and 43 > 42.
        QTest::newRow("build as text") << "42" << 200 << QByteArray("{\"build\":\" 43 \"}") << "updateAvailable"
                                       << "0.0.0|43|" + apk + "|-";
        // A JSON number written with a fraction is taken as build 0, and 0 < 42 gives upToDate.
        QTest::newRow("build 43.0 counts as 0") << "42" << 200 << QByteArray("{\"build\":43.0}") << "upToDate"
                                                << "0.0.0|0|" + apk + "|-";
        // "0x10" parses as 16, and 16 > 15.
        QTest::newRow("hex build") << "15" << 200 << QByteArray("{\"build\":\"0x10\"}") << "updateAvailable"
                                   << "0.0.0|16|" + apk + "|-";
        // The android object's apkUrl replaces the default address, while version 2.0.0 and build
        // 50 still come from the top level.
        QTest::newRow("android with only apkUrl")
            << "42" << 200
            << QByteArray("{\"version\":\"2.0.0\",\"build\":50,\"android\":{\"apkUrl\":\"https://cdn/x.apk\"}}")
            << "updateAvailable"
            << "2.0.0|50|https://cdn/x.apk|-";
        // The android object's version and build win over the top-level ones ("44" as text gives
        // 44); its null apkUrl falls back to the default address.
        QTest::newRow("android wins") << "42" << 200
                                      << QByteArray("{\"version\":\"1.0\",\"build\":1,\"android\":{\"version\":\"2.0\","
                                                    "\"build\":\"44\",\"apkUrl\":null}}")
                                      << "updateAvailable"
                                      << "2.0|44|" + apk + "|-";
        // A top-level apkUrl is ignored because only android.apkUrl counts; build 1 < 42 gives
        // upToDate.
        QTest::newRow("apkUrl only from android")
            << "42" << 200 << QByteArray("{\"build\":1,\"apkUrl\":\"https://x\"}") << "upToDate"
            << "0.0.0|1|" + apk + "|-";
        // Non-string values become text (version 2 → "2", notes 3 → "3", apkUrl 7 → "7"); a
        // missing build is 0.
        QTest::newRow("values converted to text")
            << "42" << 200 << QByteArray("{\"version\":2,\"notes\":3,\"android\":{\"apkUrl\":7}}") << "upToDate"
            << "2|0|7|3";
        // Leading blank lines and tabs are skipped before the page is recognised, so the row gets
        // the fixed message rather than a parse error.
        QTest::newRow("blank lines then a page") << "42" << 200 << QByteArray("\n\r\n  \t<!DOCTYPE html><html></html>")
                                                 << "unknown" << QStringLiteral("版本接口未就绪");
        // 204 and 304 are scripted with no body and no content type; each of these statuses is
        // reported with its code in the message.
        QTest::newRow("204") << "42" << 204 << QByteArray() << "unknown" << QStringLiteral("版本接口 HTTP 204");
        QTest::newRow("304") << "42" << 304 << QByteArray() << "unknown" << QStringLiteral("版本接口 HTTP 304");
        QTest::newRow("404") << "42" << 404 << QByteArray("{}") << "unknown" << QStringLiteral("版本接口 HTTP 404");
        // Wrongly shaped JSON is reported under the exception's type name; rows ending in "…"
        // compare only that prefix.
        QTest::newRow("root not an object")
            << "42" << 200 << QByteArray("[1]") << "unknown" << QStringLiteral("TypeError: …");
        QTest::newRow("android not an object") << "42" << 200 << QByteArray("{\"android\":\"x\",\"build\":99}")
                                               << "unknown" << QStringLiteral("TypeError: …");
        QTest::newRow("ios not an object")
            << "42" << 200 << QByteArray("{\"ios\":[],\"build\":99}") << "unknown" << QStringLiteral("TypeError: …");
        // Text that is not JSON and a body that is not valid UTF-8 both give a FormatException
        // message.
        QTest::newRow("not JSON") << "42" << 200 << QByteArray("version 2") << "unknown"
                                  << QStringLiteral("FormatException: …");
        QTest::newRow("bad UTF-8") << "42" << 200 << QByteArray("{\"notes\":\"\xe4\xb8\"}") << "unknown"
                                   << QStringLiteral("FormatException: …");
    }
    void check() {
        QFETCH(QString, running);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QFETCH(QString, expected);

        // A fresh server for each row, so requests() holds only this check's traffic.
        ScriptedServer server;
        server.script(
            ScriptedReply::http(status, body, status == 204 || status == 304 ? QByteArray() : "application/json"));
        // No launcher is given because a check never opens a link; 5000 ms is the time limit.
        AppUpdateService service(nullptr, std::make_shared<FixedPackageInfo>(running), nullptr, server.baseUrl(), 5000);
        const UpdateCheckResult r = syncWait(service.checkForUpdate());

        // Exactly one request on every row, the failing ones included, so the check never retries.
        QCOMPARE(server.requests().size(), 1);
        const ReceivedRequest& req = server.requests().first();
        QCOMPARE(req.method, QByteArray("GET"));
        QCOMPARE(req.target, QByteArray("/download/version.json"));
        QCOMPARE(req.header("Accept"), QByteArray("application/json"));
        QCOMPARE(req.header("Cache-Control"), QByteArray("no-cache"));

        QCOMPARE(statusName(r.status), outcome);
        // currentVersion and currentBuild come from the package info on every outcome, unknown
        // included.
        QCOMPARE(r.currentVersion, QStringLiteral("1.2.0"));
        QCOMPARE(r.currentBuild, running);
        if (outcome == QLatin1String("unknown")) {
            QVERIFY(!r.remote);
            QVERIFY(r.message);
            // U+2026 marks a prefix row: chopped(1) drops it, so "TypeError: …" is checked as
            // startsWith("TypeError: ").
            if (expected.endsWith(QChar(0x2026)))
                QVERIFY2(r.message->startsWith(expected.chopped(1)), qPrintable(*r.message));
            else
                QCOMPARE(*r.message, expected);
            return;
        }
        // A message and a remote record never come together: unknown has only the message, the
        // other outcomes only the record.
        QVERIFY(!r.message);
        QVERIFY(r.remote);
        // Flattens the record into the same "version|build|apkUrl|notes" form the table uses.
        const QString got = QStringList{r.remote->version, QString::number(r.remote->build), r.remote->apkUrl,
                                        r.remote->notes.value_or(QStringLiteral("-"))}
                                .join(QLatin1Char('|'));
        // replace works in place, so it is applied to a copy of the fetched value.
        QCOMPARE(got, QString(expected).replace(QStringLiteral("$BASE"), server.baseUrl()));
    }

    // The service may go before the check it started has its answer; the check still ends with the answer
    // for the address it asked.
    void checkOutlivesTheService() {
        ScriptedServer server;
        server.script(ScriptedReply::json(QByteArray("{\"version\":\"1.3.0\",\"build\":9}")));
        auto service = std::make_unique<AppUpdateService>(nullptr, std::make_shared<FixedPackageInfo>(QStringLiteral("1")),
                                                          nullptr, server.baseUrl(), 5000);
        // The task is started while the service exists; the service is destroyed at the next line,
        // before any answer arrives.
        QCoro::Task<UpdateCheckResult> check = service->checkForUpdate();
        service.reset();
        // The test expects the task to finish on its own, with an apkUrl built from the server
        // address it was given.
        const UpdateCheckResult r = syncWait(std::move(check));
        QCOMPARE(statusName(r.status), QStringLiteral("updateAvailable"));
        QVERIFY(r.remote);
        QVERIFY2(r.remote->apkUrl.startsWith(server.baseUrl()), qPrintable(r.remote->apkUrl));
    }

    void networkFailuresAreUnknown_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("prefix");
        // The reply waits 1000 ms while the service allows only 150 ms (the limit set below).
        QTest::newRow("time-out") << "slow"
                                  << "TimeoutException";
        QTest::newRow("refused") << "refused"
                                 << "SocketException: ";
        // Closed before any answer byte: a failure of the connection itself.
        QTest::newRow("dropped") << "drop"
                                 << "SocketException: ";
    }
    void networkFailuresAreUnknown() {
        QFETCH(QString, setup);
        QFETCH(QString, prefix);
        ScriptedServer server;
        QString base = server.baseUrl();
        if (setup == QLatin1String("slow")) {
            ScriptedReply late = ScriptedReply::json("{\"build\":99}");
            late.delayMs = 1000;
            server.script(late);
        } else if (setup == QLatin1String("drop")) {
            server.script(ScriptedReply::drop());
        } else {
            // Listening only reserves a free port; the server is destroyed at the end of this
            // block, so by the time the check connects nothing listens and the connection is
            // refused.
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost);
            base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        }
        // Only the time-out case waits for its limit; the others must fail before it, however slow the machine.
        const int limitMs = setup == QLatin1String("slow") ? 150 : 5000;
        AppUpdateService service(nullptr, std::make_shared<FixedPackageInfo>(QStringLiteral("1")), nullptr, base,
                                 limitMs);
        const UpdateCheckResult r = syncWait(service.checkForUpdate());
        QCOMPARE(r.status, UpdateAvailability::unknown);
        QVERIFY(!r.remote);
        // value_or lets the failure text print even when there is no message.
        QVERIFY2(r.message && r.message->startsWith(prefix), qPrintable(r.message.value_or(QString())));
        // The running build is reported even when the network fails.
        QCOMPARE(r.currentBuild, QStringLiteral("1"));
    }

    void packageInfoFailurePassesThrough() {
        ScriptedServer server;
        // An empty build with fail set: fromPlatform throws before any build is returned.
        AppUpdateService service(nullptr, std::make_shared<FixedPackageInfo>(QString(), true), nullptr,
                                 server.baseUrl(), 1000);
        // The StateError leaves the check as it is; it is not turned into an unknown result.
        QVERIFY_THROWS_EXCEPTION(StateError, syncWait(service.checkForUpdate()));
        // Package info is read before the request, so a failure there means the server is never
        // contacted.
        QCOMPARE(server.requests().size(), 0);
    }

    void buildNumbers_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("value"); // -1 stands for "does not parse" where the text is not "-1"
        QTest::addColumn<bool>("parses");
        QTest::newRow("plain") << "42" << qint64(42) << true;
        QTest::newRow("white space") << " \t42\n" << qint64(42) << true;
        QTest::newRow("plus") << "+7" << qint64(7) << true;
        QTest::newRow("minus") << "-3" << qint64(-3) << true;
        // The hex prefix is accepted in either case and after a sign: "-0X10" is -16.
        QTest::newRow("hex") << "0x1F" << qint64(31) << true;
        QTest::newRow("hex upper X, negative") << "-0X10" << qint64(-16) << true;
        // The qint64 extremes parse; one past the maximum is rejected rather than wrapped.
        QTest::newRow("max") << "9223372036854775807" << std::numeric_limits<qint64>::max() << true;
        QTest::newRow("min") << "-9223372036854775808" << std::numeric_limits<qint64>::min() << true;
        QTest::newRow("overflow") << "9223372036854775808" << qint64(0) << false;
        // Only integer text is accepted, so a fraction or an exponent does not parse even when its
        // value is whole.
        QTest::newRow("fraction") << "12.0" << qint64(0) << false;
        QTest::newRow("exponent") << "1e3" << qint64(0) << false;
        QTest::newRow("empty") << "" << qint64(0) << false;
        QTest::newRow("bare prefix") << "0x" << qint64(0) << false;
        QTest::newRow("sign only") << "-" << qint64(0) << false;
        QTest::newRow("inner space") << "4 2" << qint64(0) << false;
        // Only ASCII digits count; full-width digits are rejected.
        QTest::newRow("full-width digits") << "４２" << qint64(0) << false;
    }
    void buildNumbers() {
        QFETCH(QString, text);
        QFETCH(qint64, value);
        QFETCH(bool, parses);
        // std::nullopt means "does not parse"; the value column is checked only for rows that
        // parse.
        const std::optional<qint64> got = parseBuildNumber(text);
        QCOMPARE(got.has_value(), parses);
        if (parses)
            QCOMPARE(*got, value);
    }

    void openChannel_data() {
        QTest::addColumn<QString>("apkUrl"); // empty: no remote record, the default address
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("modes"); // e = external application, d = platform default
        // An http or https link is first launched in external-application mode, and a true answer
        // ends there with one call.
        QTest::newRow("remote link") << "https://cdn.example/app.apk" << QStringList{} << true << "e";
        QTest::newRow("default link") << "" << QStringList{} << true << "e";
        // A false answer is final: the second mode is not tried.
        QTest::newRow("launcher says no: not retried")
            << "https://cdn.example/app.apk" << QStringList{"false"} << false << "e";
        // Only an exception leads to the platform-default mode, and that answer becomes the
        // result.
        QTest::newRow("launcher fails: second mode")
            << "http://cdn.example/a.apk" << QStringList{"throw", "true"} << true << "ed";
        QTest::newRow("both fail") << "http://cdn.example/a.apk" << QStringList{"throw", "throw"} << false << "ed";
        // Rows whose link is not http(s), has no host or does not parse give false without any
        // launch, so modes is empty.
        QTest::newRow("file link refused") << "file:///etc/passwd" << QStringList{} << false << "";
        QTest::newRow("custom scheme refused") << "mirelo-handler://run?x=1" << QStringList{} << false << "";
        QTest::newRow("javascript refused") << "javascript:alert(1)" << QStringList{} << false << "";
        QTest::newRow("no host") << "https:///path" << QStringList{} << false << "";
        QTest::newRow("does not parse") << "http://exa mple.com:99999/" << QStringList{} << false << "";
    }
    void openChannel() {
        QFETCH(QString, apkUrl);
        QFETCH(QStringList, steps);
        QFETCH(bool, result);
        QFETCH(QString, modes);
        // Shared with the service so the test can read calls after the service has used the
        // launcher.
        auto launcher = std::make_shared<RecordingLauncher>();
        launcher->steps = steps;
        AppUpdateService service(nullptr, std::make_shared<FixedPackageInfo>(QStringLiteral("1")), launcher,
                                 QStringLiteral("https://dl.example"), 1000);
        std::optional<RemoteAppVersion> remote;
        if (!apkUrl.isEmpty()) {
            // Built from an empty JSON object so that only apkUrl, overwritten next, matters.
            remote = RemoteAppVersion::fromJson(Json::object(), service.downloadBaseUrl());
            remote->apkUrl = apkUrl;
        }
        // Without a remote record the service opens its default address.
        QCOMPARE(syncWait(service.openUpdateChannel(remote)), result);
        QString gotModes;
        // Every launch, whatever its mode, must carry the same address.
        for (const auto& [url, mode] : launcher->calls) {
            gotModes += mode == LaunchMode::externalApplication ? QLatin1Char('e') : QLatin1Char('d');
            QCOMPARE(url.toString(),
                     apkUrl.isEmpty() ? QStringLiteral("https://dl.example/download/dezoravuri-release.apk") : apkUrl);
        }
        QCOMPARE(gotModes, modes);
    }

    void packageInfoFromBuild() {
        // The real class, not a stub: it must report the values the test build defines in
        // MIRELO_TEST_VERSION and MIRELO_TEST_BUILD_NUMBER.
        PackageInfoService info;
        const PackageInfo p = syncWait(info.fromPlatform());
        QCOMPARE(p.version, QStringLiteral(MIRELO_TEST_VERSION));
        QCOMPARE(p.buildNumber, QStringLiteral(MIRELO_TEST_BUILD_NUMBER));
    }
};

// No widgets are used, so a QCoreApplication is enough to drive the sockets and coroutines.
QTEST_GUILESS_MAIN(AppUpdateTest)
#include "test_app_update.moc"
