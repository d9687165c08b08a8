// Recorder figures. Run inside scripts/desktop-session.sh (or with PULSE_SERVER set to the virtual microphone):
//
//   bench_audio_recorder [--long] [--no-encode]
//
//  - start latency: AudioRecorderService::start() called → first captured buffer, median of 20 starts;
//  - stop latency: stop() called → AudioCapture in hand, after 10 s (and 120 s with --long) of recording;
//  - memory and size over thirty minutes of speech fed to the encoder faster than real time, resident set
//    sampled as it goes (flat means nothing grows with the recording).

#include "bench_stats.h"
#include "bench_pcm.h"
#include "common/coro.h"
#include "audio/aac_m4a_writer.h"
#include "audio/qt_audio_recorder.h"
#include "audio/audio_recorder_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Returns the resident set in kB from the VmRSS line of /proc/self/status. mid(6) drops "VmRSS:",
// and the first remaining token is the number. Returns -1 if the file cannot be opened or has no
// such line.
long rssKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Sums user and system CPU time of the whole process, with seconds and microseconds added
// separately before they are combined.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits in a nested event loop rather than sleeping, so timers and queued signals of the capture
// keep being delivered while it waits.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs twenty start/cancel cycles and times two things in each: when start() returns, and when the
// recorder's firstBuffer signal fires.
void startLatency(AudioRecorderService& s) {
    auto* rec = dynamic_cast<QtAudioRecorder*>(s.recorder());
    std::vector<double> toStarted, toFirst;
    for (int i = 0; i < 20; ++i) {
        bool got = false;
        QElapsedTimer t;
        // The connection is made before t.start(), so a buffer that arrives while start() is still
        // running is counted too.
        auto conn = QObject::connect(rec, &QtAudioRecorder::firstBuffer, [&] {
            got = true;
            toFirst.push_back(double(t.nsecsElapsed()) / 1e6);
        });
        t.start();
        syncWait(s.start());
        toStarted.push_back(double(t.nsecsElapsed()) / 1e6);
        const QString path = *s.recordingPath();
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        // WaitForMoreEvents blocks until some event arrives. The 2 s single shot guarantees one
        // does, so the loop wakes to recheck elapsed time even if no audio ever comes.
        while (!got && t.elapsed() < 2000)
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        // The lambda captures this round's got and t by reference. Disconnecting before they go
        // out of scope keeps a later firstBuffer from writing to them.
        QObject::disconnect(conn);
        spin(100);
        syncWait(s.cancel());
        QFile::remove(path);
        spin(50);
    }
    std::printf("start latency, start() returned:   median %.1f ms (min %.1f, max %.1f)\n", median(toStarted),
                *std::min_element(toStarted.begin(), toStarted.end()),
                *std::max_element(toStarted.begin(), toStarted.end()));
    // Median, min and max of first-buffer times are printed only when all twenty starts delivered
    // audio; otherwise only the count is printed.
    if (toFirst.size() == 20)
        std::printf("start latency, first audio buffer: median %.1f ms (min %.1f, max %.1f)\n", median(toFirst),
                    *std::min_element(toFirst.begin(), toFirst.end()),
                    *std::max_element(toFirst.begin(), toFirst.end()));
    else
        std::printf("start latency: only %zu of 20 starts delivered audio\n", toFirst.size());
}

// Records for the given seconds and samples RSS and process CPU around that wait. It then times
// stop() until the capture is returned. As an example of the CPU share, 0.5 s of CPU over 10 s
// prints 5 %.
void stopLatency(AudioRecorderService& s, int seconds) {
    syncWait(s.start());
    const long rssStart = rssKb();
    const double cpu0 = cpuSeconds();
    spin(seconds * 1000);
    const double cpu = cpuSeconds() - cpu0;
    const long rssEnd = rssKb();
    QElapsedTimer t;
    t.start();
    const AudioCapture c = syncWait(s.stop(1800000));
    std::printf("stop latency after %3d s: %.1f ms (%lld bytes, %d ms; RSS while recording %ld -> %ld kB; "
                "process CPU while recording %.2f %% of one core)\n",
                seconds, double(t.nsecsElapsed()) / 1e6, qint64(c.bytes.size()), c.durationMs, rssStart, rssEnd,
                cpu / seconds * 100);
}

// Exercises the encoder alone, without capture: 30 minutes × 60 s × 16,000 samples of looped
// speech written faster than real time.
void thirtyMinutes() {
    const std::vector<qint16> speech = speechPcm();
    const QString path = QDir::temp().filePath(QStringLiteral("bench_audio_30min.m4a"));
    AacM4aWriter w;
    w.open(path, 16000, 1, 128000);
    const double cpu0 = cpuSeconds();
    size_t at = 0;
    const qsizetype chunk = 320;
    std::printf("30 min of speech through the encoder (RSS kB at minute):");
    for (int minute = 1; minute <= 30; ++minute) {
        for (qint64 n = 0; n < 60 * 16000; n += chunk) {
            if (at + size_t(chunk) > speech.size())
                at = 0;
            w.write(speech.data() + at, chunk);
            at += size_t(chunk);
        }
        // RSS is printed at minutes 1, 5, 10, 15, 20, 25 and 30.
        if (minute == 1 || minute % 5 == 0)
            std::printf(" %d:%ld", minute, rssKb());
    }
    w.finish();
    const double cpu = cpuSeconds() - cpu0;
    const qint64 size = QFile(path).size();
    // kB per minute is size / 30 / 1024. The CPU share is measured against 1,800 real-time
    // seconds, so 9 s of CPU prints 0.50 %.
    std::printf("\n  file %lld bytes (%.0f kB per minute, %d bit/s asked 128000), encoding CPU %.1f s = %.2f %% of "
                "one core in real time\n",
                size, double(size) / 30 / 1024, w.bitRate(), cpu, cpu / 1800 * 100);
    QFile::remove(path);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool longRun = app.arguments().contains(QStringLiteral("--long"));
    // The encoder run goes first because it needs no microphone; --no-encode skips it.
    if (!app.arguments().contains(QStringLiteral("--no-encode")))
        thirtyMinutes();
    AudioRecorderService s;
    // An exception from the recorder ends the latency runs with a message, and dispose() below
    // still runs.
    try {
        startLatency(s);
        stopLatency(s, 10);
        if (longRun)
            stopLatency(s, 120);
    } catch (const std::exception& e) {
        std::printf("recorder: %s (is the virtual microphone running?)\n", e.what());
    }
    syncWait(s.dispose());
    return 0;
}
