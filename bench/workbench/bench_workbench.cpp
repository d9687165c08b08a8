// Workbench figures for long audio: the longest time the event loop is held up and the peak memory relative to the
// audio size, for a 30-minute microphone recording and for a 100 MB imported file, from the tap that ends the
// recording (or the file's choice) until the session is ready.
//
//   bench_workbench record|import [MB]
//
// The service is a child process on 127.0.0.1 that reads each request whole and discards it, so its buffers do not
// count here. The recording is a file of the size thirty minutes give at the encoder's 96 kbit/s ceiling, handed
// over by a scripted recorder plugin with a clock that reports thirty minutes; the import reads a real file.

#include "audio/fake_audio_plugins.h"
#include "common/coro.h"
#include "features/workbench/workbench_page.h"
#include "platform/file_picker.h"
#include "providers/provider_container.h"
#include "providers/providers.h"
#include "api/api_client.h"
#include "audio/audio_recorder_service.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <ctime>

namespace {

long statusKb(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLong();
    return -1;
}

// The service: answers the upload with a session id and every poll with "ready"; request bodies are counted and
// dropped.
int serve() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    std::printf("%d\n", server.serverPort());
    std::fflush(stdout);
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            auto head = std::make_shared<QByteArray>();
            auto remaining = std::make_shared<qint64>(-1);
            QObject::connect(s, &QTcpSocket::readyRead, s, [s, head, remaining] {
                while (s->bytesAvailable()) {
                    if (*remaining < 0) {
                        *head += s->read(4096);
                        const qsizetype end = head->indexOf("\r\n\r\n");
                        if (end < 0)
                            continue;
                        qint64 length = 0;
                        for (const QByteArray& line : head->left(end).split('\n'))
                            if (line.toLower().startsWith("content-length:"))
                                length = line.mid(15).trimmed().toLongLong();
                        *remaining = length - (head->size() - end - 4);
                    } else {
                        *remaining -= s->read(1 << 20).size();
                    }
                }
                if (*remaining > 0 || *remaining == -1)
                    return;
                const QByteArray body = head->startsWith("POST") ? QByteArray(R"({"id":"bench"})")
                                                                 : QByteArray(R"({"status":"ready","transcript":"t","summary":"s"})");
                s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body);
                s->disconnectFromHost();
                *remaining = -2;
            });
        }
    });
    return QCoreApplication::exec();
}

// The file picker without its dialog: the chosen file is read exactly as the real picker reads it.
class ChosenFilePicker : public FilePicker {
public:
    explicit ChosenFilePicker(QString path) : m_path(std::move(path)) {}
    QCoro::Task<std::optional<PickedFile>> pickAudioFile(QWidget*) override {
        PickedFile file;
        file.name = QStringLiteral("meeting.m4a");
        file.bytes = co_await readFileOffEventLoop(m_path);
        co_return file;
    }

private:
    QString m_path;
};

// CPU time of the calling thread: on a loaded machine the wall-clock gaps include time the thread simply waited
// for a core; this counts only what the event loop's own thread did.
qint64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.value(1) == QLatin1String("--serve"))
        return serve();
    const bool import = args.value(1) == QLatin1String("import");
    // 96 kbit/s for 30 minutes.
    const qint64 bytes = import ? qint64(args.value(2, QStringLiteral("100")).toInt()) * 1000 * 1000
                                : qint64(96000 / 8) * 1800;

    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    server.waitForReadyRead(10000);
    const QString base = QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(server.readLine().trimmed());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("meeting.m4a"));
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 131) ^ (i >> 7));
        for (qint64 done = 0; done < bytes; done += block.size())
            f.write(block.constData(), qMin<qint64>(block.size(), bytes - done));
    }

    ProviderContainer container;
    container.overrideProvider(apiClientProvider, [base](ProviderContainer&) { return std::make_shared<ApiClient>(base); });
    auto rec = std::make_shared<FakeRecorderState>();
    rec->createFile = false;
    rec->yieldOverride = path;
    qint64 nowUs = 0;
    container.overrideProvider(audioRecorderProvider, [rec, &nowUs](ProviderContainer&) {
        return std::make_shared<AudioRecorderService>(std::make_unique<FakeRecorder>(rec),
                                                      std::make_unique<FakePermission>(
                                                          std::make_shared<FakePermissionState>()),
                                                      [&nowUs] { return nowUs; });
    });
    container.overrideWithValue(workbenchTimingsProvider, std::make_shared<WorkbenchTimings>(WorkbenchTimings{1000, 50, 180000}));
    container.overrideWithValue(filePickerProvider, std::static_pointer_cast<FilePicker>(std::make_shared<ChosenFilePicker>(path)));

    WorkbenchPage page(container);
    page.resize(900, 900);
    page.show();
    WorkbenchPageState* state = page.state();

    if (!import) {
        state->_startRec();
        while (!state->recording())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        nowUs += qint64(1800) * 1000 * 1000;
    }
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    // Event-loop watch: a 1 ms timer; the largest gap between its ticks beyond its interval is the longest block.
    qint64 longestNs = 0;
    QString longestDuring;
    qint64 longestCpuNs = 0;
    qint64 lastCpu = threadCpuNs();
    QElapsedTimer last;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const qint64 gap = last.nsecsElapsed() - 1000000;
        if (gap > longestNs) {
            longestNs = gap;
            longestDuring = state->status();
        }
        last.restart();
        const qint64 cpu = threadCpuNs();
        longestCpuNs = qMax(longestCpuNs, cpu - lastCpu);
        lastCpu = cpu;
    });
    const long baseKb = statusKb("VmRSS:");
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5"); // resets the peak resident size to the current one
    clear.close();
    QElapsedTimer total;
    total.start();
    last.start();
    watch.start();

    if (import)
        state->_importFile();
    else
        state->_stopRecAndProcess();
    while (state->status() != QStringLiteral("完成") && total.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        if (!state->busy() && state->error())
            break;
    }
    watch.stop();
    const long peakKb = statusKb("VmHWM:");
    std::printf("workbench %s: audio %.1f MB, status \"%s\"%s%s\n", import ? "import" : "30-minute recording",
                bytes / 1e6, qPrintable(state->status()), state->error() ? " error: " : "",
                state->error() ? qPrintable(*state->error()) : "");
    std::printf("  whole flow %lld ms; longest event-loop block %.1f ms (status then: %s)\n", total.elapsed(),
                longestNs / 1e6, qPrintable(longestDuring));
    std::printf("  longest stretch of event-loop thread CPU between two ticks %.1f ms\n", longestCpuNs / 1e6);
    std::printf("  resident before %ld MB, peak %ld MB: peak growth %.2f x the audio size\n", baseKb / 1024,
                peakKb / 1024, (peakKb - baseKb) * 1024.0 / double(bytes));
    server.kill();
    server.waitForFinished();
    return 0;
}
