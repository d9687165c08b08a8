// The local speech engine through the real sherpa-onnx library with a small model made at test time (see
// asr/make_sense_voice_model.py: pure tones are tokens, silence is blank). In-process: the struct layout as the
// library reads it back, and where recordings are cut. The real service on 127.0.0.1: every accepted audio format,
// a long recording split and joined in order (request and recording session), several requests at once, the busy
// refusal, the default engine, the refusals of unusable libraries and model folders, and a model installed, replaced
// and let go of while the service runs.

#include "service_fixture.h"
#include "tone_speech.h"

#include "core/api_error.h"
#include "core/asr_model.h"
#include "media/audio_decode.h"
#include "engines/engine_local.h"

#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <unistd.h>

#ifndef MIRELO_SHERPA_ONNX_LIB
#error "MIRELO_SHERPA_ONNX_LIB must name the speech library"
#endif
#ifndef MIRELO_OTHER_VERSION_LIB
#error "MIRELO_OTHER_VERSION_LIB must name the library of another version"
#endif

using json = nlohmann::json;

namespace {

// Makes a model folder and then damages it as `prepare` says: "remove folder", "remove FILE", "truncate FILE",
// "garble FILE" (an HTML page in its place), "short tokens.txt" (the tokens of another model), "kind KIND" (the
// maker's kind).
bool makeBrokenModel(const QString& folder, const QString& prepare) {
    const QStringList step = prepare.split(' ');
    if (!makeModel(folder, step[0] == "kind" ? step[1] : QStringLiteral("sense-voice")))
        return false;
    const QString file = folder + "/" + step.value(1);
    if (step[0] == "remove" && step[1] == "folder")
        return QDir(folder).removeRecursively();
    if (step[0] == "remove")
        return QFile::remove(file);
    if (step[0] == "truncate")
        return QFile::resize(file, QFileInfo(file).size() / 2);
    QFile f(file);
    if (step[0] == "garble")
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write("<html>404 Not Found</html>\n") > 0;
    if (step[0] == "short")
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               f.write("<blank> 0\n<|zh|> 1\n<|NEUTRAL|> 2\n<|Speech|> 3\n<|woitn|> 4\n") > 0;
    return true;
}

// The WAV re-encoded by the ffmpeg command with the given arguments into a file with `extension`.
QByteArray encoded(const QString& dir, const QByteArray& wav, const QStringList& codecArgs, const QString& extension) {
    static int n = 0;
    const QString in = dir + QStringLiteral("/in-%1.wav").arg(++n);
    const QString out = dir + QStringLiteral("/out-%1.%2").arg(n).arg(extension);
    QFile f(in);
    f.open(QIODevice::WriteOnly);
    f.write(wav);
    f.close();
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-i", in} + codecArgs +
                                          QStringList{"-y", out});
    p.waitForFinished(60000);
    QFile o(out);
    return o.open(QIODevice::ReadOnly) ? o.readAll() : QByteArray();
}

// A PCM WAV with any header values: `rate` samples a second, `bits` per sample, `channels`, `frames` frames of a
// quiet saw tooth (the bytes are plausible audio whatever the header claims).
QByteArray craftedWav(uint32_t rate, uint16_t bits, uint16_t channels, uint32_t frames) {
    const uint32_t block = uint32_t(channels) * (bits / 8);
    QByteArray data(int(frames * block), '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(bits == 8 ? 128 + (i % 16) : (i % 2 ? 0 : i % 64));
    const std::string wav = pcmWav(data.toStdString(), rate, channels, bits);
    return QByteArray(wav.data(), qsizetype(wav.size()));
}

using Reply = JsonReply;

// Recognitions of long recordings on a busy machine: two minutes for an answer.
Reply call(int port, const std::string& method, const std::string& path, const json& body = {}) {
    return callJson(port, method, path, body, 120);
}

Reply transcribe(int port, const QByteArray& audio, const std::string& mime = "audio/wav") {
    return call(port, "POST", "/v1/dictation/transcribe",
                json{{"language", "zh-CN"}, {"mime_type", mime}, {"duration_ms", 1000},
                     {"audio_base64", audio.toBase64().toStdString()}});
}

std::string text(const Reply& r, const char* key = "raw_text") {
    return r.body.is_object() && r.body.contains(key) && r.body[key].is_string() ? r.body[key].get<std::string>()
                                                                                   : std::string("<none>");
}

// Everything a piece of code writes to file descriptor 2 while it runs.
template <typename Fn>
std::string captureStderr(Fn fn) {
    std::fflush(stderr);
    char name[] = "/tmp/mirelo-stderr-XXXXXX";
    const int fd = ::mkstemp(name);
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    ::close(fd);
    ::unlink(name);
    return out;
}

const std::string kAdminToken = "admin-token-local-model-7e1f";

// The recognition threads of the service's local engines ("mirelo-asr"). They end with their engine, after its last
// request and before its model is freed (the library reads the model into memory and keeps no file open).
int engineThreads(qint64 pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    int n = 0;
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + "/" + task + "/comm");
        n += comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "mirelo-asr";
    }
    return n;
}

// Whether the only recognition thread of the service is at work (its admin page says so).
bool recognising(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/admin", {{"Authorization", "Bearer " + kAdminToken}});
    return res && res->status == 200 && res->body.find("1 / 1 在识别") != std::string::npos;
}

QString qtext(const Reply& r, const char* key = "raw_text") {
    return QString::fromStdString(text(r, key));
}

const json kNoEngine{{"asr_provider", "mock"}, {"asr_model", nullptr}};

} // namespace

class TestLocalAsr : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_model;
    std::unique_ptr<ServiceProcess> m_service;

    QMap<QString, QString> localSettings(QMap<QString, QString> extra = {}) const {
        QMap<QString, QString> s{{"MIRELO_ASR", "local"},
                                 {"MIRELO_ASR_MODEL_DIR", m_model},
                                 {"MIRELO_ASR_THREADS", "2"},
                                 {"MIRELO_ASR_CHUNK_SECONDS", "5"},
                                 {"MIRELO_LOG_REQUESTS", "0"}};
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            s[it.key()] = it.value();
        return s;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_model = m_dir.path() + "/sense-voice";
        const QString tones = m_dir.path() + "/tones.json";
        QVERIFY(makeModel(m_model, "sense-voice", false, tones));
        QVERIFY(loadTones(tones));
        m_service = std::make_unique<ServiceProcess>(m_dir.path() + "/data", localSettings());
        QVERIFY2(m_service->start(), m_service->log().constData());
    }
    void cleanupTestCase() { m_service.reset(); }

    // Every member of our declaration of the recogniser config is where the library reads it: distinct values in
    // every member the library prints back (it does with debug on) come back as set, and the bytes after the struct
    // are poison, so a library that reads past our end dereferences garbage. The result struct is read back too.
    void layoutAsTheLibraryReadsIt() {
        const auto lib = SherpaOnnxLibrary::open(MIRELO_SHERPA_ONNX_LIB);
        QCOMPARE(QString::fromStdString(lib->version()), QStringLiteral(MIRELO_SHERPA_ONNX_API_VERSION));
        const LocalModelFiles files = findLocalModel(m_model.toStdString());
        const std::string modelPath = files.model.string(), tokensPath = files.tokens.string();

        std::vector<unsigned char> storage(sizeof(SherpaOnnxOfflineRecognizerConfig) + 256, 0xA5);
        std::memset(storage.data(), 0, sizeof(SherpaOnnxOfflineRecognizerConfig));
        auto& c = *reinterpret_cast<SherpaOnnxOfflineRecognizerConfig*>(storage.data());
        c.feat_config = {16000, 80};
        auto& m = c.model_config;
        m.whisper.language = "whisper-lang-probe";
        m.whisper.task = "whisper-task-probe";
        m.whisper.tail_paddings = 123;
        m.whisper.enable_token_timestamps = 1;
        m.whisper.enable_segment_timestamps = 1;
        m.tokens = tokensPath.c_str();
        m.num_threads = 3;
        m.debug = 1;
        m.provider = "cpu";
        m.modeling_unit = "cjkchar";
        m.sense_voice = {modelPath.c_str(), "zh", 1};
        m.canary.src_lang = "canary-src-probe";
        m.canary.tgt_lang = "canary-tgt-probe";
        m.canary.use_pnc = 1;
        m.funasr_nano.system_prompt = "nano-system-probe";
        m.funasr_nano.user_prompt = "nano-user-probe";
        m.funasr_nano.max_new_tokens = 77;
        m.funasr_nano.temperature = 0.25f;
        m.funasr_nano.top_p = 0.5f;
        m.funasr_nano.seed = 99;
        m.funasr_nano.language = "nano-lang-probe";
        m.funasr_nano.itn = 1;
        m.funasr_nano.hotwords = "nano-hot-probe";
        // The last two members: a declaration that ends early leaves the library reading the poison after it.
        m.qwen3_asr.hotwords = "qwen3-hot-probe";
        m.qwen3_asr.max_total_len = 611;
        m.qwen3_asr.max_new_tokens = 88;
        m.qwen3_asr.temperature = 0.125f;
        m.qwen3_asr.top_p = 0.75f;
        m.qwen3_asr.seed = 4242;
        m.cohere_transcribe.language = "cohere-lang-probe";
        m.cohere_transcribe.use_punct = 1;
        m.cohere_transcribe.use_itn = 1;
        c.lm_config.scale = 0.625f;
        c.decoding_method = "greedy_search";
        c.max_active_paths = 13;
        c.hotwords_score = 2.75f;
        c.blank_penalty = 0.375f;

        const SherpaOnnxOfflineRecognizer* r = nullptr;
        const std::string printed = captureStderr([&] { r = lib->createRecognizer(&c); });
        QVERIFY2(r, printed.c_str());
        for (const char* expected :
             {"sampling_rate=16000", "feature_dim=80", "language=\"whisper-lang-probe\"", "task=\"whisper-task-probe\"",
              "tail_paddings=123", "enable_token_timestamps=True", "enable_segment_timestamps=True",
              "src_lang=\"canary-src-probe\"", "tgt_lang=\"canary-tgt-probe\"", "use_pnc=True",
              "system_prompt=\"nano-system-probe\"", "user_prompt=\"nano-user-probe\"", "max_new_tokens=77",
              "temperature=0.25", "top_p=0.5", "seed=99", "language=\"nano-lang-probe\"", "hotwords=\"nano-hot-probe\"",
              "hotwords=\"qwen3-hot-probe\", max_total_len=611, max_new_tokens=88, temperature=0.125, top_p=0.75, "
              "seed=4242",
              "language=\"cohere-lang-probe\", use_punct=True, use_itn=True",
              "language=\"zh\", use_itn=True", "num_threads=3", "debug=True", "provider=\"cpu\"",
              "modeling_unit=\"cjkchar\"", "scale=0.625", "decoding_method=\"greedy_search\"", "max_active_paths=13",
              "hotwords_score=2.75", "blank_penalty=0.375"})
            QVERIFY2(printed.find(expected) != std::string::npos,
                     qPrintable(QStringLiteral("%1 not in %2").arg(expected, QString::fromStdString(printed))));
        QVERIFY(printed.find("model=\"" + modelPath + "\"") != std::string::npos);
        QVERIFY(printed.find("tokens=\"" + tokensPath + "\"") != std::string::npos);

        const std::vector<float> audio = speak(QStringLiteral("你好。"));
        const auto* s = lib->createStream(r);
        lib->acceptWaveform(s, kRate, audio.data(), int32_t(audio.size()));
        lib->decodeStream(r, s);
        const auto* result = lib->getResult(s);
        QVERIFY(result);
        QCOMPARE(QString::fromUtf8(result->text), QStringLiteral("你好。"));
        QCOMPARE(result->count, 3);
        QCOMPARE(QString::fromUtf8(result->tokens_arr[1]), QStringLiteral("好"));
        QVERIFY(result->timestamps);
        QVERIFY2(result->timestamps[0] > 0.2f && result->timestamps[0] < 0.5f, qPrintable(QString::number(result->timestamps[0])));
        QCOMPARE(QString::fromUtf8(result->lang), QStringLiteral("<|zh|>"));
        QCOMPARE(QString::fromUtf8(result->emotion), QStringLiteral("<|NEUTRAL|>"));
        QCOMPARE(QString::fromUtf8(result->event), QStringLiteral("<|Speech|>"));
        QVERIFY(QString::fromUtf8(result->json).contains(QStringLiteral("\"text\": \"你好。\"")));
        lib->destroyResult(result);
        lib->destroyStream(s);
        lib->destroyRecognizer(r);
    }

    // Pieces end in the quietest 100 ms of the search window before the limit; everything that fits is one piece.
    void cutsAtThePause_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("gapStart"); // -1: no pause
        QTest::addColumn<int>("minCut");
        QTest::addColumn<int>("maxCut");
        const int s = kRate;
        QTest::newRow("fits") << 3 * s << -1 << 3 * s << 3 * s;
        QTest::newRow("pause in the window") << 8 * s << 4 * s + s / 4 << 4 * s + s / 4 << 4 * s + s / 4 + s / 5;
        QTest::newRow("pause before the window is not taken") << 8 * s << 2 * s << 5 * s - s / 4 << 5 * s;
        QTest::newRow("no pause: near the limit") << 8 * s << -1 << 5 * s - s / 4 << 5 * s;
    }
    void cutsAtThePause() {
        QFETCH(int, length);
        QFETCH(int, gapStart);
        QFETCH(int, minCut);
        QFETCH(int, maxCut);
        // A square wave at the highest frequency: every 100 ms window holds the same energy, to the last bit.
        std::vector<float> v(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i)
            v[size_t(i)] = i % 2 ? 0.25f : -0.25f;
        if (gapStart >= 0)
            std::fill(v.begin() + gapStart, v.begin() + gapStart + kRate / 5, 0.0f);
        const size_t cut = quietestCut(v.data(), v.size(), size_t(5 * kRate), size_t(kRate) * 5 / 4);
        QVERIFY2(int(cut) >= minCut && int(cut) <= maxCut, qPrintable(QString::number(cut)));
    }

    // Whatever the service accepts is decoded to 16 kHz mono and recognised: containers, codecs, rates, channels.
    void everyFormatIsHeard_data() {
        QTest::addColumn<QStringList>("codecArgs");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("said");
        const QString all = QStringLiteral("你好，世界。");
        QTest::newRow("WAV 16 kHz mono") << QStringList{} << "" << all;
        QTest::newRow("AAC-LC in MP4 (the recorder)") << QStringList{"-c:a", "aac", "-b:a", "64k"} << "m4a" << all;
        QTest::newRow("AAC 44.1 kHz stereo") << QStringList{"-ar", "44100", "-ac", "2", "-c:a", "aac"} << "m4a" << all;
        QTest::newRow("Opus in WebM 48 kHz") << QStringList{"-ar", "48000", "-c:a", "libopus"} << "webm" << all;
        QTest::newRow("Vorbis in Ogg") << QStringList{"-c:a", "libvorbis"} << "ogg" << all;
        QTest::newRow("MP3 22.05 kHz") << QStringList{"-ar", "22050", "-c:a", "libmp3lame"} << "mp3" << all;
        QTest::newRow("FLAC 16 kHz") << QStringList{"-c:a", "flac"} << "flac" << all;
        // Telephone rate: nothing above 4 kHz survives, so only tokens below it are said.
        QTest::newRow("PCM WAV 8 kHz") << QStringList{"-ar", "8000", "-c:a", "pcm_s16le"} << "wav"
                                       << QStringLiteral("今天你好世界");
    }
    void everyFormatIsHeard() {
        QFETCH(QStringList, codecArgs);
        QFETCH(QString, extension);
        QFETCH(QString, said);
        QByteArray audio = wavOf(speak(said));
        if (!extension.isEmpty())
            audio = encoded(m_dir.path(), audio, codecArgs, extension);
        QVERIFY(!audio.isEmpty());
        const Reply r = transcribe(m_service->port(), audio);
        QCOMPARE(r.status, 200);
        QCOMPARE(QString::fromStdString(text(r)), said);
        QCOMPARE(QString::fromStdString(text(r, "provider")), QStringLiteral("local"));
    }

    // Containers the service opens may carry any codec; only the speech codecs above are ever decoded.
    void otherCodecsAreRefused_data() {
        QTest::addColumn<QStringList>("codecArgs");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("codec");
        QTest::newRow("ADPCM in WAV") << QStringList{"-c:a", "adpcm_ms"} << "wav" << "adpcm_ms";
        QTest::newRow("ALAC in M4A") << QStringList{"-c:a", "alac"} << "m4a" << "alac";
        QTest::newRow("WMA in Matroska") << QStringList{"-c:a", "wmav2"} << "mka" << "wmav2";
    }
    void otherCodecsAreRefused() {
        QFETCH(QStringList, codecArgs);
        QFETCH(QString, extension);
        QFETCH(QString, codec);
        const QByteArray audio = encoded(m_dir.path(), wavOf(speak(QStringLiteral("你好"))), codecArgs, extension);
        QVERIFY(!audio.isEmpty());
        const Reply r = transcribe(m_service->port(), audio);
        QCOMPARE(r.status, 415);
        QVERIFY2(QString::fromStdString(text(r, "detail")).contains(QStringLiteral("不支持的音频编码：") + codec),
                 r.body.dump().c_str());
    }

    // A minute of speech in 5 s pieces: cuts fall in the pauses (a cut through a tone would hear its token twice)
    // and the texts join in order. The same recording as a workbench session gives the same transcript.
    void longRecordingSplitAndJoined() {
        QString said;
        const QString cycle = QStringLiteral("你好世界今天，。");
        for (int i = 0; i < 54; ++i)
            said += cycle[i % cycle.size()];
        const std::vector<float> samples = speak(said, 0.7);
        QVERIFY(samples.size() > size_t(59 * kRate));
        const QByteArray audio = encoded(m_dir.path(), wavOf(samples), {"-c:a", "aac", "-b:a", "48k"}, "m4a");

        const Reply r = transcribe(m_service->port(), audio, "audio/mp4");
        QCOMPARE(r.status, 200);
        QCOMPARE(QString::fromStdString(text(r)), said);

        const Reply submitted = call(m_service->port(), "POST", "/v1/recording/process",
                                     json{{"audio_base64", audio.toBase64().toStdString()},
                                          {"mime_type", "audio/mp4"},
                                          {"language", "zh-CN"},
                                          {"source", "imported_file"},
                                          {"want_summary", false}});
        QCOMPARE(submitted.status, 202);
        const std::string id = text(submitted, "id");
        Reply session;
        for (int i = 0; i < 300; ++i) {
            session = call(m_service->port(), "GET", "/v1/recording/sessions/" + id);
            if (text(session, "status") == "ready" || text(session, "status") == "failed")
                break;
            QTest::qWait(100);
        }
        QCOMPARE(QString::fromStdString(text(session, "status")), QStringLiteral("ready"));
        QCOMPARE(QString::fromStdString(text(session, "transcript")), said);
    }

    // A tone with no pause at all is cut in fixed windows: one token per piece, nothing lost or invented.
    void noPauseIsCutInWindows() {
        std::vector<float> samples(size_t(12 * kRate));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(0.3 * std::sin(2 * M_PI * g_tones.value(QStringLiteral("好")) * double(i) / kRate));
        const Reply r = transcribe(m_service->port(), wavOf(samples));
        QCOMPARE(r.status, 200);
        const QString got = QString::fromStdString(text(r));
        // 12 s in pieces of 3.75 to 5 s: three or four.
        QVERIFY2(got == QStringLiteral("好好好") || got == QStringLiteral("好好好好"), qPrintable(got));
    }

    // Several requests at once, each with its own words, each get their own text back.
    void severalAtOnce() {
        const QStringList texts{"你好", "世界", "今天", "你好世界", "天今", "界世好你", "，。", "今天你好"};
        std::vector<std::future<Reply>> replies;
        for (const QString& t : texts) {
            const QByteArray audio = wavOf(speak(t));
            replies.push_back(std::async(std::launch::async,
                                         [port = m_service->port(), audio] { return transcribe(port, audio); }));
        }
        for (int i = 0; i < texts.size(); ++i) {
            const Reply r = replies[size_t(i)].get();
            QCOMPARE(r.status, 200);
            QCOMPARE(QString::fromStdString(text(r)), texts[i]);
        }
    }

    // One recognition thread and one place in the queue: of many long requests at once, those beyond are refused
    // at once with the busy wording; the rest are recognised; /health and polishing answer meanwhile.
    void busyBeyondTheQueue() {
        ServiceProcess service(m_dir.path() + "/busy", localSettings({{"MIRELO_ASR_THREADS", "1"},
                                                                      {"MIRELO_ASR_QUEUE", "1"}}));
        QVERIFY2(service.start(), service.log().constData());
        QString said;
        for (int i = 0; i < 400; ++i)
            said += QStringLiteral("你好世界")[i % 4];
        const QByteArray audio = encoded(m_dir.path(), wavOf(speak(said)), {"-c:a", "libopus", "-b:a", "16k"}, "webm");
        std::vector<std::future<Reply>> replies;
        for (int i = 0; i < 8; ++i)
            replies.push_back(std::async(std::launch::async,
                                         [port = service.port(), audio] { return transcribe(port, audio); }));
        int busy = 0, done = 0;
        bool healthy = true;
        for (auto& f : replies) {
            while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                healthy = healthy && call(service.port(), "GET", "/health").status == 200;
                healthy = healthy && call(service.port(), "POST", "/v1/polish", json{{"text", "嗯今天"}, {"mode", "dictation"}}).status == 200;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const Reply r = f.get();
            if (r.status == 503) {
                ++busy;
                QVERIFY2(text(r, "detail").rfind("服务繁忙：本地语音识别正在处理", 0) == 0, text(r, "detail").c_str());
            } else {
                ++done;
                QCOMPARE(r.status, 200);
                QCOMPARE(QString::fromStdString(text(r)), said);
            }
        }
        QVERIFY(healthy);
        // How many get in depends on how soon the thread takes the first from the queue: at least one, never all.
        QVERIFY2(busy >= 1 && done >= 1, qPrintable(QStringLiteral("busy %1, done %2").arg(busy).arg(done)));
    }

    // Headers that claim a rate no recording has, or far more audio than the bytes could hold, are refused or cut
    // off: the decoder never hands out more than a slice past what it is asked for, and stops at its duration limit.
    void decodeBombs_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("maxSeconds");
        QTest::addColumn<int>("status"); // 415 at opening, 413 while reading, 0 decoded in full
        QTest::newRow("1 Hz, 8 bit (68 minutes in 4 kB)") << 1 << 8 << 1 << 4096 << 3600 << 415;
        QTest::newRow("3 kHz") << 3000 << 16 << 1 << 30000 << 3600 << 415;
        QTest::newRow("1 MHz") << 1000000 << 16 << 1 << 30000 << 3600 << 415;
        QTest::newRow("4 kHz, 2 minutes, limit 60 s") << 4000 << 8 << 1 << 480000 << 60 << 413;
        QTest::newRow("8 kHz stereo, 30 s, limit 60 s") << 8000 << 16 << 2 << 240000 << 60 << 0;
        QTest::newRow("192 kHz, 10 s") << 192000 << 16 << 1 << 1920000 << 60 << 0;
    }
    void decodeBombs() {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(int, channels);
        QFETCH(int, frames);
        QFETCH(int, maxSeconds);
        QFETCH(int, status);
        const QString path = m_dir.path() + QStringLiteral("/bomb-%1.wav").arg(QTest::currentDataTag());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(craftedWav(uint32_t(rate), uint16_t(bits), uint16_t(channels), uint32_t(frames)));
        f.close();
        int got = 0;
        size_t total = 0, largest = 0;
        try {
            PcmDecoder decoder(path.toStdString(), maxSeconds);
            const size_t wanted = size_t(kRate) * 20;
            for (bool more = true; more;) {
                std::vector<float> block;
                more = decoder.read(block, wanted);
                // A slice of input past what was asked for at most: 4,096 source samples, resampled up.
                QVERIFY2(block.size() <= wanted + size_t(4096) * kRate / 4000 + 64, qPrintable(QString::number(block.size())));
                total += block.size();
                largest = std::max(largest, block.size());
            }
        } catch (const ApiError& e) {
            got = e.status();
        }
        QCOMPARE(got, status);
        if (status == 0)
            QVERIFY2(std::llabs(int64_t(total) - int64_t(frames) * kRate / rate) < kRate / 10,
                     qPrintable(QString::number(total)));
        if (status == 413)
            QVERIFY(total <= size_t(maxSeconds + 1) * kRate);
    }

    // The 1 Hz bomb sent to the service: refused in words, and the service goes on.
    void decodeBombThroughTheService() {
        const Reply r = transcribe(m_service->port(), craftedWav(1, 8, 1, 4096));
        QCOMPARE(r.status, 415);
        QVERIFY2(text(r, "detail").find("采样率") != std::string::npos, text(r, "detail").c_str());
        QCOMPARE(QString::fromStdString(text(transcribe(m_service->port(), wavOf(speak("今天"))))), QStringLiteral("今天"));
    }

    // A recognition that outlives the service's time limit is answered 504 in words and stopped; the next one is
    // served as usual.
    void timeLimit() {
        ServiceProcess service(m_dir.path() + "/slow", localSettings({{"MIRELO_ASR_THREADS", "1"},
                                                                      {"MIRELO_ASR_TIMEOUT_MS", "100"}}));
        QVERIFY2(service.start(), service.log().constData());
        QString said;
        for (int i = 0; i < 1800; ++i) // twenty minutes
            said += QStringLiteral("你好世界")[i % 4];
        const QByteArray audio = encoded(m_dir.path(), wavOf(speak(said)), {"-c:a", "flac"}, "flac");
        const Reply slow = transcribe(service.port(), audio);
        QCOMPARE(slow.status, 504);
        QVERIFY2(text(slow, "detail").rfind("本地语音识别超时", 0) == 0, text(slow, "detail").c_str());
        // The limit is as tight for the next request; on a busy machine one may need another try.
        const QByteArray next = wavOf(speak("今天"));
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(text(transcribe(service.port(), next))), QStringLiteral("今天"),
                                  20000);
    }

    // With no engine named, a model folder where the service looks is used; without one, the mock as before.
    void defaultEngine_data() {
        QTest::addColumn<QString>("layout"); // "", "models", "models/<release folder>"
        QTest::addColumn<QString>("provider");
        QTest::newRow("no model") << "" << "mock";
        QTest::newRow("files in models/") << "models" << "local";
        QTest::newRow("unpacked archive in models/") << "models/sherpa-onnx-sense-voice-test" << "local";
    }
    void defaultEngine() {
        QFETCH(QString, layout);
        QFETCH(QString, provider);
        const QString data = m_dir.path() + "/default-" + QString::number(QTest::currentDataTag()[0]) +
                             QString::number(layout.size());
        if (!layout.isEmpty())
            QVERIFY(makeModel(data + "/" + layout, "sense-voice", true));
        ServiceProcess service(data, {{"MIRELO_LOG_REQUESTS", "0"}});
        QVERIFY2(service.start(), service.log().constData());
        const Reply health = call(service.port(), "GET", "/health");
        QCOMPARE(QString::fromStdString(text(health, "asr_provider")), provider);
        QVERIFY(!health.body.contains("asr_error"));
        if (provider == QLatin1String("local")) {
            QVERIFY(QString::fromStdString(text(health, "asr_model")).endsWith(QStringLiteral("model.int8.onnx")));
            QCOMPARE(QString::fromStdString(text(transcribe(service.port(), wavOf(speak("今天"))))), QStringLiteral("今天"));
        }
    }

    // A library or model folder that cannot be used: the service starts anyway, /health says why, a transcription
    // is answered 503 with the reason in the wording the application shows, and the rest of the service works.
    void refusals_data() {
        QTest::addColumn<QString>("prepare"); // what to do to a fresh copy of the model folder
        QTest::addColumn<QString>("library"); // MIRELO_ASR_LIBRARY, empty for the one beside the service
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "remove folder" << "" << "模型文件夹不存在";
        QTest::newRow("missing tokens.txt") << "remove tokens.txt" << "" << "模型文件夹里缺少 tokens.txt";
        QTest::newRow("missing model file") << "remove model.onnx" << "" << "缺少 model.int8.onnx（或 model.onnx）";
        QTest::newRow("truncated model file") << "truncate model.onnx" << "" << "模型文件无法读取";
        QTest::newRow("not a model at all") << "garble model.onnx" << "" << "模型文件无法读取";
        QTest::newRow("Paraformer model") << "kind paraformer" << "" << "这是 Paraformer 模型";
        QTest::newRow("model without metadata") << "kind plain" << "" << "不是 SenseVoice 模型";
        QTest::newRow("graph the runtime cannot run") << "kind broken-graph" << "" << "模型试加载失败";
        QTest::newRow("tokens.txt of another model") << "short tokens.txt" << "" << "tokens.txt 只有 5 个词";
        QTest::newRow("library of another version") << "" << MIRELO_OTHER_VERSION_LIB << "语音识别库版本不符";
        QTest::newRow("library missing") << "" << "/nonexistent/libsherpa-onnx-c-api.so" << "找不到语音识别库";
    }
    void refusals() {
        QFETCH(QString, prepare);
        QFETCH(QString, library);
        QFETCH(QString, reason);
        static int n = 0;
        const QString folder = m_dir.path() + QStringLiteral("/refused-%1").arg(++n);
        QVERIFY(makeBrokenModel(folder, prepare));
        QMap<QString, QString> extra{{"MIRELO_ASR_MODEL_DIR", folder}};
        if (!library.isEmpty())
            extra["MIRELO_ASR_LIBRARY"] = library;
        ServiceProcess service(m_dir.path() + QStringLiteral("/refused-data-%1").arg(n), localSettings(extra));
        QVERIFY2(service.start(), service.log().constData());

        const Reply health = call(service.port(), "GET", "/health");
        QCOMPARE(health.status, 200);
        QCOMPARE(QString::fromStdString(text(health, "asr_provider")), QStringLiteral("local"));
        QVERIFY(health.body["asr_model"].is_null());
        const QString why = QString::fromStdString(text(health, "asr_error"));
        QVERIFY2(why.contains(reason), qPrintable(why));

        const Reply r = transcribe(service.port(), wavOf(speak("你好")));
        QCOMPARE(r.status, 503);
        const QString detail = QString::fromStdString(text(r, "detail"));
        QVERIFY2(detail.startsWith(QStringLiteral("服务未配置：本地语音识别不可用——")) && detail.contains(why),
                 qPrintable(detail));
        QCOMPARE(call(service.port(), "POST", "/v1/polish", json{{"text", "嗯，好的"}, {"mode", "dictation"}}).status, 200);
        QVERIFY(service.running());
        QVERIFY(service.log().contains("local asr unavailable: "));
    }

    // --- The model the application installs and deletes while the service runs (no engine named) ---------------

    static QMap<QString, QString> autoSettings() {
        return {{"MIRELO_ASR_THREADS", "1"},
                {"MIRELO_ASR_CHUNK_SECONDS", "5"},
                {"MIRELO_LOG_REQUESTS", "0"},
                {"MIRELO_ADMIN_TOKEN", QString::fromStdString(kAdminToken)}};
    }

    static Reply reload(int port) { return call(port, "POST", "/v1/local-model/reload", json::object()); }
    static Reply release(int port) { return call(port, "POST", "/v1/local-model/release", json::object()); }

    // Installed, looked for again, recognised with, let go of (its engine ended when the answer comes) and deleted,
    // all while the service runs.
    void modelSwitchedAtRunTime() {
        const QString data = m_dir.path() + "/switch";
        ServiceProcess service(data, autoSettings());
        QVERIFY2(service.start(), service.log().constData());
        const int port = service.port();
        Reply health = call(port, "GET", "/health");
        QCOMPARE(qtext(health, "asr_provider"), QStringLiteral("mock"));
        QVERIFY(health.body["asr_model"].is_null());
        QCOMPARE(health.body.value("asr_switchable", false), true);
        QVERIFY(!health.body.contains("asr_error"));
        QCOMPARE(transcribe(port, wavOf(speak("今天"))).status, 503);

        // Nothing there yet: looking again finds nothing.
        Reply r = reload(port);
        QCOMPARE(r.status, 200);
        QVERIFY2(r.body == kNoEngine, r.body.dump().c_str());

        const QString folder = data + "/models/sense-voice-zh";
        QVERIFY(makeModel(folder, "sense-voice", true));
        r = reload(port);
        QCOMPARE(r.status, 200);
        QCOMPARE(qtext(r, "asr_provider"), QStringLiteral("local"));
        const QString model = qtext(r, "asr_model");
        QVERIFY2(model.endsWith(QStringLiteral("sense-voice-zh/model.int8.onnx")), qPrintable(model));
        health = call(port, "GET", "/health");
        QCOMPARE(qtext(health, "asr_provider"), QStringLiteral("local"));
        QCOMPARE(qtext(health, "asr_model"), model);
        QVERIFY(!health.body.contains("asr_error"));
        const Reply heard = transcribe(port, wavOf(speak("你好世界")));
        QCOMPARE(heard.status, 200);
        QCOMPARE(qtext(heard), QStringLiteral("你好世界"));
        QCOMPARE(qtext(heard, "provider"), QStringLiteral("local"));
        QCOMPARE(engineThreads(service.pid()), 1);

        r = release(port);
        QCOMPARE(r.status, 200);
        QVERIFY2(r.body == kNoEngine, r.body.dump().c_str());
        QCOMPARE(engineThreads(service.pid()), 0);
        health = call(port, "GET", "/health");
        QCOMPARE(qtext(health, "asr_provider"), QStringLiteral("mock"));
        QVERIFY(!health.body.contains("asr_error"));
        QCOMPARE(transcribe(port, wavOf(speak("今天"))).status, 503);
        QVERIFY(QDir(folder).removeRecursively());
        // Nothing left to let go of.
        r = release(port);
        QCOMPARE(r.status, 200);
        QVERIFY2(r.body == kNoEngine, r.body.dump().c_str());
        QVERIFY(service.running());
    }

    // A model the service cannot use is refused in words, leaves no engine (with the reason on /health) whatever
    // answered before, and a good model afterwards is taken as usual.
    void refusedModelLeavesNoEngine_data() {
        QTest::addColumn<QString>("prepare"); // see makeBrokenModel
        QTest::addColumn<QString>("reason");
        QTest::newRow("truncated model file") << "truncate model.onnx" << "模型文件无法读取";
        QTest::newRow("missing tokens.txt") << "remove tokens.txt" << "模型文件夹里缺少 tokens.txt";
        QTest::newRow("missing model file") << "remove model.onnx" << "缺少 model.int8.onnx（或 model.onnx）";
        QTest::newRow("an HTML page for the model") << "garble model.onnx" << "模型文件无法读取";
        QTest::newRow("tokens.txt of another model") << "short tokens.txt" << "tokens.txt 只有 5 个词";
        QTest::newRow("graph the runtime cannot run") << "kind broken-graph" << "模型试加载失败";
    }
    void refusedModelLeavesNoEngine() {
        QFETCH(QString, prepare);
        QFETCH(QString, reason);
        static int n = 0;
        const QString data = m_dir.path() + QStringLiteral("/switch-refused-%1").arg(++n);
        ServiceProcess service(data, autoSettings());
        QVERIFY2(service.start(), service.log().constData());
        const int port = service.port();
        const QString folder = data + "/models/sense-voice";
        QVERIFY(makeModel(folder));
        QCOMPARE(qtext(reload(port), "asr_provider"), QStringLiteral("local"));

        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(makeBrokenModel(folder, prepare));
        const Reply r = reload(port);
        QCOMPARE(r.status, 422);
        const QString detail = qtext(r, "detail");
        QVERIFY2(detail.startsWith(QStringLiteral("模型无法加载：")) && detail.contains(reason), qPrintable(detail));
        const Reply health = call(port, "GET", "/health");
        QCOMPARE(qtext(health, "asr_provider"), QStringLiteral("mock"));
        QVERIFY(health.body["asr_model"].is_null());
        QCOMPARE(health.body.value("asr_switchable", false), true);
        const QString why = qtext(health, "asr_error");
        QVERIFY2(why.contains(reason) && detail.endsWith(why), qPrintable(why));
        const Reply refused = transcribe(port, wavOf(speak("你好")));
        QCOMPARE(refused.status, 503);
        QVERIFY2(qtext(refused, "detail").contains(why), qPrintable(qtext(refused, "detail")));

        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(makeModel(folder));
        QCOMPARE(qtext(reload(port), "asr_provider"), QStringLiteral("local"));
        QVERIFY(!call(port, "GET", "/health").body.contains("asr_error"));
        QCOMPARE(qtext(transcribe(port, wavOf(speak("世界")))), QStringLiteral("世界"));
    }

    // An engine the operator named is not the application's to change: both asks are refused and change nothing.
    void operatorsEngineStays() {
        const QString data = m_dir.path() + "/operator-mock";
        // A model where the service would look without the setting.
        QVERIFY(makeModel(data + "/models/sense-voice"));
        ServiceProcess mock(data, {{"MIRELO_ASR", "mock"}, {"MIRELO_LOG_REQUESTS", "0"}});
        QVERIFY2(mock.start(), mock.log().constData());
        for (const auto& [port, provider] : {std::pair{mock.port(), "mock"}, std::pair{m_service->port(), "local"}}) {
            for (const char* path : {"/v1/local-model/reload", "/v1/local-model/release"}) {
                const Reply r = call(port, "POST", path, json::object());
                QCOMPARE(r.status, 409);
                QCOMPARE(qtext(r, "detail"), QStringLiteral("语音识别引擎由服务的设置指定，不能在应用里更换模型"));
            }
            const Reply health = call(port, "GET", "/health");
            QCOMPARE(qtext(health, "asr_provider"), QLatin1String(provider));
            QCOMPARE(health.body.value("asr_switchable", true), false);
        }
        QCOMPARE(qtext(transcribe(m_service->port(), wavOf(speak("今天")))), QStringLiteral("今天"));
    }

    // A service that listens on a network address serves neither route: any client that reaches it could take the
    // model away. /health says the model cannot be swapped.
    void notOnANetworkAddress() {
        ServiceProcess service(m_dir.path() + "/network", autoSettings(), QStringLiteral("0.0.0.0:0"));
        QVERIFY2(service.start(), service.log().constData());
        QCOMPARE(reload(service.port()).status, 404);
        QCOMPARE(release(service.port()).status, 404);
        const Reply health = call(service.port(), "GET", "/health");
        QCOMPARE(qtext(health, "asr_provider"), QStringLiteral("mock"));
        QCOMPARE(health.body.value("asr_switchable", true), false);
    }

    // A transcription under way when the model is replaced or let go of finishes on the engine it started with;
    // a release answers only once that engine has ended and holds no file of the model.
    void requestInFlightFinishesOnItsEngine_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("reload") << "reload";
        QTest::newRow("release") << "release";
    }
    void requestInFlightFinishesOnItsEngine() {
        QFETCH(QString, action);
        const QString data = m_dir.path() + "/in-flight-" + action;
        ServiceProcess service(data, autoSettings());
        QVERIFY2(service.start(), service.log().constData());
        const int port = service.port();
        QVERIFY(makeModel(data + "/models/a", "sense-voice", true));
        QCOMPARE(reload(port).status, 200);

        QString said;
        for (int i = 0; i < 400; ++i)
            said += QStringLiteral("你好世界")[i % 4];
        const QByteArray audio = encoded(m_dir.path(), wavOf(speak(said)), {"-c:a", "flac"}, "flac");
        auto pending = std::async(std::launch::async, [port, audio] { return transcribe(port, audio); });
        QTRY_VERIFY_WITH_TIMEOUT(recognising(port), 60000);

        if (action == QLatin1String("reload")) {
            QVERIFY(QDir().rename(data + "/models/a", data + "/models/b"));
            const Reply r = reload(port);
            QCOMPARE(r.status, 200);
            QVERIFY2(qtext(r, "asr_model").endsWith(QStringLiteral("b/model.int8.onnx")), r.body.dump().c_str());
        } else {
            const Reply r = release(port);
            QCOMPARE(r.status, 200);
            QVERIFY2(r.body == kNoEngine, r.body.dump().c_str());
            // Answered after the engine the transcription holds has ended.
            QCOMPARE(engineThreads(service.pid()), 0);
        }
        const Reply heard = pending.get();
        QCOMPARE(heard.status, 200);
        QCOMPARE(qtext(heard), said);
        QCOMPARE(qtext(heard, "provider"), QStringLiteral("local"));
        QCOMPARE(qtext(call(port, "GET", "/health"), "asr_provider"),
                 action == QLatin1String("reload") ? QStringLiteral("local") : QStringLiteral("mock"));
    }

    // Reloads asked at once load one after the other: never two models loading at the same time.
    void reloadsOneAtATime() {
        const QString data = m_dir.path() + "/reloads";
        ServiceProcess service(data, autoSettings());
        QVERIFY2(service.start(), service.log().constData());
        QVERIFY(makeModel(data + "/models/sense-voice"));
        std::vector<std::future<Reply>> replies;
        for (int i = 0; i < 3; ++i)
            replies.push_back(std::async(std::launch::async, [port = service.port()] { return reload(port); }));
        for (auto& f : replies) {
            const Reply r = f.get();
            QCOMPARE(r.status, 200);
            QCOMPARE(qtext(r, "asr_provider"), QStringLiteral("local"));
        }
        // The log says when each load began and ended.
        QTRY_COMPARE_WITH_TIMEOUT(service.log().count(" loaded in "), 3, 10000);
        QString order;
        for (const QByteArray& line : service.log().split('\n')) {
            if (line.contains("local asr: loading the model in "))
                order += 'L';
            else if (line.contains(" loaded in "))
                order += 'D';
        }
        QCOMPARE(order, QStringLiteral("LDLDLD"));
    }
};

QTEST_GUILESS_MAIN(TestLocalAsr)
#include "test_local_asr.moc"
