// Start-up time and resident memory against their floor, an empty Qt window of the hub's size, in one run.
//   - process start -> first drawn frame, each candidate once per round in a rotating order (interleaved, so a
//     machine that gets busier or quieter meanwhile moves every candidate alike); each run gets an empty data
//     folder and a service address of its own on 127.0.0.1 where nothing listens (a first start: the application
//     starts its own speech service);
//   - resident memory of each candidate idle with the hub shown (`/proc/PID/smaps_rollup`), and where it goes: the
//     mappings of `/proc/PID/smaps` summed by kind (heap, other anonymous memory, Qt libraries, Qt plugins, fonts,
//     the executable, other libraries).
// Needs a display (run it inside scripts/desktop-session.sh).
// Usage: bench_startup [runs] [idle seconds before the memory figure] [mirelo executable...]
//   Several executables (e.g. a build of main and this one) are compared in the same run.
#include "bench_stats.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

struct Candidate {
    QString label;
    QString program;
    QList<double> ms;
};

quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// A candidate started with the start-up trace on; the caller kills it.
struct Started {
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QTemporaryDir> data;
    double firstFrameMs = -1;
};

Started start(const Candidate& c) {
    Started s;
    s.data = std::make_unique<QTemporaryDir>();
    s.process = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRELO_TRACE_STARTUP"), QStringLiteral("1"));
    env.insert(QStringLiteral("MIRELO_DATA_DIR"), s.data->path());
    env.insert(QStringLiteral("MIRELO_API_BASE_URL"), QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
    s.process->setProcessEnvironment(env);
    s.process->setProcessChannelMode(QProcess::SeparateChannels);
    s.process->setStandardErrorFile(QProcess::nullDevice());
    const auto t0 = std::chrono::system_clock::now();
    s.process->start(c.program, {});
    QByteArray out;
    while (s.firstFrameMs < 0 && s.process->waitForReadyRead(10000)) {
        out += s.process->readAllStandardOutput();
        const qsizetype at = out.indexOf("mirelo-first-frame-epoch-ns ");
        const qsizetype end = out.indexOf('\n', at);
        if (at >= 0 && end > at) {
            const long long ns = out.mid(at + 28, end - at - 28).trimmed().toLongLong();
            const long long t0ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
            s.firstFrameMs = double(ns - t0ns) / 1e6;
        }
    }
    return s;
}

void stop(Started& s) {
    s.process->kill();
    s.process->waitForFinished();
}

// The kind of memory a mapping of /proc/PID/smaps holds, by its name.
QString kindOf(const QByteArray& name, const QString& program) {
    if (name == "[heap]")
        return QStringLiteral("heap (brk)");
    if (name.isEmpty())
        return QStringLiteral("anonymous (malloc arenas, stacks, caches)");
    if (name.startsWith('['))
        return QStringLiteral("other anonymous (") + QString::fromLatin1(name) + u')';
    const QString path = QString::fromLocal8Bit(name);
    if (QFileInfo(path).canonicalFilePath() == QFileInfo(program).canonicalFilePath())
        return QStringLiteral("the executable");
    if (path.contains(QLatin1String("/plugins/")))
        return QStringLiteral("Qt plugins");
    if (path.endsWith(QLatin1String(".ttf")) || path.endsWith(QLatin1String(".ttc")) ||
        path.endsWith(QLatin1String(".otf")) || path.contains(QLatin1String("fontconfig")))
        return QStringLiteral("fonts and font caches");
    if (path.contains(QLatin1String("libQt6")))
        return QStringLiteral("Qt libraries");
    if (path.contains(QLatin1String("/locale/")) || path.contains(QLatin1String("icudt")))
        return QStringLiteral("locale data");
    if (path.contains(QLatin1String(".so")))
        return QStringLiteral("other libraries");
    return QStringLiteral("other files");
}

struct Memory {
    QMap<QByteArray, qint64> rollup; // kB
    QMap<QString, qint64> byKind;    // Rss kB
};

Memory readMemory(qint64 pid, const QString& program) {
    Memory m;
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly))
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.endsWith("kB"))
                m.rollup[line.left(colon)] = line.mid(colon + 1).trimmed().split(' ').value(0).toLongLong();
        }
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return m;
    QString kind;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        // A mapping's header ("start-end perms offset dev inode   name") or one of its fields ("Rss:  12 kB").
        const QByteArray first = line.left(line.indexOf(' '));
        if (!first.endsWith(':')) {
            // "start-end perms offset dev inode   name"
            const QList<QByteArray> parts = line.simplified().split(' ');
            kind = kindOf(parts.size() > 5 ? parts.mid(5).join(' ') : QByteArray(), program);
        } else if (line.startsWith("Rss:")) {
            m.byKind[kind] += line.mid(4).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return m;
}

double mb(qint64 kb) {
    return double(kb) / 1024.0;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    const int idleSeconds = argc > 2 ? std::max(0, atoi(argv[2])) : 5;
    std::vector<Candidate> candidates{{QStringLiteral("empty Qt window"), QStringLiteral(EMPTY_WINDOW_EXE), {}}};
    for (int i = 3; i < argc; ++i)
        candidates.push_back({QString::fromLocal8Bit(argv[i]), QString::fromLocal8Bit(argv[i]), {}});
    if (candidates.size() == 1)
        candidates.push_back({QStringLiteral("mirelo"), QStringLiteral(MIRELO_EXE), {}});

    const size_t n = candidates.size();
    for (int round = 0; round < runs; ++round) {
        for (size_t k = 0; k < n; ++k) {
            Candidate& c = candidates[(k + size_t(round)) % n];
            Started s = start(c);
            stop(s);
            if (s.firstFrameMs < 0) {
                std::fprintf(stderr, "%s: no first frame reported\n", qPrintable(c.label));
                return 1;
            }
            c.ms << s.firstFrameMs;
            // Let the service the application started see its stdin close and end before the next start.
            QThread::msleep(200);
        }
    }
    const double floor = median(candidates[0].ms);
    std::printf("process start -> first frame, %d interleaved runs each\n", runs);
    for (const Candidate& c : candidates)
        std::printf("  %-52s median %6.1f ms  min %6.1f ms  max %6.1f ms  %.2fx the empty window (goal <= 1.3x)\n",
                    qPrintable(c.label), median(c.ms), *std::min_element(c.ms.begin(), c.ms.end()),
                    *std::max_element(c.ms.begin(), c.ms.end()), median(c.ms) / floor);

    std::printf("\nresident memory %d s after the first frame, idle, window shown\n", idleSeconds);
    std::vector<Memory> memories;
    for (const Candidate& c : candidates) {
        Started s = start(c);
        if (s.firstFrameMs < 0) {
            std::fprintf(stderr, "%s: no first frame reported\n", qPrintable(c.label));
            return 1;
        }
        QThread::sleep(idleSeconds);
        QCoreApplication::processEvents();
        memories.push_back(readMemory(s.process->processId(), c.program));
        stop(s);
        QThread::msleep(200);
    }
    QStringList kinds;
    for (const Memory& m : memories)
        for (auto it = m.byKind.begin(); it != m.byKind.end(); ++it)
            if (!kinds.contains(it.key()))
                kinds << it.key();
    std::sort(kinds.begin(), kinds.end(), [&](const QString& a, const QString& b) {
        return memories.back().byKind.value(a) > memories.back().byKind.value(b);
    });
    std::printf("  %-44s", "");
    for (size_t k = 0; k < n; ++k)
        std::printf(" %14s", k == 0 ? "empty window" : qPrintable(QStringLiteral("#%1").arg(k)));
    std::printf("\n");
    const auto row = [&](const char* label, auto value) {
        std::printf("  %-44s", label);
        for (const Memory& m : memories)
            std::printf(" %11.1f MB", mb(value(m)));
        std::printf("\n");
    };
    row("RSS (goal < 50 MB)", [](const Memory& m) { return m.rollup.value("Rss"); });
    row("  anonymous", [](const Memory& m) { return m.rollup.value("Anonymous"); });
    row("  private dirty", [](const Memory& m) { return m.rollup.value("Private_Dirty"); });
    row("PSS", [](const Memory& m) { return m.rollup.value("Pss"); });
    std::printf("  RSS by kind of mapping:\n");
    for (const QString& kind : kinds) {
        const QByteArray label = ("    " + kind).toUtf8();
        row(label.constData(), [&kind](const Memory& m) { return m.byKind.value(kind); });
    }
    for (size_t k = 1; k < n; ++k)
        std::printf("  #%zu = %s\n", k, qPrintable(candidates[k].label));
    return 0;
}
