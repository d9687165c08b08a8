#include "widgets/logo_tile.h"

#include "theme/theme.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

namespace {

// The image as a tile of `keep` pixels keeps it: shipped beside it at that size when the assets hold it
// ("logo@156px.png" beside "logo.png", drawn by assets/brand/draw_brand.cpp the way the scaling below makes it),
// so a start reads a small image instead of decoding 512 x 512 pixels and scaling them down (some 20 ms).
QImage readTileImage(const QString& path, int keep) {
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot > path.lastIndexOf(u'/')) {
        const QString sized = path.left(dot) + QStringLiteral("@%1px").arg(keep) + path.mid(dot);
        if (QFile::exists(sized)) {
            QImage image = readImageFile(sized);
            if (!image.isNull())
                return image;
        }
    }
    return readImageFile(path);
}

} // namespace

LogoTile::LogoTile(const Look& look, const QString& imagePath, QWidget* parent) : QWidget(parent), m_look(look) {
    ensureAssetsLoaded();
    // Kept at the size it covers (three times over, for screens of up to three device pixels per pixel), not the
    // shipped 512 x 512: a megabyte less held by every tile, and less to scale at each paint.
    const int keep = 3 * look.size;
    m_image = readTileImage(imagePath, keep);
    if (m_image.width() > keep && m_image.height() > keep)
        m_image = m_image.scaled(keep, keep, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    setFixedSize(look.size + qMax(0, look.shadowOffset.x()), look.size + qMax(0, look.shadowOffset.y()));
    setAccessibleName(QStringLiteral("芦汐输入法"));
}

void LogoTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal half = m_look.borderWidth / 2.0;
    const QRectF box(0, 0, m_look.size, m_look.size);
    QPainterPath shape;
    shape.addRoundedRect(box.adjusted(half, half, -half, -half), m_look.radius, m_look.radius);

    p.fillPath(shape.translated(m_look.shadowOffset), palette::shadowBrown());
    p.fillPath(shape, palette::brandOrange());
    if (!m_image.isNull()) {
        // Cover: scale to fill the tile and centre the overflow, clipped to the rounded shape.
        p.save();
        p.setClipPath(shape);
        const QSizeF scaled = QSizeF(m_image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2,
                            scaled.width(), scaled.height());
        p.drawImage(target, m_image);
        p.restore();
    } else {
        p.setPen(palette::white());
        p.setFont(themeFont(m_look.letterPixelSize, 900));
        p.drawText(box, Qt::AlignCenter, fallbackLetter());
    }
    p.setPen(QPen(palette::ink(), m_look.borderWidth));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
}
