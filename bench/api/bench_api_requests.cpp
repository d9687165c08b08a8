// Building the two audio-carrying requests against the floor of a bare Base64 encode of the same bytes:
//   transcribe        a 2 MB capture
//   recordingProcess  a 29 MB recording
// Prints Google Benchmark timings, then a summary with the time ratio to the floor (best of several runs) and the
// peak extra heap memory of each build, counted in copies of the encoded audio.

#include "api/api_client.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>

// Heap accounting: every allocation of the process goes through these, so the peak of bytes in use during one
// build is known exactly.
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_realloc(void*, size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<long long> g_inUse{0};
std::atomic<long long> g_peak{0};

void noteAlloc(void* p) {
    if (!p)
        return;
    const long long now = g_inUse += (long long)malloc_usable_size(p);
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void noteFree(void* p) {
    if (p)
        g_inUse -= (long long)malloc_usable_size(p);
}
} // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    noteAlloc(p);
    return p;
}
void free(void* p) {
    noteFree(p);
    __libc_free(p);
}
void* calloc(size_t a, size_t b) {
    void* p = __libc_calloc(a, b);
    noteAlloc(p);
    return p;
}
void* realloc(void* old, size_t n) {
    const long long oldSize = old ? (long long)malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    if (p || n == 0) { // on failure the old block stays as it was
        g_inUse -= oldSize;
        noteAlloc(p);
    }
    return p;
}
void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    noteAlloc(p);
    return p;
}
void* aligned_alloc(size_t a, size_t n) {
    return memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    *out = memalign(a, n);
    return *out ? 0 : 12;
}
}

namespace {

QByteArray audioOf(qsizetype size) {
    QByteArray a(size, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(a.data());
    QRandomGenerator gen(7);
    gen.fillRange(words, size / 4);
    return a;
}

const QByteArray& capture2MB() {
    static const QByteArray a = audioOf(2 * 1024 * 1024);
    return a;
}
const QByteArray& recording29MB() {
    static const QByteArray a = audioOf(29 * 1024 * 1024);
    return a;
}

QByteArray floorEncode(const QByteArray& audio) {
    return audio.toBase64();
}
QByteArray buildTranscribe(const QByteArray& audio) {
    return ApiClient::transcribeBody(audio, 65000, QStringLiteral("audio/mp4"));
}
QByteArray buildRecording(const QByteArray& audio) {
    return ApiClient::recordingProcessBody(audio, 1800000, QStringLiteral("audio/mp4"), QStringLiteral("microphone"),
                                           QStringLiteral("周会录音"));
}

void BM_FloorBase64_2MB(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(floorEncode(capture2MB()));
}
void BM_TranscribeBody_2MB(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(buildTranscribe(capture2MB()));
}
void BM_FloorBase64_29MB(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(floorEncode(recording29MB()));
}
void BM_RecordingProcessBody_29MB(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(buildRecording(recording29MB()));
}
BENCHMARK(BM_FloorBase64_2MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscribeBody_2MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorBase64_29MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingProcessBody_29MB)->Unit(benchmark::kMillisecond);

struct Figures {
    double bestMs;
    long long peakExtra;
};

// Best time of `runs` builds, and the largest peak of extra heap in use during one build (the result included).
Figures measure(QByteArray (*build)(const QByteArray&), const QByteArray& audio, int runs) {
    Figures f{1e18, 0};
    for (int i = 0; i < runs; ++i) {
        const long long before = g_inUse.load();
        g_peak = before;
        const auto t0 = std::chrono::steady_clock::now();
        QByteArray out = build(audio);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        f.peakExtra = std::max(f.peakExtra, g_peak.load() - before);
        f.bestMs = std::min(f.bestMs, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return f;
}

void summary(const char* name, QByteArray (*build)(const QByteArray&), const QByteArray& audio, int runs) {
    const Figures base = measure(floorEncode, audio, runs);
    const Figures f = measure(build, audio, runs);
    const double encoded = double((audio.size() + 2) / 3 * 4);
    std::printf("%-18s audio %5.1f MiB  floor %7.2f ms  build %7.2f ms  time ratio %.2f  "
                "peak extra %6.1f MiB = %.2f encoded copies (floor %.2f)\n",
                name, audio.size() / 1048576.0, base.bestMs, f.bestMs, f.bestMs / base.bestMs, f.peakExtra / 1048576.0,
                f.peakExtra / encoded, base.peakExtra / encoded);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nSummary (best of runs; goal: time ratio <= 1.5, at most 2 encoded copies alive)\n");
    summary("transcribe", buildTranscribe, capture2MB(), 30);
    summary("recordingProcess", buildRecording, recording29MB(), 8);
    return 0;
}
