// The dictation screen driven as a person would: the real page pushed in the real window, the real recorder
// service over the fake recorder plugin, the service played by a scripted HTTP server, a real SQLite store, and
// the real copy channel (no native host: it copies to the clipboard).
#include "app/mirelo_app.h"
#include "screens/app_window.h"
#include "features/common/alert_overlay.h"
#include "features/common/chip_flow.h"
#include "features/common/error_box.h"
#include "features/common/text_view.h"
#include "features/dictation/dictation_page.h"
#include "features/dictation/dictation_state.h"
#include "features/dictation/mic_button.h"
#include "channel/method_channel.h"
#include "app/app_router.h"
#include "store/personal_dictionary.h"
#include "screen_fixture.h"
#include "api/segment_service.h"
#include "audio/synthetic_speech.h"
#include "theme/theme.h"
#include "widgets/app_bar.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"

#include <QAccessible>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <qcoro/qcorosignal.h>

// Registers ScriptedReply with Qt's meta-type system, so it can be held in a QVariant.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

// A recorder whose start completes only when the test opens its gate, like a microphone that takes a while.
class Gate : public QObject {
    Q_OBJECT
public:
    // Starts open, so the recorder starts at once; a test sets it to false to hold back the
    // recorder's start until release() is called.
    bool open = true;
    // Sets open before emitting, so a start that begins after the release does not wait, and one
    // already waiting resumes on opened().
    void release() {
        open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();
};

// Delays FakeRecorder::start until the gate is open, over the same shared FakeRecorderState the
// fixture inspects. The gate is not owned: it is the test's own member, which outlives every
// recorder made in init.
class SlowRecorder : public FakeRecorder {
public:
    SlowRecorder(std::shared_ptr<FakeRecorderState> s, Gate* gate) : FakeRecorder(std::move(s)), m_gate(gate) {}
    // A closed gate suspends the coroutine on the opened signal. While it waits, the page stays in
    // its starting state, "正在请求麦克风…", which releaseBeforeRecorderStarted and
    // leavingWhileRecordingReleasesTheMicrophone rely on.
    QCoro::Task<> start(RecordConfig config, QString path) override {
        if (!m_gate->open)
            co_await qCoro(m_gate, &Gate::opened);
        co_await FakeRecorder::start(std::move(config), std::move(path));
    }

private:
    Gate* m_gate;
};

// Counts requests to open the system settings and reports success without opening anything;
// everything else comes from FakePermission and its shared state.
class CountingPermission : public FakePermission {
public:
    using FakePermission::FakePermission;
    QCoro::Task<bool> openAppSettings() override {
        ++settingsOpened;
        co_return true;
    }
    int settingsOpened = 0;
};

// Parses the request body the scripted server received as JSON, so that a test can check single
// fields of what the page sent.
Json bodyOf(const ReceivedRequest& r) {
    return Json::parse(r.body.toStdString());
}

} // namespace

// Each test slot gets a fresh fixture, window and dictation page from init, and loses them in
// cleanup. The scripted server answers in the order the tests script their replies, so each test
// scripts them in the order the page sends requests: transcription, polish, then the history
// reload.
class DictationPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    // Reset in cleanup before f, so the window and its pages go before the container, store and
    // recorder service they were built on.
    std::unique_ptr<MireloApp> app;
    // One gate for all slots; init reopens it, since a test may leave it closed.
    Gate gate;
    // Not owned: it points into the CountingPermission that the recorder service owns once init
    // has moved it there; it is kept to read settingsOpened.
    CountingPermission* permission = nullptr;
    // A QPointer becomes null when the page is deleted, which is how leaving tests see that the
    // page has gone.
    QPointer<DictationPage> page;

    DictationState* state() { return page->state(); }
    MicButton* mic() { return page->micButton(); }
    QString status() { return page->statusView()->plainText(); }
    // Presses and releases at the button's centre, the way a person holds the microphone button.
    void press() { QTest::mousePress(mic(), Qt::LeftButton, {}, mic()->rect().center()); }
    void release() { QTest::mouseRelease(mic(), Qt::LeftButton, {}, mic()->rect().center()); }
    // Counts the records saved in the real store, not the ones shown on screen.
    int recordCount() { return int(f->store->loadHistory().size()); }
    // Unlike the fixture's count, this keeps the whole requests, so their bodies can be checked.
    QList<ReceivedRequest> requestsTo(const QByteArray& target) {
        QList<ReceivedRequest> out;
        for (const ReceivedRequest& r : f->server.requests())
            if (r.target == target)
                out << r;
        return out;
    }
    // delayMs holds the reply back, which keeps the page busy long enough to act while it
    // processes. Example: 400 ms in pressWhileBusyDoesNothing.
    void scriptTranscript(const QString& raw, int delayMs = 0) {
        Json j = {{"raw_text", toStd(raw)}, {"provider", "volc"}};
        ScriptedReply r = ScriptedReply::json(QByteArray::fromStdString(dumpCompact(j)));
        r.delayMs = delayMs;
        f->server.script(r);
    }
    // The changes become the page's chips; "original" is never checked.
    void scriptPolish(const QString& polished) {
        Json j = {{"original", "x"}, {"polished", toStd(polished)}, {"changes", {"去掉口头禅", "补全标点"}},
                  {"provider", "doubao"}};
        f->server.script(ScriptedReply::json(QByteArray::fromStdString(dumpCompact(j))));
    }
    // Waits until recording has begun before letting go, so that the release does not take the
    // path of a release during start-up.
    void recordAndRelease() {
        press();
        QTRY_VERIFY(state()->recording);
        release();
    }

private Q_SLOTS:
    // Resets the method channel host first, so that each test starts from the same copy channel
    // state.
    void init() {
        MethodChannelHost::reset();
        f = std::make_unique<ScreenFixture>();
        // The page's recorder: the real service over a recorder whose start the test can hold back.
        auto permState = std::make_shared<FakePermissionState>();
        auto perm = std::make_unique<CountingPermission>(permState);
        permission = perm.get();
        f->permission = permState;
        // A test that left the gate closed must not hold back the next test's recorder.
        gate.open = true;
        // Replaces the fixture's recorder service with one over the gated recorder and the
        // counting permission; both still share the fixture's recorder state.
        f->audio = std::make_shared<AudioRecorderService>(std::make_unique<SlowRecorder>(f->recorder, &gate),
                                                          std::move(perm));
        // The container made by the fixture's constructor still holds the previous service, so a
        // fresh container is needed to hand the page this one.
        f->resetContainer(f->server.baseUrl());
        QVERIFY(openAppWindow(app, *f->container));
        // Null when the route is refused or opens another kind of page; the QVERIFY stops the test
        // there.
        page = pushPage<DictationPage>(*app, QStringLiteral("/dictation"));
        QVERIFY(page);
    }
    // Window first, then fixture: the window reads the fixture's container until it is gone.
    void cleanup() {
        app.reset();
        f.reset();
    }

    void idleScreen() {
        QCOMPARE(page->appBar()->title(), QStringLiteral("口述"));
        QCOMPARE(status(), QStringLiteral("按住下方按钮开始口述"));
        QVERIFY(page->emptyStateShown());
        QVERIFY(!page->copyButton()->isVisible());
        QVERIFY(!page->errorBox()->isVisible());
        QCOMPARE(page->hintView()->plainText(), QStringLiteral("按住说话 · 真录音上传"));
        QCOMPARE(mic()->accessibleName(), QStringLiteral("麦克风"));
        QCOMPARE(mic()->glyph(), MicButton::Glyph::Outlined);
        // 88 px at rest; mainPath sees it grow to 100 while recording and shrink back to 88
        // afterwards.
        QCOMPARE(mic()->diameter(), 88.0);
        QCOMPARE(mic()->fillColor(), palette::brandOrange());
        // The status line is what a screen reader reads.
        QCOMPARE(QAccessible::queryAccessibleInterface(page->statusView())->text(QAccessible::Name), status());
        shoot(app.get(), "dictation-idle");
    }

    // Replies are scripted in request order: the first "[]" answers this history read, then
    // transcript, polish, and the "[]" for the reload after the save.
    void mainPath() {
        // The history list has been shown once, so the save must reload it.
        f->server.script(ScriptedReply::json("[]"));
        // Reading the provider starts its load; QTRY waits until the load has ended.
        f->container->read(historyProvider);
        QTRY_VERIFY(!f->container->read(historyProvider).isLoading);
        scriptTranscript(QStringLiteral("嗯那个我们明天三点开会"));
        scriptPolish(QStringLiteral("我们明天三点开会。"));
        f->server.script(ScriptedReply::json("[]"));

        press();
        QTRY_COMPARE(status(), QStringLiteral("聆听中…松开结束"));
        QCOMPARE(mic()->glyph(), MicButton::Glyph::Filled);
        QCOMPARE(page->hintView()->plainText(), QStringLiteral("松开结束并上传"));
        // 100 px and danger red once the 120 ms change has run.
        QTRY_COMPARE(mic()->diameter(), 100.0);
        QCOMPARE(mic()->fillColor(), palette::dangerRed());
        shoot(app.get(), "dictation-recording");
        release();
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QVERIFY(!state()->busy);

        // Exactly one transcription request, carrying what the fake recorder produced: 200 ms and
        // the bytes "fake-m4a", base64 encoded.
        const auto transcribe = requestsTo("/v1/dictation/transcribe");
        QCOMPARE(transcribe.size(), 1);
        const Json t = bodyOf(transcribe[0]);
        QVERIFY(t["language"] == "zh-CN");
        QVERIFY(t["mime_type"] == "audio/mp4");
        QVERIFY(t["duration_ms"] == 200);
        QCOMPARE(QByteArray::fromStdString(t["audio_base64"].get<std::string>()), QByteArray("fake-m4a").toBase64());
        const auto polish = requestsTo("/v1/polish");
        QCOMPARE(polish.size(), 1);
        // Comparing the whole dumped body also fails on any field beyond text and mode.
        QCOMPARE(bodyOf(polish[0]).dump(), Json({{"text", "嗯那个我们明天三点开会"}, {"mode", "dictation"}}).dump());

        QCOMPARE(page->rawView()->plainText(), QStringLiteral("嗯那个我们明天三点开会"));
        QCOMPARE(page->polishedView()->plainText(), QStringLiteral("我们明天三点开会。"));
        QCOMPARE(page->chips()->chips(), (QStringList{"去掉口头禅", "补全标点"}));
        QVERIFY(!page->emptyStateShown());
        QVERIFY(page->copyButton()->isVisible());
        // Once processing ends, the button goes back from 100 px to its resting 88 px.
        QTRY_COMPARE(mic()->diameter(), 88.0);
        const QList<HistoryItem> records = f->store->loadHistory();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].mode, QStringLiteral("dictation"));
        QCOMPARE(records[0].rawText, QStringLiteral("嗯那个我们明天三点开会"));
        QCOMPARE(records[0].resultText, QStringLiteral("我们明天三点开会。"));
        // Two history requests: the read at the start of this test and the reload after the record
        // was saved.
        QTRY_COMPARE(f->requestsTo("/v1/history"), 2);
        shoot(app.get(), "dictation-result");

        // Copy hands the text on (to the clipboard, with no native host), then says so.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(page->copyButton(), Qt::LeftButton);
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("我们明天三点开会。"));
        QTRY_COMPARE(app->snackBars()->currentText(), QStringLiteral("已复制，可粘贴到其他 App"));
        shoot(app.get(), "dictation-copied");
        // The next press removes it.
        press();
        QVERIFY(!app->snackBars()->isShowing());
        QTRY_VERIFY(state()->recording);
        QCOMPARE(page->rawView()->plainText(), QString());
        QVERIFY(!page->copyButton()->isVisible());
    }

    // With a personal dictionary: its terms go along with both requests of the application's own client, and its
    // replacements are applied to the polished text before it is shown and saved (the transcript stays as heard).
    void personalDictionaryApplied() {
        // The window goes first because it was built on the container about to be replaced.
        app.reset();
        // The container is built here without an apiClientProvider override, so the application's
        // own client is made; it reads this variable when created.
        qputenv("MIRELO_API_BASE_URL", f->server.baseUrl().toUtf8());
        f->container = std::make_unique<ProviderContainer>();
        f->container->overrideWithValue(localStoreProvider, f->store);
        f->container->overrideWithValue(audioRecorderProvider, f->audio);
        (void)f->container->readShared(apiClientProvider); // made now, while the variable names the test's server
        qunsetenv("MIRELO_API_BASE_URL");
        // Stores the term "芦汐输入法" with "卢希输入法" as a form it replaces. Example: the polished
        // "用卢希输入法写。" is shown and saved as "用芦汐输入法写。".
        f->container->readShared(personalDictionaryProvider)
            ->save({QStringLiteral("芦汐输入法"), {QStringLiteral("卢希输入法")}});
        // An invalid size keeps the window at its own size.
        QVERIFY(openAppWindow(app, *f->container, QSize()));
        page = pushPage<DictationPage>(*app, QStringLiteral("/dictation"));
        QVERIFY(page);
        scriptTranscript(QStringLiteral("用卢希输入法写"));
        scriptPolish(QStringLiteral("用卢希输入法写。"));
        f->server.script(ScriptedReply::json("[]"));
        recordAndRelease();
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        // Both requests carry the term as a hotword, and only the term, not the form it replaces.
        for (const QByteArray& target : {QByteArray("/v1/dictation/transcribe"), QByteArray("/v1/polish")}) {
            const auto sent = requestsTo(target);
            QCOMPARE(sent.size(), 1);
            QCOMPARE(bodyOf(sent[0])["hotwords"].dump(), Json::array({"芦汐输入法"}).dump());
        }
        QCOMPARE(page->polishedView()->plainText(), QStringLiteral("用芦汐输入法写。"));
        const QList<HistoryItem> records = f->store->loadHistory();
        QCOMPARE(records.size(), 1);
        // The transcript is saved as heard; only the polished text gets the replacement.
        QCOMPARE(records[0].rawText, QStringLiteral("用卢希输入法写"));
        QCOMPARE(records[0].resultText, QStringLiteral("用芦汐输入法写。"));
    }

    // A service with the segment extension: the words come back while the button is held and show in the
    // transcript's place; the release finishes the segments and the whole transcript replaces them.
    void segmentsShowWhileRecording() {
        // The segment service answers the page's segment requests on the same scripted server.
        // recognise maps a segment's sequence number to its words; past the third, value() gives
        // an empty string.
        SegmentService service(f->server);
        service.recognise = [](int seq) { return QStringList{"一句", "二句", "三句"}.value(seq); };
        scriptPolish(QStringLiteral("一句，二句，三句。"));
        f->server.script(ScriptedReply::json("[]"));
        press();
        QTRY_VERIFY(state()->recording);
        const Synth speech = synthesise(QStringLiteral("t1500 s800 t1500 s800 t1500"));
        // Holds back the last 800 * kSynthRate / 1000 entries of the PCM, so the first capture
        // gives two segments and the rest arrives only after the check.
        const qsizetype split = qsizetype(speech.pcm.size()) - 800 * kSynthRate / 1000;
        f->recorder->capture(speech.pcm, 0, split);
        // The first two segments show while the button is still held.
        QTRY_COMPARE(page->rawView()->plainText(), QStringLiteral("一句二句"));
        QVERIFY(state()->recording);
        f->recorder->capture(speech.pcm, split);
        release();
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QCOMPARE(page->rawView()->plainText(), QStringLiteral("一句二句三句"));
        QCOMPARE(page->polishedView()->plainText(), QStringLiteral("一句，二句，三句。"));
        // With segments the page sends no whole-file transcription, and it finishes the segments
        // once.
        QVERIFY(requestsTo("/v1/dictation/transcribe").isEmpty());
        QCOMPARE(service.finishes, 1);
        QCOMPARE(f->store->loadHistory().size(), 1);
        QCOMPARE(f->store->loadHistory()[0].rawText, QStringLiteral("一句二句三句"));
    }

    // Let go while the microphone is still starting: the pipeline runs as soon as it is up.
    void releaseBeforeRecorderStarted() {
        scriptTranscript(QStringLiteral("快速"));
        scriptPolish(QStringLiteral("快速。"));
        // Closing the gate keeps the recorder starting, so the release below lands before
        // recording begins.
        gate.open = false;
        press();
        QCOMPARE(status(), QStringLiteral("正在请求麦克风…"));
        QVERIFY(state()->pressing);
        release();
        QVERIFY(!state()->pressing);
        // released records that the button was let go during start-up, so the pipeline runs once
        // the recorder is up.
        QVERIFY(state()->released);
        QVERIFY(!state()->recording);
        // A second quick press while it is still starting does not start it twice.
        press();
        release();
        // Opening the gate resumes the suspended start; the pending release then finishes the
        // recording and runs transcription and polish.
        gate.release();
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QCOMPARE(f->recorder->calls.count(QStringLiteral("start")), 1);
        QCOMPARE(recordCount(), 1);
        QCOMPARE(f->store->loadHistory()[0].resultText, QStringLiteral("快速。"));
    }

    // The release reaches the button wherever the pointer is let go, even outside the window.
    void releaseOutsideTheWindow() {
        scriptTranscript(QStringLiteral("外面"));
        scriptPolish(QStringLiteral("外面。"));
        press();
        QTRY_VERIFY(state()->recording);
        QVERIFY(mic()->isHeld());
        // Releases at (width + 40, -30) in window coordinates, above and right of the window, not
        // over the button.
        QTest::mouseRelease(app->windowHandle(), Qt::LeftButton, {}, QPoint(app->width() + 40, -30));
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QVERIFY(!mic()->isHeld());
        QCOMPARE(recordCount(), 1);
    }

    // One row per failure: the status and error shown, the retry button's label (empty for none),
    // whether it is enabled, the transcript left shown, and how many polish requests went out.
    void failures_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("retryLabel"); // empty: no retry button
        QTest::addColumn<bool>("retryEnabled");
        QTest::addColumn<QString>("rawShown");
        QTest::addColumn<int>("polishRequests");

        // Failures before transcription send no polish request and show no transcript; only
        // "polishing fails" sends one and keeps "原话" on screen.
        QTest::newRow("permission refused") << "denied" << "无法录音" << "需要麦克风权限才能口述。请允许后重试。" << ""
                                            << false << "" << 0;
        QTest::newRow("permission refused for good")
            << "permanent" << "无法录音" << "麦克风权限被永久拒绝，请到系统设置中开启后重试。" << "" << false << "" << 0;
        QTest::newRow("recorder fails to start") << "failStart" << "无法录音"
                                                 << "启动录音失败：没有可用的麦克风设备，请连接麦克风后重试。" << ""
                                                 << false << "" << 0;
        QTest::newRow("no file") << "noFile" << "录音失败" << "录音文件不存在，请重试。" << "" << false << "" << 0;
        QTest::newRow("empty file") << "emptyFile" << "录音失败" << "录音为空，请按住说话至少 1 秒。" << "" << false
                                    << "" << 0;
        QTest::newRow("transcription fails")
            << "transcribe500" << "失败" << "请求失败：Exception: 服务未配置\n若持续失败，请刷新页面或检查网络。"
            << "请重新按住口述" << false << "" << 0;
        QTest::newRow("transcription times out")
            << "transcribeTimeout" << "失败" << "请求超时，请检查网络后重试。" << "请重新按住口述" << false << "" << 0;
        QTest::newRow("service unreachable")
            << "unreachable" << "无网络" << "当前无网络连接，请连上 Wi‑Fi / 蜂窝数据后再试。"
            << "请重新按住口述" << false << "" << 0;
        QTest::newRow("white space transcript") << "blank" << "识别结果为空" << "未识别到有效语音，请靠近麦克风再说一遍。"
                                                << "" << false << "  \n " << 0;
        QTest::newRow("polishing fails") << "polish500" << "失败"
                                         << "请求失败：Exception: API 500: 模型超载\n若持续失败，请刷新页面或检查网络。"
                                         << "重试润色" << true << "原话" << 1;
    }
    void failures() {
        QFETCH(QString, setup);
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(QString, retryLabel);
        QFETCH(bool, retryEnabled);
        QFETCH(QString, rawShown);
        QFETCH(int, polishRequests);

        // Each setup breaks one step: permission, recorder start, the recording file,
        // transcription, or polishing. Rows whose failure comes from the network script the server
        // instead.
        if (setup == QLatin1String("denied"))
            f->permission->current = f->permission->afterRequest = PermissionStatus::denied;
        else if (setup == QLatin1String("permanent"))
            f->permission->current = f->permission->afterRequest = PermissionStatus::permanentlyDenied;
        else if (setup == QLatin1String("failStart"))
            f->recorder->failStart = true;
        else if (setup == QLatin1String("noFile"))
            f->recorder->createFile = false;
        else if (setup == QLatin1String("emptyFile"))
            f->recorder->content.clear();
        else if (setup == QLatin1String("transcribe500"))
            f->server.script(ScriptedReply::http(500, R"({"detail":"服务未配置"})"));
        else if (setup == QLatin1String("transcribeTimeout"))
            f->server.script(ScriptedReply{{}, 0, ScriptedReply::End::Hold});
        else if (setup == QLatin1String("blank"))
            scriptTranscript(QStringLiteral("  \n "));
        else if (setup == QLatin1String("polish500")) {
            scriptTranscript(QStringLiteral("原话"));
            f->server.script(ScriptedReply::http(500, R"({"detail":"模型超载"})"));
        }
        // Timeout and unreachable need a client other than the fixture's, so the window and page
        // are rebuilt around a new container.
        if (setup == QLatin1String("transcribeTimeout") || setup == QLatin1String("unreachable")) {
            // A client with a short transcription limit, or one pointed at a port nobody listens on.
            ApiTimeouts t;
            t.transcribeMs = 300;
            QString base = f->server.baseUrl();
            if (setup == QLatin1String("unreachable")) {
                // Listening on port 0 lets the system pick a free port; the probe closes when this
                // block ends, so nothing listens on that port when the client calls it.
                QTcpServer probe;
                probe.listen(QHostAddress::LocalHost);
                base = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
            }
            // A fresh window and container with that client.
            app.reset();
            f->resetContainer(base, t);
            QVERIFY(openAppWindow(app, *f->container));
            page = pushPage<DictationPage>(*app, QStringLiteral("/dictation"));
        }

        press();
        // Only with permission granted and a start that succeeds does recording begin; otherwise
        // the press alone leads to the failure.
        if (f->permission->current == PermissionStatus::granted && !f->recorder->failStart) {
            QTRY_VERIFY(state()->recording);
            release();
        }
        // Up to 10 s, since the timeout and unreachable rows wait on the network.
        QTRY_COMPARE_WITH_TIMEOUT(this->status(), status, 10000);
        QTRY_VERIFY(!state()->busy);
        QCOMPARE(page->errorBox()->message(), error);
        QVERIFY(page->errorBox()->isVisible());
        QCOMPARE(page->errorBox()->retryButton()->isVisible(), !retryLabel.isEmpty());
        if (!retryLabel.isEmpty()) {
            QCOMPARE(page->errorBox()->retryButton()->text(), retryLabel);
            QCOMPARE(page->errorBox()->retryButton()->isEnabled(), retryEnabled);
        }
        QCOMPARE(page->rawView()->isVisible(), !rawShown.isEmpty());
        QCOMPARE(page->rawView()->plainText(), rawShown);
        QVERIFY(!page->copyButton()->isVisible());
        QCOMPARE(requestsTo("/v1/polish").size(), polishRequests);
        QCOMPARE(recordCount(), 0);
        // Every press flag is cleared after a failure, so the next press starts afresh.
        QVERIFY(!state()->pressing && !state()->recording && !state()->released);
        QCOMPARE(mic()->glyph(), MicButton::Glyph::Outlined);
        // The settings dialog comes only with a refusal for good.
        AlertOverlay* alert = AlertOverlay::openOn(page);
        QCOMPARE(alert != nullptr, setup == QLatin1String("permanent"));
        shoot(app.get(), QStringLiteral("dictation-error-") + setup);
        if (alert) {
            QCOMPARE(alert->accessibleName(), QStringLiteral("需要麦克风权限"));
            QCOMPARE(alert->accessibleDescription(),
                     QStringLiteral("请在系统设置中允许「芦汐输入法」使用麦克风，以便口述转写。"));
            const auto actions = alert->findChildren<QPushButton*>(QStringLiteral("alertAction"));
            QCOMPARE(actions.size(), 2);
            QCOMPARE(actions[0]->text(), QStringLiteral("取消"));
            QCOMPARE(actions[1]->text(), QStringLiteral("打开设置"));
            QVERIFY(actions[0]->isVisible() && actions[1]->isVisible());
            // "打开设置" asks the permission to open the system settings, which CountingPermission
            // counts, and the overlay closes.
            QTest::mouseClick(actions[1], Qt::LeftButton);
            QTRY_COMPARE(permission->settingsOpened, 1);
            QVERIFY(!AlertOverlay::openOn(page));
        }
    }

    // After a failed polish, "重试润色" polishes the same transcript again and saves exactly one record.
    void retryAfterFailedPolishSavesOnce() {
        // Replies in order: transcript, 503 for the first polish, 500 for the first retry, then
        // success for the second retry.
        scriptTranscript(QStringLiteral("原话"));
        f->server.script(ScriptedReply::http(503, R"({"detail":"模型超载"})"));
        f->server.script(ScriptedReply::http(500, R"({"detail":"again"})"));
        scriptPolish(QStringLiteral("原话。"));
        recordAndRelease();
        QTRY_COMPARE(status(), QStringLiteral("失败"));
        QPushButton* retry = page->errorBox()->retryButton();
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_COMPARE(status(), QStringLiteral("失败"));
        QCOMPARE(retry->text(), QStringLiteral("重试润色"));
        QVERIFY(retry->isEnabled());
        // No record is saved while polishing keeps failing.
        QCOMPARE(recordCount(), 0);
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QVERIFY(!page->errorBox()->isVisible());
        QCOMPARE(recordCount(), 1);
        const auto polish = requestsTo("/v1/polish");
        // Three polish requests, each for the same transcript; the single transcription shows that
        // retrying does not record or transcribe again.
        QCOMPARE(polish.size(), 3);
        for (const auto& r : polish)
            QVERIFY(bodyOf(r)["text"] == "原话");
        QCOMPARE(requestsTo("/v1/dictation/transcribe").size(), 1);
    }

    // A polish result with an empty text is saved with an empty result, and there is nothing to copy.
    void emptyPolishedTextIsSavedWithoutCopy() {
        // Polish answers with an empty text: the dictation completes and is saved, but there is
        // nothing to copy.
        scriptTranscript(QStringLiteral("嗯"));
        scriptPolish(QString());
        recordAndRelease();
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QVERIFY(!page->copyButton()->isVisible());
        QCOMPARE(recordCount(), 1);
        QCOMPARE(f->store->loadHistory()[0].resultText, QString());
    }

    // Busy: presses do nothing; the button shows the hourglass and the hint says to wait.
    void pressWhileBusyDoesNothing() {
        // The 400 ms delay on the transcription keeps the page busy while the test presses.
        scriptTranscript(QStringLiteral("慢"), 400);
        scriptPolish(QStringLiteral("慢。"));
        recordAndRelease();
        QTRY_VERIFY(state()->busy);
        QCOMPARE(mic()->glyph(), MicButton::Glyph::Hourglass);
        QCOMPARE(page->hintView()->plainText(), QStringLiteral("处理中，请稍候…"));
        QVERIFY(page->busyRing()->isVisible());
        shoot(app.get(), "dictation-busy");
        press();
        release();
        // Still one start: the press while busy started no recording, before or after processing
        // ended.
        QCOMPARE(f->recorder->calls.count(QStringLiteral("start")), 1);
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QCOMPARE(f->recorder->calls.count(QStringLiteral("start")), 1);
        QVERIFY(!page->busyRing()->isVisible());
    }

    // A press while processing starts nothing, and cancelling that press (Escape, or the focus taken away) leaves
    // the dictation being processed alone: it ends with its result and its record.
    void cancellingAPressWhileBusyKeepsTheDictation_data() {
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<bool>("byFocus");
        QTest::newRow("mouse press, Escape") << false << false;
        QTest::newRow("space held, Escape") << true << false;
        QTest::newRow("space held, focus taken") << true << true;
    }
    void cancellingAPressWhileBusyKeepsTheDictation() {
        QFETCH(bool, byKey);
        QFETCH(bool, byFocus);
        scriptTranscript(QStringLiteral("留下"), 400);
        scriptPolish(QStringLiteral("留下。"));
        recordAndRelease();
        QTRY_VERIFY(state()->busy);
        // Focus on the button, so that Space and Escape reach it.
        mic()->setFocus();
        QSignalSpy cancelled(mic(), &MicButton::pointerCancelled);
        if (byKey)
            QTest::keyPress(mic(), Qt::Key_Space);
        else
            press();
        if (byFocus)
            page->appBar()->backButton()->setFocus();
        else
            QTest::keyClick(mic(), Qt::Key_Escape);
        // The press is cancelled once, yet the processing dictation stays busy and is not shown as
        // cancelled.
        QTRY_COMPARE(cancelled.size(), 1);
        QVERIFY(state()->busy);
        QVERIFY(status() != QStringLiteral("已取消"));
        if (byKey)
            QTest::keyRelease(mic(), Qt::Key_Space);
        else
            release();
        QTRY_COMPARE(status(), QStringLiteral("完成 · 引擎 doubao"));
        QCOMPARE(state()->polishedText, QStringLiteral("留下。"));
        QCOMPARE(recordCount(), 1);
        QCOMPARE(f->recorder->calls.count(QStringLiteral("start")), 1);
    }

    // Leaving the page during transcription: no polish request, no record.
    void leavingDuringTranscription() {
        // The 300 ms delay keeps transcription running while the test leaves.
        scriptTranscript(QStringLiteral("走了"), 300);
        scriptPolish(QStringLiteral("走了。"));
        recordAndRelease();
        // "8 字节" is the size of the fake recording, the 8 bytes "fake-m4a" sent in mainPath.
        QTRY_VERIFY(status().startsWith(QStringLiteral("正在上传并识别…（8 字节）")));
        QTest::mouseClick(page->appBar()->backButton(), Qt::LeftButton);
        QTRY_VERIFY(!page);
        QTRY_COMPARE(requestsTo("/v1/dictation/transcribe").size(), 1);
        // 600 ms is longer than the transcription's 300 ms delay, so its reply has come back; the
        // gone page still sends no polish and saves nothing.
        QTest::qWait(600);
        QCOMPARE(requestsTo("/v1/polish").size(), 0);
        QCOMPARE(recordCount(), 0);
    }

    // Leaving while the microphone is on (or still starting) lets it go instead of recording on for good, and the
    // recording thrown away does not stay in the temporary folder.
    void leavingWhileRecordingReleasesTheMicrophone_data() {
        QTest::addColumn<bool>("starting");
        QTest::newRow("recording") << false;
        QTest::newRow("recorder still starting") << true;
    }
    void leavingWhileRecordingReleasesTheMicrophone() {
        QFETCH(bool, starting);
        // With the gate closed, the page is left while the recorder is still starting.
        gate.open = !starting;
        press();
        if (starting) {
            QTRY_COMPARE(status(), QStringLiteral("正在请求麦克风…"));
        } else {
            QTRY_VERIFY(state()->recording);
            QVERIFY(f->recorder->recording);
        }
        // Escape sent to the window itself changes nothing here; the page is left only through the
        // router's back.
        QTest::keyClick(app.get(), Qt::Key_Escape); // nothing: Escape cancels only a held press
        app->router().back();
        QTRY_VERIFY(!page);
        if (starting)
            gate.release(); // the device opens after the page has gone
        // The start held by the gate still runs after the page has gone; the service must then
        // stop it and delete its file.
        QTRY_VERIFY(f->recorder->calls.contains(QStringLiteral("start")));
        QTRY_VERIFY(!f->recorder->recording);
        QVERIFY(!f->recorder->path.isEmpty());
        QTRY_VERIFY(!QFile::exists(f->recorder->path));
        // The service ends idle and with no lease, and no request reached the server.
        QTRY_VERIFY(f->audio->isIdle());
        QVERIFY(!f->audio->leased());
        QCOMPARE(f->server.requests().size(), 0);
    }

    // Escape while held cancels: the recording is discarded and nothing is sent.
    void cancelWhileHeld() {
        mic()->setFocus();
        // Holding Space starts recording, as holding the mouse button does.
        QTest::keyPress(mic(), Qt::Key_Space);
        QTRY_VERIFY(state()->recording);
        QTest::keyClick(mic(), Qt::Key_Escape);
        QTRY_COMPARE(status(), QStringLiteral("已取消"));
        QVERIFY(!state()->recording && !state()->pressing && !state()->released);
        QVERIFY(!f->recorder->recording);
        QVERIFY(!QFile::exists(f->recorder->path));
        QCOMPARE(f->server.requests().size(), 0);
        // Letting go of Space after the cancel starts no upload: the status stays "已取消".
        QTest::keyRelease(mic(), Qt::Key_Space);
        QCOMPARE(status(), QStringLiteral("已取消"));
    }
};

// QTEST_MAIN makes the application object and runs every private slot in order, with init before
// each and cleanup after.
QTEST_MAIN(DictationPageTest)
#include "test_dictation_page.moc"
