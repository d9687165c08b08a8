/*
 * Builds the failure box as a vertical layout. A `Card` adds a title above the message text, and a
 * retry button starts hidden. `setError` shows or hides the whole box, `setRetry` and `clearRetry`
 * show or hide the button, and `paintEvent` draws the border and fill chosen by the look.
 */
#include "features/common/error_box.h"

#include "features/common/glyph.h"
#include "features/common/text_view.h"
#include "theme/theme.h"

#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

ErrorBox::ErrorBox(Look look, QWidget* parent) : QWidget(parent), m_look(look) {
    setObjectName(QStringLiteral("errorBox"));
    auto* col = new QVBoxLayout(this);
    col->setSpacing(look == Look::Card ? 8 : 10);
    // The margins add the border width to the padding, 20 pixels for `Card` and 13 for `Inline`,
    // so the content clears the painted border.
    const int border = look == Look::Card ? 4 : 1;
    const int pad = look == Look::Card ? 16 : 12;
    col->setContentsMargins(pad + border, pad + border, pad + border, pad + border);
    if (look == Look::Card) {
        auto* title = new TextView(16, 900, palette::dangerRed(), 0, this);
        title->setObjectName(QStringLiteral("errorTitle"));
        title->setPlainText(QStringLiteral("失败"));
        col->addWidget(title);
        m_message = new TextView(14, 600, palette::dangerRed(), 1.4, this);
    } else {
        m_message = new TextView(14, 500, palette::dangerRed(), 0, this);
    }
    m_message->setObjectName(QStringLiteral("errorText"));
    m_message->setSelectable(true);
    col->addWidget(m_message);

    m_retry = new QPushButton(this);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    m_retry->setProperty("secondary", true);
    m_retry->setIcon(glyphIcon(QStringLiteral("refresh"), 18, palette::ink()));
    m_retry->setIconSize(QSize(18, 18));
    m_retry->setCursor(Qt::PointingHandCursor);
    // Hidden until a page calls `setRetry`.
    m_retry->hide();
    connect(m_retry, &QPushButton::clicked, this, &ErrorBox::retryPressed);
    // A `Card` left-aligns the button; an `Inline` box passes no alignment and leaves placement to
    // the layout.
    col->addWidget(m_retry, 0, look == Look::Card ? Qt::AlignLeft : Qt::Alignment());
    // The box starts hidden, so nothing shows until `setError` receives a message.
    hide();
}

void ErrorBox::setError(const std::optional<QString>& message) {
    // `std::nullopt` clears the text and description and hides the box; an empty but present
    // message still shows it.
    m_message->setPlainText(message.value_or(QString()));
    setAccessibleDescription(message.value_or(QString()));
    setVisible(message.has_value());
}

QString ErrorBox::message() const {
    return m_message->plainText();
}

void ErrorBox::setRetry(const QString& label, bool enabled) {
    m_retry->setText(label);
    m_retry->setAccessibleName(label);
    m_retry->setEnabled(enabled);
    // The button is shown even when disabled, so a busy screen keeps the retry visible.
    m_retry->show();
}

void ErrorBox::clearRetry() {
    // Only the button is hidden; the message and the box stay as they are.
    m_retry->hide();
}

void ErrorBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    BoxDecoration d = m_look == Look::Card ? brutalCardDecoration(false)
                                           : brutalCardDecoration(false, palette::dangerRed(),
                                                                  QColor::fromRgba(kInlineFill));
    // The inline look's border width is forced to 1 after building the decoration, matching the
    // 1-pixel border counted in its margins.
    if (m_look == Look::Inline)
        d.borderWidth = 1;
    paintBoxDecoration(p, rect(), d);
}
