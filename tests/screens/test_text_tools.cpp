// The speak-edit and translate screens driven as a person would, each case run on both pages where their rules
// are the same: the real pages in the real window, the service played by a scripted HTTP server, a real SQLite
// store and the real copy channel.
#include "app/mirelo_app.h"
#include "screens/app_window.h"
#include "features/common/error_box.h"
#include "features/common/text_view.h"
#include "features/speak_edit/speak_edit_page.h"
#include "features/translate/translate_page.h"
#include "channel/method_channel.h"
#include "app/app_router.h"
#include "screen_fixture.h"
#include "widgets/app_bar.h"
#include "widgets/snack_bar.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

// Registers ScriptedReply as a metatype so it can be a QTest data column, as in replies_data, and
// be read back with QFETCH in replies.
Q_DECLARE_METATYPE(ScriptedReply)

class TextToolsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    // Each test creates the app in init and destroys it in cleanup, so no window or route state
    // carries over between cases.
    std::unique_ptr<MireloApp> app;
    // A QPointer becomes null when the page object is destroyed; leavingDuringRequest waits on
    // exactly that to know the page is gone after going back.
    QPointer<TextToolPage> page;

    // Pushes the route onto the app's router and keeps the resulting page; every test calls this
    // before touching any page widget.
    void open(const QString& route) {
        page = pushPage<TextToolPage>(*app, route);
        QVERIFY(page);
    }
    // Chooses the behaviour from the page's actual class, not from the route string; endpoint,
    // key, fill and controls all branch on it.
    bool isTranslate() const { return qobject_cast<TranslatePage*>(page.data()) != nullptr; }
    TextToolState* state() { return page->toolState(); }
    // Types into the page's fields: the text to work on, and for speak-edit the instruction.
    void fill(const QString& text, const QString& instruction) {
        // On the translate page only the input field is set and the instruction argument is
        // ignored, which lets blankInput pass an empty instruction for that row.
        if (auto* t = qobject_cast<TranslatePage*>(page.data())) {
            t->inputField()->setPlainText(text);
        } else {
            auto* s = qobject_cast<SpeakEditPage*>(page.data());
            s->selectedField()->setPlainText(text);
            s->instructionField()->setText(instruction);
        }
    }
    // Lists the widgets that must be disabled while a request is out: the run button, then the
    // page-specific ones (input and swap button for translate, selected text and instruction for
    // speak-edit).
    QList<QWidget*> controls() {
        QList<QWidget*> out{page->runButton()};
        if (auto* t = qobject_cast<TranslatePage*>(page.data()))
            out << t->inputField() << t->swapButton();
        else if (auto* s = qobject_cast<SpeakEditPage*>(page.data()))
            out << s->selectedField() << s->instructionField();
        return out;
    }
    // The request target that sent() filters on, so requests to other paths on the same server are
    // not counted.
    QByteArray endpoint() const { return isTranslate() ? "/v1/translate" : "/v1/speak-edit"; }
    // The JSON key each page reads its answer from; replies uses it to script a valid answer
    // before pressing retry.
    const char* key() const { return isTranslate() ? "translated" : "result"; }
    // Keeps the order in which the server received the requests, so index 0 is the first run and
    // index 1 the retry or the second run.
    QList<ReceivedRequest> sent() {
        QList<ReceivedRequest> out;
        for (const ReceivedRequest& r : f->server.requests())
            if (r.target == endpoint())
                out << r;
        return out;
    }
    void run() { QTest::mouseClick(page->runButton(), Qt::LeftButton); }

private Q_SLOTS:
    // Resets the channel host's shared state and builds a new fixture (scripted server, store,
    // container) for each test, then opens the app window into that container.
    void init() {
        MethodChannelHost::reset();
        f = std::make_unique<ScreenFixture>();
        QVERIFY(openAppWindow(app, *f->container));
    }
    // Destroys the app before the fixture, because the window was opened inside the fixture's
    // container.
    void cleanup() {
        app.reset();
        f.reset();
    }

    void openWithSampleTexts() {
        open("/speak-edit");
        auto* s = qobject_cast<SpeakEditPage*>(page.data());
        QCOMPARE(s->appBar()->title(), QStringLiteral("说话编辑"));
        QCOMPARE(s->selectedField()->toPlainText(), QStringLiteral("咱们下周把评审搞定，OK 的话就发钉钉。"));
        QCOMPARE(s->instructionField()->text(), QStringLiteral("改成更正式的语气"));
        QCOMPARE(s->instructionField()->placeholderText(), QStringLiteral("例如：缩短一点 / 改成正式语气 / 翻译成英文"));
        QCOMPARE(s->runButton()->text(), QStringLiteral("按指令改写"));
        QCOMPARE(s->selectedField()->accessibleName(), QStringLiteral("选中文本"));
        QVERIFY(!s->errorCard()->isVisible() && !s->resultCard()->isVisible());
        shoot(app.get(), "speak-edit-idle");
        // Pops the speak-edit page first, so the translate page is checked on its own on top of
        // the stack.
        app->router().back();
        open("/translate");
        auto* t = qobject_cast<TranslatePage*>(page.data());
        QCOMPARE(t->appBar()->title(), QStringLiteral("翻译"));
        QCOMPARE(t->inputField()->toPlainText(), QStringLiteral("把这条发到钉钉群里，提醒大家提交周报。"));
        QCOMPARE(t->inputField()->placeholderText(), QStringLiteral("输入或粘贴要翻译的内容"));
        QCOMPARE(t->directionView()->plainText(), QStringLiteral("中文 → 英文"));
        QCOMPARE(t->runButton()->text(), QStringLiteral("开始翻译"));
        QCOMPARE(t->swapButton()->accessibleName(), QStringLiteral("切换方向"));
        shoot(app.get(), "translate-idle");
    }

    // Sent and stored trimmed; the record's raw text is the instruction (speak-edit) or the input (translate).
    void mainPath_data() {
        QTest::addColumn<QString>("route");
        QTest::newRow("speak-edit") << "/speak-edit";
        QTest::newRow("translate") << "/translate";
    }
    void mainPath() {
        QFETCH(QString, route);
        open(route);
        // The padding must not reach the request or the store: "  咱们下周把评审搞定  \n" is expected as
        // "咱们下周把评审搞定" in the body and in rawText.
        fill(QStringLiteral("  咱们下周把评审搞定  \n"), QStringLiteral("  改成正式语气 "));
        ScriptedReply reply = ScriptedReply::json(isTranslate() ? R"({"translated":"Finish the review."})"
                                                                : R"({"result":"我们计划下周完成评审。"})");
        // The 200 ms delay keeps the request outstanding, so the busy state can be checked right
        // after the click without waiting.
        reply.delayMs = 200;
        f->server.script(reply);
        run();
        // Checked without QTRY: busy, the busy label and the disabled controls must all be in
        // place as soon as the click has been handled.
        QVERIFY(state()->busy);
        QCOMPARE(page->runButton()->text().trimmed(), isTranslate() ? QStringLiteral("翻译中…") : QStringLiteral("处理中…"));
        for (QWidget* w : controls())
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        shoot(app.get(), isTranslate() ? "translate-busy" : "speak-edit-busy");
        // QTRY_VERIFY keeps processing events until the delayed reply has been handled and busy is
        // cleared.
        QTRY_VERIFY(!state()->busy);
        for (QWidget* w : controls())
            QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));

        const auto requests = sent();
        QCOMPARE(requests.size(), 1);
        const std::string body = requests[0].body.toStdString();
        const QString expected = isTranslate() ? QStringLiteral("Finish the review.")
                                               : QStringLiteral("我们计划下周完成评审。");
        // Translate always sends source_lang and target_lang, and here they follow the default
        // direction shown on the page (Chinese to English).
        if (isTranslate())
            QCOMPARE(QString::fromStdString(body),
                     QStringLiteral(R"({"text":"咱们下周把评审搞定","source_lang":"zh","target_lang":"en"})"));
        else
            QCOMPARE(QString::fromStdString(body),
                     QStringLiteral(R"({"selected_text":"咱们下周把评审搞定","instruction":"改成正式语气"})"));
        QVERIFY(page->resultCard()->isVisible());
        QVERIFY(!page->errorCard()->isVisible());
        QCOMPARE(page->resultView()->plainText(), expected);
        // Reads back from the SQLite store: exactly one history record per successful run.
        const QList<HistoryItem> records = f->store->loadHistory();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].mode, isTranslate() ? QStringLiteral("translate") : QStringLiteral("speak_edit"));
        QCOMPARE(records[0].rawText, isTranslate() ? QStringLiteral("咱们下周把评审搞定") : QStringLiteral("改成正式语气"));
        QCOMPARE(records[0].resultText, expected);
        shoot(app.get(), isTranslate() ? "translate-result" : "speak-edit-result");

        // Clears the clipboard first, so the check below cannot pass on text left over from an
        // earlier run.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(page->copyButton(), Qt::LeftButton);
        // Polled with QTRY, since the copy and the snack bar may only take effect after further
        // event processing.
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), expected);
        QTRY_COMPARE(app->snackBars()->currentText(), QStringLiteral("已复制到剪贴板"));
    }

    // Builds six rows per route. The error column names the exact failure-card text, and an empty
    // value means the reply must leave the page with no card and no result.
    void replies_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QString>("error"); // empty: no failure card
        for (const char* route : {"/speak-edit", "/translate"}) {
            // The field name matches the page, so that the null, empty and number rows malform the
            // field that page actually reads.
            const QByteArray key = QByteArray(route) == "/translate" ? "translated" : "result";
            const QByteArray r = route;
            // A missing key, null and an empty string are all treated as no result: nothing is
            // shown, no card appears and nothing is stored.
            QTest::newRow(r + " key missing") << route << ScriptedReply::json("{}") << "";
            QTest::newRow(r + " null") << route << ScriptedReply::json("{\"" + key + "\":null}") << "";
            QTest::newRow(r + " empty") << route << ScriptedReply::json("{\"" + key + "\":\"\"}") << "";
            // The full expected text is given, but replies compares only its "请求失败：TypeError: "
            // prefix (see the branch at the TypeError check).
            QTest::newRow(r + " a number") << route << ScriptedReply::json("{\"" + key + "\":3}")
                                          << "请求失败：TypeError: \"" + QString::fromLatin1(key) +
                                                 "\" must be a string, not a number\n若持续失败，请刷新页面或检查网络。";
            // The body's "detail" value is carried into the message after "API 500: ".
            QTest::newRow(r + " status 500") << route << ScriptedReply::http(500, R"({"detail":"模型超载"})")
                                             << "请求失败：Exception: API 500: 模型超载\n若持续失败，请刷新页面或检查网络。";
            QTest::newRow(r + " connection dropped") << route << ScriptedReply::drop()
                                                     << "当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。";
        }
    }
    void replies() {
        QFETCH(QString, route);
        QFETCH(ScriptedReply, reply);
        QFETCH(QString, error);
        open(route);
        f->server.script(reply);
        run();
        QTRY_VERIFY(!state()->busy);
        QCOMPARE(sent().size(), 1);
        QVERIFY(!page->resultCard()->isVisible());
        QCOMPARE(page->errorCard()->isVisible(), !error.isEmpty());
        // Messages without TypeError are compared in full; TypeError messages only have their
        // prefix checked below.
        if (!error.isEmpty() && !error.contains(QLatin1String("TypeError")))
            QCOMPARE(page->errorCard()->message(), error);
        if (error.contains(QLatin1String("TypeError")))
            QVERIFY(page->errorCard()->message().startsWith(QStringLiteral("请求失败：TypeError: ")));
        // None of these replies may create a history record, whether or not a card is shown.
        QCOMPARE(f->store->loadHistory().size(), 0);
        if (!error.isEmpty()) {
            // The screenshot name is the route without its leading slash, e.g. "/translate" gives
            // "translate-error".
            shoot(app.get(), QStringLiteral("%1-error").arg(route.mid(1)));
            // "重试" repeats the same request.
            f->server.script(ScriptedReply::json("{\"" + QByteArray(key()) + "\":\"好\"}"));
            QTest::mouseClick(page->errorCard()->retryButton(), Qt::LeftButton);
            QTRY_VERIFY(page->resultCard()->isVisible());
            QCOMPARE(sent().size(), 2);
            // The retry's body must equal the first run's body byte for byte.
            QCOMPARE(sent()[1].body, sent()[0].body);
            QVERIFY(!page->errorCard()->isVisible());
            // The successful retry is the first and only stored record.
            QCOMPARE(f->store->loadHistory().size(), 1);
        }
    }

    // Fields of spaces only count as empty: the message, the retry button, nothing sent.
    void blankInput_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<QString>("message");
        QTest::newRow("speak-edit, blank text") << "/speak-edit" << "   " << "改短" << "请填写选中文本与改写指令。";
        QTest::newRow("speak-edit, blank instruction") << "/speak-edit" << "正文" << " \n " << "请填写选中文本与改写指令。";
        QTest::newRow("translate, blank") << "/translate" << " \n\t " << "" << "请先输入要翻译的内容。";
    }
    void blankInput() {
        QFETCH(QString, route);
        QFETCH(QString, text);
        QFETCH(QString, instruction);
        QFETCH(QString, message);
        open(route);
        fill(text, instruction);
        run();
        // Validation happens on the click itself, so the card is checked without waiting.
        QVERIFY(page->errorCard()->isVisible());
        QCOMPARE(page->errorCard()->message(), message);
        QVERIFY(page->errorCard()->retryButton()->isVisible());
        QVERIFY(!state()->busy);
        // Retrying with the fields still blank runs the same validation again and shows the same
        // message.
        QTest::mouseClick(page->errorCard()->retryButton(), Qt::LeftButton);
        QCOMPARE(page->errorCard()->message(), message);
        // Gives any stray request 30 ms to reach the server, then checks every request the server
        // received, not only those to this page's endpoint.
        QTest::qWait(30);
        QCOMPARE(f->server.requests().size(), 0);
    }

    // The direction is the one shown: Chinese text sent "英文 → 中文" goes out with "source_lang" "en"; flipping
    // keeps the translation on screen until the next run.
    void directionSwitch() {
        open("/translate");
        auto* t = qobject_cast<TranslatePage*>(page.data());
        f->server.script(ScriptedReply::json(R"({"translated":"Post this."})"));
        run();
        QTRY_VERIFY(page->resultCard()->isVisible());
        // Swapping changes the shown direction but leaves the earlier result card and text in
        // place.
        QTest::mouseClick(t->swapButton(), Qt::LeftButton);
        QCOMPARE(t->directionView()->plainText(), QStringLiteral("英文 → 中文"));
        QVERIFY(page->resultCard()->isVisible());
        QCOMPARE(page->resultView()->plainText(), QStringLiteral("Post this."));
        f->server.script(ScriptedReply::json(R"({"translated":"发这个。"})"));
        run();
        QTRY_COMPARE(page->resultView()->plainText(), QStringLiteral("发这个。"));
        // Index 1 is the run made after the swap; the text is still the page's default input,
        // unchanged.
        const Json body = Json::parse(sent()[1].body.toStdString());
        QVERIFY(body["source_lang"] == "en");
        QVERIFY(body["target_lang"] == "zh");
        QVERIFY(body["text"] == "把这条发到钉钉群里，提醒大家提交周报。");
        // A second swap restores the default direction label.
        QTest::mouseClick(t->swapButton(), Qt::LeftButton);
        QCOMPARE(t->directionView()->plainText(), QStringLiteral("中文 → 英文"));
    }

    // Closing the page while the request is out: the reply is dropped, no record is written.
    void leavingDuringRequest_data() { mainPath_data(); }
    void leavingDuringRequest() {
        QFETCH(QString, route);
        open(route);
        ScriptedReply reply = ScriptedReply::json(isTranslate() ? R"({"translated":"late"})" : R"({"result":"late"})");
        // The 250 ms delay keeps the request outstanding while the back button is pressed.
        reply.delayMs = 250;
        f->server.script(reply);
        run();
        QVERIFY(state()->busy);
        QTest::mouseClick(page->appBar()->backButton(), Qt::LeftButton);
        // Waits until the QPointer has been nulled, meaning the page object was destroyed.
        QTRY_VERIFY(!page);
        QTRY_COMPARE(f->server.requests().size(), 1);
        // Waits 500 ms, well past the 250 ms reply delay, so a late reply has had time to arrive
        // before checking that nothing was stored.
        QTest::qWait(500);
        QCOMPARE(f->store->loadHistory().size(), 0);
    }

    // A save that fails after a good reply turns the run into a failure and clears the result.
    void failedSaveIsAFailure() {
        open("/translate");
        // Every store write now throws StorageError, so the good reply fails at the save step and
        // the expected message includes "disk full".
        f->store->_h().setWriteFaultHook([] { throw StorageError(QStringLiteral("disk full")); });
        f->server.script(ScriptedReply::json(R"({"translated":"ok"})"));
        run();
        QTRY_VERIFY(!state()->busy);
        QVERIFY(page->errorCard()->isVisible());
        QCOMPARE(page->errorCard()->message(),
                 QStringLiteral("请求失败：StorageException: disk full\n若持续失败，请刷新页面或检查网络。"));
        QVERIFY(!page->resultCard()->isVisible());
        // Sets an empty hook in place of the throwing one once the failure has been checked.
        f->store->_h().setWriteFaultHook({});
    }
};

// Builds the application object and runs each private slot as a test case, with init before and
// cleanup after each one.
QTEST_MAIN(TextToolsTest)
#include "test_text_tools.moc"
