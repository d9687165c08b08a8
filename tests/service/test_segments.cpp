// Dictations sent in segments while the user speaks (the "dictation_segments" extension of /health) through the real
// service on 127.0.0.1. Against a scripted upstream that answers each clip's own text and counts what it is asked:
// segments in any order, repeated, conflicting, missing at the finish, cancelled, forgotten after the idle time, the
// limits, hostile fields, and the prompt the upstream gets for a segment (the terms and the text so far). With the
// local engine, the synthetic model of test_service_local_asr: the joined segments equal the whole recording's text.

#include "service_fixture.h"
#ifdef MIRELO_MODEL_SCRIPT
#include "tone_speech.h"
#endif

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <future>

using json = nlohmann::json;

namespace {

// What the scripted upstream hears in clip i (see clip()).
const std::vector<std::string> kClipTexts{"Hello", "world", "你好", "123", "", "再见"};

// A 16 kHz WAV of (200 + 20 i) ms whose every sample is 100 (i + 1): the upstream tells the clip by its samples.
QByteArray clip(int i) {
    // The clip is raw 16-bit PCM, wrapped by pcm16MonoWav from the fixture.
    std::string pcm;
    // The sample value encodes the clip index. For example, i = 2 gives 300, which clipOf maps
    // back to 2.
    const auto v = int16_t(100 * (i + 1));
    // 3200 + 320 i samples at 16 kHz is 200 + 20 i ms. For example, i = 2 gives 3840 samples,
    // which is 240 ms and matches clipMs(2).
    for (int n = 0; n < 3200 + 320 * i; ++n) {
        // Little-endian: low byte first, then high byte, as WAV PCM expects.
        pcm += char(v & 0xff);
        pcm += char(v >> 8);
    }
    return QByteArray::fromStdString(pcm16MonoWav(pcm));
}

// This is the duration each segment declares, and it matches the clip's real length.
int clipMs(int i) {
    return 200 + 20 * i;
}

// Which clip an uploaded WAV is (-1: none of them).
int clipOf(const std::string& wav) {
    // The first sample follows the "data" tag and its 4-byte size field, at offsets 8 and 9 from
    // the tag.
    const size_t data = wav.find("data");
    if (data == std::string::npos || wav.size() < data + 10)
        return -1;
    // Rebuilds the signed 16-bit sample from its two bytes, low byte first.
    const int v = int(int16_t(uint16_t(uint8_t(wav[data + 8])) | uint16_t(uint8_t(wav[data + 9])) << 8));
    // Only a multiple of 100 that maps inside kClipTexts is accepted. For example, 600 gives 5,
    // while 0 gives -1, and 700 or 250 also give -1.
    return v % 100 == 0 && v / 100 - 1 < int(kClipTexts.size()) ? v / 100 - 1 : -1;
}

// Every POST in this file goes through here, so all of them pass the same value of 120 as
// callJson's last argument.
JsonReply post(int port, const std::string& path, const json& body) {
    return callJson(port, "POST", path, body, 120);
}

// Every segment declares language zh-CN and audio/wav.
JsonReply segment(int port, const std::string& id, int seq, const QByteArray& wav, int durationMs,
                  const std::vector<std::string>& hotwords = {}) {
    json body{{"dictation_id", id},        {"seq", seq},          {"mime_type", "audio/wav"},
              {"duration_ms", durationMs}, {"language", "zh-CN"}, {"audio_base64", wav.toBase64().toStdString()}};
    // The hotwords field is left out entirely when there are no terms. The prompt test relies on
    // this to see no prompt field.
    if (!hotwords.empty())
        body["hotwords"] = hotwords;
    return post(port, "/v1/dictation/segments", body);
}

// count is how many segments make up the dictation, that is, seqs 0 to count - 1.
JsonReply finish(int port, const std::string& id, int count) {
    return post(port, "/v1/dictation/segments/finish", json{{"dictation_id", id}, {"count", count}});
}

JsonReply cancel(int port, const std::string& id) {
    return post(port, "/v1/dictation/segments/cancel", json{{"dictation_id", id}});
}

std::string field(const JsonReply& r, const char* key) {
    return r.body.is_object() && r.body.contains(key) && r.body[key].is_string() ? r.body[key].get<std::string>()
                                                                                 : std::string("<none>");
}

// One request of a scripted exchange. `n`: the seq (segment) or the count (finish). `expect`: the raw_text of a
// 200, or the missing seqs of a finish's 409 ("1,3").
struct Step {
    // Which route the step calls.
    enum Op { Segment, Finish, Cancel } op;
    // The seq for a segment, or the count for a finish; unused for a cancel.
    int n = 0;
    // The clip index to upload; only segments use it.
    int clip = 0;
    // The HTTP status the step must get.
    int status = 200;
    // The raw_text of a 200, or the comma-joined missing seqs of a finish's 409.
    QString expect;
    int durationMs = -1; // of a finish's 200; -1: not checked
};
// The expected text is the clip's own text only on success. For example, seg(1, 4) expects ""
// because clip 4 is heard as empty.
Step seg(int seq, int clip, int status = 200) {
    return {Step::Segment,
            seq,
            clip,
            status,
            status == 200 ? QString::fromStdString(kClipTexts[size_t(clip)]) : QString(),
            -1};
}
// A finish uploads nothing, so clip stays 0.
Step fin(int count, int status, const QString& expect = {}, int durationMs = -1) {
    return {Step::Finish, count, 0, status, expect, durationMs};
}
// A cancel always expects 200, even for an unknown or already cancelled id, as the exchange rows
// show.
Step can() {
    return {Step::Cancel, 0, 0, 200, {}, -1};
}
using Steps = std::vector<Step>;

} // namespace

// Lets Steps be a QTest data column.
Q_DECLARE_METATYPE(Steps)

class TestSegments : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The upstream that every case's service calls. The default service points at it, and so do
    // the services built inside single cases.
    std::unique_ptr<ScriptedUpstream> m_up;
    std::unique_ptr<ServiceProcess> m_service;
    std::unique_ptr<ServiceProcess> m_local; // the local engine, made by the first case that needs it
    // Atomic because the upstream handler reads it on the server's threads while a test sets it.
    std::atomic<int> m_delayMs{0};
    // Counter behind newId, so each dictation in the shared service has an id no earlier case
    // used.
    int m_ids = 0;

    std::string newId() { return "dictation-" + std::to_string(++m_ids); }

    // Settings that point a service at the scripted upstream. Keys in extra override or add to
    // these.
    QMap<QString, QString> upstreamSettings(QMap<QString, QString> extra = {}) const {
        QMap<QString, QString> s{{"MIRELO_ASR", "openai"},
                                 {"MIRELO_ASR_BASE_URL", m_up->baseUrl()},
                                 {"MIRELO_ASR_API_KEY", "sk-segments-test"},
                                 {"MIRELO_LOG_REQUESTS", "0"}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            s[it.key()] = it.value();
        return s;
    }

    // Counts the upstream transcriptions since the last clear in init(), that is, how many
    // recognitions the service actually asked for.
    size_t recognitions() { return m_up->received().size(); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_up = std::make_unique<ScriptedUpstream>();
        m_service = std::make_unique<ServiceProcess>(m_dir.path() + "/upstream", upstreamSettings());
        // The service log is the failure message if startup fails.
        QVERIFY2(m_service->start(), m_service->log().constData());
    }
    void cleanupTestCase() {
        // The services are reset before the upstream they call.
        m_local.reset();
        m_service.reset();
        m_up.reset();
    }
    // Runs before every case: clears the upstream's record, removes any delay, and reinstalls the
    // default handler, since some cases replace it.
    void init() {
        m_up->clear();
        m_delayMs = 0;
        // Each clip's own text.
        m_up->onTranscribe([this](const ScriptedUpstream::Received& r, httplib::Response& res) {
            // The delay lets concurrent requests overlap (see concurrentDuplicatesRecogniseOnce).
            m_up->sleepMs(m_delayMs);
            const int i = clipOf(r.fileBytes);
            // An unrecognised upload is answered "?", which matches none of the expected texts.
            res.set_content(json{{"text", i < 0 ? std::string("?") : kClipTexts[size_t(i)]}}.dump(),
                            "application/json");
        });
    }

    // Named in /health and served unless the operator turned it off (then the application uploads whole
    // recordings, and the routes are not there).
    void healthNamesTheExtension_data() {
        QTest::addColumn<QString>("setting"); // MIRELO_DICTATION_SEGMENTS; "": not set
        QTest::addColumn<bool>("served");
        QTest::newRow("by default") << "" << true;
        QTest::newRow("turned on") << "1" << true;
        QTest::newRow("turned off") << "0" << false;
    }
    void healthNamesTheExtension() {
        QFETCH(QString, setting);
        QFETCH(bool, served);
        QMap<QString, QString> extra;
        if (!setting.isEmpty())
            extra[QStringLiteral("MIRELO_DICTATION_SEGMENTS")] = setting;
        // Each row starts its own service in a directory named after the data tag, so the setting
        // applies only to that row.
        ServiceProcess service(m_dir.path() + "/health-" + QTest::currentDataTag(), upstreamSettings(extra));
        QVERIFY2(service.start(), service.log().constData());
        const JsonReply h = callJson(service.port(), "GET", "/health");
        QCOMPARE(h.status, 200);
        // extensions must equal exactly this array: one entry when served, an empty array when
        // not.
        const json expected = served ? json::array({"dictation_segments"}) : json::array();
        QVERIFY2(h.body.value("extensions", json()) == expected, h.body.dump().c_str());
        // With the extension off, the segment and cancel routes answer 404 as if they did not
        // exist.
        QCOMPARE(segment(service.port(), newId(), 0, clip(0), 200).status, served ? 200 : 404);
        QCOMPARE(cancel(service.port(), newId()).status, served ? 200 : 404);
    }

    // Each row is one dictation's requests in the order sent; at the end the upstream has recognised this many.
    void exchanges_data() {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<int>("recognised");
        // Segments arrive out of order but join by seq. The duration is the sum of the four clips:
        // 200 + 220 + 240 + 260 = 920 ms.
        QTest::newRow("out of order, joined in order")
            << Steps{seg(2, 2), seg(0, 0), seg(3, 3), seg(1, 1),
                     fin(4, 200, "Hello world你好123", 200 + 220 + 240 + 260)}
            << 4;
        // Clip 4 is heard as empty, so its segment adds nothing to the join, and no extra space
        // appears between Hello and 123.
        QTest::newRow("an empty text is skipped")
            << Steps{seg(0, 0), seg(1, 4), seg(2, 3), fin(3, 200, "Hello 123")} << 3;
        // Resending a stored seq with the same audio answers the stored text without asking the
        // upstream again, so only 2 recognitions happen.
        QTest::newRow("repeated segment: same text, recognised once")
            << Steps{seg(0, 0), seg(0, 0), seg(1, 2), seg(0, 0), seg(1, 2), fin(2, 200, "Hello你好")} << 2;
        // Different audio under an already stored seq is refused with 409, and the first text
        // stays.
        QTest::newRow("other audio under a stored seq") << Steps{seg(0, 0), seg(0, 1, 409), fin(1, 200, "Hello")} << 1;
        // A finish with a gap returns 409 with the missing seqs. Once the gap is filled, it
        // succeeds. Further finishes, even with a smaller count, return the same text. After a
        // finish, any segment gets 410.
        QTest::newRow("finish with a gap, then the missing one") << Steps{seg(0, 0),
                                                                          seg(2, 2),
                                                                          fin(3, 409, "1"),
                                                                          seg(1, 1),
                                                                          fin(3, 200, "Hello world你好"),
                                                                          fin(3, 200, "Hello world你好"),
                                                                          fin(2, 200, "Hello world你好"),
                                                                          seg(3, 3, 410),
                                                                          seg(0, 0, 410)}
                                                                 << 3;
        // Seqs 0 and 2 are missing for a count of 3. The single uploaded segment was still
        // recognised.
        QTest::newRow("nothing recognised below the count") << Steps{seg(1, 1), fin(3, 409, "0,2")} << 1;
        // Seq 2 is recognised (3 calls) but is outside a count of 2, so it is left out of the text
        // and the duration: 200 + 220 = 420.
        QTest::newRow("seqs from the count on are dropped")
            << Steps{seg(0, 0), seg(1, 1), seg(2, 2), fin(2, 200, "Hello world", 420)} << 3;
        // Seq 4095 is accepted as the highest allowed (4096 is refused below), and the finish with
        // count 1 still misses seq 0.
        QTest::newRow("the highest seq") << Steps{seg(4095, 5), fin(1, 409, "0")} << 1;
        // After a cancel, segments and finish get 410, and cancelling again still answers 200.
        QTest::newRow("cancel") << Steps{seg(0, 0), can(), seg(1, 1, 410), seg(0, 0, 410), fin(1, 410), can()} << 1;
        // Cancelling an id never opened still blocks it: later segments and finish get 410, and
        // nothing is recognised.
        QTest::newRow("cancel of an unknown id leaves a tombstone") << Steps{can(), seg(0, 0, 410), fin(1, 410)} << 0;
        // A finish for an id never opened is 404, not 409.
        QTest::newRow("finish of an unknown id") << Steps{fin(1, 404)} << 0;
    }
    void exchanges() {
        QFETCH(Steps, steps);
        QFETCH(int, recognised);
        const std::string id = newId();
        const int port = m_service->port();
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            // Segments upload the clip and declare its real length.
            const JsonReply r = s.op == Step::Segment  ? segment(port, id, s.n, clip(s.clip), clipMs(s.clip))
                                : s.op == Step::Finish ? finish(port, id, s.n)
                                                       : cancel(port, id);
            // The step index and the reply body are the failure message, so a failure shows which
            // request in the row went wrong.
            const QByteArray where =
                "step " + QByteArray::number(qsizetype(i)) + ": " + QByteArray::fromStdString(r.body.dump());
            QVERIFY2(r.status == s.status, where.constData());
            if (r.status != 200) {
                // Every non-200 answer must carry a non-empty detail string.
                QVERIFY2(!field(r, "detail").empty() && field(r, "detail") != "<none>", where.constData());
                if (s.op == Step::Finish && s.status == 409) {
                    QStringList missing;
                    // Joined with commas so the result compares directly with the row's expect,
                    // for example "0,2".
                    for (const auto& m : r.body["missing"])
                        missing << QString::number(m.get<int>());
                    QCOMPARE(missing.join(','), s.expect);
                }
                // Error replies carry no text or id to check.
                continue;
            }
            // Every 200 echoes the dictation id.
            QCOMPARE(field(r, "dictation_id"), id);
            if (s.op == Step::Cancel) {
                QCOMPARE(r.body.value("cancelled", false), true);
                continue;
            }
            // For a segment, this is that clip's text; for a finish, it is the joined text.
            QCOMPARE(QString::fromStdString(field(r, "raw_text")), s.expect);
            QCOMPARE(field(r, "provider"), std::string("openai"));
            if (s.op == Step::Segment)
                QCOMPARE(r.body.value("seq", -1), s.n);
            // Only finish steps that name a duration check it.
            if (s.durationMs >= 0)
                QCOMPARE(r.body.value("duration_ms", -1), s.durationMs);
        }
        // Counts every upstream call made during the whole row, including refused or later-dropped
        // segments.
        QCOMPARE(recognitions(), size_t(recognised));
    }

    // Every segment sent three times at once while the upstream is slow: each recognised once, every copy answered
    // its text.
    void concurrentDuplicatesRecogniseOnce() {
        // At 300 ms per recognition, the three copies of each seq arrive while the first is still
        // waiting on the upstream.
        m_delayMs = 300;
        const std::string id = newId();
        const int port = m_service->port();
        std::vector<std::future<JsonReply>> replies;
        // Nine requests in all. Index i = copy × 3 + seq, so i % 3 is the seq whose text each
        // reply must carry.
        for (int copy = 0; copy < 3; ++copy)
            for (int seq = 0; seq < 3; ++seq)
                replies.push_back(
                    std::async(std::launch::async, [=] { return segment(port, id, seq, clip(seq), 200); }));
        for (size_t i = 0; i < replies.size(); ++i) {
            const JsonReply r = replies[i].get();
            QCOMPARE(r.status, 200);
            QCOMPARE(field(r, "raw_text"), kClipTexts[i % 3]);
        }
        // Three seqs were recognised exactly once each, despite nine requests.
        QCOMPARE(recognitions(), size_t(3));
        QCOMPARE(field(finish(port, id, 3), "raw_text"), std::string("Hello world你好"));
    }

    // A segment whose recognition failed keeps nothing: the application's resend recognises it.
    void failedSegmentIsRecognisedOnResend() {
        // Static: the handler may still be called after this function returns, until the next init() replaces it.
        static std::atomic<int> calls;
        // Reset here because the static keeps its value across runs in the same process.
        calls = 0;
        m_up->onTranscribe([](const ScriptedUpstream::Received& r, httplib::Response& res) {
            // Only the first transcription fails, with a 500; every later call answers the clip's
            // text.
            if (calls++ == 0) {
                res.status = 500;
                res.set_content(R"({"error":{"message":"overloaded"}})", "application/json");
                return;
            }
            // std::max guards the index in case the upload is not a known clip.
            res.set_content(json{{"text", kClipTexts[size_t(std::max(0, clipOf(r.fileBytes)))]}}.dump(),
                            "application/json");
        });
        const std::string id = newId();
        // An upstream failure reaches the application as 502.
        QCOMPARE(segment(m_service->port(), id, 0, clip(0), 200).status, 502);
        const JsonReply missing = finish(m_service->port(), id, 1);
        // Seq 0 is listed as missing, so the failed recognition left nothing stored.
        QVERIFY2(missing.status == 409 && missing.body.value("missing", json()) == json::array({0}),
                 missing.body.dump().c_str());
        const JsonReply resent = segment(m_service->port(), id, 0, clip(0), 200);
        QCOMPARE(resent.status, 200);
        // The resend was recognised, and the finish joins it.
        QCOMPARE(field(finish(m_service->port(), id, 1), "raw_text"), std::string("Hello"));
        // Exactly two upstream calls: the failed one and the resend.
        QCOMPARE(calls.load(), 2);
    }

    // The upstream's prompt for each segment, sent one after another in the row's order: the terms, then the end of
    // the text recognised so far contiguous from seq 0 below it. The whole-recording route keeps the terms alone.
    void promptCarriesTheTextSoFar_data() {
        QTest::addColumn<QStringList>("hotwords");
        QTest::addColumn<QList<int>>("seqs");     // segment seq i carries clip i
        QTest::addColumn<QStringList>("prompts"); // "-": no prompt field
        const QStringList terms{QStringLiteral("芦汐"), QStringLiteral("K8s集群")};
        // Terms are joined with 、, then a newline, then the text so far. The first segment has no
        // text before it, so its prompt is the terms alone.
        QTest::newRow("terms, then the text so far")
            << terms << QList<int>{0, 1, 2}
            << QStringList{"芦汐、K8s集群", "芦汐、K8s集群\nHello", "芦汐、K8s集群\nHello world"};
        // With no terms and no text so far, the first request has no prompt field at all, and
        // later prompts are the text alone.
        QTest::newRow("no terms") << QStringList{} << QList<int>{0, 1, 2} << QStringList{"-", "Hello", "Hello world"};
        // Order 1, 0, 3, 2: seq 1 has no seq 0 yet, and seq 0 has nothing below it. Seq 3 sees the
        // run 0 and 1, but not 2, which has not arrived. Seq 2 sees 0 and 1. Both give "Hello
        // world".
        QTest::newRow("only the run from seq 0 counts")
            << QStringList{} << QList<int>{1, 0, 3, 2} << QStringList{"-", "-", "Hello world", "Hello world"};
    }
    void promptCarriesTheTextSoFar() {
        QFETCH(QStringList, hotwords);
        QFETCH(QList<int>, seqs);
        QFETCH(QStringList, prompts);
        std::vector<std::string> terms;
        for (const QString& t : hotwords)
            terms.push_back(t.toStdString());
        const std::string id = newId();
        // Requests are sent one after another, so the upstream receives them in the row's order,
        // and got[i] belongs to seqs[i].
        for (const int seq : seqs)
            QCOMPARE(segment(m_service->port(), id, seq, clip(seq), clipMs(seq), terms).status, 200);
        const auto got = m_up->received();
        QCOMPARE(got.size(), size_t(seqs.size()));
        for (qsizetype i = 0; i < seqs.size(); ++i) {
            const auto p = got[size_t(i)].fields.find("prompt");
            QCOMPARE(p == got[size_t(i)].fields.end() ? QStringLiteral("-") : QString::fromStdString(p->second),
                     prompts[i]);
        }
        // The whole recording as before: the terms alone.
        m_up->clear();
        // Transcribing the whole recording with the same terms, for comparison.
        const json whole{{"mime_type", "audio/wav"},
                         {"duration_ms", 200},
                         {"hotwords", terms},
                         {"audio_base64", clip(0).toBase64().toStdString()}};
        QCOMPARE(post(m_service->port(), "/v1/dictation/transcribe", whole).status, 200);
        const auto p = m_up->received().at(0).fields;
        // On this route, the prompt is only the terms joined with 、, or it is absent when there
        // are none.
        QCOMPARE(p.count("prompt") ? QString::fromStdString(p.at("prompt")) : QStringLiteral("-"),
                 hotwords.isEmpty() ? QStringLiteral("-") : hotwords.join(QStringLiteral("、")));
    }

    // A long text so far: the prompt keeps its end, within the upstream's limit.
    void longTextSoFarIsCutToItsEnd() {
        // 250 characters of 长 followed by "ending", as clip 0's text. It is longer than the prompt
        // may carry.
        std::string longText;
        for (int i = 0; i < 250; ++i)
            longText += "长";
        longText += "ending";
        // Only clip 0 gets the long text; every other clip is heard as "x".
        m_up->onTranscribe([longText](const ScriptedUpstream::Received& r, httplib::Response& res) {
            res.set_content(json{{"text", clipOf(r.fileBytes) == 0 ? longText : std::string("x")}}.dump(),
                            "application/json");
        });
        const std::string id = newId();
        const std::vector<std::string> terms{"芦汐"};
        QCOMPARE(segment(m_service->port(), id, 0, clip(0), 200, terms).status, 200);
        QCOMPARE(segment(m_service->port(), id, 1, clip(1), 220, terms).status, 200);
        QCOMPARE(segment(m_service->port(), id, 2, clip(2), 240, terms).status, 200);
        const auto got = m_up->received();
        QCOMPARE(got.size(), size_t(3));
        const QString second = QString::fromStdString(got[1].fields.at("prompt"));
        const QString third = QString::fromStdString(got[2].fields.at("prompt"));
        // The terms stay at the front, and the cut comes from the start of the text, so its end
        // 长ending survives.
        QVERIFY2(second.startsWith(QStringLiteral("芦汐\n")) && second.endsWith(QStringLiteral("长ending")),
                 qPrintable(second));
        // The text so far for seq 2 is clip 0's text plus clip 1's "x", joined with a space after
        // the Latin end.
        QVERIFY2(third.startsWith(QStringLiteral("芦汐\n")) && third.endsWith(QStringLiteral("长ending x")),
                 qPrintable(third));
        for (const QString& p : {second, third})
            QVERIFY2(p.toUcs4().size() <= 200 && p.toUcs4().size() >= 190, qPrintable(p));
    }

    // Refused before anything is recognised, the field named.
    void hostileFieldsAreRefused_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("key");
        const QByteArray audio = clip(0).toBase64();
        // The body is built as raw bytes, so malformed types and huge numbers reach the service
        // exactly as written, without a JSON library normalising them.
        auto segmentBody = [&audio](const QByteArray& id, const QByteArray& seq) {
            return "{\"dictation_id\":" + id + ",\"seq\":" + seq + ",\"audio_base64\":\"" + audio + "\"}";
        };
        const QString s = QStringLiteral("/v1/dictation/segments");
        const QString f = QStringLiteral("/v1/dictation/segments/finish");
        const QString c = QStringLiteral("/v1/dictation/segments/cancel");
        // Seven characters are refused, while "dictation-x" (11 characters) is accepted in the seq
        // rows.
        QTest::newRow("id too short") << s << segmentBody("\"abc1234\"", "0") << "dictation_id";
        // 65 characters are refused.
        QTest::newRow("id too long") << s << segmentBody('"' + QByteArray(65, 'a') + '"', "0") << "dictation_id";
        QTest::newRow("id with a path") << s << segmentBody("\"../../etc/passwd\"", "0") << "dictation_id";
        QTest::newRow("id with a space") << s << segmentBody("\"dictation 1\"", "0") << "dictation_id";
        QTest::newRow("id not a string") << s << segmentBody("12345678", "0") << "dictation_id";
        QTest::newRow("seq negative") << s << segmentBody("\"dictation-x\"", "-1") << "seq";
        // 4096 is one past the highest seq, 4095, which the exchanges accept.
        QTest::newRow("seq past the last") << s << segmentBody("\"dictation-x\"", "4096") << "seq";
        // The largest unsigned 64-bit value must be refused, not wrapped around.
        QTest::newRow("seq huge") << s << segmentBody("\"dictation-x\"", "18446744073709551615") << "seq";
        QTest::newRow("seq a string") << s << segmentBody("\"dictation-x\"", "\"1\"") << "seq";
        QTest::newRow("seq a fraction") << s << segmentBody("\"dictation-x\"", "1.5") << "seq";
        QTest::newRow("no audio") << s << QByteArray(R"({"dictation_id":"dictation-x","seq":0})") << "audio_base64";
        // For bad Base64, the expected key is the word Base64 in the detail, not the field name.
        QTest::newRow("audio not Base64")
            << s << QByteArray(R"({"dictation_id":"dictation-x","seq":0,"audio_base64":"%%%"})") << "Base64";
        QTest::newRow("count zero") << f << QByteArray(R"({"dictation_id":"dictation-x","count":0})") << "count";
        // A count of 4097 is refused.
        QTest::newRow("count past the last")
            << f << QByteArray(R"({"dictation_id":"dictation-x","count":4097})") << "count";
        QTest::newRow("no count") << f << QByteArray(R"({"dictation_id":"dictation-x"})") << "count";
        QTest::newRow("finish: bad id") << f << QByteArray(R"({"dictation_id":"x/y","count":1})") << "dictation_id";
        QTest::newRow("cancel: no id") << c << QByteArray(R"({})") << "dictation_id";
    }
    void hostileFieldsAreRefused() {
        QFETCH(QString, route);
        QFETCH(QByteArray, body);
        QFETCH(QString, key);
        // Sent as a raw exchange, so the body bytes reach the service unchanged.
        const RawExchange ex = rawExchange(m_service->port(), postRequest(route.toUtf8(), body));
        // Each refusal is 422, and the detail names the offending field.
        QCOMPARE(ex.status(), 422);
        QVERIFY2(QString::fromUtf8(ex.body()).contains(key), ex.body().constData());
        // No refused request reached the upstream.
        QCOMPARE(recognitions(), size_t(0));
        // Nothing was opened: the id is unknown to a finish.
        QCOMPARE(finish(m_service->port(), "dictation-x", 1).status, 404);
    }

    // At most MIRELO_DICTATION_MAX_OPEN open at once; a finished or cancelled one makes room.
    void tooManyDictations() {
        const std::string token = "admin-token-segments-3b9d";
        // A service with room for only 2 open dictations, and an admin token to read its page.
        ServiceProcess service(m_dir.path() + "/limits",
                               upstreamSettings({{"MIRELO_DICTATION_MAX_OPEN", "2"},
                                                 {"MIRELO_ADMIN_TOKEN", QString::fromStdString(token)}}));
        QVERIFY2(service.start(), service.log().constData());
        const int port = service.port();
        QCOMPARE(segment(port, "dictation-a", 0, clip(0), 200).status, 200);
        QCOMPARE(segment(port, "dictation-b", 0, clip(0), 200).status, 200);
        const JsonReply refused = segment(port, "dictation-c", 0, clip(0), 200);
        // The third dictation is refused with 503, and the detail mentions the limit of 2.
        QCOMPARE(refused.status, 503);
        QVERIFY2(field(refused, "detail").find("2") != std::string::npos, refused.body.dump().c_str());
        // The refused request was never recognised.
        QCOMPARE(recognitions(), size_t(2));
        QCOMPARE(segment(port, "dictation-b", 1, clip(1), 220).status, 200); // an open one takes more
        // A finished dictation frees its slot, so dictation-c now fits.
        QCOMPARE(finish(port, "dictation-a", 1).status, 200);
        QCOMPARE(segment(port, "dictation-c", 0, clip(0), 200).status, 200);
        // A cancelled one frees its slot too, which lets dictation-d in.
        QCOMPARE(cancel(port, "dictation-b").status, 200);
        QCOMPARE(segment(port, "dictation-d", 0, clip(0), 200).status, 200);
        // c and d are open now, so a fifth id is refused again.
        QCOMPARE(segment(port, "dictation-e", 0, clip(0), 200).status, 503);
        // The operator sees them on the admin page.
        httplib::Client admin("127.0.0.1", port);
        const auto page = admin.Get("/admin", {{"Authorization", "Bearer " + token}});
        QVERIFY(page && page->status == 200);
        // The admin page shows the open count over the limit.
        QVERIFY2(page->body.find("进行中 2 / 2") != std::string::npos, page->body.c_str());
    }

    // An id with no request for MIRELO_DICTATION_IDLE_MS is forgotten: an open one's finish is 404, and a finished
    // or cancelled one opens again.
    void idleDictationsAreForgotten() {
        // Dictations are forgotten after 1.5 s with no request.
        ServiceProcess service(m_dir.path() + "/idle", upstreamSettings({{"MIRELO_DICTATION_IDLE_MS", "1500"}}));
        QVERIFY2(service.start(), service.log().constData());
        const int port = service.port();
        QCOMPARE(segment(port, "dictation-open", 0, clip(0), 200).status, 200);
        QCOMPARE(segment(port, "dictation-done", 0, clip(0), 200).status, 200);
        QCOMPARE(finish(port, "dictation-done", 1).status, 200);
        // Cancelling an unknown id leaves a tombstone that is forgotten like the others.
        QCOMPARE(cancel(port, "dictation-gone").status, 200);
        // The wait of 4 s is well past the 1.5 s idle time, which gives the service room to sweep.
        QTest::qWait(4000);
        const JsonReply forgotten = finish(port, "dictation-open", 1);
        // The forgotten open dictation is now unknown, so its finish is 404 instead of 409.
        QCOMPARE(forgotten.status, 404);
        // A forgotten finished id opens again as a new dictation and takes new audio under seq 0.
        const JsonReply reopened = segment(port, "dictation-done", 0, clip(2), 240);
        QCOMPARE(reopened.status, 200);
        QCOMPARE(field(reopened, "raw_text"), std::string("你好"));
        // The forgotten tombstone no longer blocks the id.
        QCOMPARE(segment(port, "dictation-gone", 0, clip(1), 220).status, 200);
        QCOMPARE(field(finish(port, "dictation-gone", 1), "raw_text"), std::string("world"));
    }

#ifdef MIRELO_MODEL_SCRIPT
    // The synthetic model hears tones as characters. A recording cut in its pauses and sent in any order (or all at
    // once) finishes as the text the whole recording gives, with the same length.
    void segmentsJoinAsTheWholeRecording_data() {
        QTest::addColumn<QString>("order"); // "in order", "reversed", "at once"
        QTest::newRow("in order") << "in order";
        QTest::newRow("reversed") << "reversed";
        QTest::newRow("all at once") << "at once";
    }
    void segmentsJoinAsTheWholeRecording() {
        QFETCH(QString, order);
        // The local-engine service is shared by all rows and built by the first row that runs.
        std::unique_ptr<ServiceProcess>& local = m_local;
        const QString model = m_dir.path() + "/sense-voice";
        if (!local) {
            QVERIFY(makeModel(model, "sense-voice", false, m_dir.path() + "/tones.json"));
            QVERIFY(loadTones(m_dir.path() + "/tones.json"));
            // A separate service runs on the synthetic model.
            local = std::make_unique<ServiceProcess>(m_dir.path() + "/local",
                                                     QMap<QString, QString>{{"MIRELO_ASR", "local"},
                                                                            {"MIRELO_ASR_MODEL_DIR", model},
                                                                            {"MIRELO_ASR_THREADS", "2"},
                                                                            {"MIRELO_ASR_CHUNK_SECONDS", "5"},
                                                                            {"MIRELO_LOG_REQUESTS", "0"}});
            QVERIFY2(local->start(), local->log().constData());
        }
        const int port = local->port();
        const QString said = QStringLiteral("你好世界，今天好。世界你好，今天");
        // Seconds of silence before the first tone, length of each tone, and pause between tones.
        const double lead = 0.3, tone = 0.4, gap = 0.6;
        const std::vector<float> samples = speak(said, gap, lead, tone);
        // The whole recording sets the reference text. Every request here declares duration_ms
        // 1000, so the duration check at the end holds only if the reported durations come from
        // the audio itself.
        const JsonReply whole = post(port, "/v1/dictation/transcribe",
                                     json{{"mime_type", "audio/wav"},
                                          {"duration_ms", 1000},
                                          {"audio_base64", wavOf(samples).toBase64().toStdString()}});
        QCOMPARE(whole.status, 200);
        QCOMPARE(QString::fromStdString(field(whole, "raw_text")), said);
        // Cut in the middle of the pause after every third character.
        std::vector<QByteArray> pieces;
        size_t from = 0;
        for (int c = 3; c < said.size(); c += 3) {
            // The cut falls half a pause before character c. For example, c = 3 gives 0.3 + 3 ×
            // (0.4 + 0.6) − 0.3 = 3.0 s, then multiplied by kRate to get a sample index.
            const auto to = size_t((lead + c * (tone + gap) - gap / 2) * kRate);
            pieces.push_back(
                wavOf(std::vector<float>(samples.begin() + qsizetype(from), samples.begin() + qsizetype(to))));
            from = to;
        }
        // The last piece runs from the final cut to the end of the recording.
        pieces.push_back(wavOf(std::vector<float>(samples.begin() + qsizetype(from), samples.end())));
        const std::string id = newId();
        std::vector<int> seqs(pieces.size());
        for (size_t i = 0; i < seqs.size(); ++i)
            seqs[i] = int(i);
        if (order == QLatin1String("reversed"))
            std::reverse(seqs.begin(), seqs.end());
        std::vector<std::future<JsonReply>> replies;
        for (const int seq : seqs) {
            // Deferred futures are waited on at once, so the requests go one after another. With
            // async, they all run at the same time.
            const auto launch = order == QLatin1String("at once") ? std::launch::async : std::launch::deferred;
            replies.push_back(
                std::async(launch, [&, seq] { return segment(port, id, seq, pieces[size_t(seq)], 1000); }));
            if (launch == std::launch::deferred)
                replies.back().wait();
        }
        for (auto& r : replies) {
            const JsonReply got = r.get();
            QVERIFY2(got.status == 200, got.body.dump().c_str());
            QCOMPARE(field(got, "provider"), std::string("local"));
        }
        // The count is the number of pieces, so the finish needs every seq from 0 to count - 1.
        const JsonReply done = finish(port, id, int(pieces.size()));
        QVERIFY2(done.status == 200, done.body.dump().c_str());
        QCOMPARE(QString::fromStdString(field(done, "raw_text")), QString::fromStdString(field(whole, "raw_text")));
        const int64_t total = done.body.value("duration_ms", int64_t(-1));
        // The total duration may differ from the whole recording's by at most 1 ms per piece,
        // which allows for rounding in each segment.
        QVERIFY2(std::llabs(total - whole.body.value("duration_ms", int64_t(0))) <= int64_t(pieces.size()),
                 qPrintable(QString::number(total)));
    }
#endif
};

// Builds main around a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestSegments)
#include "test_segments.moc"
