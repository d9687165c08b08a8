#pragma once

// The five-page first-run guide of the desktop application: the hotkey, tap-to-toggle, tray residence,
// permissions and where the text goes. Finishing or skipping it marks it done in DesktopPrefs, so it opens by
// itself only once; the account screen opens it again on request.

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <qcoro/qcorotask.h>
#include <vector>

class BrutalButton;
class QHBoxLayout;
class QLabel;
class QPushButton;
class OnboardPager;
class PagerDots;
class ShellState;

// One page of the guide.
struct OnboardPage {
    QString icon; // icon-font glyph name
    QString title;
    QString body;
    QColor tileColor;
};

// The hotkey label the guide shows: the shell's label, or the default one when the shell has none.
QString desktopOnboardingHotkeyLabel(const ShellState& shell);

class DesktopOnboardingDialog : public QWidget {
    Q_OBJECT
public:
    using DoneCallback = std::function<QCoro::Task<>()>;

    // `holdToTalk`: the key is held to talk, and the first pages say so instead of tap-to-toggle.
    // `waylandSession`: the desktop reads the keys (common/desktop_session.h), and the first page says how to bind one.
    DesktopOnboardingDialog(QString hotkeyLabel, DoneCallback onDone, QWidget* parent = nullptr,
                            bool holdToTalk = false, bool waylandSession = false);

    int currentIndex() const { return m_index; }
    const std::vector<OnboardPage>& pages();
    int pageCount() { return static_cast<int>(pages().size()); }

    // Forward button: the next page, or the done callback on the last one.
    void _next();
    // "上一步": the previous page.
    void _back();
    // Runs the done callback ("跳过" and "开始使用").
    void runDone();

    OnboardPager* pager() const { return m_pager; }
    QPushButton* skipButton() const { return m_skip; }
    BrutalButton* forwardButton() const { return m_forward; }
    BrutalButton* backButton() const { return m_backButton; }

Q_SIGNALS:
    void currentIndexChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setIndex(int index);

    QString m_label;
    bool m_holdToTalk = false;
    bool m_waylandSession = false;
    DoneCallback m_onDone;
    int m_index = 0;
    std::vector<OnboardPage> m_pages;
    OnboardPager* m_pager;
    PagerDots* m_dots;
    QPushButton* m_skip;
    BrutalButton* m_forward;
    BrutalButton* m_backButton;
    QWidget* m_backSpacer;
    QHBoxLayout* m_buttonRow;
    bool m_running = false;
};

// Opens the guide over `context`'s window and completes when it closes. Nothing happens when `context` is gone.
// The guide names the hotkey `shell` has at the moment it opens.
QCoro::Task<> showDesktopOnboarding(QWidget* context, const ShellState& shell);

// Opens the guide only when the preferences are open and it has not been done yet.
QCoro::Task<> maybeShowDesktopOnboarding(QWidget* context, const ShellState& shell);

// The guide's largest size for a window of the given size: 480 wide from a 520-wide window (else the width
// minus 32), and 86 % of the height.
QSize desktopOnboardingMaxSize(QSize window);
