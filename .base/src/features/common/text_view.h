#pragma once

// A wrapped text of the screens that changes while the screen runs (status lines, error messages, results):
// pixel size, CSS-like weight, colour and an optional line height, with its plain text kept as the accessible
// name so that screen readers and desktop tests read exactly what is shown.

#include <QLabel>

class TextView : public QLabel {
    Q_OBJECT
public:
    // `lineHeight` is a factor of the font size (1.5 = 150 %); 0 keeps the font's own line spacing.
    TextView(int pixelSize, int weight, const QColor& color, qreal lineHeight = 0, QWidget* parent = nullptr);

    void setPlainText(const QString& text);
    QString plainText() const { return m_text; }
    void setColor(const QColor& color);
    // Lets the user select and copy the text with the mouse and keyboard.
    void setSelectable(bool selectable);

private:
    QString m_text;
    int m_pixelSize;
    qreal m_lineHeight;
};
