#pragma once

// The application's own line icons, drawn with QPainter on a 24-unit grid. `filled` gives the solid variant
// used for selected navigation destinations.

#include <QColor>
#include <QWidget>

class QPainter;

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

void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color, bool filled = false);

// A fixed-size view showing one icon.
class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(Icon icon, int size, const QColor& color, QWidget* parent = nullptr);
    void setIcon(Icon icon, bool filled = false);
    void setColor(const QColor& color);
    Icon icon() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon m_icon;
    bool m_filled = false;
    QColor m_color;
};
