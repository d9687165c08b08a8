// The offline model's download against a mirror on 127.0.0.1 (the tests' ModelMirror, on a thread of its own), and
// curl fetching the same file from the same mirror in the same run: throughput of each and their ratio, and the
// longest the UI thread waited during the download (a 2 ms precise timer noting how late it fires, as the
// dictation trace of src/main.cpp does).
//   bench_model_download [MB, default 239] [rounds, default 3]
#include "api/model_downloader.h"
#include "api/model_mirror.h"
#include "bench_stats.h"
#include "common/coro.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 239;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    QTemporaryDir dir;
    const QString served = dir.filePath(QStringLiteral("served"));
    QDir().mkpath(served);
    QFile file(served + QStringLiteral("/model.int8.onnx"));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 i = 0; i < megabytes; ++i) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block);
        hash.addData(block);
    }
    file.close();
    const qint64 size = megabytes << 20;

    QThread serverThread;
    serverThread.start();
    QObject context;
    context.moveToThread(&serverThread);
    ModelMirror* mirror = nullptr;
    QMetaObject::invokeMethod(
        &context, [&] { mirror = new ModelMirror(served); }, Qt::BlockingQueuedConnection);

    ModelEntry model;
    model.id = QStringLiteral("bench-model");
    model.files = {ModelFile{QStringLiteral("model.int8.onnx"), size, hash.result().toHex()}};
    qputenv("MIRELO_SERVICE_DATA_DIR", dir.filePath(QStringLiteral("service")).toUtf8());

    // The same file with no SHA-256 in the catalog: the transfer alone (Qt's SHA-256 runs at about 126 MB/s here).
    ModelEntry unhashed = model;
    unhashed.files[0].sha256.clear();

    QList<double> curlMBps, appMBps, plainMBps, stalls;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("-o"), dir.filePath(QStringLiteral("curl.bin")),
                    mirror->baseUrl() + QStringLiteral("/model.int8.onnx")});
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0) {
            std::fprintf(stderr, "curl failed: %s\n", curl.readAllStandardError().constData());
            return 1;
        }
        curlMBps << double(size) / 1048576.0 / (double(clock.nsecsElapsed()) / 1e9);
        QFile::remove(dir.filePath(QStringLiteral("curl.bin")));

        for (const ModelEntry* entry : {&model, &unhashed}) {
            // The service address is a closed port: the bench measures the transfer, not a model load.
            ModelDownloader downloader(*entry, {mirror->baseUrl()}, QStringLiteral("http://127.0.0.1:9"));
            double worst = 0;
            QElapsedTimer tickClock;
            QTimer tick;
            tick.setTimerType(Qt::PreciseTimer);
            tick.setInterval(2);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                worst = std::max(worst, double(tickClock.nsecsElapsed()) / 1e6 - 2.0);
                tickClock.restart();
            });
            clock.restart();
            tickClock.start();
            tick.start();
            syncWait(downloader.start());
            tick.stop();
            const double seconds = double(clock.nsecsElapsed()) / 1e9;
            if (downloader.state() != ModelDownloader::State::installed) {
                std::fprintf(stderr, "download failed: %s\n", qPrintable(downloader.error()));
                return 1;
            }
            (entry == &model ? appMBps : plainMBps) << double(size) / 1048576.0 / seconds;
            stalls << worst;
            QDir(downloader.installDirectory()).removeRecursively();
            std::printf("round %d: curl %.0f MB/s, application %s %.0f MB/s, longest UI stall %.1f ms\n", round + 1,
                        curlMBps.last(), entry == &model ? "with SHA-256" : "size only",
                        double(size) / 1048576.0 / seconds, worst);
        }
    }
    std::printf("model download, %lld MB from 127.0.0.1, %d rounds\n", megabytes, rounds);
    std::printf("  curl                 median %.0f MB/s\n", median(curlMBps));
    std::printf("  application, SHA-256 median %.0f MB/s = %.2f x curl (goal >= 0.9)\n", median(appMBps),
                median(appMBps) / median(curlMBps));
    std::printf("  application, size    median %.0f MB/s = %.2f x curl\n", median(plainMBps),
                median(plainMBps) / median(curlMBps));
    std::printf("  longest UI stall     %.1f ms (worst round; goal <= 16)\n",
                *std::max_element(stalls.begin(), stalls.end()));
    QMetaObject::invokeMethod(
        &context, [&] { delete mirror; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
