// SegmentedDictation against a service that speaks the segment extension on 127.0.0.1 (tests/api/segment_service.h):
// answers late, out of order, lost or forgotten still give each text once and in its place; a refusal makes the
// dictation fail (the caller then uploads the whole recording); a cancel reaches the service and silences what
// comes after it.

#include "api/segment_service.h"
#include "api/segmented_dictation.h"
#include "audio/pcm_wav.h"
#include "common/coro.h"
#include "common/errors.h"
#include "common/typed_read.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <vector>

namespace {

// A distinct little WAV per segment: what the scripted recogniser tells apart.
QByteArray segmentWav(int seq) {
    // Each segment is 1600 samples (0.1 s at 16000 Hz) of one constant value, 100*(seq+1): seq 0
    // gives 100 and seq 2 gives 300. The bytes therefore differ per segment, so the service can
    // map each WAV back to its text by exact content.
    std::vector<qint16> pcm(1600, qint16(100 * (seq + 1)));
    return wavFromPcm16(pcm.data(), qsizetype(pcm.size()), 16000);
}

// Turns a data column of segment numbers into the set form the SegmentService fields take; a
// number listed twice counts once.
QSet<int> setOf(const QList<int>& list) {
    return QSet<int>(list.begin(), list.end());
}

// One retry setting shared by every SegmentedDictation built in this test.
constexpr SegmentRetry kQuickRetry{3, 50, 3};

} // namespace

class TestSegmentedDictation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Only an "extensions" JSON array holding the exact string "dictation_segments" counts. A near
    // name, the same word as a plain string, an empty list or a missing key all give false.
    void healthAdvertises_data() {
        QTest::addColumn<QByteArray>("health");
        QTest::addColumn<bool>("segments");
        QTest::newRow("listed") << QByteArray(R"({"status":"ok","extensions":["dictation_segments"]})") << true;
        QTest::newRow("among others") << QByteArray(R"({"extensions":["x","dictation_segments"]})") << true;
        QTest::newRow("no key") << QByteArray(R"({"status":"ok"})") << false;
        QTest::newRow("empty list") << QByteArray(R"({"extensions":[]})") << false;
        QTest::newRow("another name") << QByteArray(R"({"extensions":["dictation_segment"]})") << false;
        QTest::newRow("not a list") << QByteArray(R"({"extensions":"dictation_segments"})") << false;
    }
    void healthAdvertises() {
        QFETCH(QByteArray, health);
        QFETCH(bool, segments);
        ScriptedServer server;
        server.answerHealth(health);
        const ApiClient api(server.baseUrl());
        // advertisesSegments is static and reads only the parsed health answer, so the result
        // depends only on the body ScriptedServer returns.
        QCOMPARE(ApiClient::advertisesSegments(syncWait(api.health())), segments);
    }

    void unreachableServiceHasNoSegments() {
        // Nothing is expected to listen on port 1 of loopback. The test expects health to return
        // without throwing and advertisesSegments to say false.
        const ApiClient api(QStringLiteral("http://127.0.0.1:1"));
        QVERIFY(!ApiClient::advertisesSegments(syncWait(api.health())));
    }

    // Fifty fresh ids must each be 8 to 64 characters of letters, digits, '_' or '-', and all
    // fifty must differ.
    void ids() {
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString id = SegmentedDictation::newDictationId();
            QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{8,64}$")).match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 50);
    }

    void join_data() {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("joined");
        // A space goes in only between two Latin-side ends: "Qt"|"6" gets one, while "写"|"OK" and
        // "。"|"then" get none. Empty pieces are dropped without leaving a double space.
        QTest::newRow("Chinese") << QStringList{"今天", "天气很好"} << "今天天气很好";
        QTest::newRow("Latin") << QStringList{"hello", "world"} << "hello world";
        QTest::newRow("mixed") << QStringList{"用 Qt", "6 写", "OK"} << "用 Qt 6 写OK";
        QTest::newRow("empty skipped") << QStringList{"a", "", "b"} << "a b";
        QTest::newRow("punctuation") << QStringList{"好。", "then"} << "好。then";
    }
    void join() {
        QFETCH(QStringList, texts);
        QFETCH(QString, joined);
        QCOMPARE(SegmentedDictation::joinTexts(texts), joined);
        // The client's joinTexts and the service's join must agree, because segments() builds its
        // expected text with SegmentService::join.
        QCOMPARE(SegmentService::join(texts), joined);
    }

    // delays are indexed by segment number. The three lost/forgotten columns list segment numbers
    // hit once each. finishes is how many finish requests the service should see.
    void segments_data() {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<int>>("delays");
        QTest::addColumn<QList<int>>("answerLost");
        QTest::addColumn<QList<int>>("requestLost");
        QTest::addColumn<QList<int>>("forgotten");
        QTest::addColumn<int>("finishes");
        const QStringList three{"今天", "天气", "很好"};
        QTest::newRow("in order") << three << QList<int>{} << QList<int>{} << QList<int>{} << QList<int>{} << 1;
        QTest::newRow("answers out of order")
            << three << QList<int>{400, 0, 150} << QList<int>{} << QList<int>{} << QList<int>{} << 1;
        QTest::newRow("answer lost, same segment again")
            << three << QList<int>{} << QList<int>{1} << QList<int>{} << QList<int>{} << 1;
        QTest::newRow("requests lost, sent again")
            << three << QList<int>{0, 200} << QList<int>{} << QList<int>{0, 2} << QList<int>{} << 1;
        // Segments 0 and 2 are forgotten at finish, so the first finish is answered 409 with them
        // missing. The client resends them and finishes again, giving 2 finishes.
        QTest::newRow("forgotten: 409 missing, resent")
            << three << QList<int>{} << QList<int>{} << QList<int>{} << QList<int>{0, 2} << 2;
        // Four texts mixing Latin and Chinese. Segment 1 is answered 300 ms late, segment 2's
        // answer is lost once, and segment 3 is forgotten, so a second finish is needed.
        QTest::newRow("Latin words") << QStringList{"hello", "world", "你好", "ok"} << QList<int>{0, 300}
                                     << QList<int>{2} << QList<int>{} << QList<int>{3} << 2;
    }
    void segments() {
        QFETCH(QStringList, texts);
        QFETCH(QList<int>, delays);
        QFETCH(QList<int>, answerLost);
        QFETCH(QList<int>, requestLost);
        QFETCH(QList<int>, forgotten);
        QFETCH(int, finishes);
        ScriptedServer server;
        SegmentService service(server);
        // The key is the exact WAV bytes, so a resend must carry identical audio to be recognised.
        for (int i = 0; i < texts.size(); ++i)
            service.words.insert(segmentWav(i), texts[i]);
        for (int i = 0; i < delays.size(); ++i)
            service.delayMs.insert(i, delays[i]);
        service.answerLostOnce = setOf(answerLost);
        service.requestLostOnce = setOf(requestLost);
        service.forgottenAtFinish = setOf(forgotten);

        auto dictation =
            std::make_shared<SegmentedDictation>(std::make_shared<ApiClient>(server.baseUrl()), kQuickRetry);
        QSignalSpy changed(dictation.get(), &SegmentedDictation::textChanged);
        for (int i = 0; i < texts.size(); ++i)
            dictation->send(segmentWav(i), 50);
        const Json answer = syncWait(dictation->finish());

        const QString expected = SegmentService::join(texts);
        // A missing raw_text becomes an empty string and so fails unless every text was empty.
        QCOMPARE(optionalText(answer, "raw_text").value_or(QString()), expected);
        QCOMPARE(dictation->textSoFar(), expected);
        QVERIFY(!dictation->failed());
        // Each text arrived once (a lost answer is no answer), the last one shows the whole.
        QCOMPARE(changed.count(), texts.size());
        QCOMPARE(changed.last().at(0).toString(), expected);
        QCOMPARE(service.finishes, finishes);
        // Every request under the one id; a number sent again carries the same audio; the numbers are 0..n-1.
        QCOMPARE(service.ids(), QSet<QString>{dictation->id()});
        QSet<int> seqs;
        // segmentRequests yields one (seq, audio) pair per request received, resends included, so
        // each copy of a number is checked against its own WAV.
        for (const auto& [seq, audio] : service.segmentRequests()) {
            QCOMPARE(audio, segmentWav(seq));
            seqs.insert(seq);
        }
        // n distinct numbers whose largest is n-1.
        QCOMPARE(seqs.size(), texts.size());
        QCOMPARE(*std::max_element(seqs.begin(), seqs.end()), int(texts.size()) - 1);
        // A lost answer or a lost request costs exactly one more try, so those segments reach the
        // service twice.
        for (int seq : answerLost + requestLost)
            QCOMPARE(service.attempts.value(seq), 2);
    }

    // "No capacity now" is asked again (a burst of segments after a stall); any other error answer is not.
    void busyServiceIsAskedAgain() {
        ScriptedServer server;
        SegmentService service(server);
        // Segment 1 is answered "busy" once; the check at the end expects it asked a second time
        // and the dictation to succeed.
        service.busyOnce = {1};
        auto dictation =
            std::make_shared<SegmentedDictation>(std::make_shared<ApiClient>(server.baseUrl()), kQuickRetry);
        for (int i = 0; i < 3; ++i)
            dictation->send(segmentWav(i), 50);
        const Json answer = syncWait(dictation->finish());
        QCOMPARE(optionalText(answer, "raw_text").value_or(QString()), QStringLiteral("???"));
        QVERIFY(!dictation->failed());
        QCOMPARE(service.attempts.value(1), 2);
    }

    void refusedSegmentFailsTheDictation() {
        ScriptedServer server;
        SegmentService service(server);
        // Segment 1 gets an error answer other than busy; it must not be retried and must fail the
        // whole dictation.
        service.refused = {1};
        auto dictation =
            std::make_shared<SegmentedDictation>(std::make_shared<ApiClient>(server.baseUrl()), kQuickRetry);
        for (int i = 0; i < 3; ++i)
            dictation->send(segmentWav(i), 50);
        // finish rethrows the refusal as ServiceError. The finishes check below shows no finish
        // request reached the service.
        QVERIFY_THROWS_EXCEPTION(ServiceError, syncWait(dictation->finish()));
        QVERIFY(dictation->failed());
        QCOMPARE(service.attempts.value(1), 1); // an answer, even an error, is not asked again
        QCOMPARE(service.finishes, 0);
    }

    void cancelReachesTheServiceAndSilencesLateAnswers() {
        ScriptedServer server;
        SegmentService service(server);
        service.words.insert(segmentWav(0), QStringLiteral("晚到"));
        // Both answers are held 300 ms, so the cancel below happens while both are outstanding;
        // the 500 ms wait later outlasts them.
        service.delayMs = {{0, 300}, {1, 300}};
        auto dictation =
            std::make_shared<SegmentedDictation>(std::make_shared<ApiClient>(server.baseUrl()), kQuickRetry);
        QSignalSpy changed(dictation.get(), &SegmentedDictation::textChanged);
        dictation->send(segmentWav(0), 50);
        dictation->send(segmentWav(1), 50);
        // Waits until both requests have reached the service, so the cancel really races answers
        // in flight.
        QTRY_COMPARE(service.attempts.size(), 2);
        dictation->cancel();
        // The cancel request is sent asynchronously; the service records the id it cancelled, and
        // it must be this dictation's alone.
        QTRY_COMPARE(service.cancels, QStringList{dictation->id()});
        QTest::qWait(500); // the delayed answers have come meanwhile
        QCOMPARE(changed.count(), 0);
        QCOMPARE(dictation->textSoFar(), QString());
        QVERIFY(!service.dictations.contains(dictation->id()));
        // Once cancelled, a dictation cannot be finished: finish throws StateError instead of
        // waiting.
        QVERIFY_THROWS_EXCEPTION(StateError, syncWait(dictation->finish()));
    }

    void nothingSentNothingCancelled() {
        ScriptedServer server;
        SegmentService service(server);
        auto dictation =
            std::make_shared<SegmentedDictation>(std::make_shared<ApiClient>(server.baseUrl()), kQuickRetry);
        // A cancel before any send must not contact the service; the 100 ms wait gives a stray
        // request time to arrive.
        dictation->cancel();
        QTest::qWait(100);
        QVERIFY(server.requests().isEmpty());
    }
};

// The test needs no widgets, only an event loop for the network and coroutines.
QTEST_GUILESS_MAIN(TestSegmentedDictation)
#include "test_segmented_dictation.moc"
