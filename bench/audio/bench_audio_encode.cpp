// AAC-LC encoding cost: seconds of 16 kHz mono speech encoded into an .m4a per second of CPU.

#include "bench_pcm.h"
#include "audio/aac_m4a_writer.h"

#include <QDir>
#include <QFile>
#include <benchmark/benchmark.h>

// Each iteration opens a fresh writer on the same temporary file and feeds it state.range(0)
// seconds of the speech PCM. The speech is fed in 320-sample pieces and starts again from its
// beginning whenever the next piece would run past its end.
static void BM_EncodeSpeech(benchmark::State& state) {
    static const std::vector<qint16> speech = speechPcm();
    const qsizetype chunk = 320; // 20 ms, as the capture delivers it
    const QString path = QDir::temp().filePath(QStringLiteral("bench_audio_encode.m4a"));
    const qint64 seconds = state.range(0);
    for (auto _ : state) {
        AacM4aWriter w;
        w.open(path, 16000, 1, 128000);
        size_t at = 0;
        // n counts samples at 16 kHz mono, so a 10 s run writes 160,000 samples in 500 pieces.
        for (qint64 n = 0; n < seconds * 16000; n += chunk) {
            if (at + size_t(chunk) > speech.size())
                at = 0;
            w.write(speech.data() + at, chunk);
            at += size_t(chunk);
        }
        w.finish();
    }
    // The rate counter divides the seconds of audio encoded over all iterations by the run's time.
    state.counters["audio_s_per_cpu_s"] =
        benchmark::Counter(double(seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
    // This uses the file left by the last iteration. For example, 160,000 bytes from a 10 s run
    // gives 960,000 bytes per minute.
    state.counters["bytes_per_min"] = double(QFile(path).size()) * 60.0 / double(seconds);
    QFile::remove(path);
}
BENCHMARK(BM_EncodeSpeech)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
