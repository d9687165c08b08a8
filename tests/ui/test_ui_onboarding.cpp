// The first-run guide: shown once two frames after start from a fresh preferences box, walked with its buttons,
// marked done by "跳过" and "开始使用", and held by a barrier that a click outside does not dismiss.
#include "app/mirelo_app.h"
#include "common/coro.h"
#include "store/desktop_prefs.h"
#include "shell/shell_state.h"
#include "features/onboarding/onboarding.h"
#include "features/hub/shell_page.h"
#include "store/box_store.h"
#include "providers/provider_container.h"
#include "shots.h"
#include "widgets/modal_overlay.h"
#include "theme/theme.h"
#include "widgets/section_card.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

class TestUiOnboarding : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ProviderContainer> m_container;
    std::unique_ptr<MireloApp> m_app;

    Box& box() { return DesktopPrefs::instance()._b(); }
    ShellState& shell() { return m_container->read(shellStateProvider); }
    void start(QSize size = QSize(980, 720)) {
        m_container = std::make_unique<ProviderContainer>();
        m_app = std::make_unique<MireloApp>(*m_container);
        m_app->resize(size);
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app.get()));
    }
    ModalOverlay* overlay() {
        const auto list = ModalOverlay::openIn(m_app.get());
        return list.isEmpty() ? nullptr : list.last();
    }
    DesktopOnboardingDialog* guide() { return overlay() ? overlay()->findChild<DesktopOnboardingDialog*>() : nullptr; }
    void press(QAbstractButton* b) {
        QVERIFY(b->isVisible());
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Lets the start-up frames pass.
    void settle() {
        for (int i = 0; i < 10; ++i)
            QTest::qWait(20);
    }

private Q_SLOTS:
    void initTestCase() {
        // A fresh box store in the test's own folder, as main opens it.
        BoxStore::instance().init(qEnvironmentVariable("MIRELO_DATA_DIR"));
        QVERIFY(!DesktopPrefs::instance().isOpen());
    }
    void cleanup() {
        m_app.reset();
        m_container.reset();
    }

    // Before the preferences are open the guide is never shown by itself.
    void closedPrefsShowNothing() {
        start();
        settle();
        QVERIFY(!overlay());
        syncWait(DesktopPrefs::instance().init());
    }

    // First start: shown; "跳过" on the second page marks it done; the next start shows nothing.
    void firstStartOnly() {
        QVERIFY(!box().get("onboarding_done"));
        start();
        QTRY_VERIFY(guide());
        QCOMPARE(guide()->currentIndex(), 0);
        press(guide()->forwardButton());
        QTRY_COMPARE(guide()->currentIndex(), 1);
        press(guide()->skipButton());
        QTRY_VERIFY(!overlay());
        QCOMPARE(box().get("onboarding_done"), std::optional<std::string>("1"));
        QVERIFY(m_app->centralWidget()->isEnabled());

        m_app.reset();
        start();
        settle();
        QVERIFY(!overlay());
    }

    void otherValueShowsGuide() {
        box().put("onboarding_done", "0");
        start();
        QTRY_VERIFY(guide());
        box().put("onboarding_done", "1");
    }

    void pages_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("inkTile");
        QTest::newRow("1") << 0 << "默认快捷键"
                           << "点按一次「Right Alt / Ctrl+Win+Space」开始口述，再点按一次结束。\nmacOS 默认为 Fn，Windows "
                              "默认为 Right Alt（若系统占用，会自动改用备选组合）。"
                           << "keyboard" << false;
        QTest::newRow("2") << 1 << "点按开始 · 再点结束"
                           << "桌面端是「点按切换」，不是按住说话。\n第一次点按：开始聆听；第二次点按：结束并处理。\n浮动 "
                              "Voice bar 会显示当前状态，可随时取消。"
                           << "touch_app" << false;
        QTest::newRow("3") << 2 << "托盘常驻"
                           << "关闭主窗口不会退出，应用会留在系统托盘 / 菜单栏。\n需要时点托盘图标打开 Hub；退出请从托盘菜单"
                              "选择「退出」。"
                           << "mark_unread_chat_alt" << true;
        QTest::newRow("4") << 3 << "麦克风与辅助功能"
                           << "请允许麦克风权限；若使用无障碍 / UI Automation 插入，请在系统隐私设置中授权本应用。首次弹出系统"
                              "对话框时请点「允许」。"
                           << "shield" << false;
        QTest::newRow("5") << 4 << "文字写入光标处"
                           << "口述完成后，优先通过辅助功能 / UIA 把文字插入到当前聚焦的输入框，尽量不抢焦点。若权限不足，会回"
                              "退为剪贴板粘贴或仅复制，并在 Voice bar 提示。"
                           << "input" << false;
    }
    // Walks to each page with "下一步" and checks what it shows and which buttons it offers.
    void pages() {
        QFETCH(int, index);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, icon);
        QFETCH(bool, inkTile);
        start();
        bool done = false;
        auto* dialog = new DesktopOnboardingDialog(QStringLiteral("Right Alt / Ctrl+Win+Space"),
                                                   [&done]() -> QCoro::Task<> {
                                                       done = true;
                                                       co_return;
                                                   });
        ModalOverlay::Options options;
        options.barrierDismissible = false;
        options.maxSize = desktopOnboardingMaxSize;
        new ModalOverlay(m_app.get(), dialog, options);
        for (int i = 0; i < index; ++i) {
            press(dialog->forwardButton());
            QTRY_COMPARE(dialog->currentIndex(), i + 1);
        }
        const OnboardPage& page = dialog->pages().at(size_t(index));
        QCOMPARE(page.title, title);
        QCOMPARE(page.body, body);
        QCOMPARE(page.icon, icon);
        QCOMPARE(page.tileColor == palette::ink(), inkTile);
        QLabel* shown = dialog->findChildren<QLabel*>(QStringLiteral("onboardTitle")).value(index);
        QVERIFY(shown);
        QCOMPARE(shown->text(), title);
        QTRY_VERIFY(dialog->rect().contains(shown->mapTo(dialog, QPoint(2, 2))));
        QCOMPARE(dialog->backButton()->isVisible(), index > 0);
        QCOMPARE(dialog->forwardButton()->label(), index == 4 ? QStringLiteral("开始使用") : QStringLiteral("下一步"));
        saveShot(m_app.get(), QStringLiteral("guide-page-%1").arg(index + 1));
        if (index > 0) {
            press(dialog->backButton());
            QTRY_COMPARE(dialog->currentIndex(), index - 1);
            press(dialog->forwardButton());
            QTRY_COMPARE(dialog->currentIndex(), index);
        }
        press(dialog->forwardButton());
        QCOMPARE(done, index == 4);
    }

    // "开始使用" on the last page stores the flag and closes the guide; it is then not shown again.
    void finishMarksDone() {
        box().put("onboarding_done", "");
        start();
        QTRY_VERIFY(guide());
        for (int i = 0; i < 4; ++i) {
            press(guide()->forwardButton());
            QTRY_COMPARE(guide()->currentIndex(), i + 1);
        }
        press(guide()->forwardButton());
        QTRY_VERIFY(!overlay());
        QCOMPARE(box().get("onboarding_done"), std::optional<std::string>("1"));
    }

    // A click outside, or Escape, leaves the guide open; the barrier keeps the page behind from being used.
    void barrierHolds() {
        start();
        fireAndForget(showDesktopOnboarding(m_app.get(), shell()));
        QTRY_VERIFY(guide());
        QCOMPARE(overlay()->options().barrierColor, [] {
            QColor c = palette::ink();
            c.setAlphaF(0.55);
            return c;
        }());
        QTest::mouseClick(overlay(), Qt::LeftButton, {}, QPoint(3, 3));
        QTest::keyClick(overlay(), Qt::Key_Escape);
        QTest::qWait(50);
        QVERIFY(guide());
        QVERIFY(!m_app->centralWidget()->isEnabled());
        press(guide()->skipButton());
        QTRY_VERIFY(!overlay());
        QVERIFY(m_app->centralWidget()->isEnabled());
    }

    // Closed with the mouse, the guide gives the keyboard back to the control that had it, or to none: hiding
    // the focused dialog button must not pass the focus on as a Tab press would (a focus ring on the page).
    void closingGivesFocusBack_data() {
        QTest::addColumn<bool>("railHadFocus");
        QTest::newRow("nothing focused") << false;
        QTest::newRow("the navigation focused") << true;
    }
    void closingGivesFocusBack() {
        QFETCH(bool, railHadFocus);
        start();
        settle();
        QVERIFY(!overlay());
        auto* rail = m_app->findChild<NavigationRail*>();
        QVERIFY(rail);
        if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus();
        if (railHadFocus)
            rail->setFocus(Qt::OtherFocusReason);
        fireAndForget(showDesktopOnboarding(m_app.get(), shell()));
        QTRY_VERIFY(guide());
        QVERIFY(guide()->isAncestorOf(QApplication::focusWidget()));
        press(guide()->skipButton());
        QTRY_VERIFY(!overlay());
        QCOMPARE(QApplication::focusWidget(), railHadFocus ? static_cast<QWidget*>(rail) : nullptr);
    }

    // While the window is the voice bar, the guide steps aside (it would cover the bar and keep its cancel button
    // disabled), and comes back after.
    void hiddenWhileVoiceBarShows() {
        start();
        fireAndForget(showDesktopOnboarding(m_app.get(), shell()));
        QTRY_VERIFY(guide());
        shell().setWindow(true, true);
        QVERIFY(!overlay()->isVisible());
        QVERIFY(m_app->centralWidget()->isEnabled());
        shell().setWindow(true, false);
        QVERIFY(overlay()->isVisible());
        QVERIFY(!m_app->centralWidget()->isEnabled());
        press(guide()->skipButton());
        QTRY_VERIFY(!overlay());
    }

    void sizeLimits_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("maxWidth");
        QTest::newRow("500 wide") << QSize(500, 700) << 468;
        QTest::newRow("520 wide") << QSize(520, 700) << 480;
        QTest::newRow("wide") << QSize(1000, 800) << 480;
        QTest::newRow("low") << QSize(800, 420) << 480;
    }
    void sizeLimits() {
        QFETCH(QSize, window);
        QFETCH(int, maxWidth);
        QCOMPARE(desktopOnboardingMaxSize(window).width(), maxWidth);
        QCOMPARE(desktopOnboardingMaxSize(window).height(), int(window.height() * 0.86));
        start(window);
        QTRY_COMPARE(m_app->size(), window);
        fireAndForget(showDesktopOnboarding(m_app.get(), shell()));
        QTRY_VERIFY(guide());
        QWidget* card = overlay()->content();
        QTRY_VERIFY(card->width() <= maxWidth);
        QVERIFY(card->height() <= int(window.height() * 0.86));
        QVERIFY(card->geometry().center().x() - window.width() / 2 <= 1);
        if (window == QSize(500, 700))
            saveShot(m_app.get(), QStringLiteral("guide-narrow"));
        press(guide()->skipButton());
        QTRY_VERIFY(!overlay());
    }
};

QTEST_MAIN(TestUiOnboarding)
#include "test_ui_onboarding.moc"
