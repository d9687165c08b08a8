#pragma once

// Icons come from the Material Design icon font (Debian: fonts-material-design-icons-iconfont), drawn by the
// icon's ligature name: "record_voice_over", "swap_horiz", "content_copy", … An unknown name draws nothing
// rather than its letters.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QPainter;

// The font at `pixelSize` pixels, or a font without that family when it is not installed.
QFont materialIconFont(int pixelSize);
// True when the font is there and has a glyph of that name.
bool hasMaterialIcon(const QString& name);
// Draws the icon centred in `rect`, as large as the rect's smaller side.
void paintMaterialIcon(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);
// The icon as a `size`×`size` pixmap (device-independent pixels), drawn at `devicePixelRatio`.
QPixmap materialIcon(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 2.0);

// The icons the shared views use by name in code. `filled` picks the solid form where the font has a separate
// outline form (selected navigation destinations are solid).
enum class Icon {
    Home,
    History,
    Person,
    Mic,
    Translate,
    EditNote,
    Podcasts,
    ChevronRight,
    ArrowBack,
};

QString iconName(Icon icon, bool filled = false);
void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color, bool filled = false);

// A fixed-size view showing one icon.
class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(Icon icon, int size, const QColor& color, QWidget* parent = nullptr);
    IconView(const QString& name, int size, const QColor& color, QWidget* parent = nullptr);
    void setIcon(Icon icon, bool filled = false);
    void setIcon(const QString& name);
    void setColor(const QColor& color);
    QString iconName() const { return m_name; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    QColor m_color;
};
