// The real executable under the test display: start-up order, storage folder and the hub window.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs xdotool with the given arguments and returns its trimmed standard output. It waits at most
// five seconds and then reads whatever was printed, so a missing or hung xdotool yields an empty
// string.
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
        app.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(app.waitForStarted());
        QByteArray out;
        // Reads output until the first-frame marker shows up; the loop also ends when no new
        // output arrives within 20 seconds, and the check below then fails with everything read so
        // far as its message.
        while (!out.contains("mirelo-first-frame-epoch-ns") && app.waitForReadyRead(20000))
            out += app.readAllStandardOutput();
        QVERIFY2(out.contains("mirelo-first-frame-epoch-ns"), out.constData());

        // The anchored pattern matches only that exact title, and search prints one window id per
        // line, so the first id is taken.
        const QString win = xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^芦汐输入法$")})
                                .split(QLatin1Char('\n'))
                                .value(0);
        QVERIFY2(!win.isEmpty(), "no window titled 芦汐输入法");
        const QString geometry = xdotool({QStringLiteral("getwindowgeometry"), win});
        QVERIFY2(geometry.contains(QStringLiteral("Geometry: 980x720")), qPrintable(geometry));

        // Each of the three storage boxes must exist as a .sqlite file in the folder given through
        // MIRELO_DATA_DIR.
        for (const char* box : {"history_v1", "dictionary_v1", "desktop_prefs_v1"})
            QVERIFY2(QFile::exists(data.filePath(QString::fromLatin1(box) + QStringLiteral(".sqlite"))), box);
        // The app keeps running once its window is up, so it is ended here.
        app.kill();
        app.waitForFinished();
    }

    void unusableStorageFolderEndsStartUp() {
        QTemporaryDir dir;
        const QString notAFolder = dir.filePath(QStringLiteral("file"));
        QFile f(notAFolder);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QProcess app;
        auto env = QProcessEnvironment::systemEnvironment();
        // A path below a regular file can never be made a folder, which makes the storage folder
        // unusable.
        env.insert(QStringLiteral("MIRELO_DATA_DIR"), notAFolder + QStringLiteral("/sub"));
        env.insert(QStringLiteral("MIRELO_TRACE_STARTUP"), QStringLiteral("1"));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(MIRELO_EXE), {});
        QVERIFY(app.waitForFinished(20000));
        // A crash or a non-zero exit code both count as start-up having ended.
        QVERIFY(app.exitStatus() != QProcess::NormalExit || app.exitCode() != 0);
        // The first-frame marker must not appear, so no window was shown.
        QVERIFY(!app.readAllStandardOutput().contains("mirelo-first-frame"));
    }
};

QTEST_GUILESS_MAIN(StartupTest)
#include "test_startup.moc"
