/*
 * Runs a dialog as a child widget that covers its window. The constructor disables every enabled
 * sibling, reparents the content, watches the window for resizes and centres the content. done()
 * undoes all of that once, emits finished and schedules deletion. The destructor re-enables the
 * siblings only when done() never ran, so an overlay deleted along with its window still releases
 * them. open() and showAlertDialog() create an overlay and await finished through waitForClose;
 * the alert maps confirm to 1, cancel to 0 and the barrier to kDismissed.
 */
#include "widgets/modal_overlay.h"

#include "common/await_close.h"
#include "theme/theme.h"
#include "widgets/text.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

// The overlay's parent is the window of `context`, not `context` itself, so the barrier spans the
// whole window.
ModalOverlay::ModalOverlay(QWidget* context, QWidget* content, Options options)
    : QWidget(context->window()), m_content(content), m_options(std::move(options)) {
    setObjectName(QStringLiteral("modalOverlay"));
    QWidget* window = parentWidget();
    // Recorded before the siblings are disabled, so done() can hand the keyboard back to where it
    // was.
    m_previousFocus = QApplication::focusWidget();
    // Everything else in the window goes quiet; what was already disabled stays as it was.
    for (QObject* child : window->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w || w == this || w->isWindow() || !w->isEnabled())
            continue;
        w->setEnabled(false);
        m_disabled.append(w);
    }
    // As a child of the overlay the content is drawn above the barrier and is deleted with it.
    m_content->setParent(this);
    // Through eventFilter() the overlay keeps covering the window and recentres the content when
    // the window changes size.
    window->installEventFilter(this);
    setGeometry(window->rect());
    relayout();
    show();
    raise();
    setFocusPolicy(Qt::StrongFocus);
    // The first control of the dialog gets the keyboard.
    m_content->setFocus();
    // The widget after the content in the focus chain takes the focus only when it lies inside the
    // content; otherwise the content keeps it.
    if (QWidget* first = m_content->nextInFocusChain(); first && m_content->isAncestorOf(first))
        first->setFocus(Qt::OtherFocusReason);
}

ModalOverlay::~ModalOverlay() {
    // When m_closing is set, done() has already re-enabled these widgets.
    if (!m_closing) {
        for (const auto& w : m_disabled)
            if (w)
                w->setEnabled(true);
    }
}

// raise() moves a widget to the end of its parent's children, so this order is the stacking order;
// closing overlays are left out because they only wait for deleteLater().
QList<ModalOverlay*> ModalOverlay::openIn(const QWidget* window) {
    QList<ModalOverlay*> list;
    for (auto* o : window->findChildren<ModalOverlay*>(QString(), Qt::FindDirectChildrenOnly))
        if (!o->isClosing())
            list.append(o);
    return list;
}

void ModalOverlay::done(int result) {
    // This guard makes closing happen once: a second button click, or Escape after a click, emits
    // nothing more.
    if (m_closing)
        return;
    m_closing = true;
    parentWidget()->removeEventFilter(this);
    for (const auto& w : m_disabled)
        if (w)
            w->setEnabled(true);
    // The keyboard leaves the dialog before it hides: hiding the widget with the focus would hand it on as if
    // Tab had been pressed, and the next control would show its keyboard-focus ring after a mouse click.
    if (m_previousFocus)
        m_previousFocus->setFocus(Qt::OtherFocusReason);
    else if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
    hide();
    // finished is emitted after hide() but before deleteLater(), so listeners can still read the
    // overlay during this turn of the event loop.
    Q_EMIT finished(result);
    deleteLater();
}

void ModalOverlay::setSuspended(bool suspended) {
    // suspended == isHidden() means the overlay is already in the requested state; a closing
    // overlay is left alone.
    if (m_closing || suspended == isHidden())
        return;
    for (const auto& w : m_disabled)
        if (w)
            w->setEnabled(suspended);
    setVisible(!suspended);
}

// Example with the default maxSize: a 1000×700 window gives max (400, 652), so w = 400; content
// wanting 300 px gets h = 300 and sits at (300, 200). In a 60 px wide window the max width is -20,
// and w is clamped to 0.
void ModalOverlay::relayout() {
    const QSize window = size();
    const QSize max = m_options.maxSize(window);
    const int w = qMax(0, qMin(max.width(), window.width()));
    int h = m_content->hasHeightForWidth() ? m_content->heightForWidth(w) : m_content->sizeHint().height();
    // The height is capped by the max height, but it is never smaller than the content's minimum
    // height unless that minimum is itself above the cap.
    h = qMax(qMin(h, max.height()), qMin(m_content->minimumSizeHint().height(), max.height()));
    m_content->setGeometry((window.width() - w) / 2, (window.height() - h) / 2, w, h);
}

void ModalOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), m_options.barrierColor);
}

void ModalOverlay::mousePressEvent(QMouseEvent* event) {
    // Every press is accepted, so a click on the barrier never reaches the window behind it.
    event->accept();
    // The content's geometry and the event position are both in overlay coordinates.
    if (m_options.barrierDismissible && !m_content->geometry().contains(event->position().toPoint()))
        done(kDismissed);
}

void ModalOverlay::keyPressEvent(QKeyEvent* event) {
    // Escape is consumed even when the barrier is not dismissible, so it never reaches anything
    // behind the dialog.
    if (event->key() == Qt::Key_Escape) {
        if (m_options.barrierDismissible)
            done(kDismissed);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ModalOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        setGeometry(parentWidget()->rect());
        relayout();
    }
    // Returns false so the window still handles its own resize and layout events.
    return false;
}

QCoro::Task<std::optional<int>> ModalOverlay::open(QWidget* context, QWidget* content, Options options) {
    // The overlay belongs to the window; after done() it deletes itself.
    auto* overlay = new ModalOverlay(context, content, std::move(options));
    co_return co_await waitForClose(overlay, &ModalOverlay::finished);
}

QCoro::Task<bool> showAlertDialog(QWidget* context, QString title, QString body, QString cancelLabel,
                                  QString confirmLabel) {
    auto* card = new QWidget();
    card->setObjectName(QStringLiteral("alertDialog"));
    card->setAccessibleName(title);
    card->setAttribute(Qt::WA_StyledBackground);
    // The rule is scoped by object name, so the labels and buttons inside do not pick up the
    // card's border.
    card->setStyleSheet(QStringLiteral("#alertDialog { background: %1; border: 4px solid %2; }")
                            .arg(palette::white().name(), palette::ink().name()));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(24, 22, 24, 16);
    col->setSpacing(14);
    auto* titleLabel = makeText(title, 20, 900, palette::ink(), 0, card);
    titleLabel->setObjectName(QStringLiteral("alertTitle"));
    col->addWidget(titleLabel);
    auto* bodyLabel = makeText(body, 14, 500, palette::mutedInk(), 0, card);
    bodyLabel->setObjectName(QStringLiteral("alertBody"));
    bodyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(bodyLabel);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    auto* cancel = new QPushButton(cancelLabel, card);
    cancel->setObjectName(QStringLiteral("alertCancel"));
    cancel->setFlat(true);
    cancel->setProperty("flat", true);
    cancel->setAccessibleName(cancelLabel);
    cancel->setCursor(Qt::PointingHandCursor);
    auto* confirm = new QPushButton(confirmLabel, card);
    confirm->setObjectName(QStringLiteral("alertConfirm"));
    confirm->setAccessibleName(confirmLabel);
    confirm->setCursor(Qt::PointingHandCursor);
    row->addWidget(cancel);
    row->addWidget(confirm);
    col->addLayout(row);

    // The default options make the barrier dismissible, so a click outside or Escape yields
    // kDismissed.
    auto* overlay = new ModalOverlay(context, card, ModalOverlay::Options{});
    // With the overlay as the connection context, these connections end when the overlay is
    // deleted.
    QObject::connect(cancel, &QPushButton::clicked, overlay, [overlay] { overlay->done(0); });
    QObject::connect(confirm, &QPushButton::clicked, overlay, [overlay] { overlay->done(1); });
    const std::optional<int> result = co_await waitForClose(overlay, &ModalOverlay::finished);
    // Cancel (0), kDismissed and an empty result all give false.
    co_return result == 1;
}
