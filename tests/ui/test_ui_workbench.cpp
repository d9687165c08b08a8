// The AI recording workbench driven as a person would: taps on its cards, the real file dialog, a real HTTP server
// on 127.0.0.1 playing the service, and the recorder service over a scripted recorder plugin.
#include "api/scripted_server.h"
#include "audio/fake_audio_plugins.h"
#include "app/mirelo_app.h"
#include "common/errors.h"
#include "features/workbench/workbench_page.h"
#include "providers/provider_container.h"
#include "providers/providers.h"
#include "app/app_router.h"
#include "api/api_client.h"
#include "api/api_errors.h"
#include "audio/audio_recorder_service.h"
#include "shots.h"
#include "theme/theme.h"
#include "widgets/breakpoint_row.h"
#include "widgets/section_card.h"
#include "widgets/snack_bar.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

namespace {

// Exercises the workbench page end to end through Qt Test: each test function, and each data row,
// first gets a fresh provider container from init, whose API client points at a new scripted local
// server and whose recorder service wraps fakes driven by shared state objects. A test scripts the
// server's replies in the order the page will ask for them, mounts the page with openPage, then
// acts only through clicks on cards, buttons and the file dialog. It waits with QTRY macros and
// then checks the page state, the visible label texts, the requests the server received and their
// JSON bodies. The small session helper turns a raw JSON literal into the QByteArray that the data
// tables carry.
QByteArray session(const char* json) {
    return QByteArray(json);
}

} // namespace

// Test class. The fixture members are rebuilt per test by init and makeContainer, and torn down by
// cleanup; the private slots are run by Qt Test in declaration order, with _data slots supplying
// rows for the slot of the same name.
class TestUiWorkbench : public QObject {
    Q_OBJECT

private:
    // Local HTTP server; replies are consumed in the order they were scripted, and every received
    // request is kept for inspection.
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<ProviderContainer> m_container;
    // State of the fake recorder, held jointly by the test and each FakeRecorder the provider
    // builds, so flags set here (content, failStart, createFile) reach the recorder the page uses.
    std::shared_ptr<FakeRecorderState> m_rec;
    // Permission state seen by the fake permission; failures sets both the current status and the
    // one returned after a request.
    std::shared_ptr<FakePermissionState> m_perm;
    std::unique_ptr<QWidget> m_window;
    // Guarded pointer, so it reads null once the page is destroyed; leavingStopsPolling waits on
    // exactly that.
    QPointer<WorkbenchPage> m_page;
    // Scratch directory for imported files; it and everything written into it are removed with the
    // test object.
    QTemporaryDir m_files;

    // Replaces the server, container and fake states all at once. Calling it again mid-test
    // (pollDeadline, screenshots) discards the old script queue and recorded requests, so the
    // window built over the old container must already be gone.
    void makeContainer(WorkbenchTimings timings) {
        m_server = std::make_unique<ScriptedServer>();
        m_container = std::make_unique<ProviderContainer>();
        m_rec = std::make_shared<FakeRecorderState>();
        m_perm = std::make_shared<FakePermissionState>();
        // The client's base URL is read from the new server before the factory is installed, so
        // the lambda captures a plain string, not the server.
        const QString base = m_server->baseUrl();
        m_container->overrideProvider(apiClientProvider,
                                      [base](ProviderContainer&) { return std::make_shared<ApiClient>(base); });
        // Local copies of the shared pointers are captured so the factory does not depend on the
        // test object's members staying in place.
        auto rec = m_rec;
        auto perm = m_perm;
        m_container->overrideProvider(audioRecorderProvider, [rec, perm](ProviderContainer&) {
            return std::make_shared<AudioRecorderService>(std::make_unique<FakeRecorder>(rec),
                                                          std::make_unique<FakePermission>(perm));
        });
        // Timings are injected as a fixed value; judging by leavingStopsPolling (40 here, 200 ms
        // called five poll intervals) and pollDeadline (60 called a short deadline), the second
        // field is the poll interval and the third the deadline, both in milliseconds.
        m_container->overrideWithValue(workbenchTimingsProvider, std::make_shared<WorkbenchTimings>(timings));
    }

    // Mounts the page alone in a bare window, without margins, at the given width; 820 is above
    // the 640 px point where the results row goes side by side.
    void openPage(int width = 820) {
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        m_page = new WorkbenchPage(*m_container, m_window.get());
        layout->addWidget(m_page);
        m_window->resize(width, 1000);
        m_window->show();
        // Waits until the window is really on screen, so geometry and visibility checks see
        // laid-out widgets.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    WorkbenchPageState* state() { return m_page->state(); }
    // Cards are found by object name under the page; a wrong name yields null and the caller
    // crashes on use.
    BrutalCard* card(const char* name) { return m_page->findChild<BrutalCard*>(QLatin1String(name)); }
    QLabel* label(const char* name, const char* within = "statusCard") {
        return card(within)->findChild<QLabel*>(QLatin1String(name));
    }
    // Returns the sentinel "<hidden>" for a label not visible within the page, so one comparison
    // checks both visibility and text.
    QString shown(const char* name, const char* within = "statusCard") {
        QLabel* l = label(name, within);
        // Labels with a line height are rich text; their plain text is their accessible name.
        return l->isVisibleTo(m_page) ? (l->textFormat() == Qt::RichText ? l->accessibleName() : l->text())
                                      : QStringLiteral("<hidden>");
    }
    // Clicks the centre of the card's box rect rather than of the whole widget, so the click lands
    // inside the drawn card.
    void tap(const char* name) {
        BrutalCard* c = card(name);
        QTest::mouseClick(c, Qt::LeftButton, {}, c->boxRect().center());
    }
    // Returns the first visible file dialog under the window, or null while none is open;
    // QTRY_VERIFY(dialog()) relies on that to wait for the dialog.
    QFileDialog* dialog() {
        for (auto* d : m_window->findChildren<QFileDialog*>())
            if (d->isVisible())
                return d;
        return nullptr;
    }
    // Writes the bytes under the scratch directory and returns the full path for the dialog to
    // select; an existing file of that name is overwritten.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = m_files.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // Taps the import card and picks `path` in the file dialog.
    void importFile(const QString& path) {
        tap("importAudioCard");
        QTRY_VERIFY(dialog());
        QFileDialog* d = dialog();
        // Checks the exact filter string the page offers, so a change in the accepted extensions
        // shows up here.
        QCOMPARE(d->nameFilters(), QStringList{QStringLiteral("Audios (*.aac *.midi *.mp3 *.ogg *.wav *.m4a)")});
        d->selectFile(path);
        // accept is called through the QDialog base, where it is public; being virtual, it still
        // runs the file dialog's own handling of the selected path.
        static_cast<QDialog*>(d)->accept();
    }
    // Parses the body of the request at that index, counted from the first request of the test;
    // at() throws if fewer requests arrived.
    Json body(int request) { return Json::parse(m_server->requests().at(request).body.toStdString()); }
    static Json parse(const QByteArray& bytes) { return Json::parse(bytes.toStdString()); }

private Q_SLOTS:
    // The window looks as in the application (screenshots), and stock widgets take the theme's style.
    void initTestCase() { applyAppTheme(); }
    // One container per test and per data row, with a 5000 ms deadline long enough never to end a
    // normal test.
    void init() { makeContainer(WorkbenchTimings{20, 5, 5000}); }
    // Torn down in dependency order: the window and page before the container they were built
    // from, and the container before the server its client targets.
    void cleanup() {
        m_window.reset();
        m_container.reset();
        m_server.reset();
    }

    // Elapsed time is shown as minutes:seconds with whole seconds cut off, not rounded, and
    // minutes never roll over into hours: 100 min 59.5 s gives 100:59.
    void elapsedFormat_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00";
        QTest::newRow("under a second") << qint64(999) << "00:00";
        QTest::newRow("75 s") << qint64(75000) << "01:15";
        QTest::newRow("not wrapped into hours") << qint64((75 * 60 + 3) * 1000) << "75:03";
        QTest::newRow("three digits") << qint64((100 * 60 + 59) * 1000 + 500) << "100:59";
    }
    void elapsedFormat() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(formatWorkbenchElapsed(ms), text);
    }

    // Maps a status text to a progress fraction: upload and queue texts 0.25, transcribing 0.55,
    // minutes 0.82, done 1.0; saving and any unrecognised text fall to 0.4.
    void busyProgress_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<double>("progress");
        QTest::newRow("upload") << "正在上传 a.mp3…" << 0.25;
        QTest::newRow("queue") << "排队中…" << 0.25;
        QTest::newRow("upload and queue") << "上传并排队转写…" << 0.25;
        QTest::newRow("transcribing") << "正在转写…" << 0.55;
        QTest::newRow("transcribing (accepted)") << "转写中…" << 0.55;
        QTest::newRow("minutes") << "正在生成纪要…" << 0.82;
        QTest::newRow("done") << "完成" << 1.0;
        QTest::newRow("saving") << "正在保存录音…" << 0.4;
        QTest::newRow("unknown") << "状态：processing" << 0.4;
    }
    void busyProgress() {
        QFETCH(QString, status);
        QFETCH(double, progress);
        QCOMPARE(workbenchBusyProgress(status), progress);
    }

    // Checks the untouched page: headline, hint, card names and descriptions, and placeholder
    // result texts.
    void idleLook() {
        openPage();
        QCOMPARE(shown("statusHeadline"), QStringLiteral("● 空闲 · 点击开始或导入音频"));
        QCOMPARE(shown("statusHint"), QStringLiteral("开始录音或导入音频文件"));
        QCOMPARE(card("startRecordCard")->accessibleName(), QStringLiteral("开始录音"));
        QCOMPARE(card("startRecordCard")->accessibleDescription(), QStringLiteral("点击开始 · AI 转写与纪要"));
        QCOMPARE(card("importAudioCard")->accessibleName(), QStringLiteral("导入音频"));
        QCOMPARE(card("importAudioCard")->accessibleDescription(), QStringLiteral("支持 mp3 / wav / m4a"));
        QCOMPARE(shown("resultText", "transcriptCard"), QStringLiteral("（转写完成后显示）"));
        QCOMPARE(shown("resultText", "summaryCard"), QStringLiteral("（纪要生成后显示）"));
        // With no results yet, the copy button of each result card must be disabled.
        for (const char* c : {"transcriptCard", "summaryCard"})
            QVERIFY(!card(c)->findChild<QPushButton*>()->isEnabled());
        // Every control a person can reach has a name.
        for (QWidget* w : m_page->findChildren<QWidget*>()) {
            // Checks any visible focusable widget other than a label; a text property, as on
            // buttons, counts as a name, and the failure message names the widget's class and
            // object name.
            if (w->focusPolicy() != Qt::NoFocus && w->isVisibleTo(m_page) && !qobject_cast<QLabel*>(w))
                QVERIFY2(!w->accessibleName().isEmpty() || !w->property("text").toString().isEmpty(),
                         qPrintable(w->metaObject()->className() + QStringLiteral(" ") + w->objectName()));
        }
    }

    // Every extension of the table goes out with its MIME type, the name as title and no duration.
    void importSendsMimeType_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mime");
        QTest::newRow("upper-case mp3") << "Meeting.MP3" << "audio/mpeg";
        QTest::newRow("m4a") << "a.m4a" << "audio/mp4";
        QTest::newRow("mp4") << "b.mp4" << "audio/mp4";
        QTest::newRow("aac") << "c.aac" << "audio/aac";
        QTest::newRow("ogg") << "d.ogg" << "audio/ogg";
        QTest::newRow("webm as ogg") << "x.webm" << "audio/ogg";
        QTest::newRow("flac falls back") << "x.flac" << "audio/wav";
        QTest::newRow("upper-case wav") << "x.WAV" << "audio/wav";
        QTest::newRow("midi falls back") << "song.midi" << "audio/wav";
        QTest::newRow("no extension") << "recording" << "audio/wav";
    }
    // One upload reply and an immediate ready poll, so exactly two requests are expected.
    void importSendsMimeType() {
        QFETCH(QString, name);
        QFETCH(QString, mime);
        openPage();
        QByteArray audio;
        // Byte i is 7·i mod 256; since 7 and 256 share no factor, the first 256 bytes already
        // cover every byte value, so the base64 comparison exercises them all.
        for (int i = 0; i < 3000; ++i)
            audio.append(char(i * 7));
        m_server->script(ScriptedReply::json(R"({"id":"s-1"})"));
        m_server->script(ScriptedReply::json(R"({"status":"ready","transcript":"逐字内容","summary":"要点"})"));
        importFile(writeFile(name, audio));
        QTRY_COMPARE(state()->status(), QStringLiteral("完成"));
        QVERIFY(!state()->busy());

        QCOMPARE(m_server->requests().size(), 2);
        const ReceivedRequest& upload = m_server->requests()[0];
        QCOMPARE(upload.method, QByteArray("POST"));
        QCOMPARE(upload.target, QByteArray("/v1/recording/process"));
        const Json b = body(0);
        // Rows "midi" and "no extension" show that an extension the dialog filter accepts still
        // falls back to audio/wav when it is not in the type table.
        QCOMPARE(fromStd(b.at("mime_type").get<std::string>()), mime);
        QCOMPARE(fromStd(b.at("source").get<std::string>()), QStringLiteral("imported_file"));
        QCOMPARE(fromStd(b.at("title").get<std::string>()), name);
        // Imports carry the file name as title and never a duration; recordings are the reverse.
        QVERIFY(!b.contains("duration_ms"));
        QCOMPARE(QByteArray::fromStdString(b.at("audio_base64").get<std::string>()), audio.toBase64());
        QCOMPARE(m_server->requests()[1].target, QByteArray("/v1/recording/sessions/s-1"));

        QCOMPARE(shown("statusHeadline"), QStringLiteral("● 完成"));
        QCOMPARE(shown("statusSession"), QStringLiteral("会话 s-1"));
        QCOMPARE(shown("statusError"), QStringLiteral("<hidden>"));
        QCOMPARE(shown("resultText", "transcriptCard"), QStringLiteral("逐字内容"));
        QCOMPARE(shown("resultText", "summaryCard"), QStringLiteral("要点"));
    }

    // What a terminal poll answer leaves on screen.
    void terminalAnswers_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("transcript");
        QTest::addColumn<QString>("summary");
        // "<hidden>" here means the error label must be invisible; the empty-error failure row
        // instead expects a visible label with empty text.
        const QString none = QStringLiteral("<hidden>");
        // A ready answer hides the error even when one is present, while a missing or null error
        // on failure shows the default failure text.
        QTest::newRow("ready ignores error")
            << session(R"({"status":"ready","transcript":"T","summary":"S","error":"x"})") << "完成" << none << "T"
            << "S";
        QTest::newRow("partial with error")
            << session(R"({"status":"partial_ready","transcript":"T","summary":null,"error":"纪要模型超时"})")
            << "转写完成（纪要部分失败）" << "纪要模型超时" << "T" << "（纪要生成后显示）";
        QTest::newRow("partial with empty error")
            << session(R"({"status":"partial_ready","transcript":"T","error":""})") << "转写完成（纪要部分失败）"
            << none << "T" << "（纪要生成后显示）";
        QTest::newRow("failed with empty error") << session(R"({"status":"failed","error":""})") << "失败" << ""
                                                 << "（转写完成后显示）" << "（纪要生成后显示）";
        QTest::newRow("failed without error")
            << session(R"({"status":"failed"})") << "失败" << "处理失败" << "（转写完成后显示）"
            << "（纪要生成后显示）";
        QTest::newRow("failed with null error")
            << session(R"({"status":"failed","error":null,"transcript":"部分"})") << "失败" << "处理失败" << "部分"
            << "（纪要生成后显示）";
    }
    // Upload, one non-terminal poll, then the terminal answer: the test waits until the page is
    // idle with a session and then expects exactly three requests.
    void terminalAnswers() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, status);
        QFETCH(QString, error);
        QFETCH(QString, transcript);
        QFETCH(QString, summary);
        openPage();
        m_server->script(ScriptedReply::json(R"({"id":"s-2"})"));
        m_server->script(ScriptedReply::json(R"({"status":"transcribing"})"));
        m_server->script(ScriptedReply::json(reply));
        importFile(writeFile(QStringLiteral("m.mp3"), "abc"));
        // busy goes false only after a terminal answer, and the session id must survive it for
        // every row.
        QTRY_VERIFY(!state()->busy() && state()->sessionId());
        QCOMPARE(m_server->requests().size(), 3);
        QCOMPARE(state()->status(), status);
        QCOMPARE(shown("statusHeadline"), QStringLiteral("● ") + status);
        QCOMPARE(shown("statusError"), error);
        QCOMPARE(shown("resultText", "transcriptCard"), transcript);
        QCOMPARE(shown("resultText", "summaryCard"), summary);
    }

    // An unknown status is shown as it came, at 40 %, and polling goes on.
    void unknownStatusShownVerbatim_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("status");
        QTest::newRow("processing") << session(R"({"status":"processing","transcript":"半"})") << "状态：processing";
        QTest::newRow("null status") << session(R"({"status":null})") << "状态：";
        QTest::newRow("missing status") << session(R"({})") << "状态：";
    }
    // The third scripted reply is held open, so the page is still busy when the checks run and the
    // second poll's answer is what is on screen.
    void unknownStatusShownVerbatim() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, status);
        openPage();
        m_server->script(ScriptedReply::json(R"({"id":"s-3"})"));
        m_server->script(ScriptedReply::json(reply));
        m_server->script(ScriptedReply{{}, 0, ScriptedReply::End::Hold}); // the next poll stays unanswered
        importFile(writeFile(QStringLiteral("m.m4a"), "abc"));
        // The third request arriving proves the unknown status did not stop polling.
        QTRY_COMPARE(m_server->requests().size(), 3);
        QCOMPARE(state()->status(), status);
        QVERIFY(state()->busy());
        // The headline turns generic while the small line carries the raw status; null and missing
        // statuses both reduce to the prefix alone.
        QCOMPARE(shown("statusHeadline"), QStringLiteral("● 处理中…"));
        QCOMPARE(shown("statusFigure"), QStringLiteral("40%"));
        QCOMPARE(shown("statusSmall"), status);
        // The bar's value is the fraction scaled to 1000, so 0.4 reads as 400.
        QCOMPARE(card("statusCard")->findChild<QProgressBar*>()->value(), 400);
        QVERIFY(!card("importAudioCard")->isTappable());
        QCOMPARE(card("startRecordCard")->accessibleDescription(), QStringLiteral("处理中，请稍候…"));
    }

    // Recording path: upload reply, then queued, summarizing and ready polls, four requests in
    // all.
    void recordUploadsWholeCapture() {
        openPage();
        m_rec->content = QByteArray(4096, 'a');
        m_server->script(ScriptedReply::json(R"({"id":"r-1"})"));
        m_server->script(ScriptedReply::json(R"({"status":"queued"})"));
        m_server->script(ScriptedReply::json(R"({"status":"summarizing","transcript":"先有逐字"})"));
        m_server->script(ScriptedReply::json(R"({"status":"ready","transcript":"逐字","summary":"纪要"})"));

        // First tap starts recording; the same card then becomes the stop-and-upload control.
        tap("startRecordCard");
        QTRY_VERIFY(state()->recording());
        QCOMPARE(state()->status(), QStringLiteral("录音进行中…"));
        QCOMPARE(shown("statusHeadline"), QStringLiteral("● 录音进行中…"));
        QCOMPARE(shown("statusHint"), QStringLiteral("正在聆听并准备转写"));
        QCOMPARE(card("startRecordCard")->accessibleName(), QStringLiteral("结束并转写"));
        QCOMPARE(card("startRecordCard")->accessibleDescription(), QStringLiteral("再点一次停止 · 上传转写"));
        QVERIFY(state()->tickRunning());
        QVERIFY(card("statusCard")->findChild<QPushButton*>(QStringLiteral("cancelRecording"))->isVisible());
        QVERIFY(!card("importAudioCard")->isTappable());
        // The import card is both non-tappable and dimmed through its enabled graphics effect.
        QVERIFY(card("importAudioCard")->graphicsEffect()->isEnabled());
        // A progress bar whose maximum is 0 shows Qt's busy indicator, used while the recording
        // runs.
        QCOMPARE(card("statusCard")->findChild<QProgressBar*>()->maximum(), 0); // running

        // Second tap stops the capture and uploads it; the elapsed ticker must stop with it.
        tap("startRecordCard");
        QTRY_COMPARE(state()->status(), QStringLiteral("完成"));
        QVERIFY(!state()->tickRunning());
        const Json b = body(0);
        QCOMPARE(fromStd(b.at("source").get<std::string>()), QStringLiteral("microphone"));
        QCOMPARE(fromStd(b.at("mime_type").get<std::string>()), QStringLiteral("audio/mp4"));
        // The duration is only bounded from below by the service's minimum, since real time passes
        // between the two taps.
        QVERIFY(b.at("duration_ms").get<int>() >= AudioRecorderService::kMinDurationMs);
        QVERIFY(!b.contains("title"));
        // The uploaded audio must be the fake recorder's whole content, all 4096 bytes.
        QCOMPARE(QByteArray::fromStdString(b.at("audio_base64").get<std::string>()), m_rec->content.toBase64());
        QCOMPARE(m_server->requests().size(), 4);
        QCOMPARE(shown("resultText", "transcriptCard"), QStringLiteral("逐字"));
        QCOMPARE(shown("resultText", "summaryCard"), QStringLiteral("纪要"));
    }

    // A recording made after an import on the same visit carries the imported file's name as its title.
    void recordingAfterImportUsesImportName() {
        openPage();
        m_server->script(ScriptedReply::json(R"({"id":"a"})"));
        m_server->script(ScriptedReply::json(R"({"status":"ready"})"));
        m_server->script(ScriptedReply::json(R"({"id":"b"})"));
        m_server->script(ScriptedReply::json(R"({"status":"ready"})"));
        importFile(writeFile(QStringLiteral("周会.wav"), "RIFF"));
        // Waiting for both the second request and idleness ensures the import has finished before
        // recording starts.
        QTRY_COMPARE(m_server->requests().size(), 2);
        QTRY_VERIFY(!state()->busy());
        tap("startRecordCard");
        QTRY_VERIFY(state()->recording());
        tap("startRecordCard");
        QTRY_COMPARE(m_server->requests().size(), 4);
        // Index 2 is the recording's upload, the third request after the import's upload and poll.
        QCOMPARE(fromStd(body(2).at("title").get<std::string>()), QStringLiteral("周会.wav"));
        QCOMPARE(fromStd(body(2).at("source").get<std::string>()), QStringLiteral("microphone"));
    }

    // The cancel button ends the capture without uploading anything and re-enables import.
    void cancelRecording() {
        openPage();
        tap("startRecordCard");
        QTRY_VERIFY(state()->recording());
        QTest::mouseClick(card("statusCard")->findChild<QPushButton*>(QStringLiteral("cancelRecording")),
                          Qt::LeftButton);
        QTRY_VERIFY(!state()->recording());
        QCOMPARE(state()->status(), QStringLiteral("已取消录音"));
        QCOMPARE(shown("statusHeadline"), QStringLiteral("● 已取消录音"));
        QVERIFY(!state()->tickRunning());
        // The fake logs each call it gets; a stop call proves the microphone was released.
        QVERIFY(m_rec->calls.contains(QStringLiteral("stop")));
        QVERIFY(m_server->requests().isEmpty());
        QVERIFY(card("importAudioCard")->isTappable());
    }

    // Cancelling the dialog after a finished job clears the results; the status stays.
    void cancelledImportClearsResults() {
        openPage();
        m_server->script(ScriptedReply::json(R"({"id":"a"})"));
        m_server->script(ScriptedReply::json(R"({"status":"partial_ready","transcript":"T","error":"E"})"));
        importFile(writeFile(QStringLiteral("x.mp3"), "abc"));
        QTRY_VERIFY(!state()->busy() && state()->sessionId());
        tap("importAudioCard");
        QTRY_VERIFY(dialog());
        dialog()->reject();
        // Rejecting the dialog drops the session id, error, session line and result texts, but the
        // status text from the earlier job remains.
        QTRY_VERIFY(!state()->sessionId());
        QCOMPARE(state()->status(), QStringLiteral("转写完成（纪要部分失败）"));
        QCOMPARE(shown("statusError"), QStringLiteral("<hidden>"));
        QCOMPARE(shown("statusSession"), QStringLiteral("<hidden>"));
        QCOMPARE(shown("resultText", "transcriptCard"), QStringLiteral("（转写完成后显示）"));
        QTRY_VERIFY(card("importAudioCard")->isTappable());
    }

    void copyButtons_data() {
        QTest::addColumn<QString>("cardName");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("snack");
        QTest::newRow("transcript") << "transcriptCard" << "  第一行\n第二行 " << "已复制逐字稿";
        QTest::newRow("minutes") << "summaryCard" << "- 待办" << "已复制纪要";
    }
    void copyButtons() {
        QFETCH(QString, cardName);
        QFETCH(QString, text);
        QFETCH(QString, snack);
        openPage();
        // Built with the JSON library so the leading spaces, newline and trailing space survive
        // escaping and reach the page unchanged.
        Json reply = {{"status", "ready"}, {"transcript", "  第一行\n第二行 "}, {"summary", "- 待办"}};
        m_server->script(ScriptedReply::json(R"({"id":"c"})"));
        m_server->script(ScriptedReply::json(QByteArray::fromStdString(reply.dump())));
        importFile(writeFile(QStringLiteral("x.mp3"), "abc"));
        QTRY_COMPARE(state()->status(), QStringLiteral("完成"));
        // Seeding the clipboard proves the copy actually replaced its content.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto* button = card(qPrintable(cardName))->findChild<QPushButton*>();
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        // The copied text keeps its surrounding whitespace even if the card displays it
        // differently.
        QCOMPARE(QGuiApplication::clipboard()->text(), text); // untrimmed
        QCOMPARE(SnackBarHost::of(m_page)->currentText(), snack);
    }

    // Every failure text, by flow.
    void failures_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        // Each row names a setup keyword for failures to arrange, the status it must end with, and
        // the error text shown.
        QTest::newRow("permission refused") << "deny" << "无法录音" << "需要麦克风权限才能口述。请允许后重试。";
        QTest::newRow("recorder fails to start")
            << "failStart" << "无法录音" << "启动录音失败：没有可用的麦克风设备，请连接麦克风后重试。";
        QTest::newRow("capture file missing") << "noFile" << "录音失败" << "录音文件不存在，请重试。";
        // The expected text comes from the same describeApiError used by the page, fed the error
        // the client forms from the 413 reply and its detail.
        QTest::newRow("recording upload refused")
            << "record500" << "失败" << describeApiError(ServiceError(QStringLiteral("API 413: 上传过大")));
        QTest::newRow("recording poll dropped")
            << "recordPollDrop" << "失败"
            << describeApiError(SocketError(QStringLiteral("Connection reset by peer")));
        QTest::newRow("import upload refused")
            << "import500" << "导入失败" << describeApiError(ServiceError(QStringLiteral("API 413: 上传过大")));
        QTest::newRow("no session id")
            << "noId" << "导入失败" << describeApiError(ServiceError(QStringLiteral("服务器未返回会话 id")));
        QTest::newRow("session id null")
            << "nullId" << "导入失败" << describeApiError(ServiceError(QStringLiteral("服务器未返回会话 id")));
        QTest::newRow("import poll refused")
            << "importPoll500" << "导入失败" << describeApiError(ServiceError(QStringLiteral("API 404: 会话不存在")));
        QTest::newRow("empty file") << "emptyFile" << "导入失败" << "无法读取文件内容（网页请允许读取文件，或换 Chrome）。";
    }
    // Arranges the failure named by setup, drives the recording or import flow, then checks that
    // both cards are usable again.
    void failures() {
        QFETCH(QString, setup);
        QFETCH(QString, status);
        QFETCH(QString, error);
        openPage();
        const QByteArray refused = R"({"detail":"上传过大"})";
        if (setup == QLatin1String("deny")) {
            // Denied both before and after the request, so asking for permission cannot succeed.
            m_perm->current = PermissionStatus::denied;
            m_perm->afterRequest = PermissionStatus::denied;
        } else if (setup == QLatin1String("failStart")) {
            m_rec->failStart = true;
        } else if (setup == QLatin1String("noFile")) {
            // The recorder neither writes a file nor reports a path, so stopping finds no capture.
            m_rec->createFile = false;
            m_rec->yieldPath = false;
        } else if (setup == QLatin1String("record500") || setup == QLatin1String("import500")) {
            // The same 413 reply with a detail serves both the recording and the import upload.
            m_server->script(ScriptedReply::http(413, refused));
        } else if (setup == QLatin1String("recordPollDrop")) {
            m_server->script(ScriptedReply::json(R"({"id":"d"})"));
            // The connection is closed on the first poll, which the client reports as a socket
            // error.
            m_server->script(ScriptedReply::drop());
        } else if (setup == QLatin1String("noId")) {
            // A missing id and a null id are both expected to give the same no-session error.
            m_server->script(ScriptedReply::json(R"({"session":"x"})"));
        } else if (setup == QLatin1String("nullId")) {
            m_server->script(ScriptedReply::json(R"({"id":null})"));
        } else if (setup == QLatin1String("importPoll500")) {
            m_server->script(ScriptedReply::json(R"({"id":"e"})"));
            m_server->script(ScriptedReply::json(R"({"status":"queued"})"));
            m_server->script(ScriptedReply::http(404, R"({"detail":"会话不存在"})"));
        }

        // The first five setups go through the microphone, the rest through an import.
        const bool record = QStringList{"deny", "failStart", "noFile", "record500", "recordPollDrop"}.contains(setup);
        if (record) {
            tap("startRecordCard");
            // Denied permission and a failed start never enter recording, so no stop tap follows.
            if (setup != QLatin1String("deny") && setup != QLatin1String("failStart")) {
                QTRY_VERIFY(state()->recording());
                tap("startRecordCard");
            }
        } else {
            // An empty byte array writes a zero-length file for the empty-file row.
            importFile(writeFile(QStringLiteral("f.mp3"), setup == QLatin1String("emptyFile") ? "" : "abc"));
        }
        QTRY_COMPARE(state()->status(), status);
        QVERIFY(!state()->busy());
        QVERIFY(!state()->recording());
        QCOMPARE(shown("statusError"), error);
        QCOMPARE(shown("statusHeadline"), QStringLiteral("● ") + status);
        QVERIFY(card("importAudioCard")->isTappable());
        QVERIFY(card("startRecordCard")->isTappable());
    }

    // Polls stop at the deadline (injected short) with the time-out texts; the last transcript stays.
    void pollDeadline() {
        // A 60 ms deadline ends the job long before the 400 transcribing replies are used up.
        makeContainer(WorkbenchTimings{20, 5, 60});
        openPage();
        m_server->script(ScriptedReply::json(R"({"id":"slow"})"));
        for (int i = 0; i < 400; ++i)
            m_server->script(ScriptedReply::json(R"({"status":"transcribing","transcript":"部分"})"));
        importFile(writeFile(QStringLiteral("long.mp3"), "abc"));
        QTRY_COMPARE(state()->status(), QStringLiteral("超时"));
        QCOMPARE(shown("statusError"), QStringLiteral("处理超时，请稍后重试或缩短音频"));
        QCOMPARE(shown("resultText", "transcriptCard"), QStringLiteral("部分"));
        // At least the upload and one poll must have gone out before the time-out.
        const int sent = int(m_server->requests().size());
        QVERIFY(sent >= 2);
        // After the time-out no further poll may be sent, even after 50 ms.
        QTest::qWait(50);
        QCOMPARE(int(m_server->requests().size()), sent);
    }

    // Leaving the page while it polls: nothing further is sent, and the page comes back idle.
    void leavingStopsPolling() {
        // A 40 ms poll interval makes the 200 ms wait below span five intervals.
        makeContainer(WorkbenchTimings{20, 40, 5000});
        // The full application with its router, not a bare window; as a local it and its pages go
        // at the end of this function, before cleanup drops the container.
        MireloApp app(*m_container);
        app.resize(900, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY(app.router().push(QStringLiteral("/workbench")));
        // The page is taken from the router's pushed pages, so tap and state work on it as on an
        // opened page.
        m_page = qobject_cast<WorkbenchPage*>(app.router().pushedPages().last());
        QVERIFY(m_page);
        m_window.reset();
        m_server->script(ScriptedReply::json(R"({"id":"gone"})"));
        for (int i = 0; i < 50; ++i)
            m_server->script(ScriptedReply::json(R"({"status":"queued"})"));
        tap("importAudioCard");
        QFileDialog* d = nullptr;
        // The dialog is looked up under the application, since this page does not live in
        // m_window, which dialog() searches.
        QTRY_VERIFY((d = app.findChild<QFileDialog*>()) && d->isVisible());
        d->selectFile(writeFile(QStringLiteral("a.mp3"), "abc"));
        static_cast<QDialog*>(d)->accept();
        // Two requests mean the upload and the first poll have gone out, so polling is under way
        // when the page is left.
        QTRY_COMPARE(m_server->requests().size(), 2);
        app.router().back();
        // The guarded pointer turns null only when the page object is destroyed.
        QTRY_VERIFY(!m_page);
        // A poll already on the wire when the page left may still land; none may follow it.
        QTest::qWait(60);
        const int sent = int(m_server->requests().size());
        QTest::qWait(200); // five poll intervals
        QCOMPARE(int(m_server->requests().size()), sent);

        // A second visit builds a new page whose state starts idle, with no transcript or session
        // carried over.
        QVERIFY(app.router().push(QStringLiteral("/workbench")));
        auto* again = qobject_cast<WorkbenchPage*>(app.router().pushedPages().last());
        QCOMPARE(again->state()->status(), QStringLiteral("空闲 · 点击开始或导入音频"));
        QVERIFY(again->state()->transcript().isEmpty());
        QVERIFY(!again->state()->sessionId());
    }

    // Leaving while recording releases the microphone: nothing else could stop it.
    void leavingWhileRecordingCancels() {
        openPage();
        tap("startRecordCard");
        QTRY_VERIFY(state()->recording());
        QVERIFY(m_rec->recording);
        m_window.reset();
        QTRY_VERIFY(!m_rec->recording);
        // The recorder service held by the container must itself report idle, not only the fake
        // underneath it.
        QVERIFY(m_container->read(audioRecorderProvider).isIdle());
    }

    // Breakpoints: the action row goes side by side at 520 px and the result row at 640 px, so
    // 420, 620 and 900 cover none, one and both.
    void layoutSwitches_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("actionsSide");
        QTest::addColumn<bool>("resultsSide");
        QTest::newRow("narrow") << 420 << false << false;
        QTest::newRow("middle") << 620 << true << false;
        QTest::newRow("wide") << 900 << true << true;
    }
    void layoutSwitches() {
        QFETCH(int, width);
        QFETCH(bool, actionsSide);
        QFETCH(bool, resultsSide);
        openPage(width);
        auto* actions = m_page->findChild<BreakpointRow*>(QStringLiteral("actionRow"));
        auto* results = m_page->findChild<BreakpointRow*>(QStringLiteral("resultRow"));
        // QTRY because the rows may switch only after the first layout pass settles.
        QTRY_COMPARE(actions->isSideBySide(), actionsSide);
        QCOMPARE(actions->isSideBySide(), actions->width() >= 520);
        QCOMPARE(results->isSideBySide(), resultsSide);
        QCOMPARE(results->isSideBySide(), results->width() >= 640);
        BrutalCard* start = card("startRecordCard");
        BrutalCard* import = card("importAudioCard");
        if (actionsSide) {
            QCOMPARE(start->y(), import->y());
            QVERIFY(start->x() < import->x());
            // 3 : 2
            QVERIFY(qAbs(start->width() * 2 - import->width() * 3) <= 10);
        } else {
            QVERIFY(start->y() < import->y());
            QCOMPARE(start->width(), import->width());
        }
        BrutalCard* t = card("transcriptCard");
        BrutalCard* s = card("summaryCard");
        if (resultsSide) {
            QCOMPARE(t->y(), s->y());
            // Side by side the two result cards share the width evenly, within 1 px of rounding.
            QVERIFY(qAbs(t->width() - s->width()) <= 1);
        } else {
            QVERIFY(t->y() < s->y());
        }
    }

    // Pictures of each state, narrow and wide, for people to look at (only with MIRELO_SHOTS_DIR set).
    void screenshots_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 480;
        QTest::newRow("wide") << 900;
    }
    // Walks the page through idle, recording, uploading, polling and three terminal states, saving
    // one picture each.
    void screenshots() {
        if (!shotsWanted())
            QSKIP("MIRELO_SHOTS_DIR is not set");
        QFETCH(int, width);
        // The suffix follows the 520 px action-row breakpoint.
        const QString w = width < 520 ? QStringLiteral("narrow") : QStringLiteral("wide");
        // A held reply leaves a request unanswered so the page is caught mid-job.
        const ScriptedReply hold{{}, 0, ScriptedReply::End::Hold};
        openPage(width);
        m_window->resize(width, 900);
        saveShot(m_window.get(), QStringLiteral("workbench-%1-1-idle").arg(w));
        tap("startRecordCard");
        QTRY_VERIFY(state()->recording());
        // Just over a second, so the elapsed timer has moved past 00:00 in the recording picture.
        QTest::qWait(1100);
        saveShot(m_window.get(), QStringLiteral("workbench-%1-2-recording").arg(w));
        m_server->script(hold);
        tap("startRecordCard");
        // With the upload held, the page stays in its uploading state for the picture.
        QTRY_COMPARE(m_server->requests().size(), 1);
        saveShot(m_window.get(), QStringLiteral("workbench-%1-3-uploading").arg(w));
        // The window goes before makeContainer replaces the container it was built over.
        m_window.reset();

        makeContainer(WorkbenchTimings{20, 5, 5000});
        openPage(width);
        m_server->script(ScriptedReply::json(R"({"id":"7f3c2a9e"})"));
        m_server->script(ScriptedReply::json(R"({"status":"transcribing","transcript":"大家好，今天我们讨论第三季度的发布计划。"})"));
        m_server->script(hold);
        importFile(writeFile(QStringLiteral("周会录音.m4a"), "abc"));
        QTRY_COMPARE(m_server->requests().size(), 3);
        saveShot(m_window.get(), QStringLiteral("workbench-%1-4-polling").arg(w));
        m_window.reset();

        const char* ends[] = {
            R"({"status":"ready","transcript":"大家好，今天我们讨论第三季度的发布计划。首先是桌面端，需要在十月底前完成托盘和快捷键。其次是服务端扩容。","summary":"## 要点\n- 桌面端十月底完成托盘与快捷键\n- 服务端扩容\n\n## 待办\n- 小王：整理发布清单"})",
            R"({"status":"partial_ready","transcript":"大家好，今天我们讨论第三季度的发布计划。","summary":null,"error":"纪要生成失败：模型超时"})",
            R"({"status":"failed","error":"音频无法解码"})"};
        const char* names[] = {"5-ready", "6-partial", "7-failed"};
        // Each terminal state gets a new container, server and window so its two scripted replies
        // are the only ones queued.
        for (int i = 0; i < 3; ++i) {
            makeContainer(WorkbenchTimings{20, 5, 5000});
            openPage(width);
            m_server->script(ScriptedReply::json(R"({"id":"7f3c2a9e"})"));
            m_server->script(ScriptedReply::json(ends[i]));
            importFile(writeFile(QStringLiteral("周会录音.m4a"), "abc"));
            QTRY_VERIFY(!state()->busy() && state()->sessionId());
            saveShot(m_window.get(), QStringLiteral("workbench-%1-%2").arg(w, QLatin1String(names[i])));
            m_window.reset();
        }
    }
};

// Creates the application object and runs every private slot of the test class.
QTEST_MAIN(TestUiWorkbench)
#include "test_ui_workbench.moc"
