#include "widgets/icons.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

namespace {

const QString kFamily = QStringLiteral("Material Icons");

// The package's TrueType file is registered by its path. Fontconfig knows the family too, but the same package
// installs it as WOFF and WOFF2 as well, and Qt keeps the last file it is told about for a family and style: the
// WOFF2 one here, which FreeType has to decompress into memory (Brotli, some 10 ms and 350 kB at the first icon).
// A font added by the application comes after the system's and is the one used. Without the file, the family as
// fontconfig has it.
bool ensureFont() {
    static const bool available = [] {
        if (QFontDatabase::addApplicationFont(QStringLiteral(
                "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf")) >= 0)
            return true;
        return QFontDatabase::families().contains(kFamily);
    }();
    return available;
}

// The glyph a name's ligature turns into, or nothing when the name is not an icon of the font. Shaped once per
// name and size: every paint of an icon asked for it again (a text layout each time, twice at the first paint).
std::optional<QGlyphRun> glyphFor(const QString& name, int pixelSize) {
    if (!ensureFont() || name.isEmpty())
        return std::nullopt;
    static QHash<QPair<QString, int>, std::optional<QGlyphRun>> shaped;
    const QPair<QString, int> key(name, pixelSize);
    if (const auto it = shaped.constFind(key); it != shaped.constEnd())
        return *it;
    QTextLayout layout(name, materialIconFont(pixelSize));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    std::optional<QGlyphRun> glyph;
    if (runs.size() == 1 && runs.first().glyphIndexes().size() == 1 && runs.first().rawFont().familyName() == kFamily)
        glyph = runs.first();
    shaped.insert(key, glyph);
    return glyph;
}

} // namespace

QFont materialIconFont(int pixelSize) {
    ensureFont();
    QFont font(kFamily);
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

bool hasMaterialIcon(const QString& name) {
    return glyphFor(name, 24).has_value();
}

void paintMaterialIcon(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
    const int size = qRound(qMin(rect.width(), rect.height()));
    if (size <= 0 || !hasMaterialIcon(name))
        return;
    std::optional<QGlyphRun> run = glyphFor(name, size);
    if (!run)
        return;
    // Every icon is drawn on a square em: centre that square, the baseline at its bottom.
    const QRawFont raw = run->rawFont();
    run->setPositions({QPointF(0, 0)});
    const qreal height = raw.ascent() + raw.descent();
    const QPointF origin(rect.center().x() - size / 2.0, rect.center().y() - height / 2.0 + raw.ascent());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(color);
    painter.drawGlyphRun(origin, *run);
    painter.restore();
}

QPixmap materialIcon(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    QPixmap pm(qCeil(size * devicePixelRatio), qCeil(size * devicePixelRatio));
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintMaterialIcon(p, name, QRectF(0, 0, size, size), color);
    p.end();
    return pm;
}

QString iconName(Icon icon, bool filled) {
    switch (icon) {
    case Icon::Home:
        return QStringLiteral("home");
    case Icon::History:
        return QStringLiteral("history");
    case Icon::Person:
        return filled ? QStringLiteral("person") : QStringLiteral("person_outline");
    case Icon::Mic:
        return filled ? QStringLiteral("mic") : QStringLiteral("mic_none");
    case Icon::Translate:
        return QStringLiteral("translate");
    case Icon::EditNote:
        return QStringLiteral("edit_note");
    case Icon::Podcasts:
        return QStringLiteral("podcasts");
    case Icon::ChevronRight:
        return QStringLiteral("chevron_right");
    case Icon::ArrowBack:
        return QStringLiteral("arrow_back");
    }
    return {};
}

void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color, bool filled) {
    paintMaterialIcon(painter, iconName(icon, filled), rect, color);
}

IconView::IconView(Icon icon, int size, const QColor& color, QWidget* parent)
    : IconView(::iconName(icon), size, color, parent) {}

IconView::IconView(const QString& name, int size, const QColor& color, QWidget* parent)
    : QWidget(parent), m_name(name), m_color(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(Icon icon, bool filled) {
    setIcon(::iconName(icon, filled));
}

void IconView::setIcon(const QString& name) {
    if (m_name == name)
        return;
    m_name = name;
    update();
}

void IconView::setColor(const QColor& color) {
    m_color = color;
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    if (m_name.isEmpty())
        return;
    QPainter p(this);
    paintMaterialIcon(p, m_name, QRectF(rect()), m_color);
}
