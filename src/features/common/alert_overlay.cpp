#include "features/common/alert_overlay.h"

#include "common/await_close.h"
#include "features/common/text_view.h"
#include "theme/theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

AlertOverlay::AlertOverlay(QWidget* anyWidget, const QString& title, const QString& text)
    : QWidget(anyWidget->window()) {
    setObjectName(QStringLiteral("alertOverlay"));
    setAccessibleName(title);
    setAccessibleDescription(text);
    setAttribute(Qt::WA_StyledBackground, false);
    setFocusPolicy(Qt::StrongFocus);

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("alertCard"));
    m_card->setAutoFillBackground(true);
    m_card->setStyleSheet(QStringLiteral("#alertCard { background-color: %1; border: 4px solid %2; }")
                              .arg(palette::white().name(), palette::ink().name()));
    auto* col = new QVBoxLayout(m_card);
    col->setContentsMargins(24, 22, 20, 16);
    col->setSpacing(14);
    auto* titleView = new TextView(20, 900, palette::ink(), 0, m_card);
    titleView->setObjectName(QStringLiteral("alertTitle"));
    titleView->setPlainText(title);
    col->addWidget(titleView);
    auto* textView = new TextView(14, 500, palette::ink(), 1.5, m_card);
    textView->setObjectName(QStringLiteral("alertText"));
    textView->setPlainText(text);
    col->addWidget(textView);
    m_actions = new QHBoxLayout();
    m_actions->setSpacing(8);
    m_actions->addStretch(1);
    col->addLayout(m_actions);

    // The question belongs to the widget it was asked for: when that goes (the page is closed while the alert is
    // open), the alert goes too, dismissed, and whoever waits for the answer goes on.
    if (anyWidget != parentWidget())
        connect(anyWidget, &QObject::destroyed, this, &AlertOverlay::dismiss);
    parentWidget()->installEventFilter(this);
    setGeometry(parentWidget()->rect());
    raise();
    show();
    setFocus();
}

AlertOverlay* AlertOverlay::openOn(QWidget* anyWidget) {
    for (auto* alert : anyWidget->window()->findChildren<AlertOverlay*>(QString(), Qt::FindDirectChildrenOnly))
        if (!alert->m_closed)
            return alert;
    return nullptr;
}

QPushButton* AlertOverlay::addAction(const QString& label, Kind kind, int value) {
    auto* button = new QPushButton(label, m_card);
    button->setObjectName(QStringLiteral("alertAction"));
    button->setCursor(Qt::PointingHandCursor);
    if (kind == Kind::Text)
        button->setFlat(true);
    connect(button, &QPushButton::clicked, this, [this, value] { close(value); });
    m_actions->addWidget(button);
    // The overlay is already on screen: a child added now stays hidden unless shown.
    button->show();
    button->setFocus();
    // Size the card for its contents now that the row has grown.
    placeCard();
    return button;
}

AlertOverlay* AlertOverlay::confirm(QWidget* anyWidget, const QString& title, const QString& text,
                                    const QString& action) {
    auto* alert = new AlertOverlay(anyWidget, title, text);
    alert->addAction(QStringLiteral("取消"), Kind::Text, 0);
    alert->addAction(action, Kind::Filled, kGoAhead);
    return alert;
}

QCoro::Task<bool> AlertOverlay::askToConfirm(QWidget* anyWidget, QString title, QString text, QString action) {
    auto waiting = confirm(anyWidget, title, text, action)->result();
    const std::optional<int> choice = co_await std::move(waiting);
    co_return choice == kGoAhead;
}

QCoro::Task<std::optional<int>> AlertOverlay::result() {
    // An alert destroyed without an answer (its window closed) ends the wait as dismissed.
    auto waiting = nextEmission(this, &AlertOverlay::finished);
    const std::optional<std::optional<int>> value = co_await std::move(waiting);
    co_return value ? *value : std::nullopt;
}

void AlertOverlay::close(std::optional<int> value) {
    if (m_closed)
        return;
    m_closed = true;
    hide();
    Q_EMIT finished(value);
    deleteLater();
}

void AlertOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor barrier = palette::ink();
    barrier.setAlphaF(0.54);
    p.fillRect(rect(), barrier);
    // The card's hard shadow.
    p.fillRect(m_card->geometry().translated(8, 8), palette::shadowBrown());
}

void AlertOverlay::mousePressEvent(QMouseEvent*) {
    // Presses on the card go to the card; anything that reaches the overlay was outside it.
    dismiss();
}

void AlertOverlay::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool AlertOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void AlertOverlay::resizeEvent(QResizeEvent*) {
    placeCard();
}

void AlertOverlay::placeCard() {
    const int w = qMax(200, qMin(400, width() - 48));
    const int hfw = m_card->layout()->hasHeightForWidth() ? m_card->layout()->totalHeightForWidth(w) : -1;
    // The larger of the two: the wrapped texts' height for this width, and what the action row needs.
    const int h = qMax(hfw, m_card->layout()->totalSizeHint().height());
    m_card->setGeometry((width() - w) / 2, qMax(0, (height() - h) / 2), w, h);
}
