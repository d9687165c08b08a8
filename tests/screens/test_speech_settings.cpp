// 设置 → 语音识别 and the hub banner's line about a missing engine. The engine line against scripted /health
// answers; the banner's one click to 设置; and the whole download driven through the page's accessible names: a
// mirror of the test's own serving the synthetic SenseVoice-shaped model, the real mirelo-service (no engine named,
// data in the folder the application uses) switching to the model without a restart, and 删除 switching it back.
#include "api/local_service.h"
#include "api/model_mirror.h"
#include "providers/providers.h"
#include "api/service_paths.h"
#include "app/app_router.h"
#include "features/home/hub_banner.h"
#include "features/settings/settings_page.h"
#include "features/settings/speech_section.h"
#include "screen_fixture.h"
#include "screens/app_window.h"
#include "service/service_fixture.h"
#include "store/desktop_prefs.h"

#include "common/typed_read.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#ifndef MIRELO_MODEL_SCRIPT
#error "MIRELO_MODEL_SCRIPT must name the model maker"
#endif

namespace {
const QString kReading = QStringLiteral("正在读取语音服务的状态…");
}

class SpeechSettingsTest : public QObject {
    Q_OBJECT
    QTemporaryDir source; // the model the mirror serves, and the catalog naming it
    QTemporaryDir work;   // the model's tone table and the recordings
    QJsonObject tones;    // token -> the frequency the synthetic model hears as it
    std::unique_ptr<QTemporaryDir> data;
    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<DesktopPrefs> prefs;
    std::unique_ptr<MireloApp> app;

    template <typename W> static W* named(QWidget* in, const QString& name) {
        for (W* w : in->findChildren<W*>())
            if (w->accessibleName() == name)
                return w;
        return nullptr;
    }
    // "Speech" the synthetic model hears as `text`: 0.4 s of each character's tone after 0.3 s of silence, encoded
    // by the ffmpeg command as the application records (AAC in M4A, 16 kHz mono). Commas inside a filter's
    // expression are escaped for the filter graph.
    QByteArray recording(const QString& text) {
        QString frequency;
        for (qsizetype i = 0; i < text.size(); ++i)
            frequency += QStringLiteral("+%1*between(t\\,%2\\,%3)")
                             .arg(tones.value(text.mid(i, 1)).toDouble())
                             .arg(0.3 + 0.7 * double(i))
                             .arg(0.7 + 0.7 * double(i));
        const QString out = work.filePath(QStringLiteral("said.m4a"));
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"),
                      QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("aevalsrc=0.3*sin(2*PI*t*(0%1)):s=16000:d=%2")
                          .arg(frequency)
                          .arg(0.6 + 0.7 * double(text.size())),
                      QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("48k"),
                      out});
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            return {};
        QFile f(out);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    SettingsPage* openSettings() {
        auto* page = new SettingsPage(*f->container, *prefs, app.get());
        page->setGeometry(app->rect());
        page->show();
        // The page asks /health as it shows; the cases script their answers after that first one.
        if (!QTest::qWaitFor([page] { return page->speech()->engineText() != kReading; }, 10000))
            return nullptr;
        return page;
    }

private Q_SLOTS:
    void initTestCase() {
        QProcess p;
        const QString toneTable = work.filePath(QStringLiteral("tones.json"));
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(MIRELO_MODEL_SCRIPT), source.path(), QStringLiteral("--int8-name"),
                 QStringLiteral("--tones"), toneTable});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        QFile table(toneTable);
        QVERIFY(table.open(QIODevice::ReadOnly));
        tones = QJsonDocument::fromJson(table.readAll()).object();
        QString files;
        for (const QString& name : {QStringLiteral("model.int8.onnx"), QStringLiteral("tokens.txt")}) {
            QFile file(source.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            files += QStringLiteral("%1{\"name\":\"%2\",\"size\":%3,\"sha256\":\"%4\"}")
                         .arg(files.isEmpty() ? QString() : QStringLiteral(","), name)
                         .arg(bytes.size())
                         .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        }
        QFile catalog(source.filePath(QStringLiteral("catalog.json")));
        QVERIFY(catalog.open(QIODevice::WriteOnly));
        catalog.write(QStringLiteral("{\"models\":[{\"id\":\"sense-voice-test\",\"title\":\"测试模型\",\"mirrors\":[],"
                                     "\"files\":[%1]}]}")
                          .arg(files)
                          .toUtf8());
        catalog.close();
        qputenv("MIRELO_MODEL_CATALOG", catalog.fileName().toUtf8());
    }

    void init() {
        data = std::make_unique<QTemporaryDir>();
        qputenv("MIRELO_SERVICE_DATA_DIR", (data->path() + QStringLiteral("/service")).toUtf8());
        f = std::make_unique<ScreenFixture>();
        prefs = std::make_unique<DesktopPrefs>(f->boxes.get());
        syncWait(prefs->init());
        QVERIFY(openAppWindow(app, *f->container, QSize(760, 900)));
    }
    void cleanup() {
        app.reset();
        prefs.reset();
        f.reset();
        data.reset();
        qunsetenv("MIRELO_MODEL_MIRRORS");
    }

    void engineLineSaysWhichEngineAnswers_data() {
        QTest::addColumn<QByteArray>("health");
        QTest::addColumn<QString>("expected");
        QTest::newRow("local model") << QByteArray(
                                            R"({"status":"ok","asr_provider":"local","asr_model":"sense-voice"})")
                                     << "本地模型：sense-voice";
        QTest::newRow("cloud") << QByteArray(R"({"status":"ok","asr_provider":"openai","asr_model":"whisper-1"})")
                               << "云端：whisper-1";
        QTest::newRow("none") << QByteArray(R"({"status":"ok","asr_provider":"mock","asr_model":null})")
                              << "未配置：没有离线模型，也没有配置云端识别";
        QTest::newRow("engine asked for cannot serve")
            << QByteArray(R"({"status":"ok","asr_provider":"mock","asr_error":"模型文件夹里没有 tokens.txt"})")
            << "未配置：模型文件夹里没有 tokens.txt";
        QTest::newRow("no answer") << QByteArray() << "未配置：无法连接语音服务 ";
    }
    void engineLineSaysWhichEngineAnswers() {
        QFETCH(QByteArray, health);
        QFETCH(QString, expected);
        SettingsPage* page = openSettings();
        QVERIFY(page);
        if (health.isEmpty())
            f->server.script(ScriptedReply::drop());
        else
            f->server.script(ScriptedReply::json(health));
        syncWait(page->speech()->refreshEngine());
        QVERIFY2(page->speech()->engineText().startsWith(expected), qPrintable(page->speech()->engineText()));
        // The service is on 127.0.0.1: the model is offered, every control by its name.
        QVERIFY(page->speech()->offersModel());
        QVERIFY(named<QPushButton>(page, QStringLiteral("下载离线模型"))->isVisible());
        QVERIFY(named<QLineEdit>(page, QStringLiteral("镜像地址"))->isVisible());
        QCOMPARE(page->speech()->downloadText(), QStringLiteral("未安装"));
        shoot(page,
              QStringLiteral("settings-speech-") + QString::fromUtf8(QTest::currentDataTag()).replace(u' ', u'-'));
    }

    void remoteServiceOffersNoModel() {
        app.reset(); // the window holds the container being replaced
        f->resetContainer(QStringLiteral("http://192.0.2.1:9"));
        QVERIFY(openAppWindow(app, *f->container, QSize(760, 900)));
        auto* page = new SettingsPage(*f->container, *prefs, app.get());
        page->show();
        QVERIFY(!page->speech()->offersModel());
        QVERIFY(!named<QPushButton>(page, QStringLiteral("下载离线模型"))->isVisible());
        QVERIFY(named<QLabel>(page, QStringLiteral("离线模型说明"))->isVisible());
    }

    // With no engine the banner says so and its one button opens 设置; with an engine it says nothing.
    void bannerLeadsToSettingsWhenNoEngine() {
        auto* banner = app->findChild<DesktopHubBanner*>();
        QVERIFY(banner);
        // Nothing is asked before the application looks after its service; then the check of the address (a
        // service already runs there) makes the banner ask for itself.
        QVERIFY(banner->engineButton()->isHidden());
        const int before = f->requestsTo("/health");
        const QByteArray noEngine = R"({"status":"ok","asr_provider":"mock","asr_model":null})";
        f->server.script(ScriptedReply::json(noEngine)); // the service check
        f->server.script(ScriptedReply::json(noEngine)); // the banner's own read
        qputenv("MIRELO_API_BASE_URL", f->server.baseUrl().toUtf8());
        syncWait(f->container->read(localServiceProvider).ensure());
        qunsetenv("MIRELO_API_BASE_URL");
        QCOMPARE(f->container->read(localServiceProvider).state(), LocalService::State::external);
        QTRY_VERIFY(banner->engineButton()->isVisible());
        QCOMPARE(f->requestsTo("/health"), before + 2);
        QVERIFY(banner->engineHint()->text().contains(QStringLiteral("离线模型")));
        QCOMPARE(banner->engineButton()->accessibleName(), QStringLiteral("去下载离线模型"));
        shoot(app.get(), "hub-banner-no-engine");
        QTest::mouseClick(banner->engineButton(), Qt::LeftButton);
        QCOMPARE(app->router().location(), QStringLiteral("/settings"));

        f->server.script(ScriptedReply::json(R"({"status":"ok","asr_provider":"local","asr_model":"m"})"));
        syncWait(banner->refreshEngine());
        QVERIFY(banner->engineButton()->isHidden());
        QVERIFY(banner->engineHint()->isHidden());
    }

    // The whole way through the page: 下载离线模型 → the real service uses the model → 删除 → no engine again.
    void downloadThroughThePageSwitchesTheRealService() {
        ModelMirror mirror(source.path());
        mirror.setBytesPerSecond(16000);
        ServiceProcess service(serviceDataDirectory());
        QVERIFY2(service.start(), service.log().constData());
        app.reset(); // the window holds the container being replaced
        f->resetContainer(service.baseUrl(), ApiTimeouts{});
        QVERIFY(openAppWindow(app, *f->container, QSize(760, 900)));
        prefs->setModelMirror(mirror.baseUrl());
        SettingsPage* page = openSettings();
        QVERIFY(page);
        QVERIFY2(page->speech()->engineText().startsWith(QStringLiteral("未配置")),
                 qPrintable(page->speech()->engineText()));
        QCOMPARE(named<QLineEdit>(page, QStringLiteral("镜像地址"))->text(), mirror.baseUrl());

        named<QPushButton>(page, QStringLiteral("下载离线模型"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(named<QPushButton>(page, QStringLiteral("暂停"))->isVisible(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(named<QProgressBar>(page, QStringLiteral("下载进度"))->value() > 0, 20000);
        QVERIFY(page->speech()->downloadText().startsWith(QStringLiteral("正在下载 ")));
        shoot(page, "settings-speech-downloading");
        named<QPushButton>(page, QStringLiteral("暂停"))->click();
        QTRY_VERIFY(named<QPushButton>(page, QStringLiteral("继续"))->isVisible());
        QVERIFY(page->speech()->downloadText().startsWith(QStringLiteral("已暂停 · ")));
        QVERIFY(!QDir(serviceModelDirectory() + QStringLiteral("/sense-voice-test")).exists());
        mirror.setBytesPerSecond(0);
        named<QPushButton>(page, QStringLiteral("继续"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(named<QPushButton>(page, QStringLiteral("删除"))->isVisible(), 60000);
        QVERIFY(mirror.rangeRequests() >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(page->speech()->engineText().startsWith(QStringLiteral("本地模型：")), 20000);
        QVERIFY2(page->speech()->downloadText().startsWith(QStringLiteral("服务已改用离线模型")),
                 qPrintable(page->speech()->downloadText()));
        shoot(page, "settings-speech-installed");

        // A dictation through the application's own client, heard by the local engine.
        const QByteArray said = recording(QStringLiteral("你好"));
        QVERIFY(!said.isEmpty());
        const Json heard =
            syncWait(f->container->read(apiClientProvider).transcribe(said, 2000, QStringLiteral("audio/mp4")));
        QCOMPARE(optionalText(heard, "raw_text").value_or(QString()), QStringLiteral("你好"));
        QCOMPARE(optionalText(heard, "provider").value_or(QString()), QStringLiteral("local"));

        named<QPushButton>(page, QStringLiteral("删除"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(named<QPushButton>(page, QStringLiteral("下载离线模型"))->isVisible(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(page->speech()->engineText().startsWith(QStringLiteral("未配置")), 20000);
        QVERIFY(!QDir(serviceModelDirectory() + QStringLiteral("/sense-voice-test")).exists());
        QVERIFY(service.running());
    }
};

QTEST_MAIN(SpeechSettingsTest)
#include "test_speech_settings.moc"
