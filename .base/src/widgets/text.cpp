#include "widgets/text.h"

#include "theme/theme.h"

QLabel* makeText(const QString& text, int pixelSize, int weight, const QColor& color, qreal lineHeight,
                 QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(themeFont(pixelSize, weight));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    label->setPalette(pal);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    if (lineHeight > 0) {
        label->setTextFormat(Qt::RichText);
        // A line box of lineHeight x size, like the screens' type (a percentage would scale the font's own
        // line spacing instead).
        label->setText(QStringLiteral("<div style=\"line-height:%1px;\">%2</div>")
                           .arg(qRound(lineHeight * pixelSize))
                           .arg(text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))));
        // Keep the plain text at hand for tests and accessibility.
        label->setAccessibleName(text);
    } else {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
    }
    return label;
}
