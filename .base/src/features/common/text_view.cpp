/*
 * A word-wrapped label for screen text that changes at run time, drawn at a fixed pixel size,
 * weight and colour. When a line height is given, setPlainText wraps the escaped text in a styled
 * div, so the label renders rich text. The raw text and the accessible name are kept equal to what
 * is shown.
 */
#include "features/common/text_view.h"

#include "theme/theme.h"

TextView::TextView(int pixelSize, int weight, const QColor& color, qreal lineHeight, QWidget* parent)
    : QLabel(parent), m_pixelSize(pixelSize), m_lineHeight(lineHeight) {
    setFont(themeFont(pixelSize, weight));
    setColor(color);
    setWordWrap(true);
    setTextInteractionFlags(Qt::NoTextInteraction);
    // Rich text only when a line height is set, because setPlainText then sends markup; otherwise
    // the text is shown exactly as passed.
    setTextFormat(lineHeight > 0 ? Qt::RichText : Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void TextView::setPlainText(const QString& text) {
    // An unchanged text is skipped only once the label has text, so a first call with an empty
    // string still sets the accessible name.
    if (text == m_text && !QLabel::text().isEmpty())
        return;
    m_text = text;
    if (m_lineHeight > 0) {
        // A line box of lineHeight × size, like the screens' type; white space and line breaks are kept as typed.
        setText(QStringLiteral("<div style=\"line-height:%1px; white-space:pre-wrap;\">%2</div>")
                    .arg(qRound(m_lineHeight * m_pixelSize))
                    .arg(text.toHtmlEscaped()));
    } else {
        setText(text);
    }
    setAccessibleName(text);
}

void TextView::setColor(const QColor& color) {
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    setPalette(pal);
}

void TextView::setSelectable(bool selectable) {
    setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       : Qt::NoTextInteraction);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
}
