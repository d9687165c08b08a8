// The offline model's download against a mirror of the test's own on 127.0.0.1 (Range, faults, a slow line) and a
// scripted service for the reload and release calls: the shipped catalog, the mirror order, one table of the
// failures (each worded, none leaving anything in models/), pause and continue across a new downloader (as after a
// restart of the application) with Range, cancel, and remove.
#include "api/model_catalog.h"
#include "api/model_downloader.h"
#include "api/model_mirror.h"
#include "api/scripted_server.h"
#include "audio/file_size_limit.h"
#include "common/coro.h"
#include "common/errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#ifndef MIRELO_MODEL_SCRIPT
#error "MIRELO_MODEL_SCRIPT must name the model maker"
#endif

namespace {

// The test catalog's model id; an installed model appears as a folder of this name under models/.
const QString kId = QStringLiteral("sense-voice-test");

// Gives lowercase hex, the catalog's form; an unreadable file gives an empty array, which never
// equals a 64-character hash.
QByteArray sha256Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

// The service's answer to a reload; the downloader's note names the model it gives.
QByteArray reloadOk() {
    return R"({"asr_provider":"local","asr_model":"sense-voice-test"})";
}

} // namespace

class ModelDownloaderTest : public QObject {
    Q_OBJECT
    QTemporaryDir source; // the model the mirror serves
    // Recreated in init, so each case starts with an empty data folder; MIRELO_SERVICE_DATA_DIR
    // points at it.
    std::unique_ptr<QTemporaryDir> data;
    std::unique_ptr<ModelMirror> mirror;
    std::unique_ptr<ScriptedServer> service;
    ModelEntry pristine; // the files as the mirror serves them
    ModelEntry model;    // what this case's catalog says

    QString modelsDir() const { return data->path() + QStringLiteral("/models"); }
    // Hidden is included so that a hidden staging or part file left in models/ also counts as an
    // entry.
    QStringList installedEntries() const {
        return QDir(modelsDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // Each call makes a new downloader over the same data folder, which is how a case imitates a
    // restart of the application.
    std::unique_ptr<ModelDownloader> downloader(const QStringList& mirrors) {
        return std::make_unique<ModelDownloader>(model, mirrors, service->baseUrl());
    }

private Q_SLOTS:
    // Runs the model maker through python3 to write model.int8.onnx and tokens.txt into source,
    // then records each file's size and hash as the expected catalog values.
    void initTestCase() {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(MIRELO_MODEL_SCRIPT), source.path(), QStringLiteral("--int8-name")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        pristine.id = kId;
        pristine.title = QStringLiteral("test");
        for (const QString& name : {QStringLiteral("model.int8.onnx"), QStringLiteral("tokens.txt")})
            pristine.files << ModelFile{name, QFileInfo(source.filePath(name)).size(), sha256Of(source.filePath(name))};
        // More than 20000 bytes, so the 4000-byte pause and the 9000-byte cut both fall inside the
        // first file.
        QVERIFY(pristine.files[0].size > 20000);
    }

    void init() {
        model = pristine;
        data = std::make_unique<QTemporaryDir>();
        // Set before any downloader is made; the next init overwrites it, so cleanup leaves it
        // alone.
        qputenv("MIRELO_SERVICE_DATA_DIR", data->path().toUtf8());
        mirror = std::make_unique<ModelMirror>(source.path());
        service = std::make_unique<ScriptedServer>();
    }
    void cleanup() {
        // The servers are stopped before their data folder is deleted; the two unset variables are
        // set only by the catalog case.
        mirror.reset();
        service.reset();
        data.reset();
        qunsetenv("MIRELO_MODEL_MIRRORS");
        qunsetenv("MIRELO_MODEL_CATALOG");
    }

    void shippedCatalogNamesTheSenseVoiceModel() {
        const QList<ModelEntry> catalog = loadModelCatalog();
        QCOMPARE(catalog.size(), 1);
        const ModelEntry& m = catalog[0];
        QCOMPARE(m.id, QStringLiteral("sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17"));
        QCOMPARE(m.files.size(), 2);
        QCOMPARE(m.files[0].name, QStringLiteral("model.int8.onnx"));
        // The exact size and a 64-character hex sha256 of the shipped model file.
        QCOMPARE(m.files[0].size, 239233841);
        QCOMPARE(m.files[0].sha256.size(), 64);
        QCOMPARE(m.files[1].name, QStringLiteral("tokens.txt"));
        QVERIFY(m.mirrors.first().startsWith(QStringLiteral("https://huggingface.co/csukuangfj/")));
        QVERIFY(m.mirrors.join(u' ').contains(QStringLiteral("https://hf-mirror.com/csukuangfj/")));

        // The user's address first; the environment's list replaces the catalog's.
        QCOMPARE(modelMirrors(m, QStringLiteral(" https://mirror.example.com/models/ ")).first(),
                 QStringLiteral("https://mirror.example.com/models"));
        // Both ";" and "," separate entries; trailing slashes are trimmed and a repeated address
        // is kept once, so three entries give two.
        qputenv("MIRELO_MODEL_MIRRORS", "http://a.example/x/; http://b.example/y,http://a.example/x");
        QCOMPARE(modelMirrors(m, QString()),
                 QStringList({QStringLiteral("http://a.example/x"), QStringLiteral("http://b.example/y")}));

        // MIRELO_MODEL_CATALOG replaces the shipped file; names that would leave the folder are refused.
        QTemporaryDir dir;
        QFile other(dir.filePath(QStringLiteral("catalog.json")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        // (Not a raw string: moc would read the "//" in it as a comment.)
        other.write("{\"models\":[{\"id\":\"x\",\"mirrors\":[\"http://h/p\"],"
                    "\"files\":[{\"name\":\"a.onnx\",\"size\":null}]}]}");
        other.close();
        qputenv("MIRELO_MODEL_CATALOG", other.fileName().toUtf8());
        // A null size is read as -1.
        QCOMPARE(loadModelCatalog().first().files.first().size, -1);
        // An id of ".." or a file name with "../" throws FormatError.
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 parseModelCatalog(R"({"models":[{"id":"x","files":[{"name":"../a"}]}]})"));
        QVERIFY_THROWS_EXCEPTION(FormatError, parseModelCatalog(R"({"models":[{"id":"..","files":[{"name":"a"}]}]})"));
    }

    // Each failure is worded and leaves nothing in models/; the cut connection and a first mirror without the file
    // end with the model installed instead.
    void failuresAreWordedAndLeaveNoModel_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("expected"); // empty: installed
        // Size, hash and altered bytes all fail at the same file check, so they share one message.
        const QString fileCheck = QStringLiteral("文件校验失败（model.int8.onnx）：大小或校验值不符，已删除");
        QTest::newRow("no network") << "refused"
                                    << "无法连接下载服务器，请检查网络或在下方更换镜像地址";
        QTest::newRow("404 on every mirror") << "404"
                                             << "所有镜像都找不到文件 model.int8.onnx（404）";
        QTest::newRow("first mirror 404, second serves") << "404-then-good"
                                                         << "";
        QTest::newRow("web page instead of the file") << "html"
                                                      << "镜像返回了网页而不是模型文件：127.0.0.1";
        QTest::newRow("web page sent as a file") << "html-as-file"
                                                 << "镜像返回了网页而不是模型文件：127.0.0.1";
        QTest::newRow("cut midway, resumed") << "cut"
                                             << "";
        QTest::newRow("disk full while writing") << "disk-full"
                                                 << "磁盘空间不足：还需要";
        QTest::newRow("not enough room before start") << "no-room"
                                                      << "磁盘空间不足：还需要";
        QTest::newRow("size mismatch") << "size" << fileCheck;
        QTest::newRow("hash mismatch") << "hash" << fileCheck;
        QTest::newRow("bytes changed on the way") << "corrupt" << fileCheck;
        QTest::newRow("service refuses the model") << "422"
                                                   << "服务无法加载模型：不是 SenseVoice 模型";
    }
    void failuresAreWordedAndLeaveNoModel() {
        QFETCH(QString, fault);
        QFETCH(QString, expected);
        QStringList mirrors{mirror->baseUrl()};
        std::unique_ptr<FileSizeLimit> limit;
        if (fault == QLatin1String("refused")) {
            // As in the app-update test, the listener is destroyed at the end of this block,
            // leaving a port that refuses.
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost);
            mirrors = {QStringLiteral("http://127.0.0.1:%1/m").arg(closed.serverPort())};
        } else if (fault == QLatin1String("404")) {
            mirror->setMode(ModelMirror::Mode::notFound);
            // A second path on the same mirror, which also answers 404, so the message can speak
            // of every mirror.
            mirrors << mirror->baseUrl(QStringLiteral("second"));
        } else if (fault == QLatin1String("404-then-good")) {
            // Serves the empty data folder, so it has none of the model's files. Parented to the
            // mirror so it goes with it in cleanup, and prepended so it is asked first.
            ModelMirror* empty = new ModelMirror(data->path()); // serves nothing of the model
            empty->setParent(mirror.get());
            mirrors.prepend(empty->baseUrl());
        } else if (fault == QLatin1String("html")) {
            mirror->setMode(ModelMirror::Mode::html);
        } else if (fault == QLatin1String("html-as-file")) {
            mirror->setMode(ModelMirror::Mode::htmlAsFile);
        } else if (fault == QLatin1String("cut")) {
            // Rows with "cut" expect the download to end installed after at least two Range
            // requests, as checked below.
            mirror->cutAfter(9000, 2);
        } else if (fault == QLatin1String("disk-full")) {
            // Held only while start() runs and dropped right after it, so the checks below run
            // without it.
            limit = std::make_unique<FileSizeLimit>(8192);
        } else if (fault == QLatin1String("no-room")) {
            // 1 << 52 bytes is 4503599627370496, more than any test disk has free, so the room
            // check fails before any byte is fetched.
            model.files[0].size = 1LL << 52;
        } else if (fault == QLatin1String("size")) {
            model.files[0].size += 1;
        } else if (fault == QLatin1String("hash")) {
            // A well-formed hash of 64 characters that matches no file.
            model.files[0].sha256 = QByteArray(64, 'a');
        } else if (fault == QLatin1String("corrupt")) {
            mirror->setMode(ModelMirror::Mode::corrupt);
        }
        // Scripted on every row, but the failure branch below expects the service to be asked only
        // in the 422 row.
        service->script(fault == QLatin1String("422")
                            ? ScriptedReply::http(422, R"({"detail":"模型无法加载：不是 SenseVoice 模型"})")
                            : ScriptedReply::json(reloadOk()));

        auto d = downloader(mirrors);
        syncWait(d->start());
        limit.reset();
        if (expected.isEmpty()) {
            QCOMPARE(d->error(), QString());
            QCOMPARE(d->state(), ModelDownloader::State::installed);
            QCOMPARE(installedEntries(), QStringList{kId});
            for (const ModelFile& f : model.files)
                QCOMPARE(sha256Of(modelsDir() + u'/' + kId + u'/' + f.name), f.sha256);
            QCOMPARE(d->note(), QStringLiteral("服务已改用离线模型 sense-voice-test"));
            QCOMPARE(service->requests().last().target, QByteArray("/v1/local-model/reload"));
            // The staging folder is gone once the model is installed.
            QVERIFY(!QDir(d->stagingDirectory()).exists());
            if (fault == QLatin1String("cut"))
                QVERIFY(mirror->rangeRequests() >= 2);
        } else {
            QCOMPARE(d->state(), ModelDownloader::State::failed);
            // A prefix match, since the disk-space messages go on with the amount still needed.
            QVERIFY2(d->error().startsWith(expected), qPrintable(d->error()));
            QCOMPARE(installedEntries(), QStringList());
            // Only the service's refusal gets as far as asking the service.
            QCOMPARE(service->requests().size(), fault == QLatin1String("422") ? 1 : 0);
        }
    }

    // Paused, the downloader goes (the application quits); a new one finds the staged part and continues it with
    // Range - or from 0 when the mirror ignores Range - and the installed files are the mirror's.
    void pauseSurvivesARestart_data() {
        QTest::addColumn<bool>("ignoreRange");
        QTest::newRow("mirror honours Range") << false;
        QTest::newRow("mirror ignores Range") << true;
    }
    void pauseSurvivesARestart() {
        QFETCH(bool, ignoreRange);
        // Throttled to 8000 bytes per second so the pause lands well inside the 20000-plus-byte
        // first file.
        mirror->setBytesPerSecond(8000);
        qint64 pausedAt = 0;
        {
            auto d = downloader({mirror->baseUrl()});
            QCOMPARE(d->state(), ModelDownloader::State::absent);
            auto running = d->start();
            QTRY_VERIFY_WITH_TIMEOUT(d->bytesDone() >= 4000, 20000);
            QVERIFY(d->bytesPerSecond() >= 0);
            // pause() lets the running task end, and after syncWait the state is paused, not
            // failed.
            d->pause();
            syncWait(std::move(running));
            QCOMPARE(d->state(), ModelDownloader::State::paused);
            pausedAt = d->bytesDone();
            QVERIFY(pausedAt > 0 && pausedAt < model.files[0].size);
            QCOMPARE(installedEntries(), QStringList());
        }
        mirror->setBytesPerSecond(0);
        if (ignoreRange)
            mirror->setMode(ModelMirror::Mode::ignoreRange);
        service->script(ScriptedReply::json(reloadOk()));
        // Before start, the new downloader already reports paused at the saved byte count, found
        // from the staged part.
        auto again = downloader({mirror->baseUrl()});
        QCOMPARE(again->state(), ModelDownloader::State::paused);
        QCOMPARE(again->bytesDone(), pausedAt);
        syncWait(again->start());
        QCOMPARE(again->error(), QString());
        QCOMPARE(again->state(), ModelDownloader::State::installed);
        // For example, a pause at 4096 bytes expects a request with "bytes=4096-"; with
        // ignoreRange the mirror still sees the header but answers from byte 0.
        const QByteArray asked = "bytes=" + QByteArray::number(pausedAt) + '-';
        bool resumed = false;
        for (const ModelMirror::Seen& s : mirror->seen())
            resumed |= s.range == asked;
        QVERIFY(resumed);
        for (const ModelFile& f : model.files)
            QCOMPARE(sha256Of(modelsDir() + u'/' + kId + u'/' + f.name), f.sha256);
        // When done, bytesDone equals the total known size of all the model's files.
        QCOMPARE(again->bytesDone(), model.knownSize());
    }

    void cancelRemovesTheStagedFiles() {
        mirror->setBytesPerSecond(8000);
        auto d = downloader({mirror->baseUrl()});
        auto running = d->start();
        QTRY_VERIFY_WITH_TIMEOUT(d->bytesDone() > 0, 20000);
        QVERIFY(QDir(d->stagingDirectory()).exists());
        d->cancel();
        syncWait(std::move(running));
        QCOMPARE(d->state(), ModelDownloader::State::absent);
        QVERIFY(!QDir(d->stagingDirectory()).exists());
        QCOMPARE(installedEntries(), QStringList());
        // A new downloader finds nothing to resume once cancel has run.
        QCOMPARE(downloader({mirror->baseUrl()})->state(), ModelDownloader::State::absent);
    }

    // 删除: the service lets go first, then the folder goes, then the service looks again; a busy service keeps it.
    void removeReleasesThenDeletes() {
        service->script(ScriptedReply::json(reloadOk()));
        auto d = downloader({mirror->baseUrl()});
        syncWait(d->start());
        QCOMPARE(d->state(), ModelDownloader::State::installed);

        // A refusal's detail text becomes error() as it is, and the installed folder stays.
        service->script(ScriptedReply::http(503, R"({"detail":"模型正在使用，请稍后再试"})"));
        syncWait(d->remove());
        QCOMPARE(d->error(), QStringLiteral("模型正在使用，请稍后再试"));
        QCOMPARE(installedEntries(), QStringList{kId});

        // Two replies, used in order: the first answers the release, the second the reload that
        // follows the deletion.
        service->script(ScriptedReply::json("{}"));
        service->script(ScriptedReply::json(R"({"asr_provider":"mock","asr_model":null})"));
        syncWait(d->remove());
        QCOMPARE(d->error(), QString());
        QCOMPARE(d->state(), ModelDownloader::State::absent);
        QCOMPARE(installedEntries(), QStringList());
        const auto& r = service->requests();
        // The second-to-last request is the release, with body "{}", and the last is the reload.
        QCOMPARE(r[r.size() - 2].target, QByteArray("/v1/local-model/release"));
        QCOMPARE(r[r.size() - 2].body, QByteArray("{}"));
        QCOMPARE(r.last().target, QByteArray("/v1/local-model/reload"));
    }
};

QTEST_MAIN(ModelDownloaderTest)
#include "test_model_downloader.moc"
