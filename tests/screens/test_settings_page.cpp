// The page "设置" in the real window over real SQLite boxes: every control named, each setting stored in
// "desktop_prefs_v1" as it changes, 测试连接 against a scripted /health on 127.0.0.1, 清空本地历史 only after
// confirmation, and the service address taking effect for the next request.
#include "app/mirelo_app.h"
#include "screens/app_window.h"
#include "store/desktop_prefs.h"
#include "shell/settings_applier.h"
#include "features/common/alert_overlay.h"
#include "features/settings/desktop_shortcut.h"
#include "features/settings/settings_page.h"
#include "features/settings/speech_section.h"
#include "app/app_router.h"
#include "api/local_service.h"
#include "features/home/hub_banner.h"
#include "providers/providers.h"
#include "screen_fixture.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QFile>
#include <QTest>

namespace {

// Sets an environment variable for one case and puts the old value back.
class EnvOverride {
public:
    // The name is kept as a pointer, not copied, so it must outlive the object; every caller in
    // this file passes a string literal. Both the "was it set" flag and the old value are read in
    // the initializer list, before qputenv runs in the body, so they capture the environment as it
    // was.
    EnvOverride(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
        qputenv(name, value);
    }
    ~EnvOverride() {
        // The flag is needed because qgetenv gives an empty array both for an unset variable and
        // for one set to empty; without it, restoring would leave a formerly unset variable set to
        // an empty value.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    // Copying is deleted because each copy would restore the variable on destruction, the second
    // one possibly after a later override had changed it again.
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    // m_had and m_old hold the state before the override, and the destructor puts back exactly
    // that state.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

// init builds a fresh fixture, stored prefs, window and page for each case, and cleanup drops
// them, so no case sees another case's settings or history.
class SettingsPageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<DesktopPrefs> prefs;
    std::unique_ptr<MireloApp> app;
    // The page is parented to the window in init, so it is deleted when app is reset in cleanup
    // and is never deleted here directly.
    SettingsPage* page = nullptr;

    // Searches only the page's descendants, in findChildren order, and returns the first widget of
    // type W whose accessible name matches exactly, or nullptr when none matches. An alert overlay
    // opened on the window or on another page is therefore not found this way.
    template <typename W>
    W* named(const QString& name) {
        for (W* w : page->findChildren<W*>())
            if (w->accessibleName() == name)
                return w;
        return nullptr;
    }

private Q_SLOTS:
    // The prefs are loaded from the boxes before the window and page exist, because the page reads
    // them as it is built.
    void init() {
        f = std::make_unique<ScreenFixture>();
        prefs = std::make_unique<DesktopPrefs>(f->boxes.get());
        syncWait(prefs->init());
        // openAppWindow fills app; if it fails, QVERIFY returns from init and the case is not run.
        QVERIFY(openAppWindow(app, *f->container, QSize(760, 900)));
        page = new SettingsPage(*f->container, *prefs, app.get());
        // The page covers the whole window.
        page->setGeometry(app->rect());
        page->show();
        // 语音识别 asks /health as the page shows; the cases script their own answers after that first one.
        QTRY_VERIFY(page->speech()->engineText() != QStringLiteral("正在读取语音服务的状态…"));
    }
    // Objects are released in the reverse order of init: the window holds references into the
    // container and prefs, and the prefs use the fixture's boxes, so resetting f first would leave
    // them pointing at freed storage.
    void cleanup() {
        app.reset();
        prefs.reset();
        f.reset();
    }

    void everyControlIsNamedAndReachable() {
        int focusable = 0;
        for (QWidget* w : page->findChildren<QWidget*>()) {
            // isVisibleTo(page) skips controls inside hidden sections. The TabFocus bit is part of
            // both TabFocus and StrongFocus, so only controls a keyboard user can tab to are
            // counted.
            if (!w->isVisibleTo(page) || !(w->focusPolicy() & Qt::TabFocus))
                continue;
            ++focusable;
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            // The class name is the failure message, so an unnamed control can be identified.
            QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(), w->metaObject()->className());
        }
        // The lower bound keeps the loop from passing when it finds almost nothing to check.
        QVERIFY(focusable >= 10);
        QVERIFY(app->router().push(QStringLiteral("/settings"))); // the route exists
        shoot(page, "settings");
    }

    // Each setting is changed through its control, then a second DesktopPrefs reads the same
    // boxes, which shows that the change reached storage and not only the page's memory.
    void changesAreStored() {
        named<QCheckBox>(QStringLiteral("提示音"))->click();
        named<QRadioButton>(QStringLiteral("按住说话、松开结束"))->click();
        QComboBox* retention = named<QComboBox>(QStringLiteral("历史记录保留时间"));
        retention->setCurrentIndex(retention->findData(30));
        // setCurrentIndex does not emit activated, because Qt emits that signal only on a user
        // choice, so the case emits it by hand for the page to react to.
        Q_EMIT retention->activated(retention->currentIndex());
        QComboBox* autoStop = named<QComboBox>(QStringLiteral("自动结束"));
        QCOMPARE(autoStop->currentData().toInt(), 0); // off unless chosen
        // Five choices, with 0 meaning off; for example data 3 is shown as 3 seconds of silence.
        QCOMPARE(autoStop->count(), 5);
        autoStop->setCurrentIndex(autoStop->findData(3));
        QCOMPARE(autoStop->currentText(), QStringLiteral("说完后静音 3 秒自动结束"));
        Q_EMIT autoStop->activated(autoStop->currentIndex());
        QLineEdit* url = named<QLineEdit>(QStringLiteral("服务地址"));
        url->setText(QStringLiteral("ftp://nope"));
        Q_EMIT url->editingFinished();
        QCOMPARE(page->serviceStatus(), QStringLiteral("服务地址应以 http:// 或 https:// 开头，例如 https://api.example.com"));
        // The reread address equals baseUrl() without the slash added here, so the page drops a
        // trailing slash before storing.
        url->setText(f->server.baseUrl() + QStringLiteral("/"));
        Q_EMIT url->editingFinished();

        DesktopPrefs reread(f->boxes.get());
        syncWait(reread.init());
        QVERIFY(reread.sound());
        QCOMPARE(reread.trigger(), TriggerMode::hold);
        QCOMPARE(reread.historyRetentionDays(), 30);
        QCOMPARE(reread.autoStopSeconds(), 3);
        QCOMPARE(reread.serviceUrl(), f->server.baseUrl());
        // Autostart was not touched, so it keeps its default of off.
        QVERIFY(!reread.autostart());
    }

    void testConnectionShowsHealth() {
        f->server.script(ScriptedReply::json(
            R"({"status":"ok","version":"1.4.0","asr_provider":"openai","llm_provider":"rules"})"));
        named<QLineEdit>(QStringLiteral("服务地址"))->setText(f->server.baseUrl());
        // testConnection uses the field's text even though editingFinished was not emitted after
        // setText.
        syncWait(page->testConnection());
        // The status joins the fields of the JSON reply with " · ", in the order status, version,
        // ASR, LLM.
        QCOMPARE(page->serviceStatus(), QStringLiteral("连接成功 · 状态 ok · 版本 1.4.0 · ASR：openai · LLM：rules"));
        QCOMPARE(f->server.requests().last().target, QByteArray("/health"));
        shoot(page, "settings-connected");
        named<QLineEdit>(QStringLiteral("服务地址"))->setText(QStringLiteral("http://127.0.0.1:9"));
        syncWait(page->testConnection());
        // When no connection is made, the status names the full URL that was tried, with /health
        // appended to the field's address.
        QCOMPARE(page->serviceStatus(), QStringLiteral("无法连接 http://127.0.0.1:9/health"));
    }

    // Another program holds the local address in force: the page's service card and the hub banner say so, and
    // both go quiet once the address is no longer on this machine.
    void localServiceProblemIsWorded() {
        // An HTML page answering 200 is something other than the service, which is why ensure
        // reports portTaken below.
        f->server.script(ScriptedReply::http(200, "<html>router login</html>", "text/html"));
        qputenv("MIRELO_API_BASE_URL", f->server.baseUrl().toUtf8());
        // read returns the container's single LocalService, which the page and the banner also
        // read, so a change of its state reaches both.
        LocalService& local = f->container->read(localServiceProvider);
        syncWait(local.ensure());
        QCOMPARE(local.state(), LocalService::State::portTaken);
        QLabel* line = named<QLabel>(QStringLiteral("本机语音服务"));
        QVERIFY(line && line->isVisibleTo(page));
        QCOMPARE(line->text(), local.problem());
        // The problem text names the port taken, here the scripted server's port.
        QVERIFY(line->text().contains(QString::number(QUrl(f->server.baseUrl()).port())));
        DesktopHubBanner banner(*f->container);
        QVERIFY(!banner.serviceProblem()->isHidden());
        QCOMPARE(banner.serviceProblem()->text(), local.problem());
        shoot(page, "settings-port-taken");

        // An address not on this machine puts the service into the remote state, in which neither
        // the card line nor the banner reports a problem.
        qputenv("MIRELO_API_BASE_URL", "https://api.example.com");
        syncWait(local.ensure());
        // The variable is unset right after ensure, because ensure is what reads it here.
        qunsetenv("MIRELO_API_BASE_URL");
        QCOMPARE(local.state(), LocalService::State::remote);
        QVERIFY(!line->isVisibleTo(page));
        QVERIFY(banner.serviceProblem()->isHidden());
    }

    void clearHistoryOnlyAfterConfirmation() {
        // One saved record makes a clear observable: the count goes from 1 to 0.
        f->save(f->record(QStringLiteral("local-1"), QStringLiteral("dictation"), QStringLiteral("r"),
                          QStringLiteral("t"), QStringLiteral("2025-03-07T14:05:09.000")));
        // The returned task stays suspended until the confirm question is answered, so the alert
        // is waited for before anything is answered.
        auto first = page->clearLocalHistory();
        QTRY_VERIFY(AlertOverlay::openOn(page));
        // Dismissing counts as a refusal: the task then ends with the record still there.
        AlertOverlay::openOn(page)->dismiss();
        syncWait(std::move(first));
        QCOMPARE(f->store->loadHistory().size(), 1);
        auto second = page->clearLocalHistory();
        QTRY_VERIFY(AlertOverlay::openOn(page));
        shoot(app.get(), "settings-clear-confirm");
        QPushButton* confirm = nullptr;
        // The confirm button is found by its visible text; if several matched, the last would be
        // kept.
        for (auto* b : AlertOverlay::openOn(page)->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("清空"))
                confirm = b;
        QVERIFY(confirm);
        confirm->click();
        syncWait(std::move(second));
        QCOMPARE(f->store->loadHistory().size(), 0);
        QCOMPARE(page->historyStatus(), QStringLiteral("已清空本地历史"));
    }

    // A chord that cannot be the key is refused on the page with its reason; the controls show the key in force.
    void refusedChordIsExplained_data() {
        QTest::addColumn<QString>("chord");
        QTest::addColumn<QString>("reason");
        QTest::newRow("Shift only") << "Shift+K" << hotkeyChordProblem(QStringLiteral("Shift+K"));
        QTest::newRow("paste") << "Ctrl+V" << hotkeyChordProblem(QStringLiteral("Ctrl+V"));
        QTest::newRow("select all") << "Ctrl+A" << hotkeyChordProblem(QStringLiteral("Ctrl+A"));
    }
    void refusedChordIsExplained() {
        QFETCH(QString, chord);
        QFETCH(QString, reason);
        QVERIFY(!reason.isEmpty());
        // A valid chord is put in force first, so the case can show that a refusal keeps it.
        prefs->setHotkey(HotkeyChoice::chord, QStringLiteral("Ctrl+Alt+J"));
        auto* key = named<QComboBox>(QStringLiteral("快捷键"));
        auto* edit = named<QKeySequenceEdit>(QStringLiteral("录入组合键"));
        key->setCurrentIndex(key->findData(int(HotkeyChoice::chord)));
        Q_EMIT key->activated(key->currentIndex());
        edit->setKeySequence(QKeySequence::fromString(chord, QKeySequence::PortableText));
        Q_EMIT edit->editingFinished();
        QCOMPARE(page->hotkeyStatus(), reason);
        // After a refusal the editor goes back to the chord in force instead of keeping the
        // refused one.
        QCOMPARE(edit->keySequence().toString(QKeySequence::PortableText), QStringLiteral("Ctrl+Alt+J"));
        QCOMPARE(prefs->hotkeyChord(), QStringLiteral("Ctrl+Alt+J"));
    }

    void hotkeyOutcomeIsShown() {
        // The page shows whatever outcome the prefs report, without any edit being made on the
        // page.
        prefs->reportHotkey(QStringLiteral("「Ctrl+Alt+J」已被其他程序占用，仍使用原来的快捷键"), true);
        QCOMPARE(page->hotkeyStatus(), QStringLiteral("「Ctrl+Alt+J」已被其他程序占用，仍使用原来的快捷键"));
    }

    // In a Wayland session the page shows the binding that runs this very executable, worded for the desktop.
    void waylandShortcutFollowsTheDesktop_data() {
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QString>("shown");     // the command or config line, with %1 for this executable
        QTest::addColumn<QString>("hintPart");  // a part of the hint below it
        QTest::addColumn<bool>("button");       // GNOME's 添加 button
        QTest::newRow("GNOME") << "GNOME" << "%1 --toggle" << "自定义快捷键" << true;
        // XDG_CURRENT_DESKTOP can hold a colon-separated list, and GNOME is still recognised when
        // another name comes first.
        QTest::newRow("Ubuntu's GNOME") << "ubuntu:GNOME" << "%1 --toggle" << "自定义快捷键" << true;
        QTest::newRow("KDE") << "KDE" << "%1 --toggle" << "添加命令" << false;
        QTest::newRow("sway") << "sway" << "bindsym Ctrl+Mod4+space exec %1 --toggle" << "swaymsg reload" << false;
        QTest::newRow("another desktop") << "Hyprland" << "%1 --toggle" << "新建自定义快捷键" << false;
        // An empty or unknown desktop gets the generic hint and no button.
        QTest::newRow("none named") << "" << "%1 --toggle" << "新建自定义快捷键" << false;
    }
    void waylandShortcutFollowsTheDesktop() {
        QFETCH(QString, desktop);
        QFETCH(QString, shown);
        QFETCH(QString, hintPart);
        QFETCH(bool, button);
        QVERIFY(!page->desktopShortcut()); // no Wayland display in this test's own environment
        // The overrides must exist before the page is built, because the page reads the
        // environment as it is constructed; they are restored at the end of the case in reverse
        // order.
        const EnvOverride wayland("WAYLAND_DISPLAY", "wayland-1");
        const EnvOverride current("XDG_CURRENT_DESKTOP", desktop.toUtf8());
        SettingsPage waylandPage(*f->container, *prefs, app.get());
        DesktopShortcutSection* section = waylandPage.desktopShortcut();
        QVERIFY(section);
        const QString executable = QCoreApplication::applicationFilePath();
        QVERIFY(QFileInfo(executable).isAbsolute());
        // %1 is filled with this test executable's absolute path.
        QCOMPARE(section->command()->text(), shown.arg(executable));
        QVERIFY2(section->hint()->text().contains(hintPart), qPrintable(section->hint()->text()));
        QCOMPARE(section->addButton() != nullptr, button);
    }

    // A path a shell would split or read is quoted, so the binding runs the executable and nothing else.
    void toggleCommandIsOneShellWord_data() {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("command");
        // A plain path stays unquoted. Any other path is wrapped in single quotes, and an embedded
        // quote becomes '\'' (close the quote, add an escaped quote, reopen): /tmp/it's/mirelo
        // becomes '/tmp/it'\''s/mirelo'.
        QTest::newRow("plain") << "/usr/bin/mirelo" << "/usr/bin/mirelo --toggle";
        QTest::newRow("space") << "/home/a b/mirelo" << "'/home/a b/mirelo' --toggle";
        QTest::newRow("quote") << "/tmp/it's/mirelo" << "'/tmp/it'\\''s/mirelo' --toggle";
        QTest::newRow("shell characters") << "/tmp/$(x);y/mirelo" << "'/tmp/$(x);y/mirelo' --toggle";
    }
    void toggleCommandIsOneShellWord() {
        QFETCH(QString, executable);
        QFETCH(QString, command);
        QCOMPARE(desktop_shortcut::toggleCommand(executable), command);
        // What a shell makes of it: the one path, then --toggle.
        QProcess sh;
        // printf '%s\n' prints each argument on its own line, so the output shows how the shell
        // split the command. A split path would give extra lines, and an unquoted $(x) would be
        // run.
        sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf '%s\\n' ") + command});
        QVERIFY(sh.waitForFinished(5000));
        QCOMPARE(QString::fromUtf8(sh.readAllStandardOutput()), executable + QStringLiteral("\n--toggle\n"));
    }

    // GNOME's button writes the shortcut through its settings schema (gsettings over a key file here), keeps the
    // user's own shortcuts and adds ours once, however often it is pressed.
    void gnomeButtonAddsTheCustomShortcut() {
        // The keyfile backend under a temporary XDG_CONFIG_HOME keeps every gsettings write out of
        // the user's real settings.
        QTemporaryDir config;
        QVERIFY(config.isValid());
        const EnvOverride backend("GSETTINGS_BACKEND", "keyfile");
        const EnvOverride home("XDG_CONFIG_HOME", config.path().toUtf8());
        const EnvOverride wayland("WAYLAND_DISPLAY", "wayland-1");
        const EnvOverride current("XDG_CURRENT_DESKTOP", "GNOME");
        const QString schema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
        // Runs gsettings, waits up to 5 s and returns its trimmed output. The exit status is not
        // checked, so a failed call shows up as a mismatch in the comparison that follows.
        const auto gsettings = [](const QStringList& args) {
            QProcess p;
            p.start(QStringLiteral("gsettings"), args);
            p.waitForFinished(5000);
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        };
        const QString theirs = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/");
        // Puts in a shortcut of the user's own, which must still be listed after the page adds its
        // entry.
        gsettings({QStringLiteral("set"), schema, QStringLiteral("custom-keybindings"), QStringLiteral("['") + theirs + QStringLiteral("']")});
        QCOMPARE(gsettings({QStringLiteral("get"), schema, QStringLiteral("custom-keybindings")}),
                 QStringLiteral("['") + theirs + QStringLiteral("']"));

        SettingsPage gnomePage(*f->container, *prefs, app.get());
        QPushButton* add = gnomePage.desktopShortcut()->addButton();
        QVERIFY(add);
        // gsettings runs while the window goes on: the click returns at once, the button waits for the outcome.
        QSignalSpy finished(gnomePage.desktopShortcut(), &DesktopShortcutSection::addFinished);
        add->click();
        // Checked straight after the click: the status and the disabled button are set before
        // gsettings has finished.
        QCOMPARE(gnomePage.desktopShortcut()->status()->text(), QStringLiteral("正在添加…"));
        QVERIFY(!add->isEnabled());
        // wait runs the event loop until addFinished arrives, with its first argument telling
        // success.
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.takeFirst().value(0).toBool(), true);
        QCOMPARE(gnomePage.desktopShortcut()->status()->text(),
                 QStringLiteral("已添加快捷键 Ctrl+Super+Space，按它即可开始或结束口述。"));
        QVERIFY(add->isEnabled());
        // A second press must leave exactly two entries in the list below, with ours added only
        // once.
        add->click();
        QVERIFY(finished.wait(10000));
        const QString ours = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/mirelo/");
        QCOMPARE(gsettings({QStringLiteral("get"), schema, QStringLiteral("custom-keybindings")}),
                 QStringLiteral("['") + theirs + QStringLiteral("', '") + ours + QStringLiteral("']"));
        // A relocatable schema is addressed as schema:path, one entry per binding path.
        const QString entry = schema + QStringLiteral(".custom-keybinding:") + ours;
        QCOMPARE(gsettings({QStringLiteral("get"), entry, QStringLiteral("name")}), QStringLiteral("'芦汐输入法'"));
        QCOMPARE(gsettings({QStringLiteral("get"), entry, QStringLiteral("command")}),
                 QStringLiteral("'") + QCoreApplication::applicationFilePath() + QStringLiteral(" --toggle'"));
        QCOMPARE(gsettings({QStringLiteral("get"), entry, QStringLiteral("binding")}),
                 QStringLiteral("'<Control><Super>space'"));
    }

    // A gsettings that never answers (dconf hung behind it) holds nothing up: the window keeps running its events,
    // and at the deadline the page says what happened and the button can be pressed again.
    void gnomeButtonGivesUpOnAHungGsettings() {
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString hung = bin.filePath(QStringLiteral("gsettings"));
        {
            QFile script(hung);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("#!/bin/sh\nexec sleep 60\n");
        }
        QVERIFY(QFile::setPermissions(hung, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The folder is put first in PATH, so the sleeping script is the gsettings the page
        // starts.
        const EnvOverride path("PATH", bin.path().toUtf8() + ':' + qgetenv("PATH"));
        const EnvOverride wayland("WAYLAND_DISPLAY", "wayland-1");
        const EnvOverride current("XDG_CURRENT_DESKTOP", "GNOME");
        SettingsPage gnomePage(*f->container, *prefs, app.get());
        DesktopShortcutSection* section = gnomePage.desktopShortcut();
        // A 1.5 s deadline keeps the case short, well inside the 10 s wait below.
        section->setDeadlineMs(1500);
        QSignalSpy finished(section, &DesktopShortcutSection::addFinished);
        // A 50 ms ticker counts event-loop turns: over the 1.5 s deadline a running loop gives
        // about 30 ticks, and the check below asks for at least 2.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(50);
        section->addButton()->click();
        QCOMPARE(section->status()->text(), QStringLiteral("正在添加…"));
        QVERIFY(!section->addButton()->isEnabled());
        QVERIFY(finished.wait(10000));
        // false is the failure outcome, reported at the deadline.
        QCOMPARE(finished.takeFirst().value(0).toBool(), false);
        QVERIFY2(ticks >= 2, qPrintable(QString::number(ticks))); // the event loop ran meanwhile (a blocked one: one tick at most)
        QCOMPARE(section->status()->text(),
                 QStringLiteral("添加失败：gsettings 没有响应（桌面的设置服务 dconf 可能卡住了），请稍后再试"));
        QVERIFY(section->addButton()->isEnabled());
    }
};

// QTEST_MAIN creates the application and runs every private slot as a case, with init before each
// one and cleanup after it.
QTEST_MAIN(SettingsPageTest)
#include "test_settings_page.moc"
