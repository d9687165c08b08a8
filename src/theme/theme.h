#pragma once

// The one hard-edged look of the hub window: white surfaces, 4-pixel ink or orange outlines, square corners,
// heavy type and hard offset shadows without blur.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QMargins>
#include <QPalette>
#include <QPoint>
#include <QString>

class QPainter;
class QRect;

namespace palette {
constexpr QRgb kBrandOrange = 0xFFFA7C20;
constexpr QRgb kInk = 0xFF191511;
constexpr QRgb kMutedInk = 0xB3191511;
constexpr QRgb kShadowBrown = 0xFF231815;
constexpr QRgb kDangerRed = 0xFFE11D48;
constexpr QRgb kCream = 0xFFFFF4EB;
constexpr QRgb kWhite = 0xFFFFFFFF;

inline QColor brandOrange() {
    return QColor::fromRgba(kBrandOrange);
}
inline QColor ink() {
    return QColor::fromRgba(kInk);
}
inline QColor mutedInk() {
    return QColor::fromRgba(kMutedInk);
}
inline QColor shadowBrown() {
    return QColor::fromRgba(kShadowBrown);
}
inline QColor dangerRed() {
    return QColor::fromRgba(kDangerRed);
}
inline QColor cream() {
    return QColor::fromRgba(kCream);
}
inline QColor white() {
    return QColor::fromRgba(kWhite);
}
} // namespace palette

// A box look: fill, uniform border, square corners and at most one hard shadow (no blur, no spread).
struct BoxDecoration {
    QColor fill;
    QColor borderColor;
    int borderWidth = 4;
    bool hasShadow = false;
    QColor shadowColor;
    QPoint shadowOffset;

    // Room the shadow needs outside the box (right and bottom for a positive offset).
    QMargins shadowExtent() const;
};

// `shadow` first; border colour and fill default to brand orange and white.
BoxDecoration brutalCardDecoration(bool shadow, QColor borderColor = palette::brandOrange(),
                                   QColor fill = palette::white());

// Paints `box` with the decoration: the shadow (outside the box), then the fill, then the border inside the box.
void paintBoxDecoration(QPainter& painter, const QRect& box, const BoxDecoration& decoration);

// A button look. Every value is the same in every interaction state: a disabled button keeps its colours and
// only stops reacting.
struct ButtonStyle {
    QColor background;
    QColor foreground;
    QColor shadowColor; // invalid when the style has none
    int elevation = 0;  // 0: no shadow is drawn
    QMargins padding;
    QColor outlineColor;
    int outlineWidth = 4;
    int cornerRadius = 0;
};

ButtonStyle brutalPrimaryButtonStyle();
ButtonStyle brutalSecondaryButtonStyle();

// The application theme: a light palette with the colour scheme, the base font and a style sheet for the stock
// widgets (buttons, fields, chips, dividers, menus, scroll bars).
struct AppTheme {
    QPalette palette;
    QFont font;
    QString styleSheet;
};

AppTheme buildAppTheme();

// Registers the application's resources (assets/…) once. They live in a static library, whose resource
// initialiser the linker would otherwise drop.
void ensureAssetsLoaded();

// Reads an image in the format its name ends with (":/assets/brand/logo.png" is a PNG), null when it cannot be
// read. QImage::load and QIcon's files first offer the file to every image-format plugin Qt has, loading them all
// (gif, ico, jpeg…) on the way: some 10 ms of a start, for images that are PNGs.
QImage readImageFile(const QString& path);

// Installs buildAppTheme() on the running QApplication (palette, font and style sheet).
void applyAppTheme();

// Font helpers for hand-laid texts: pixel size and CSS-like weight (100..900).
QFont themeFont(int pixelSize, int weight, qreal letterSpacing = 0);
