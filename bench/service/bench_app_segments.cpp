// Live text while speaking, measured: the real mirelo-service with the local engine and the synthetic model of the
// tests (tones as speech), fed through the application's speech segmenter and segment client in real time (a
// 20 ms piece every 20 ms, as the microphone hands them over). Prints, for a dictation of about 5 s and one of
// about 60 s with twelve pauses:
//   - pause → text: from the end of a phrase (the pause begins) to its text being there (the segmenter needs
//     700 ms of the pause before it cuts; the rest is the request and the recognition);
//   - ending press → text: from the end of the recording to the joined text (the last segment and finish; polish
//     and insertion come after and are the same as for the whole-file upload);
//   - the same end for the whole-file upload of the same audio, for comparison.

#include "service_fixture.h"
#include "tone_speech.h"

#include "api/api_client.h"
#include "common/coro.h"
#include "common/typed_read.h"
#include "shell/live_segments.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace {

struct Run {
    std::vector<double> pauseToTextMs;
    double endToTextMs = 0;
    double wholeFileMs = 0;
};

Run dictate(const std::shared_ptr<ApiClient>& api, int phrases) {
    const QString alphabet = QStringLiteral("你好世界今天");
    std::vector<float> samples;
    std::vector<std::pair<size_t, int>> phraseEnds; // sample where each phrase ends, characters said up to there
    int said = 0;
    for (int p = 0; p < phrases; ++p) {
        QString phrase;
        for (int c = 0; c < 5; ++c)
            phrase += alphabet[(p + c * 2) % alphabet.size()];
        const std::vector<float> spoken = speak(phrase, 0.3, p == 0 ? 0.3 : 0.0, 0.4);
        samples.insert(samples.end(), spoken.begin(), spoken.end());
        said += int(phrase.size());
        // speak() ends each character with its gap: the pause begins where the last tone ends.
        phraseEnds.push_back({samples.size() - size_t(0.3 * kRate), said});
        if (p + 1 < phrases)
            samples.insert(samples.end(), size_t(kRate * 1.0), 0.0f);
    }
    std::vector<qint16> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        pcm[i] = qint16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));

    Run run;
    auto live = std::make_shared<LiveSegments>(api, 0);
    QElapsedTimer clock;
    clock.start();
    std::vector<double> phraseEndAt(phraseEnds.size(), -1);
    size_t shown = 0;
    QObject::connect(live.get(), &LiveSegments::textChanged, [&](const QString& text) {
        // The segments' texts arrive in order here (one phrase each); a phrase is there once its characters are.
        while (shown < phraseEnds.size() && text.size() >= phraseEnds[shown].second) {
            if (phraseEndAt[shown] >= 0 && shown + 1 < phraseEnds.size())
                run.pauseToTextMs.push_back(double(clock.nsecsElapsed()) / 1e6 - phraseEndAt[shown]);
            ++shown;
        }
    });
    const PcmTap tap = live->tap();
    size_t next = 0;
    for (size_t at = 0; at < pcm.size(); at += 320) {
        const double due = double(at) * 1000.0 / kRate;
        while (double(clock.nsecsElapsed()) / 1e6 < due)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const size_t n = std::min<size_t>(320, pcm.size() - at);
        tap(pcm.data() + at, qsizetype(n));
        while (next < phraseEnds.size() && phraseEnds[next].first <= at + n)
            phraseEndAt[next++] = double(clock.nsecsElapsed()) / 1e6;
    }
    QElapsedTimer end;
    end.start();
    const std::optional<Json> joined = syncWait(live->finish());
    run.endToTextMs = double(end.nsecsElapsed()) / 1e6;
    if (!joined || optionalText(*joined, "raw_text").value_or(QString()).size() != said)
        std::printf("warning: the joined text is not the whole (%s)\n",
                    joined ? optionalText(*joined, "raw_text").value_or(QString()).toUtf8().constData() : "none");

    QElapsedTimer whole;
    whole.start();
    (void)syncWait(api->transcribe(wavOf(samples), qint64(samples.size() * 1000 / kRate), QStringLiteral("audio/wav")));
    run.wholeFileMs = double(whole.nsecsElapsed()) / 1e6;
    return run;
}

void print(const char* name, const Run& r) {
    std::vector<double> p = r.pauseToTextMs;
    std::sort(p.begin(), p.end());
    if (p.empty())
        std::printf("%-12s pause->text: (no pause)", name);
    else
        std::printf("%-12s pause->text: median %.0f ms, max %.0f ms (%zu pauses)", name, p[p.size() / 2], p.back(),
                    p.size());
    std::printf(" | end->text: %.0f ms | whole-file upload: %.0f ms\n", r.endToTextMs, r.wholeFileMs);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString model = dir.path() + "/sense-voice";
    if (!makeModel(model, "sense-voice", false, dir.path() + "/tones.json") || !loadTones(dir.path() + "/tones.json")) {
        std::printf("cannot make the synthetic model (python3-onnx)\n");
        return 1;
    }
    ServiceProcess service(dir.path() + "/local", {{"MIRELO_ASR", "local"},
                                                   {"MIRELO_ASR_MODEL_DIR", model},
                                                   {"MIRELO_ASR_THREADS", "2"},
                                                   {"MIRELO_LOG_REQUESTS", "0"}});
    if (!service.start()) {
        std::printf("the service did not start:\n%s\n", service.log().constData());
        return 1;
    }
    auto api = std::make_shared<ApiClient>(service.baseUrl());
    const Run shortRun = dictate(api, 2); // about 5 s, one pause
    const Run longRun = dictate(api, 13); // about 60 s, twelve pauses
    print("~5 s", shortRun);
    print("~60 s", longRun);
    std::printf("end->text, 60 s against 5 s: %.2fx (whole-file upload: %.2fx)\n",
                longRun.endToTextMs / std::max(shortRun.endToTextMs, 0.001),
                longRun.wholeFileMs / std::max(shortRun.wholeFileMs, 0.001));
    return 0;
}
