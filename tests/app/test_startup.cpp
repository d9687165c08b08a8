// The real executable under the test display: start-up order, storage folder and the hub window.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs xdotool synchronously for up to 5 s and returns its trimmed stdout. If the tool is missing
// or prints nothing, the result is empty, which callers treat as not found.
QString xdotool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

class StartupTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void showsHubWindowAndOpensBoxes() {
        QTemporaryDir data;
        QProcess app;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIRELO_DATA_DIR"), data.path());
        env.insert(QStringLiteral("MIRELO_TRACE_STARTUP"), QStringLiteral("1"));
        app.setProcessEnvironment(env);
        // MIRELO_EXE is supplied at build time as the path of the executable under test.
        app.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(app.waitForStarted());
        QByteArray out;
        // Output can arrive in pieces, so bytes accumulate in out. The loop stops at the marker or
        // once 20 s pass with nothing new to read.
        while (!out.contains("mirelo-first-frame-epoch-ns") && app.waitForReadyRead(20000))
            out += app.readAllStandardOutput();
        QVERIFY2(out.contains("mirelo-first-frame-epoch-ns"), out.constData());

        // The ^ and $ anchors demand the exact title; only the first matching window id is used.
        const QString win = xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^芦汐输入法$")})
                                .split(QLatin1Char('\n'))
                                .value(0);
        QVERIFY2(!win.isEmpty(), "no window titled 芦汐输入法");
        const QString geometry = xdotool({QStringLiteral("getwindowgeometry"), win});
        // The hub must open at 980x720.
        QVERIFY2(geometry.contains(QStringLiteral("Geometry: 980x720")), qPrintable(geometry));

        // Each of the three stores must exist as a .sqlite file in the given data folder by the
        // time the first frame is out.
        for (const char* box : {"history_v1", "dictionary_v1", "desktop_prefs_v1"})
            QVERIFY2(QFile::exists(data.filePath(QString::fromLatin1(box) + QStringLiteral(".sqlite"))), box);
        // The application keeps running on its own, so the test ends it.
        app.kill();
        app.waitForFinished();
    }

    // FFmpeg (with the hundred libraries it pulls in) is loaded by the first recording, not at start: the shell is
    // up, with its native host thread, and neither libavcodec nor libavformat is mapped.
    void ffmpegWaitsForTheFirstRecording() {
        QTemporaryDir data;
        QProcess app;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIRELO_DATA_DIR"), data.path());
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("mirelo.debug=true"));
        // Something listens at the service address, so the application starts no service of its own here.
        QTcpServer service;
        // An arbitrary free port on loopback; the listener never has to accept anything.
        QVERIFY(service.listen(QHostAddress::LocalHost));
        env.insert(QStringLiteral("MIRELO_API_BASE_URL"),
                   QStringLiteral("http://127.0.0.1:%1").arg(service.serverPort()));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(app.waitForStarted());
        QByteArray log;
        // Polls stderr, where the mirelo.debug log goes, for up to 20 s until the bootstrap
        // reports ready; on timeout the log so far is shown.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         log += app.readAllStandardError();
                         return log.contains("DesktopBootstrap ready");
                     },
                     20000),
                 log.constData());
        // Linux /proc: each entry under task is one thread, and its comm file holds that thread's
        // name.
        const QString proc = QStringLiteral("/proc/%1/").arg(app.processId());
        QStringList threads;
        for (const QString& task : QDir(proc + QStringLiteral("task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(proc + QStringLiteral("task/") + task + QStringLiteral("/comm"));
            if (comm.open(QIODevice::ReadOnly))
                threads << QString::fromUtf8(comm.readAll()).trimmed();
        }
        // The kernel keeps 15 characters of a thread's name ("mirelo-native-host").
        QVERIFY2(threads.contains(QStringLiteral("mirelo-native-h")), qPrintable(threads.join(u',')));
        QFile maps(proc + QStringLiteral("maps"));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        // Seeing Qt Widgets mapped shows the map was read from the live process, so the absence of
        // the FFmpeg libraries below means something.
        QVERIFY(mapped.contains("libQt6Widgets"));
        QVERIFY(!mapped.contains("libavcodec"));
        QVERIFY(!mapped.contains("libavformat"));
        app.kill();
        app.waitForFinished();
    }

    void unusableStorageFolderEndsStartUp() {
        QTemporaryDir dir;
        // A plain file is created, and then MIRELO_DATA_DIR points beneath it, so the storage
        // folder cannot be created.
        const QString notAFolder = dir.filePath(QStringLiteral("file"));
        QFile f(notAFolder);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QProcess app;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIRELO_DATA_DIR"), notAFolder + QStringLiteral("/sub"));
        env.insert(QStringLiteral("MIRELO_TRACE_STARTUP"), QStringLiteral("1"));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(app.waitForFinished(20000));
        // Start-up counts as failed if the process crashed or exited with a nonzero code.
        QVERIFY(app.exitStatus() != QProcess::NormalExit || app.exitCode() != 0);
        // The process must stop before its first frame.
        QVERIFY(!app.readAllStandardOutput().contains("mirelo-first-frame"));
    }
};

QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"
