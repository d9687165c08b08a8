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
#include <atomic>
#include <mutex>
#include <thread>

namespace {

// What the speaker said and the microphone's samples: thirteen phrases of five characters, a second of silence
// after each but the last.
struct Recording {
    QString said;
    std::vector<float> samples;
    std::vector<qint16> pcm;
};

Recording minuteWithTwelvePauses() {
    Recording r;
    const QString alphabet = QStringLiteral("你好世界今天");
    for (int p = 0; p < 13; ++p) {
        QString phrase;
        for (int c = 0; c < 5; ++c)
            phrase += alphabet[(p + c * 2) % alphabet.size()];
        r.said += phrase;
        const std::vector<float> spoken = speak(phrase, 0.3, p == 0 ? 0.3 : 0.0, 0.4);
        r.samples.insert(r.samples.end(), spoken.begin(), spoken.end());
        if (p < 12)
            r.samples.insert(r.samples.end(), size_t(kRate * 1.0), 0.0f);
    }
    r.pcm.resize(r.samples.size());
    for (size_t i = 0; i < r.samples.size(); ++i)
        r.pcm[i] = qint16(std::lround(std::clamp(r.samples[i], -1.0f, 1.0f) * 32767));
    return r;
}

// Hands the samples over in 20 ms pieces, a second of them at a time with the event loop let run between: the
// segments go out and come back while the rest is still being "recorded". `stopAfter`: samples, then no more.
void record(LiveSegments& live, const std::vector<qint16>& pcm, size_t stopAfter = SIZE_MAX) {
    const PcmTap tap = live.tap();
    for (size_t at = 0; at < std::min(pcm.size(), stopAfter); at += 320) {
        tap(pcm.data() + at, qsizetype(std::min<size_t>(320, pcm.size() - at)));
        if (at % size_t(kRate) < 320)
            QTest::qWait(1);
    }
}

// A proxy between the application and the service that makes the network's faults on the segment requests: each
// reaches the service twice (a repeat), every other one is held back 1.5 s (so later ones overtake it), and the
// answer to the third never arrives (the connection ends inside it: the client sends it again).
class FaultyProxy {
public:
    explicit FaultyProxy(int servicePort) : m_servicePort(servicePort) {
        const auto forward = [this](const httplib::Request& req, httplib::Response& res) {
            httplib::Client service("127.0.0.1", m_servicePort);
            service.set_read_timeout(60);
            const bool segment = req.path == "/v1/dictation/segments";
            int n = 0;
            if (segment) {
                const std::string id = nlohmann::json::parse(req.body, nullptr, false).value("dictation_id", "");
                {
                    std::lock_guard lock(m_mutex);
                    m_id = id;
                }
                n = ++m_segments; // counted once its id is known
            }
            if (segment && n % 2 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            httplib::Result r =
                req.method == "GET" ? service.Get(req.path) : service.Post(req.path, req.body, "application/json");
            if (segment)
                (void)service.Post(req.path, req.body, "application/json");
            if (!r) {
                res.status = 502;
                return;
            }
            if (segment && n == 3) {
                // Headers promise a body that never comes.
                res.set_content_provider(r->body.size(), "application/json",
                                         [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            }
            res.status = r->status;
            res.set_content(r->body, "application/json");
        };
        m_server.Get(R"(/.*)", forward);
        m_server.Post(R"(/.*)", forward);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FaultyProxy() {
        m_server.stop();
        m_thread.join();
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    int segmentRequests() const { return m_segments; }
    std::string dictationId() {
        std::lock_guard lock(m_mutex);
        return m_id;
    }

private:
    int m_servicePort;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_segments{0};
    std::mutex m_mutex;
    std::string m_id;
};

} // namespace

class TestAppSegments : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<ServiceProcess> m_service;
    Recording m_recording;
    QString m_wholeText;

private Q_SLOTS:
    void initTestCase() {
        const QString model = m_dir.path() + "/sense-voice";
        QVERIFY(makeModel(model, "sense-voice", false, m_dir.path() + "/tones.json"));
        QVERIFY(loadTones(m_dir.path() + "/tones.json"));
        m_service = std::make_unique<ServiceProcess>(m_dir.path() + "/local",
                                                     QMap<QString, QString>{{"MIRELO_ASR", "local"},
                                                                            {"MIRELO_ASR_MODEL_DIR", model},
                                                                            {"MIRELO_ASR_THREADS", "2"},
                                                                            {"MIRELO_LOG_REQUESTS", "0"}});
        QVERIFY2(m_service->start(), m_service->log().constData());
        m_recording = minuteWithTwelvePauses();
        QVERIFY(m_recording.samples.size() > size_t(kRate * 55));
        auto api = std::make_shared<ApiClient>(m_service->baseUrl());
        const Json whole =
            syncWait(api->transcribe(wavOf(m_recording.samples), qint64(m_recording.samples.size() * 1000 / kRate),
                                     QStringLiteral("audio/wav")));
        m_wholeText = optionalText(whole, "raw_text").value_or(QString());
        QCOMPARE(m_wholeText, m_recording.said);
    }

    void minuteWithTwelvePausesJoinsAsTheWhole() {
        auto live = std::make_shared<LiveSegments>(std::make_shared<ApiClient>(m_service->baseUrl()), 0);
        QSignalSpy changed(live.get(), &LiveSegments::textChanged);
        record(*live, m_recording.pcm);
        const std::optional<Json> joined = syncWait(live->finish());
        QVERIFY(live->segmented());
        QVERIFY(joined);
        QCOMPARE(optionalText(*joined, "raw_text").value_or(QString()), m_wholeText);
        QCOMPARE(optionalText(*joined, "provider").value_or(QString()), QStringLiteral("local"));
        // Twelve segments came back before the end (the thirteenth is the end's), each adding to the text.
        QVERIFY2(changed.count() >= 12, qPrintable(QString::number(changed.count())));
        for (qsizetype i = 1; i < changed.count(); ++i)
            QVERIFY(changed[i].at(0).toString().size() > changed[i - 1].at(0).toString().size());
        QCOMPARE(changed.last().at(0).toString(), m_wholeText);
    }

    // Repeated, late and overtaken segment requests and a lost answer change nothing in the text.
    void networkFaultsChangeNothing() {
        FaultyProxy proxy(m_service->port());
        auto live = std::make_shared<LiveSegments>(std::make_shared<ApiClient>(proxy.baseUrl()), 0);
        record(*live, m_recording.pcm);
        const std::optional<Json> joined = syncWait(live->finish());
        QVERIFY(live->segmented());
        QVERIFY(joined);
        QCOMPARE(optionalText(*joined, "raw_text").value_or(QString()), m_wholeText);
        // Thirteen segments and the one sent again after its lost answer.
        QVERIFY2(proxy.segmentRequests() >= 14, qPrintable(QString::number(proxy.segmentRequests())));
    }

    // A cancel in the middle of the dictation leaves nothing open on the service.
    void cancelInTheMiddleLeavesNothing() {
        FaultyProxy proxy(m_service->port());
        auto live = std::make_shared<LiveSegments>(std::make_shared<ApiClient>(proxy.baseUrl()), 0);
        record(*live, m_recording.pcm, m_recording.pcm.size() / 2);
        QTRY_VERIFY_WITH_TIMEOUT(proxy.segmentRequests() >= 3, 20000);
        live->cancel();
        const std::string id = proxy.dictationId();
        QVERIFY(!id.empty());
        httplib::Client service("127.0.0.1", m_service->port());
        const std::string body = nlohmann::json{{"dictation_id", id}, {"count", 1}}.dump();
        // The cancel reaches the service; a late segment or a finish for it is refused from then on.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const httplib::Result r = service.Post("/v1/dictation/segments/finish", body, "application/json");
                return r && r->status == 410;
            }(),
            10000);
    }
};

QTEST_GUILESS_MAIN(TestAppSegments)
#include "test_app_segments.moc"
