// The application's side of dictations sent in segments against the real mirelo-service with the local engine
// and the synthetic model of test_service_local_asr (tones as speech, silence as pauses): about a minute of
// speech with twelve pauses goes through the speech segmenter and the segment client as the microphone would
// hand it over; the text grows with each segment, and the joined text equals the whole recording's transcription.

#include "service_fixture.h"
#include "tone_speech.h"

#include "api/api_client.h"
#include "common/coro.h"
#include "common/typed_read.h"
#include "shell/live_segments.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestAppSegments : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void minuteWithTwelvePausesJoinsAsTheWhole() {
        QTemporaryDir dir;
        const QString model = dir.path() + "/sense-voice";
        QVERIFY(makeModel(model, "sense-voice", false, dir.path() + "/tones.json"));
        QVERIFY(loadTones(dir.path() + "/tones.json"));
        ServiceProcess service(dir.path() + "/local", {{"MIRELO_ASR", "local"},
                                                       {"MIRELO_ASR_MODEL_DIR", model},
                                                       {"MIRELO_ASR_THREADS", "2"},
                                                       {"MIRELO_LOG_REQUESTS", "0"}});
        QVERIFY2(service.start(), service.log().constData());

        // Thirteen phrases of five characters, a second of silence after each but the last.
        const QString alphabet = QStringLiteral("你好世界今天");
        std::vector<float> samples;
        QString said;
        for (int p = 0; p < 13; ++p) {
            QString phrase;
            for (int c = 0; c < 5; ++c)
                phrase += alphabet[(p + c * 2) % alphabet.size()];
            said += phrase;
            const std::vector<float> spoken = speak(phrase, 0.3, p == 0 ? 0.3 : 0.0, 0.4);
            samples.insert(samples.end(), spoken.begin(), spoken.end());
            if (p < 12)
                samples.insert(samples.end(), size_t(kRate * 1.0), 0.0f);
        }
        QVERIFY(samples.size() > size_t(kRate * 55));
        std::vector<qint16> pcm(samples.size());
        for (size_t i = 0; i < samples.size(); ++i)
            pcm[i] = qint16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));

        auto api = std::make_shared<ApiClient>(service.baseUrl());
        const Json whole = syncWait(
            api->transcribe(wavOf(samples), qint64(samples.size() * 1000 / kRate), QStringLiteral("audio/wav")));
        const QString wholeText = optionalText(whole, "raw_text").value_or(QString());
        QCOMPARE(wholeText, said);

        auto live = std::make_shared<LiveSegments>(api, 0);
        QSignalSpy changed(live.get(), &LiveSegments::textChanged);
        const PcmTap tap = live->tap();
        // 20 ms pieces, a second of them at a time with the event loop let run between: the segments go out and
        // come back while the rest is still being "recorded".
        for (size_t at = 0; at < pcm.size(); at += 320) {
            tap(pcm.data() + at, qsizetype(std::min<size_t>(320, pcm.size() - at)));
            if (at % size_t(kRate) < 320)
                QTest::qWait(1);
        }
        const std::optional<Json> joined = syncWait(live->finish());
        QVERIFY(live->segmented());
        QVERIFY(joined);
        QCOMPARE(optionalText(*joined, "raw_text").value_or(QString()), wholeText);
        QCOMPARE(optionalText(*joined, "provider").value_or(QString()), QStringLiteral("local"));
        // Twelve segments came back before the end (the thirteenth is the end's), each adding to the text.
        QVERIFY2(changed.count() >= 12, qPrintable(QString::number(changed.count())));
        for (qsizetype i = 1; i < changed.count(); ++i)
            QVERIFY(changed[i].at(0).toString().size() > changed[i - 1].at(0).toString().size());
        QCOMPARE(changed.last().at(0).toString(), wholeText);
    }
};

QTEST_GUILESS_MAIN(TestAppSegments)
#include "test_app_segments.moc"
