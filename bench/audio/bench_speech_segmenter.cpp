// The speech segmenter's cost while recording: CPU time per second of audio, as a share of one core, over ten
// minutes of Mandarin speech (espeak-ng, see bench_pcm.h) with a pause of 800 ms after each sentence, fed in the
// 20 ms pieces the capture delivers. Also prints how many segments it cut.

#include "audio/speech_segmenter.h"
#include "bench_pcm.h"

#include <chrono>
#include <cstdio>
#include <ctime>

int main() {
    const std::vector<qint16> speech = speechPcm();
    std::vector<qint16> audio;
    constexpr qint64 kSeconds = 600;
    while (qint64(audio.size()) < kSeconds * 16000) {
        audio.insert(audio.end(), speech.begin(), speech.end());
        audio.insert(audio.end(), size_t(16000 * 8 / 10), qint16(0));
    }
    audio.resize(size_t(kSeconds * 16000));

    SpeechSegmenter segmenter;
    size_t segments = 0;
    const std::clock_t cpu0 = std::clock();
    const auto wall0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < audio.size(); at += 320)
        segments += segmenter.feed(audio.data() + at, qsizetype(std::min<size_t>(320, audio.size() - at))).size();
    segments += 1; // the rest at the end
    (void)segmenter.finish();
    const double cpuS = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

    std::printf("audio: %lld s (speech of %.1f s, pause 0.8 s, repeated)\n", static_cast<long long>(kSeconds),
                double(speech.size()) / 16000.0);
    std::printf("segments cut: %zu\n", segments);
    std::printf("cpu: %.3f s (wall %.3f s)\n", cpuS, wallS);
    std::printf("cpu per second of audio: %.1f us = %.4f %% of one core\n", cpuS / double(kSeconds) * 1e6,
                cpuS / double(kSeconds) * 100.0);
    return 0;
}
