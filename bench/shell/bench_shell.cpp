// A traced run, not a test: the real executable in the desktop session, a scripted service on 127.0.0.1 that
// answers at once, and the Qt target window holding the keyboard focus. It prints
//   - hotkey press (an XTest Right Alt tap) -> first captured audio buffer (the voice bar is shown before it);
//   - ending press after a 5 s dictation -> the polished text present in the target;
//   - the longest UI-thread stall during them, split into the UI thread working, waiting for a processor and
//     blocked outside its event loop (app/ui_stall_probe.h);
//   - resident memory, CPU time and wake-ups (context switches of all threads) while the shell sits idle after
//     start-up, with the hub shown and then with the hub closed to the tray.
// Run inside the desktop session:
//   scripts/desktop-session.sh <build>/bench/shell/bench_shell [runs] [seconds of speech] [mirelo executable]
// (another executable, e.g. a build of main, to compare with under the same conditions)

#include "api/scripted_server.h"
#include "bench_stats.h"
#include "host/linux/x11_desktop.h"
#include "insert/insert_target_driver.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <unistd.h>

#include <X11/keysym.h>

namespace {

qint64 monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 epochNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void report(const char* what, const QList<double>& ms, const char* goal) {
    if (ms.isEmpty()) {
        std::printf("%-44s no sample\n", what);
        return;
    }
    std::printf("%-44s n=%-2lld median %7.1f ms  min %7.1f ms  max %7.1f ms  (goal %s)\n", what,
                static_cast<long long>(ms.size()), median(ms), *std::min_element(ms.begin(), ms.end()),
                *std::max_element(ms.begin(), ms.end()), goal);
}

// One /proc/<pid>/status field (VmRSS and RssAnon in kB, a thread's context switches).
qint64 statusField(const QString& path, const QByteArray& key) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct ProcessSample {
    qint64 rssKb = 0;
    qint64 anonKb = 0;
    qint64 cpuTicks = 0;
    int threads = 0;
};

ProcessSample sample(qint64 pid) {
    ProcessSample s;
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    s.rssKb = statusField(base + QStringLiteral("/status"), "VmRSS");
    s.anonKb = statusField(base + QStringLiteral("/status"), "RssAnon");
    QFile stat(base + QStringLiteral("/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // Fields after the command name (which may hold spaces): utime and stime are the 12th and 13th.
        const QByteArray all = stat.readAll();
        const QList<QByteArray> f = all.mid(all.lastIndexOf(')') + 2).split(' ');
        s.cpuTicks = f.value(11).toLongLong() + f.value(12).toLongLong();
    }
    const QStringList tasks = QDir(base + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    s.threads = int(tasks.size());
    return s;
}

// The context switches of each thread, by thread id, with the thread's name.
QMap<QString, QPair<QString, qint64>> threadSwitches(qint64 pid) {
    QMap<QString, QPair<QString, qint64>> out;
    const QString base = QStringLiteral("/proc/%1/task/").arg(pid);
    for (const QString& t : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(base + t + QStringLiteral("/comm"));
        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : t;
        const QString status = base + t + QStringLiteral("/status");
        out.insert(t, {name, statusField(status, "voluntary_ctxt_switches") +
                                 statusField(status, "nonvoluntary_ctxt_switches")});
    }
    return out;
}

void idleFigures(const char* label, qint64 pid, int seconds) {
    const ProcessSample a = sample(pid);
    const auto perThreadBefore = threadSwitches(pid);
    QTest::qWait(seconds * 1000);
    const ProcessSample b = sample(pid);
    const auto perThreadAfter = threadSwitches(pid);
    const double ticks = double(sysconf(_SC_CLK_TCK));
    // Counted per thread: a thread that ends meanwhile (an idle pool thread expires after 30 s) takes its count
    // with it, and a new one counts from zero.
    qint64 switches = 0;
    for (auto it = perThreadAfter.cbegin(); it != perThreadAfter.cend(); ++it)
        switches += std::max<qint64>(0, it.value().second - perThreadBefore.value(it.key(), {QString(), 0}).second);
    std::printf("%-44s RSS %.1f MB (anonymous %.1f MB), %d threads, CPU %.2f %% , %.1f wake-ups/s over %d s\n", label,
                double(b.rssKb) / 1024.0, double(b.anonKb) / 1024.0, b.threads,
                100.0 * double(b.cpuTicks - a.cpuTicks) / ticks / seconds, double(switches) / seconds, seconds);
    // Which threads woke, when the process did not sit still.
    if (double(switches) / seconds >= 0.5) {
        for (auto it = perThreadAfter.cbegin(); it != perThreadAfter.cend(); ++it) {
            const qint64 before = perThreadBefore.value(it.key(), {QString(), 0}).second;
            if (it.value().second > before)
                std::printf("    thread %-16s %.1f wake-ups/s\n", it.value().first.toUtf8().constData(),
                            double(it.value().second - before) / seconds);
        }
    }
}

QByteArray transcribed() {
    return "{\"raw_text\":\"ni hao\",\"provider\":\"bench\"}";
}
QByteArray polished(const QString& text) {
    return "{\"original\":\"ni hao\",\"polished\":\"" + text.toUtf8() + "\",\"changes\":[],\"provider\":\"bench\"}";
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int speechMs = (argc > 2 ? std::max(1, atoi(argv[2])) : 5) * 1000;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "needs an X display: run inside scripts/desktop-session.sh\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("INSERT_TARGET"))
        qputenv("INSERT_TARGET", INSERT_TARGET_DEFAULT);
    auto x = X11Desktop::open();

    // The scripted service runs on a thread of its own: the waits below poll with pauses of several milliseconds,
    // and a service on this thread would answer only when they let it (some 10 ms late per request), which is the
    // bench's doing, not the executable's.
    QThread serviceThread;
    serviceThread.start();
    QObject serviceContext;
    serviceContext.moveToThread(&serviceThread);
    const auto onService = [&](const std::function<void()>& job) {
        QMetaObject::invokeMethod(&serviceContext, job, Qt::BlockingQueuedConnection);
    };
    std::unique_ptr<ScriptedServer> service;
    onService([&] { service = std::make_unique<ScriptedServer>(); });
    const auto stopService = qScopeGuard([&] {
        onService([&] { service.reset(); });
        serviceThread.quit();
        serviceThread.wait();
    });
    QString serviceUrl;
    onService([&] { serviceUrl = service->baseUrl(); });
    QTemporaryDir data;
    QProcess mirelo;
    QByteArray out;
    QByteArray everything; // the whole trace, for the stalls
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRELO_DATA_DIR"), data.path());
    env.insert(QStringLiteral("MIRELO_API_BASE_URL"), serviceUrl);
    onService([&] {
        service->answerHealth(R"({"status":"ok","version":"bench","asr_provider":"openai","llm_provider":"rules"})");
    });
    env.insert(QStringLiteral("MIRELO_TRACE_DICTATION"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("mirelo.debug=true"));
    mirelo.setProcessEnvironment(env);
    mirelo.start(argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral(MIRELO_EXE), {});
    QByteArray log;
    if (!QTest::qWaitFor(
            [&] {
                log += mirelo.readAllStandardError();
                return log.contains("DesktopBootstrap ready");
            },
            20000)) {
        std::fprintf(stderr, "the shell never reported ready:\n%s\n", log.constData());
        return 1;
    }
    const auto waitOut = [&](const QByteArray& needle, int timeoutMs) -> qint64 {
        qint64 at = -1;
        (void)QTest::qWaitFor(
            [&] {
                const QByteArray more = mirelo.readAllStandardOutput();
                out += more;
                everything += more;
                const qsizetype i = out.indexOf(needle);
                const qsizetype end = i < 0 ? -1 : out.indexOf('\n', i);
                if (end < 0)
                    return false;
                at = out.mid(i + needle.size(), end - i - needle.size()).trimmed().split(' ').value(0).toLongLong();
                out.remove(0, end + 1);
                return true;
            },
            timeoutMs);
        return at;
    };

    // Idle after start-up: the hub on screen, nothing touched.
    QTest::qWait(3000);
    idleFigures("idle after start-up, hub shown", mirelo.processId(), 10);

    TargetProcess target(TargetProcess::Kind::qt);
    if (!target.start(true) ||
        !QTest::qWaitFor([&] { return x->windowPid(x->activeWindow()) == target.pid(); }, 10000)) {
        std::fprintf(stderr, "the target never got the focus\n");
        return 1;
    }
    target.send("focus multi");
    (void)target.waitLine("focused");

    QList<double> toFirstBuffer, toText;
    QString expected;
    std::printf("%d dictations of %d s into the Qt target, service answering at once\n", runs, speechMs / 1000);
    for (int i = 0; i < runs; ++i) {
        const QString text = QStringLiteral("第%1次：你好，世界。").arg(i + 1);
        onService([&] {
            service->script(ScriptedReply::json(transcribed()));
            service->script(ScriptedReply::json(polished(text)));
        });
        out.clear();
        const qint64 pressed = epochNs();
        x->sendChord({XK_Alt_R});
        const qint64 firstBuffer = waitOut("mirelo-first-audio-buffer ", 5000);
        if (firstBuffer < 0) {
            std::fprintf(stderr, "run %d: no audio buffer\n%s\n", i, mirelo.readAllStandardError().constData());
            return 1;
        }
        toFirstBuffer << double(firstBuffer - pressed) / 1e6;
        QTest::qWait(speechMs);
        while (target.waitLine("changed ", 0)) {
        }
        expected += text;
        const qint64 ended = monotonicNs();
        x->sendChord({XK_Alt_R});
        const qint64 present = target.multiHeldAt(expected, 10000);
        if (present == 0) {
            std::fprintf(stderr, "run %d: the text never arrived\n", i);
            return 1;
        }
        toText << double(present - ended) / 1e6;
        // Back to idle (success shown for 2 s, the window restored after the settle) before the next press.
        (void)waitOut("mirelo-dictate ", 0);
        QTest::qWait(3500);
    }
    report("press -> first audio buffer", toFirstBuffer, "< 100 ms");
    report("ending press -> text in the target", toText, "< 150 ms");
    // UI-thread stalls of 4 ms or more, traced from each press until 1.5 s after the dictation ends (hub -> bar -> hub).
    everything += mirelo.readAllStandardOutput();
    // Each stall is split into the time the UI thread ran (our code working), waited for a processor (the machine's
    // load, not our code) and was blocked outside its event loop (our code waiting on something); the last figure
    // says how late the probe's own thread was. An executable with the older timer probe reports only the first
    // split (its processor time), which is shown as the part it was working.
    QList<double> stalls, running, queued, blocked, ours;
    double probeLate = 0;
    bool split = false;
    for (const QByteArray& line : everything.split('\n'))
        if (line.startsWith("mirelo-ui-stall ")) {
            const QList<QByteArray> f = line.split(' ');
            const double total = f.value(2).toDouble();
            stalls << total;
            running << std::min(total, f.value(3).toDouble());
            if (f.size() >= 7) {
                split = true;
                queued << f.value(4).toDouble();
                blocked << f.value(5).toDouble();
                ours << f.value(3).toDouble() + f.value(5).toDouble();
                probeLate = std::max(probeLate, f.value(6).toDouble());
            }
        }
    const auto line = [](const char* what, const QList<double>& ms) {
        std::printf("%-44s longest %6.1f ms  median %6.1f ms\n", what, *std::max_element(ms.begin(), ms.end()),
                    median(ms));
    };
    if (stalls.isEmpty()) {
        std::printf("%-44s none of 4 ms or more\n", "UI-thread stalls during the dictations");
    } else {
        std::printf("%-44s n=%-2lld longest %6.1f ms  median %6.1f ms  (goal < 16 ms)\n",
                    "UI-thread stalls >= 4 ms during the dictations", static_cast<long long>(stalls.size()),
                    *std::max_element(stalls.begin(), stalls.end()), median(stalls));
        line("  of which the UI thread was working", running);
        if (split) {
            line("  waiting for a processor (machine load)", queued);
            line("  blocked outside the event loop", blocked);
            line("  working + blocked (the code's own part)", ours);
            std::printf("%-44s %.1f ms at most\n", "  the probe's own thread was late", probeLate);
        } else {
            std::printf("  (timer probe: no split into load and blocking)\n");
        }
    }

    // The text went to the target, and the hub came back without taking the keyboard focus from it.
    const qint64 focused = x->windowPid(x->activeWindow());
    std::printf("%-44s %s\n", "keyboard focus after the dictations",
                focused == target.pid()             ? "the target"
                : focused == mirelo.processId() ? "mirelo (taken from the target)"
                                                : "elsewhere");
    idleFigures("idle after dictations, hub shown", mirelo.processId(), 10);
    // Closed to the tray the way a user closes it, then idle again.
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                  QStringLiteral("--name"), QStringLiteral("^芦汐输入法$"),
                                                  QStringLiteral("windowactivate"), QStringLiteral("--sync")});
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")});
    QTest::qWait(2000);
    idleFigures("idle in the tray", mirelo.processId(), 10);

    target.send("quit");
    mirelo.kill();
    mirelo.waitForFinished(3000);
    return 0;
}
