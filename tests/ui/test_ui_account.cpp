// The account tab driven as a person would, against real HTTP servers on 127.0.0.1 for the service's /health and
// for the download site's version file.
#include "api/scripted_server.h"
#include "app/mirelo_app.h"
#include "features/account/account_page.h"
#include "features/onboarding/onboarding.h"
#include "providers/provider_container.h"
#include "providers/providers.h"
#include "app/app_router.h"
#include "api/api_client.h"
#include "api/app_update_service.h"
#include "shots.h"
#include "theme/theme.h"
#include "widgets/modal_overlay.h"
#include "widgets/snack_bar.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Package info fixed at version 1.0.0, build 5, so the version badge reads v1.0.0（5）. An update
// check compares the version file against these values.
class FixedPackageInfo : public PackageInfoService {
public:
    QCoro::Task<PackageInfo> fromPlatform() override { co_return PackageInfo{QStringLiteral("1.0.0"), QStringLiteral("5")}; }
};

// Records each URL the page asks to open instead of opening it. It returns answer as the launch
// result, so a test can make the system refuse a link by setting answer to false.
class RecordingLauncher : public UrlLauncher {
public:
    QList<QUrl> opened;
    bool answer = true;
    QCoro::Task<bool> launchUrl(QUrl url, LaunchMode) override {
        opened << url;
        co_return answer;
    }
};

// Neither provider field is mock, so by default the page shows the note for a real back end and no
// error.
const QByteArray kRealHealth = QByteArrayLiteral("{\"status\":\"ok\",\"asr_provider\":\"volc\",\"llm_provider\":\"doubao\"}");

} // namespace

class TestUiAccount : public QObject {
    Q_OBJECT

private:
    // m_api serves /health for the api client, and m_site serves the version file. Both are built
    // fresh in init and dropped in cleanup.
    std::unique_ptr<ScriptedServer> m_api;
    std::unique_ptr<ScriptedServer> m_site;
    std::unique_ptr<ProviderContainer> m_container;
    // Shared between the update service built in openPage and the test, which reads opened
    // afterwards.
    std::shared_ptr<RecordingLauncher> m_launcher;
    std::unique_ptr<QWidget> m_window;
    // The page is owned by m_window, so a QPointer is used rather than an owning pointer; it goes
    // null when cleanup resets the window.
    QPointer<AccountPage> m_page;
    // Read by the api client override each time the provider builds a client. Changing it and then
    // invalidating the provider points the next client at another server.
    QString m_base; // the service address in force, as 设置 would store it

    // The health reply is scripted before the page is built, so the page's first refresh finds it.
    // Returns only after that refresh has ended and the package info has arrived, because the
    // checks that follow read labels those two fill.
    void openPage(const QByteArray& health = kRealHealth) {
        m_api->script(ScriptedReply::json(health));
        auto info = std::make_shared<FixedPackageInfo>();
        AccountPageOptions options;
        options.packageInfo = info;
        // The update service reads the version file from m_site and hands links to the recording
        // launcher. It also gets the same fixed package info the page shows.
        options.updateService =
            std::make_shared<AppUpdateService>(std::make_shared<HttpClient>(), info, m_launcher, m_site->baseUrl());
        m_window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        m_page = new AccountPage(*m_container, options, m_window.get());
        layout->addWidget(m_page);
        m_window->resize(720, 1100);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QTRY_VERIFY(!m_page->state()->refreshing());
        QTRY_VERIFY(m_page->state()->packageInfo());
    }
    // Returns the literal "<hidden>" for a label not visible within the page, so a single string
    // compare checks both visibility and text. The named label must exist.
    QString shown(const char* name) {
        auto* l = m_page->findChild<QLabel*>(QLatin1String(name));
        return l->isVisibleTo(m_page) ? l->text() : QStringLiteral("<hidden>");
    }
    QPushButton* checkButton() { return m_page->findChild<QPushButton*>(QStringLiteral("checkUpdate")); }
    // Returns the last overlay in the window's open list, or nullptr when none is open.
    // QTRY_VERIFY(overlay()) therefore waits for a dialog to appear.
    ModalOverlay* overlay() {
        const auto list = ModalOverlay::openIn(m_window.get());
        return list.isEmpty() ? nullptr : list.last();
    }
    // Requires an open overlay containing a label with that name.
    QString dialogText(const char* name) { return overlay()->findChild<QLabel*>(QLatin1String(name))->text(); }

private Q_SLOTS:
    // The window looks as in the application (screenshots), and stock widgets take the theme's style.
    void initTestCase() { applyAppTheme(); }
    // Each test gets new servers and a new container. Only the api client provider is overridden,
    // so everything else the page reads is built normally.
    void init() {
        m_api = std::make_unique<ScriptedServer>();
        m_site = std::make_unique<ScriptedServer>();
        m_container = std::make_unique<ProviderContainer>();
        m_base = m_api->baseUrl();
        m_container->overrideProvider(apiClientProvider,
                                      [this](ProviderContainer&) { return std::make_shared<ApiClient>(m_base); });
        m_launcher = std::make_shared<RecordingLauncher>();
    }
    // The window, and with it the page, goes first. Only then are the container it reads from and
    // the servers it talks to destroyed.
    void cleanup() {
        m_window.reset();
        m_container.reset();
        m_api.reset();
        m_site.reset();
    }

    // Columns: the health body, then the expected backend line, note and error label, each
    // "<hidden>" when it should not be visible. Either provider being mock gives the configuration
    // note. A missing or null field shows "—", and a number or boolean is shown as its JSON text,
    // e.g. 3 and true. A body that is not an object counts as a failed check: only the error line
    // naming the health address shows.
    void health_data() {
        const QString mockNote = QStringLiteral("生产未配置 KEY：口述会提示「服务未配置」。在服务器 .env 配火山/豆包 KEY 并 "
                                                "systemctl restart 后即真识别（见 ") +
                                 accountAdminAddressWithoutScheme() + QStringLiteral("）。");
        const QString real = QStringLiteral("已接入真实识别 / 模型。");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("error");
        const QString hidden = QStringLiteral("<hidden>");
        QTest::newRow("mock asr") << QByteArray(R"({"asr_provider":"mock","llm_provider":"doubao"})")
                                  << "ASR：mock · LLM：doubao" << mockNote << hidden;
        QTest::newRow("mock llm") << QByteArray(R"({"asr_provider":"volc","llm_provider":"mock"})")
                                  << "ASR：volc · LLM：mock" << mockNote << hidden;
        QTest::newRow("neither key") << QByteArray(R"({"status":"ok"})") << "ASR：— · LLM：—" << real << hidden;
        QTest::newRow("null values") << QByteArray(R"({"asr_provider":null,"llm_provider":null})")
                                     << "ASR：— · LLM：—" << real << hidden;
        QTest::newRow("non-text values") << QByteArray(R"({"asr_provider":3,"llm_provider":true})")
                                         << "ASR：3 · LLM：true" << real << hidden;
        QTest::newRow("not an object") << QByteArray("[1]") << hidden << hidden
                                       << QStringLiteral("无法连接 ") + accountHealthAddress();
    }
    void health() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, line);
        QFETCH(QString, note);
        QFETCH(QString, error);
        openPage(reply);
        // Confirms the page's first request went to /health on the scripted service.
        QCOMPARE(m_api->requests().first().target, QByteArray("/health"));
        QCOMPARE(shown("backendLine"), line);
        QCOMPARE(shown("backendNote"), note);
        QCOMPARE(shown("healthError"), error);
        // The admin line and the footer show the build's fixed addresses. The next check also
        // proves they never contain the test server's port.
        QCOMPARE(shown("adminLine"), QStringLiteral("管理说明：") + accountAdminAddress());
        // Fixed texts: the production service of the build, not the address in use.
        QCOMPARE(shown("footerApi"), QStringLiteral("API: ") + builtInApiBaseUrl());
        QVERIFY(!shown("adminLine").contains(QString::number(m_api->port())));
        QVERIFY(accountAdminAddress().endsWith(QLatin1String("/admin")));
        QCOMPARE(shown("versionBadge"), QStringLiteral("v1.0.0（5）"));
        // The screenshot name is built from the data tag with spaces turned into hyphens, e.g.
        // "mock asr" becomes account-mock-asr.
        saveShot(m_window.get(), QStringLiteral("account-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    }

    // 服务地址 changed in 设置 while the page is open (the settings applier drops the container's client): the next
    // refresh asks the new service, and the old one is not asked again.
    void refreshFollowsTheAddressInForce() {
        openPage();
        QCOMPARE(m_api->requests().size(), 1);
        // A second server holds the reply that the refresh must reach. It lives only for this
        // test.
        ScriptedServer next;
        next.script(ScriptedReply::json(R"({"asr_provider":"local","llm_provider":"none"})"));
        m_base = next.baseUrl();
        // Changing m_base alone is not enough, because the container keeps the client it already
        // built. Invalidating makes the next read call the override again, which uses the new
        // base.
        m_container->invalidate(apiClientProvider);
        QTest::mouseClick(m_page->findChild<QToolButton*>(QStringLiteral("refreshHealth")), Qt::LeftButton);
        QTRY_VERIFY(!m_page->state()->refreshing());
        QCOMPARE(next.requests().size(), 1);
        QCOMPARE(next.requests().first().target, QByteArray("/health"));
        // The first server still has only the request from opening the page.
        QCOMPARE(m_api->requests().size(), 1);
        QCOMPARE(shown("backendLine"), QStringLiteral("ASR：local · LLM：none"));
    }

    void refreshAfterFailure() {
        // The body is not JSON, so the first refresh fails and the error line shows.
        openPage("oops");
        QCOMPARE(shown("healthError"), QStringLiteral("无法连接 ") + accountHealthAddress());
        auto* refresh = m_page->findChild<QToolButton*>(QStringLiteral("refreshHealth"));
        QCOMPARE(refresh->accessibleName(), QStringLiteral("刷新"));
        ScriptedReply slow = ScriptedReply::json(R"({"asr_provider":"mock"})");
        // The 300 ms delay keeps the second refresh in flight long enough to observe its busy
        // state right after the click.
        slow.delayMs = 300;
        m_api->script(slow);
        QTest::mouseClick(refresh, Qt::LeftButton);
        // Checked synchronously after the click, before the delayed reply can arrive.
        QVERIFY(m_page->state()->refreshing());
        QVERIFY(!refresh->isVisible());
        QCOMPARE(shown("healthError"), QStringLiteral("<hidden>")); // cleared while asking again
        QTRY_VERIFY(!m_page->state()->refreshing());
        QVERIFY(refresh->isVisible() && refresh->isEnabled());
        // The reply names no LLM provider, so that half shows "—".
        QCOMPARE(shown("backendLine"), QStringLiteral("ASR：mock · LLM：—"));
    }

    // Two layouts of the version file. In the first, version and build sit under android as text
    // and the notes are non-empty. In the second, version is top level, build is a number and the
    // notes are empty. The empty notes drop their paragraph and its blank line from the body.
    void newVersionDialog_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("body");
        QTest::newRow("with notes")
            << QByteArray("{\"android\":{\"version\":\"1.2.0\",\"build\":\"7\",\"apkUrl\":\"https://dl.example/m.apk\"},\"notes\":\"修复若干问题\"}")
            << "当前：v1.0.0（5）\n最新：v1.2.0（7）\n\n修复若干问题\n\n将打开官方 APK 下载链接。";
        QTest::newRow("empty notes")
            << QByteArray("{\"version\":\"1.1.0\",\"build\":6,\"notes\":\"\",\"android\":{\"apkUrl\":\"https://dl.example/m.apk\"}}")
            << "当前：v1.0.0（5）\n最新：v1.1.0（6）\n\n将打开官方 APK 下载链接。";
    }
    void newVersionDialog() {
        QFETCH(QByteArray, file);
        QFETCH(QString, body);
        openPage();
        m_site->script(ScriptedReply::json(file));
        QTest::mouseClick(checkButton(), Qt::LeftButton);
        QTRY_VERIFY(overlay());
        // The check asks the site for its version file at a fixed path.
        QCOMPARE(m_site->requests().first().target, QByteArray("/download/version.json"));
        QCOMPARE(dialogText("alertTitle"), QStringLiteral("发现新版本"));
        QCOMPARE(dialogText("alertBody"), body);
        QCOMPARE(overlay()->findChild<QPushButton*>(QStringLiteral("alertCancel"))->text(), QStringLiteral("稍后"));
        saveShot(m_window.get(), QStringLiteral("account-dialog-new-version"));
        // The check lasts while its dialog is open.
        QCOMPARE(checkButton()->text(), QStringLiteral("检查中…"));
        QVERIFY(!checkButton()->isEnabled());
        auto* confirm = overlay()->findChild<QPushButton*>(QStringLiteral("alertConfirm"));
        QCOMPARE(confirm->text(), QStringLiteral("前往更新"));
        QTest::mouseClick(confirm, Qt::LeftButton);
        QTRY_VERIFY(!m_page->state()->checking());
        // Confirming opens exactly the apkUrl from the file, once. The launch succeeds, so no
        // snack bar follows.
        QCOMPARE(m_launcher->opened, QList<QUrl>{QUrl(QStringLiteral("https://dl.example/m.apk"))});
        QCOMPARE(checkButton()->text(), QStringLiteral("检查更新"));
        QVERIFY(checkButton()->isEnabled());
        QVERIFY(!SnackBarHost::of(m_page)->isShowing());
    }

    void upToDate() {
        openPage();
        // Version and build equal the fixed package info, so the page shows no dialog, reports
        // through the snack bar and opens nothing.
        m_site->script(ScriptedReply::json(R"({"version":"1.0.0","build":5})"));
        QTest::mouseClick(checkButton(), Qt::LeftButton);
        QTRY_VERIFY(!m_page->state()->checking());
        QVERIFY(!overlay());
        QCOMPARE(SnackBarHost::of(m_page)->currentText(), QStringLiteral("已是最新版本 v1.0.0（5）"));
        QVERIFY(m_launcher->opened.isEmpty());
    }

    // The no-information dialog: dismissing it opens nothing, confirming opens the default package address, and
    // a link the system refuses gives the snack bar.
    void noInformationDialog_data() {
        // Columns: how the dialog is closed, what the launcher answers, how many URLs get opened,
        // and the expected snack text (empty when none shows). Only confirm opens a link, and only
        // a refused link shows the snack text.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("launcherAnswer");
        QTest::addColumn<int>("opened");
        QTest::addColumn<QString>("snack");
        QTest::newRow("click outside") << "outside" << true << 0 << "";
        QTest::newRow("cancel") << "cancel" << true << 0 << "";
        QTest::newRow("open channel") << "confirm" << true << 1 << "";
        QTest::newRow("link refused") << "confirm" << false << 1 << "无法打开更新链接，请稍后重试";
    }
    void noInformationDialog() {
        QFETCH(QString, action);
        QFETCH(bool, launcherAnswer);
        QFETCH(int, opened);
        QFETCH(QString, snack);
        openPage();
        m_launcher->answer = launcherAnswer;
        // A 404 from the site gives the no-information dialog, whose body names the status.
        m_site->script(ScriptedReply::http(404, "not here", "text/plain"));
        QTest::mouseClick(checkButton(), Qt::LeftButton);
        QTRY_VERIFY(overlay());
        QCOMPARE(dialogText("alertTitle"), QStringLiteral("无法获取版本信息"));
        QCOMPARE(dialogText("alertBody"), QStringLiteral("版本接口 HTTP 404\n\n仍可前往官方渠道检查：下载 APK。"));
        if (action == QLatin1String("cancel"))
            saveShot(m_window.get(), QStringLiteral("account-dialog-no-information"));
        if (action == QLatin1String("outside"))
            QTest::mouseClick(overlay(), Qt::LeftButton, {}, QPoint(4, 4));
        else
            QTest::mouseClick(overlay()->findChild<QPushButton*>(action == QLatin1String("cancel")
                                                                     ? QStringLiteral("alertCancel")
                                                                     : QStringLiteral("alertConfirm")),
                              Qt::LeftButton);
        QTRY_VERIFY(!m_page->state()->checking());
        QVERIFY(!overlay());
        QCOMPARE(int(m_launcher->opened.size()), opened);
        if (opened)
            QCOMPARE(m_launcher->opened.first().toString(),
                     AppUpdateService(nullptr, nullptr, nullptr, m_site->baseUrl()).defaultApkUrl());
        // Folds "not showing" into an empty string, so one compare covers every row.
        QCOMPARE(SnackBarHost::of(m_page)->isShowing() ? SnackBarHost::of(m_page)->currentText() : QString(), snack);
        // Every way of closing the dialog ends the check and re-enables the button.
        QVERIFY(checkButton()->isEnabled());
    }

    void guideButtonOpensGuide() {
        openPage();
        auto* guide = m_page->findChild<QPushButton*>(QStringLiteral("openGuide"));
        QCOMPARE(guide->text(), QStringLiteral("查看新人指引"));
        QTest::mouseClick(guide, Qt::LeftButton);
        QTRY_VERIFY(overlay());
        // The guide opens in an overlay on the same window, not as a separate top-level.
        QVERIFY(overlay()->findChild<DesktopOnboardingDialog*>());
    }

    void helpRowShowsSnackBar() {
        openPage();
        QWidget* help = m_page->findChild<QWidget*>(QStringLiteral("helpRow"));
        QCOMPARE(help->accessibleName(), QStringLiteral("帮助与反馈"));
        QTest::mouseClick(help, Qt::LeftButton);
        // The help row only shows a fixed text in the snack bar; nothing is opened or pushed.
        QCOMPARE(SnackBarHost::of(m_page)->currentText(),
                 QStringLiteral("应用内口述 + 剪贴板；Android 可启用系统输入法（账户页有步骤）。反馈：mirelo.app"));
    }

    // Needs the whole app, because the privacy page is reached through the router rather than from
    // the page alone.
    void privacyRowPushesPrivacy() {
        // Scripted before the app is built, so the account page's health request finds a reply.
        m_api->script(ScriptedReply::json(R"({"asr_provider":"mock"})"));
        MireloApp app(*m_container);
        app.resize(900, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY(app.router().push(QStringLiteral("/account")));
        // In this shell the account page is branch 2; a null cast fails the test.
        auto* page = qobject_cast<AccountPage*>(app.router().shell()->branchPage(2));
        QVERIFY(page);
        QWidget* row = page->findChild<QWidget*>(QStringLiteral("privacyRow"));
        QCOMPARE(row->accessibleName(), QStringLiteral("隐私政策"));
        QTest::mouseClick(row, Qt::LeftButton);
        // Clicking the row pushes /privacy onto the router.
        QCOMPARE(app.router().location(), QStringLiteral("/privacy"));
    }
};

// Uses a full QApplication, which the widgets and windows these tests show require.
QTEST_MAIN(TestUiAccount)
#include "test_ui_account.moc"
