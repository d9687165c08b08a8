/*
 * Shows queued messages one at a time in a bar whose parent is the window, not the host.
 * showSnackBar enqueues a message. showNext dequeues it into m_current, sizes and raises the bar,
 * and starts a single-shot timer. hideCurrentSnackBar runs on the timeout or on request: it hides
 * the bar, emits snackBarHidden and shows the next message. The host filters its window's events
 * to keep the bar placed and on top.
 */
#include "widgets/snack_bar.h"

#include "theme/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

namespace {
constexpr int kMargin = 16;
constexpr int kMaxWidth = 560;
} // namespace

SnackBarHost::SnackBarHost(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("snackBarHost"));
    // The host itself never takes input; only the bar is a real widget, placed over the page.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // The host itself occupies no area; the bar is what appears on screen.
    resize(0, 0);

    // The bar is a direct child of the window, so it can be placed over the pages; the host only
    // owns its logic.
    m_bar = new QWidget(window);
    m_bar->setObjectName(QStringLiteral("snackBar"));
    m_bar->setAttribute(Qt::WA_StyledBackground);
    m_bar->setStyleSheet(QStringLiteral("#snackBar { background-color: %1; border: none; border-radius: 0px; }")
                             .arg(palette::ink().name()));
    auto* layout = new QHBoxLayout(m_bar);
    layout->setContentsMargins(16, 14, 16, 14);
    m_label = new QLabel(m_bar);
    m_label->setWordWrap(true);
    m_label->setStyleSheet(QStringLiteral("color: #ffffff; background: transparent; font-size: 14px;"));
    layout->addWidget(m_label);
    m_bar->hide();

    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SnackBarHost::hideCurrentSnackBar);
    window->installEventFilter(this);
}

SnackBarHost* SnackBarHost::of(QWidget* widget) {
    QWidget* window = widget->window();
    // Only direct children of the window are searched, and a new host is parented to the window,
    // so later calls find the same host.
    if (auto* host = window->findChild<SnackBarHost*>(QString(), Qt::FindDirectChildrenOnly))
        return host;
    return new SnackBarHost(window);
}

void SnackBarHost::showSnackBar(const QString& text, int durationMs) {
    m_queue.enqueue({text, durationMs});
    // While a message is on screen, the new one waits in the queue.
    if (!m_current)
        showNext();
}

void SnackBarHost::hideCurrentSnackBar() {
    if (!m_current)
        return;
    m_timer.stop();
    // The text is copied before the reset because the signal needs it after m_current is cleared.
    const QString text = m_current->text;
    m_current.reset();
    m_bar->hide();
    Q_EMIT snackBarHidden(text);
    // Hiding always moves on to the next message; clearSnackBars() empties the queue first, so
    // nothing follows there.
    showNext();
}

void SnackBarHost::clearSnackBars() {
    m_queue.clear();
    hideCurrentSnackBar();
}

QString SnackBarHost::currentText() const {
    return m_current ? m_current->text : QString();
}

QWidget* SnackBarHost::barWidget() const {
    return m_bar;
}

void SnackBarHost::showNext() {
    if (m_queue.isEmpty())
        return;
    m_current = m_queue.dequeue();
    m_label->setText(m_current->text);
    place();
    m_bar->show();
    m_bar->raise();
    m_timer.start(m_current->durationMs);
    Q_EMIT snackBarShown(m_current->text);
}

void SnackBarHost::place() {
    QWidget* window = parentWidget();
    // Example: a 1000 px window gives min(560, 968) = 560; a 400 px window gives 368.
    const int width = qMin(kMaxWidth, window->width() - 2 * kMargin);
    m_bar->setFixedWidth(qMax(0, width));
    m_bar->adjustSize();
    // heightForWidth() returns -1 when the bar has no height-for-width; the size hint is then used
    // instead.
    const int height = m_bar->heightForWidth(width) > 0 ? m_bar->heightForWidth(width) : m_bar->sizeHint().height();
    // Example: in a 1000×700 window, a 560×60 bar sits at (220, 624), centred horizontally with 16
    // px below it.
    m_bar->setGeometry((window->width() - width) / 2, window->height() - kMargin - height, width, height);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
    // The bar is placed only while a message is showing; showNext() places it before each show.
    if (watched == parentWidget() && event->type() == QEvent::Resize && m_current)
        place();
    // A child added to the window later would stack above the bar, so the bar is raised again.
    if (watched == parentWidget() && event->type() == QEvent::ChildAdded && m_current)
        m_bar->raise();
    // The event is passed on, never consumed.
    return QWidget::eventFilter(watched, event);
}
