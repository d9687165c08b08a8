#pragma once

// Material Design icons drawn from the system's icon font by their ligature names ("mic", "content_copy").
// When the font is missing the view stays empty rather than showing the name as text.

#include <QColor>
#include <QIcon>
#include <QWidget>

class GlyphView : public QWidget {
    Q_OBJECT
public:
    GlyphView(const QString& name, int size, const QColor& color, QWidget* parent = nullptr);
    void setGlyph(const QString& name);
    void setColor(const QColor& color);
    QString glyph() const { return m_name; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    int m_size;
    QColor m_color;
};

// The glyph as an icon for buttons.
QIcon glyphIcon(const QString& name, int size, const QColor& color);
