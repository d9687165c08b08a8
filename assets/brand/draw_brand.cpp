// Draws the brand images of the application: logo.png (512 x 512) and app_icon.png (256 x 256), and logo.png as
// the logo tiles keep it (widgets/logo_tile.cpp: three times the tile's size, scaled the way the tile scales it),
// so a start reads a small image instead of decoding and scaling the large one: logo@156px.png (the home page's
// tile) and logo@96px.png (the workbench's).
// A brand-orange square with a white mark: three rounded voice bars standing on a tide wave.
//
//   g++ -std=c++20 -fPIC draw_brand.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_brand
//   QT_QPA_PLATFORM=offscreen /tmp/draw_brand assets/brand
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

static QImage draw(int size, bool framed) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 100.0, size / 100.0);
    const QColor orange(0xFA, 0x7C, 0x20), ink(0x19, 0x15, 0x11);
    if (framed) {
        p.fillRect(QRectF(0, 0, 100, 100), ink);
        p.fillRect(QRectF(5, 5, 90, 90), orange);
    } else {
        p.fillRect(QRectF(0, 0, 100, 100), orange);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // Voice bars.
    p.drawRoundedRect(QRectF(29, 36, 10, 26), 5, 5);
    p.drawRoundedRect(QRectF(45, 22, 10, 40), 5, 5);
    p.drawRoundedRect(QRectF(61, 32, 10, 30), 5, 5);
    // Tide.
    QPainterPath wave;
    wave.moveTo(20, 74);
    wave.cubicTo(28, 66, 36, 66, 43, 74);
    wave.cubicTo(50, 82, 58, 82, 65, 74);
    wave.cubicTo(70, 68, 76, 67, 80, 70);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(wave);
    return img;
}

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    const QImage logo = draw(512, false);
    bool ok = logo.save(out.filePath(QStringLiteral("logo.png"))) &&
              draw(256, true).save(out.filePath(QStringLiteral("app_icon.png")));
    for (const int keep : {156, 96})
        ok = ok && logo.scaled(keep, keep, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                       .save(out.filePath(QStringLiteral("logo@%1px.png").arg(keep)));
    return ok ? 0 : 1;
}
