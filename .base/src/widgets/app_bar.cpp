/*
 * Builds a fixed-height bar on a three-column grid: the back button in column 0, the stretching
 * title in column 1, and an action row in column 2. addAction keeps columns 0 and 2 equally wide,
 * so column 1, and with it the title, stays centred. setTrailingWidget goes through addAction, and
 * setTitleWidget puts its widget over the hidden label in column 1.
 */
#include "widgets/app_bar.h"

#include "theme/theme.h"
#include "widgets/icons.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace {

QIcon backIcon() {
    QPixmap pm(48, 48);
    // 48×48 device pixels at ratio 2 make a 24×24 logical icon, matching the painted rect and the
    // icon size, so it stays sharp on high-density screens.
    pm.setDevicePixelRatio(2.0);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintIcon(p, Icon::ArrowBack, QRectF(0, 0, 24, 24), palette::ink());
    p.end();
    return QIcon(pm);
}

} // namespace

AppBar::AppBar(const QString& title, bool showBack, QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setAutoFillBackground(true);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(0);
    // Three columns of which the outer two have the same width, so the title stays centred.
    layout->setColumnMinimumWidth(0, 48);
    layout->setColumnMinimumWidth(2, 48);
    layout->setColumnStretch(1, 1);

    m_title = new QLabel(title, this);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setFont(themeFont(18, 900, 0.4));
    QPalette pal = m_title->palette();
    pal.setColor(QPalette::WindowText, palette::ink());
    m_title->setPalette(pal);
    layout->addWidget(m_title, 0, 1);

    if (showBack) {
        m_back = new QToolButton(this);
        m_back->setObjectName(QStringLiteral("appBarBack"));
        m_back->setIcon(backIcon());
        m_back->setIconSize(QSize(24, 24));
        m_back->setFixedSize(48, 48);
        m_back->setAutoRaise(true);
        m_back->setCursor(Qt::PointingHandCursor);
        m_back->setToolTip(QStringLiteral("返回"));
        m_back->setAccessibleName(QStringLiteral("返回"));
        m_back->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                             "QToolButton:hover { background: rgba(25, 21, 17, 20); }"));
        layout->addWidget(m_back, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
        connect(m_back, &QToolButton::clicked, this, &AppBar::backPressed);
    }
}

void AppBar::setTitleWidget(QWidget* widget, Qt::Alignment alignment) {
    auto* grid = static_cast<QGridLayout*>(layout());
    // The label is hidden, not removed. title() and setTitle() keep reading and writing it, but it
    // is no longer shown.
    m_title->hide();
    widget->setParent(this);
    grid->addWidget(widget, 0, 1, alignment);
}

void AppBar::setTrailingWidget(QWidget* widget) {
    widget->setParent(this);
    // The trailing widget simply joins the action row.
    addAction(widget);
}

QString AppBar::title() const {
    return m_title->text();
}

void AppBar::setTitle(const QString& title) {
    m_title->setText(title);
}

void AppBar::addAction(QWidget* action) {
    auto* grid = static_cast<QGridLayout*>(layout());
    // The row layout is created with the first action.
    if (!m_actions) {
        m_actions = new QHBoxLayout();
        m_actions->setContentsMargins(0, 0, 0, 0);
        m_actions->setSpacing(0);
        grid->addLayout(m_actions, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    }
    m_actions->addWidget(action);
    // Sums the size hints of every action; there is no spacing. Two 40 px buttons give 80, so both
    // outer columns become 80. Every item here is a widget, because only addWidget fills this row.
    int width = 0;
    for (int i = 0; i < m_actions->count(); ++i)
        width += m_actions->itemAt(i)->widget()->sizeHint().width();
    grid->setColumnMinimumWidth(0, qMax(48, width));
    grid->setColumnMinimumWidth(2, qMax(48, width));
}
