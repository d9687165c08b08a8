/*
 * Builds the first-run guide as a card widget and shows it in a modal overlay. The card holds a
 * header with a skip button, a pager of page widgets, a row of dots, and back and forward buttons.
 * The pager owns the horizontal offset and emits pageChanged whenever a turn starts. The dialog
 * reacts in setIndex, which updates the buttons and the dots, so buttons and drags take the same
 * path. Skip and the last forward press both reach runDone, which runs the done callback one run
 * at a time. showDesktopOnboarding supplies that callback, which stores the done flag and then
 * closes the overlay around the dialog.
 */
#include "features/onboarding/onboarding.h"

#include "common/await_close.h"
#include "common/coro.h"
#include "common/desktop_session.h"
#include "store/desktop_prefs.h"
#include "shell/shell_state.h"
#include "features/common/glyph.h"
#include "theme/theme.h"
#include "widgets/modal_overlay.h"
#include "widgets/section_card.h"
#include "widgets/text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QtMath>

namespace {
// Fixed pager height: a page body longer than this scrolls inside its own scroll area, built in
// buildPage.
constexpr int kPagerHeight = 280;
constexpr int kPageTurnMs = 280;
constexpr int kDotsMs = 180;
} // namespace

QString desktopOnboardingHotkeyLabel(const ShellState& shell) {
    // The desktop shell publishes the hotkey it actually registered; until it has, the default pair is shown.
    return shell.hotkeyLabel().isEmpty() ? kDesktopDictateHotkeyLabel : shell.hotkeyLabel();
}

// Example: a 1000×700 window gives 480×602, a 400×500 window gives 368×430, and a window narrower
// than 32 gives width 0 rather than a negative width.
QSize desktopOnboardingMaxSize(QSize window) {
    const int width = window.width() >= 520 ? 480 : window.width() - 32;
    return QSize(qMax(0, width), qFloor(window.height() * 0.86));
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// The 56-pixel tile of a page: its colour, a 4-pixel ink border and a hard shadow, with the icon in white.
class PageTile : public QWidget {
public:
    PageTile(const QString& icon, const QColor& color, QWidget* parent) : QWidget(parent), m_color(color) {
        // The extra 4 pixels each way leave room for the shadow drawn at offset (4, 4) outside the
        // 56-pixel box. Placing the glyph at (14, 14) centres the 28-pixel icon in that box.
        setFixedSize(56 + 4, 56 + 4);
        auto* glyph = new GlyphView(icon, 28, palette::white(), this);
        glyph->move((56 - 28) / 2, (56 - 28) / 2);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        BoxDecoration d;
        d.fill = m_color;
        d.borderColor = palette::ink();
        d.borderWidth = 4;
        d.hasShadow = true;
        d.shadowColor = palette::shadowBrown();
        d.shadowOffset = QPoint(4, 4);
        paintBoxDecoration(p, QRect(0, 0, 56, 56), d);
    }

private:
    QColor m_color;
};

// The body is handed to the scroll area without a parent, and setWidget takes it over.
// widgetResizable with the horizontal bar off keeps the body at the viewport's width, so only
// vertical scrolling remains.
QWidget* buildPage(const OnboardPage& page, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setAccessibleName(page.title);
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(24, 20, 24, 8);
    col->setSpacing(14);
    col->addWidget(new PageTile(page.icon, page.tileColor, w), 0, Qt::AlignLeft);
    auto* title = makeText(page.title, 20, 900, palette::ink(), 0, w);
    title->setObjectName(QStringLiteral("onboardTitle"));
    col->addWidget(title);
    auto* scroll = new QScrollArea(w);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = makeText(page.body, 14, 600, palette::mutedInk(), 1.6);
    body->setObjectName(QStringLiteral("onboardBody"));
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(body);
    col->addWidget(scroll, 1);
    return w;
}

} // namespace

// The pages side by side on a strip that moves under a fixed viewport; the buttons animate it, and dragging it
// sideways turns the page as well.
class OnboardPager : public QWidget {
    Q_OBJECT
public:
    // The offset is measured in pages, not pixels. Each animation step writes the fractional
    // offset and lays the pages out again, so the strip moves continuously.
    explicit OnboardPager(QWidget* parent) : QWidget(parent) {
        setFixedHeight(kPagerHeight);
        m_anim.setDuration(kPageTurnMs);
        m_anim.setEasingCurve(QEasingCurve::OutCubic);
        connect(&m_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            m_offset = v.toReal();
            place();
        });
    }
    // A page's index is its order of addition, and place() positions it at once.
    void addPage(QWidget* page) {
        page->setParent(this);
        m_pages.append(page);
        place();
    }
    int count() const { return static_cast<int>(m_pages.size()); }
    QWidget* page(int i) const { return m_pages.value(i); }
    int target() const { return m_target; }
    // Animates to page `index`.
    void animateTo(int index) {
        // The clamp makes a drag past the first or last page spring back to it. The animation
        // starts from the current fractional offset, so a turn begun mid-drag or mid-animation
        // continues from where the strip is. pageChanged is emitted even when the index equals the
        // current target.
        index = qBound(0, index, count() - 1);
        m_target = index;
        m_anim.stop();
        m_anim.setStartValue(m_offset);
        m_anim.setEndValue(qreal(index));
        m_anim.start();
        Q_EMIT pageChanged(index);
    }
    bool isAnimating() const { return m_anim.state() == QAbstractAnimation::Running; }

Q_SIGNALS:
    void pageChanged(int index);

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton)
            return;
        // Stopping the animation freezes the strip where it is, so the drag measures from that
        // offset and not from the target.
        m_anim.stop();
        m_dragStartX = e->position().x();
        m_dragStartOffset = m_offset;
        m_dragging = true;
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!m_dragging || width() <= 0)
            return;
        // The delta is in page widths: dragging 100 pixels left on a 400-pixel pager adds 0.25.
        // The clamp allows 0.15 of a page of overshoot at either end, so with 5 pages the offset
        // stays in [-0.15, 4.15].
        const qreal delta = (m_dragStartX - e->position().x()) / width();
        m_offset = qBound<qreal>(-0.15, m_dragStartOffset + delta, count() - 0.85);
        place();
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (!m_dragging)
            return;
        m_dragging = false;
        // A move beyond a fifth of the width turns one page from the target, not from the offset,
        // in the drag's direction; anything less springs back. Example: on width 400, a release 90
        // pixels left of the press gives 0.225, so the next page.
        const qreal moved = (m_dragStartX - e->position().x()) / qMax(1, width());
        int index = m_target;
        if (moved > 0.2)
            index = m_target + 1;
        else if (moved < -0.2)
            index = m_target - 1;
        animateTo(index);
    }

private:
    // Page i sits (i − offset) widths from the left edge. At offset 0.5 on a 400-pixel pager, page
    // 0 starts at −200 and page 1 at 200, each as wide as the pager.
    void place() {
        for (int i = 0; i < count(); ++i)
            m_pages[i]->setGeometry(qRound((i - m_offset) * width()), 0, width(), height());
    }

    QList<QWidget*> m_pages;
    QVariantAnimation m_anim;
    qreal m_offset = 0;
    int m_target = 0;
    bool m_dragging = false;
    qreal m_dragStartX = 0;
    qreal m_dragStartOffset = 0;
};

// One dot per page: the current one a wide brand-orange bar, the others small ink dots at 25 %.
class PagerDots : public QWidget {
public:
    // m_position is the animated, fractional page and is kept apart from m_current, so the dots
    // can slide between pages.
    PagerDots(int count, QWidget* parent) : QWidget(parent), m_count(count) {
        setFixedHeight(16);
        setAccessibleName(QStringLiteral("页码"));
        m_anim.setDuration(kDotsMs);
        m_anim.setEasingCurve(QEasingCurve::OutCubic);
        connect(&m_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            m_position = v.toReal();
            update();
        });
    }
    void setCurrent(int index) {
        m_current = index;
        // Example: index 1 of 5 pages is described as "2 / 5".
        setAccessibleDescription(QStringLiteral("%1 / %2").arg(index + 1).arg(m_count));
        m_anim.stop();
        m_anim.setStartValue(m_position);
        m_anim.setEndValue(qreal(index));
        m_anim.start();
    }
    int current() const { return m_current; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        constexpr qreal dot = 8, wide = 24, gap = 8;
        // Each dot widens as the position approaches it.
        QList<qreal> widths;
        qreal total = 0;
        for (int i = 0; i < m_count; ++i) {
            // Nearness is 1 on the dot at the position and falls linearly to 0 one page away. At
            // position 0.5, dots 0 and 1 each get 0.5 and are 16 pixels wide.
            const qreal nearness = qMax<qreal>(0, 1 - qAbs(m_position - i));
            widths << dot + (wide - dot) * nearness;
            total += widths.last();
        }
        // The row is centred. With 5 pages at rest, the widths are 24 + 4×8 = 56, plus 4 gaps of
        // 8, for 88 pixels.
        total += gap * (m_count - 1);
        qreal x = (width() - total) / 2;
        const qreal y = (height() - dot) / 2;
        for (int i = 0; i < m_count; ++i) {
            const qreal nearness = qMax<qreal>(0, 1 - qAbs(m_position - i));
            QColor ink = palette::ink();
            ink.setAlphaF(0.25);
            const QColor orange = palette::brandOrange();
            QColor c;
            // Every channel, alpha included, is interpolated from ink at 25 % opacity to opaque
            // orange, so the colour changes together with the width.
            c.setRgbF(ink.redF() + (orange.redF() - ink.redF()) * nearness,
                      ink.greenF() + (orange.greenF() - ink.greenF()) * nearness,
                      ink.blueF() + (orange.blueF() - ink.blueF()) * nearness,
                      ink.alphaF() + (1 - ink.alphaF()) * nearness);
            p.setBrush(c);
            p.drawRoundedRect(QRectF(x, y, widths[i], dot), dot / 2, dot / 2);
            x += widths[i] + gap;
        }
    }

private:
    int m_count;
    int m_current = 0;
    qreal m_position = 0;
    QVariantAnimation m_anim;
};

// ---------------------------------------------------------------------------------------------------------------

DesktopOnboardingDialog::DesktopOnboardingDialog(QString hotkeyLabel, DoneCallback onDone, QWidget* parent,
                                                 bool holdToTalk, bool waylandSession)
    : QWidget(parent), m_label(std::move(hotkeyLabel)), m_holdToTalk(holdToTalk), m_waylandSession(waylandSession),
      m_onDone(std::move(onDone)) {
    setObjectName(QStringLiteral("desktopOnboardingDialog"));
    setAccessibleName(QStringLiteral("新人指引"));
    auto* col = new QVBoxLayout(this);
    const BoxDecoration d = brutalCardDecoration(true, palette::ink());
    // The margins keep the content inside the card's border and out of the shadow band that
    // paintEvent leaves. Both use the same decoration, so they stay in step.
    col->setContentsMargins(QMargins(d.borderWidth, d.borderWidth, d.borderWidth, d.borderWidth) + d.shadowExtent());
    col->setSpacing(0);

    // Header: orange band with a 4-pixel ink line under it.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("onboardHeader"));
    header->setAttribute(Qt::WA_StyledBackground);
    header->setStyleSheet(QStringLiteral("#onboardHeader { background: %1; border-bottom: 4px solid %2; }")
                              .arg(palette::brandOrange().name(), palette::ink().name()));
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(20, 16, 12, 18);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(makeText(QStringLiteral("新人指引"), 24, 900, palette::white(), 0, header));
    titles->addWidget(makeText(QStringLiteral("芦汐输入法 · 桌面端"), 12, 600, palette::white(), 0, header));
    hrow->addLayout(titles, 1);
    m_skip = new QPushButton(QStringLiteral("跳过"), header);
    m_skip->setObjectName(QStringLiteral("onboardSkip"));
    m_skip->setAccessibleName(QStringLiteral("跳过"));
    m_skip->setCursor(Qt::PointingHandCursor);
    m_skip->setFlat(true);
    m_skip->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: #ffffff;"
                                         " font-weight: 800; padding: 8px 12px; }"));
    hrow->addWidget(m_skip, 0, Qt::AlignTop);
    col->addWidget(header);

    // pages() needs m_label and the two flags, and the initializer list has set them before the
    // body runs.
    m_pager = new OnboardPager(this);
    for (const OnboardPage& page : pages())
        m_pager->addPage(buildPage(page, m_pager));
    col->addWidget(m_pager);

    m_dots = new PagerDots(pageCount(), this);
    col->addSpacing(4);
    col->addWidget(m_dots);

    // The spacer stands in for the hidden back button on the first page, so the forward button
    // keeps its place; setIndex decides which of the two shows.
    auto* buttons = m_buttonRow = new QHBoxLayout();
    buttons->setContentsMargins(20, 14, 20, 20);
    buttons->setSpacing(12);
    m_backSpacer = new QWidget(this);
    m_backButton = new BrutalButton(QStringLiteral("上一步"), [this] { _back(); }, std::nullopt, true, true, this);
    m_backButton->setAccessibleName(QStringLiteral("上一步"));
    m_forward = new BrutalButton(QStringLiteral("下一步"), [this] { _next(); }, std::nullopt, true, false, this);
    m_forward->setObjectName(QStringLiteral("onboardForward"));
    buttons->addWidget(m_backSpacer, 1);
    buttons->addWidget(m_backButton, 1);
    buttons->addWidget(m_forward, 2);
    col->addLayout(buttons);

    connect(m_skip, &QPushButton::clicked, this, [this] { runDone(); });
    // Every page turn, from a button or a drag, arrives here through pageChanged, so the buttons
    // and dots follow the pager rather than the button pressed.
    connect(m_pager, &OnboardPager::pageChanged, this, [this](int index) { setIndex(index); });
    // No signal is emitted here because m_index already is 0.
    setIndex(0);
}

// Built on the first call and cached, so later calls return the same vector. The first page
// depends on both flags, the second on hold-to-talk only, and the other three are fixed.
const std::vector<OnboardPage>& DesktopOnboardingDialog::pages() {
    if (m_pages.empty()) {
        const QColor orange = palette::brandOrange();
        const QString defaults = QStringLiteral("\nmacOS 默认为 Fn，Windows 默认为 Right Alt（若系统占用，"
                                                "会自动改用备选组合）。");
        // A Wayland desktop lets no application read global keys: the key is the desktop's own binding of
        // `mirelo --toggle`, and a key held to talk works only in the fields fcitx5 serves.
        const QString binding = QStringLiteral("请在系统设置里添加一个运行「mirelo --toggle」的快捷键（完整命令见"
                                               "「设置 → 快捷键」，GNOME 可一键添加）");
        // There are four variants. Wayland with hold-to-talk names the key and the binding.
        // Wayland with tap-to-toggle names no key, since the desktop binds it. Hold or tap
        // elsewhere both append the default keys.
        const OnboardPage key =
            m_waylandSession
                ? (m_holdToTalk
                       ? OnboardPage{QStringLiteral("keyboard"), QStringLiteral("默认快捷键"),
                                     QStringLiteral("按住「") + m_label +
                                         QStringLiteral("」开始口述，松开结束。\n当前是 Wayland 桌面：按住说话只在"
                                                        "使用 fcitx5 输入法的输入框里有效；其他地方") +
                                         binding + QStringLiteral("，点按切换。"),
                                     orange}
                       : OnboardPage{QStringLiteral("keyboard"), QStringLiteral("桌面快捷键"),
                                     QStringLiteral("当前是 Wayland 桌面，应用不能读取全局按键。") + binding +
                                         QStringLiteral("：点按一次开始口述，再点按一次结束。"),
                                     orange})
            : m_holdToTalk
                ? OnboardPage{QStringLiteral("keyboard"), QStringLiteral("默认快捷键"),
                              QStringLiteral("按住「") + m_label + QStringLiteral("」开始口述，松开结束。") + defaults,
                              orange}
                : OnboardPage{QStringLiteral("keyboard"), QStringLiteral("默认快捷键"),
                              QStringLiteral("点按一次「") + m_label + QStringLiteral("」开始口述，再点按一次结束。") +
                                  defaults,
                              orange};
        const OnboardPage trigger =
            m_holdToTalk
                ? OnboardPage{QStringLiteral("touch_app"), QStringLiteral("按住说话 · 松开结束"),
                              QStringLiteral(
                                  "设置里选了「按住说话」，不是点按切换。\n按住快捷键：开始聆听；松开：结束并处理。"
                                  "\n浮动 Voice bar 会显示当前状态，可随时取消。"),
                              orange}
                : OnboardPage{
                      QStringLiteral("touch_app"), QStringLiteral("点按开始 · 再点结束"),
                      QStringLiteral("桌面端是「点按切换」，不是按住说话。\n第一次点按：开始聆听；第二次点按：结束并"
                                     "处理。\n浮动 Voice bar 会显示当前状态，可随时取消。"),
                      orange};
        m_pages = {
            key,
            trigger,
            {QStringLiteral("mark_unread_chat_alt"), QStringLiteral("托盘常驻"),
             QStringLiteral("关闭主窗口不会退出，应用会留在系统托盘 / 菜单栏。\n需要时点托盘图标打开 Hub；退出请从托盘"
                            "菜单选择「退出」。"),
             palette::ink()},
            {QStringLiteral("shield"), QStringLiteral("麦克风与辅助功能"),
             QStringLiteral(
                 "请允许麦克风权限；若使用无障碍 / UI Automation 插入，请在系统隐私设置中授权本应用。首次弹出"
                 "系统对话框时请点「允许」。"),
             orange},
            {QStringLiteral("input"), QStringLiteral("文字写入光标处"),
             QStringLiteral(
                 "口述完成后，优先通过辅助功能 / UIA 把文字插入到当前聚焦的输入框，尽量不抢焦点。若权限不足，"
                 "会回退为剪贴板粘贴或仅复制，并在 Voice bar 提示。"),
             orange},
        };
    }
    return m_pages;
}

// Runs on every pageChanged, including repeats of the current page. The buttons and dots are
// refreshed each time, but currentIndexChanged is emitted only on a real change.
void DesktopOnboardingDialog::setIndex(int index) {
    const bool changed = index != m_index;
    m_index = index;
    const bool first = index == 0;
    const bool last = index == pageCount() - 1;
    m_backSpacer->setVisible(first);
    m_backButton->setVisible(!first);
    // On the first page the forward button takes two parts against the spacer's one; on later
    // pages it shares the row evenly with the back button.
    m_buttonRow->setStretchFactor(m_forward, first ? 2 : 1);
    m_forward->setLabel(last ? QStringLiteral("开始使用") : QStringLiteral("下一步"));
    m_forward->setAccessibleName(m_forward->label());
    m_dots->setCurrent(index);
    if (changed)
        Q_EMIT currentIndexChanged(index);
}

// m_index is updated synchronously when a turn starts, so rapid presses step one page each even
// while the strip is still moving.
void DesktopOnboardingDialog::_next() {
    if (m_index < pageCount() - 1)
        m_pager->animateTo(m_index + 1);
    else
        runDone();
}

void DesktopOnboardingDialog::_back() {
    if (m_index > 0)
        m_pager->animateTo(m_index - 1);
}

void DesktopOnboardingDialog::runDone() {
    // One run at a time: a double click must not store twice or close twice.
    if (m_running || !m_onDone)
        return;
    m_running = true;
    // The callback may close the overlay and with it this dialog, so the coroutine reaches the
    // dialog only through a guarded pointer.
    QPointer<DesktopOnboardingDialog> self(this);
    // The lambda is captureless and takes its values as parameters. A coroutine's parameters are
    // copied into its frame, while a lambda's captures would go with the lambda object once run()
    // returns.
    auto run = [](DoneCallback done, QPointer<DesktopOnboardingDialog> self) -> QCoro::Task<> {
        try {
            co_await done();
        } catch (...) {
            // Storing the flag failed: the guide stays open and can be closed again.
            if (self)
                self->m_running = false;
            // Rethrown so that fireAndForget receives the failure along with its message prefix.
            throw;
        }
        if (self)
            self->m_running = false;
    };
    fireAndForget(run(m_onDone, self), QStringLiteral("DesktopOnboarding done failed: "));
}

void DesktopOnboardingDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const BoxDecoration d = brutalCardDecoration(true, palette::ink());
    // The card is painted in the rect minus the shadow extent, so the shadow falls in the margin
    // the constructor reserved.
    paintBoxDecoration(p, rect().marginsRemoved(d.shadowExtent()), d);
}

// ---------------------------------------------------------------------------------------------------------------

QCoro::Task<> showDesktopOnboarding(QWidget* context, const ShellState& shell) {
    // Read before the first wait: the guide keeps no reference to the shell.
    const QString label = desktopOnboardingHotkeyLabel(shell);
    const bool holdToTalk = shell.holdToTalk();
    QPointer<QWidget> ctx(context);
    if (!ctx)
        co_return;

    // The done callback has to exist before the overlay it closes. This shared holder is filled
    // once the overlay is made, and the guarded pointer inside it reads null if the overlay is
    // already gone.
    auto overlayHolder = std::make_shared<QPointer<ModalOverlay>>();
    auto* dialog = new DesktopOnboardingDialog(
        label,
        [overlayHolder]() -> QCoro::Task<> {
            DesktopPrefs& prefs = DesktopPrefs::instance();
            // With the preferences closed, the flag is not stored, but the guide still closes.
            if (prefs.isOpen())
                co_await prefs.setOnboardingDone();
            if (QPointer<ModalOverlay> overlay = *overlayHolder)
                overlay->done(1);
        },
        nullptr, holdToTalk, waylandSession());

    ModalOverlay::Options options;
    QColor barrier = palette::ink();
    barrier.setAlphaF(0.55);
    options.barrierColor = barrier;
    // Clicking the barrier does not close the guide; only skip or finishing on the last page do.
    options.barrierDismissible = false;
    options.maxSize = desktopOnboardingMaxSize;
    auto* overlay = new ModalOverlay(ctx, dialog, options);
    overlay->setAccessibleName(QStringLiteral("新人指引"));
    *overlayHolder = overlay;
    // Completes when the overlay emits finished, whichever way the guide closed.
    co_await waitForClose(overlay, &ModalOverlay::finished);
}

QCoro::Task<> maybeShowDesktopOnboarding(QWidget* context, const ShellState& shell) {
    QPointer<QWidget> ctx(context);
    const DesktopPrefs& prefs = DesktopPrefs::instance();
    if (!prefs.isOpen() || prefs.onboardingDone() || !ctx)
        co_return;
    co_await showDesktopOnboarding(ctx, shell);
}

#include "onboarding.moc"
