// Start-up time: from the moment the process is launched to the hub window's first drawn frame, with an empty
// data folder each run. Needs a display (run it inside scripts/desktop-session.sh).
// Usage: bench_startup [runs]
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // At least one run, 9 by default; an argument that is not a number gives 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        // A new empty data folder for each run, removed when the iteration ends.
        QTemporaryDir data;
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIRELO_TRACE_STARTUP"), QStringLiteral("1"));
        env.insert(QStringLiteral("MIRELO_DATA_DIR"), data.path());
        p.setProcessEnvironment(env);
        // Wall-clock time, because the application reports its first frame as nanoseconds since
        // the epoch, a clock both processes share.
        const auto t0 = std::chrono::system_clock::now();
        p.start(QStringLiteral(MIRELO_EXE), {});
        double ms = -1;
        QByteArray out;
        // Accumulates stdout until the marker line is complete; the loop also ends after 10 s
        // without output.
        while (ms < 0 && p.waitForReadyRead(10000)) {
            out += p.readAllStandardOutput();
            const int at = out.indexOf("mirelo-first-frame-epoch-ns ");
            const int end = out.indexOf('\n', at);
            if (at >= 0 && end > at) {
                // 28 is the length of the marker including its trailing space, so the slice holds
                // just the number.
                const long long ns = out.mid(at + 28, end - at - 28).trimmed().toLongLong();
                const long long t0ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
                ms = double(ns - t0ns) / 1e6;
            }
        }
        // The application is killed as soon as it has been measured.
        p.kill();
        p.waitForFinished();
        if (ms < 0) {
            std::fprintf(stderr, "run %d: no first frame reported\n", i);
            return 1;
        }
        times.push_back(ms);
        std::printf("run %d: %.1f ms\n", i, ms);
    }
    // After sorting, index size/2 is the median, e.g. index 4 of 9 runs.
    std::sort(times.begin(), times.end());
    std::printf("start-up to first frame: median %.1f ms, min %.1f ms, max %.1f ms over %d runs (limit 800, goal 400)\n",
                times[times.size() / 2], times.front(), times.back(), runs);
    return 0;
}
