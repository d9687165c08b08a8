/*
 * Turns the palette colours into the hub's look. buildAppTheme puts together a QPalette, a base
 * font and one style sheet, using buttonRules and css to write the button rules from the
 * ButtonStyle values. applyAppTheme registers the resources first and then installs that theme on
 * the application. paintBoxDecoration draws a BoxDecoration by hand with hard, non-antialiased
 * fills. readImageFile reads images through the single plugin their suffix names.
 */
#include "theme/theme.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QRect>

namespace {

QString css(QColor c) {
    if (c.alpha() == 255)
        return c.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Style sheet rules for a button kind, repeated for every state so that the look never changes with the state.
QString buttonRules(const QString& selector, const ButtonStyle& s, int weight) {
    // Each .arg fills the lowest place marker still left, so the order of the calls must follow %3
    // to %10. The padding is read top, right, bottom, left to match the CSS shorthand, although
    // QMargins is built left, top, right, bottom.
    const QString body = QStringLiteral("background-color: %1; color: %2; border: %3px solid %4; border-radius: %5px;"
                                        " padding: %6px %7px %8px %9px; font-weight: %10;")
                             .arg(css(s.background), css(s.foreground))
                             .arg(s.outlineWidth)
                             .arg(css(s.outlineColor))
                             .arg(s.cornerRadius)
                             .arg(s.padding.top())
                             .arg(s.padding.right())
                             .arg(s.padding.bottom())
                             .arg(s.padding.left())
                             .arg(weight);
    QString out;
    // The empty state comes first, giving the bare selector. For "QPushButton[secondary=\"true\"]"
    // the loop writes five rules, such as "QPushButton[secondary=\"true\"]:hover { … }".
    for (const char* state : {"", ":hover", ":pressed", ":disabled", ":focus"})
        out += selector + QLatin1String(state) + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
    return out;
}

} // namespace

// Only the sides the offset points to grow. An offset of (8, 8) gives margins (0, 0, 8, 8), and
// (-3, 5) gives left 3 and bottom 5.
QMargins BoxDecoration::shadowExtent() const {
    if (!hasShadow)
        return {};
    return QMargins(qMax(0, -shadowOffset.x()), qMax(0, -shadowOffset.y()), qMax(0, shadowOffset.x()),
                    qMax(0, shadowOffset.y()));
}

BoxDecoration brutalCardDecoration(bool shadow, QColor borderColor, QColor fill) {
    BoxDecoration d;
    d.fill = fill;
    d.borderColor = borderColor;
    d.borderWidth = 4;
    d.hasShadow = shadow;
    // Without a shadow, shadowColor stays invalid and shadowOffset stays (0, 0).
    if (shadow) {
        d.shadowColor = palette::shadowBrown();
        d.shadowOffset = QPoint(8, 8);
    }
    return d;
}

void paintBoxDecoration(QPainter& painter, const QRect& box, const BoxDecoration& decoration) {
    painter.save();
    // save() and restore() bracket this, so the caller's antialiasing setting comes back
    // afterwards. With antialiasing off, the integer rectangles fill whole pixels with no blended
    // edges.
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (decoration.hasShadow)
        painter.fillRect(box.translated(decoration.shadowOffset), decoration.shadowColor);
    painter.fillRect(box, decoration.fill);
    const int w = decoration.borderWidth;
    if (w > 0) {
        const QColor c = decoration.borderColor;
        // QRect::bottom() is top + height - 1, so the bottom strip starts w rows above the last
        // row. The side strips run only between the top and bottom strips. For a 100 x 50 box and
        // w = 4, the strips cover rows 0–3 and 46–49, and the sides cover rows 4–45 in columns 0–3
        // and 96–99.
        painter.fillRect(QRect(box.left(), box.top(), box.width(), w), c);
        painter.fillRect(QRect(box.left(), box.bottom() - w + 1, box.width(), w), c);
        painter.fillRect(QRect(box.left(), box.top() + w, w, box.height() - 2 * w), c);
        painter.fillRect(QRect(box.right() - w + 1, box.top() + w, w, box.height() - 2 * w), c);
    }
    painter.restore();
}

ButtonStyle brutalPrimaryButtonStyle() {
    ButtonStyle s;
    s.background = palette::brandOrange();
    s.foreground = palette::white();
    s.shadowColor = palette::shadowBrown();
    s.elevation = 0;
    // QMargins takes left, top, right, bottom, so this is 20 px at the sides and 14 px above and
    // below.
    s.padding = QMargins(20, 14, 20, 14);
    s.outlineColor = palette::ink();
    s.outlineWidth = 4;
    s.cornerRadius = 0;
    return s;
}

ButtonStyle brutalSecondaryButtonStyle() {
    // Only the colours differ from the primary style. An invalid QColor marks the style as having
    // no shadow.
    ButtonStyle s = brutalPrimaryButtonStyle();
    s.background = palette::white();
    s.foreground = palette::ink();
    s.shadowColor = QColor();
    return s;
}

QFont themeFont(int pixelSize, int weight, qreal letterSpacing) {
    // It starts from the application font, so after applyAppTheme the theme's families carry over.
    // The weight is passed straight through as a QFont::Weight value.
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(static_cast<QFont::Weight>(weight));
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

AppTheme buildAppTheme() {
    using namespace palette;
    AppTheme t;

    // Light colour scheme: primary orange on white, secondary ink, error red; surfaces and background white.
    QPalette p;
    // All three colour groups get the same colours. The disabled text colours that follow must
    // come after this loop, or the loop would overwrite them.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, white());
        p.setColor(group, QPalette::Base, white());
        p.setColor(group, QPalette::AlternateBase, cream());
        p.setColor(group, QPalette::WindowText, ink());
        p.setColor(group, QPalette::Text, ink());
        p.setColor(group, QPalette::Button, brandOrange());
        p.setColor(group, QPalette::ButtonText, white());
        p.setColor(group, QPalette::Highlight, brandOrange());
        p.setColor(group, QPalette::HighlightedText, white());
        p.setColor(group, QPalette::Link, brandOrange());
        p.setColor(group, QPalette::BrightText, white());
        p.setColor(group, QPalette::ToolTipBase, ink());
        p.setColor(group, QPalette::ToolTipText, white());
        p.setColor(group, QPalette::PlaceholderText, mutedInk());
        p.setColor(group, QPalette::Shadow, shadowBrown());
    }
    p.setColor(QPalette::Disabled, QPalette::Text, mutedInk());
    p.setColor(QPalette::Disabled, QPalette::WindowText, mutedInk());
    t.palette = p;

    QFont f = QApplication::font();
#ifdef Q_OS_WIN
    // Qt's Windows default is "MS Shell Dlg 2", which has no Chinese glyphs and, where it is missing (wine), falls
    // back to a serif face. The system UI faces first, then CJK faces that older systems and wine provide.
    f.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei"),
                   QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("SimSun")});
#endif
    // On other platforms the family is whatever QApplication::font() already held; only the size
    // is set here.
    f.setPixelSize(14);
    t.font = f;

    QString s;
    // The scroll area selector reaches its viewport and the content widget inside it, so scrolled
    // pages are white as well.
    s += QStringLiteral("QMainWindow, QStackedWidget, QScrollArea, QScrollArea > QWidget > QWidget "
                        "{ background-color: %1; }\n")
             .arg(css(white()));
    // Filled and elevated buttons: primary; outlined buttons: secondary; flat buttons: text buttons.
    s += buttonRules(QStringLiteral("QPushButton"), brutalPrimaryButtonStyle(), 600);
    // The attribute selectors here and on the flat buttons are more specific than plain
    // QPushButton, so they override it for those buttons.
    s += buttonRules(QStringLiteral("QPushButton[secondary=\"true\"]"), brutalSecondaryButtonStyle(), 600);
    // Flat buttons are repeated for each state too, so hovering or pressing never brings back a
    // background or a border.
    for (const char* state : {"", ":hover", ":pressed", ":disabled", ":focus"})
        s += QStringLiteral("QPushButton[flat=\"true\"]%1 { background: transparent; border: none; color: %2;"
                            " font-weight: 800; padding: 8px 12px; }\n")
                 .arg(QLatin1String(state), css(brandOrange()));
    // Input fields: white fill, square 4-pixel ink outline, orange when focused.
    s += QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit { background-color: %1; color: %2; border: 4px solid %2;"
                        " border-radius: 0px; padding: 8px; selection-background-color: %3; }\n"
                        "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border-color: %3; }\n")
             .arg(css(white()), css(ink()), css(brandOrange()));
    // Chips.
    s += QStringLiteral("QLabel[chip=\"true\"] { background-color: %1; color: %2; border: 2px solid %2;"
                        " border-radius: 0px; padding: 0px 8px; font-size: 12px; font-weight: 600; }\n")
             .arg(css(cream()), css(ink()));
    // Dividers: 2-pixel ink lines.
    s += QStringLiteral("QFrame[divider=\"true\"] { background-color: %1; border: none; min-height: 2px;"
                        " max-height: 2px; }\n")
             .arg(css(ink()));
    // The border has the same colour as the fill, so the tooltip keeps a square 2-pixel edge with
    // no visible outline.
    s += QStringLiteral("QToolTip { background-color: %1; color: %2; border: 2px solid %1; }\n")
             .arg(css(ink()), css(white()));
    // Plain square scroll bars so no platform rounding creeps in.
    s += QStringLiteral("QScrollBar:vertical { background: %1; width: 10px; margin: 0; }\n"
                        "QScrollBar::handle:vertical { background: %2; min-height: 32px; }\n"
                        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
                        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n")
             .arg(css(white()), css(mutedInk()));
    t.styleSheet = s;
    return t;
}

void ensureAssetsLoaded() {
    // A function-local static runs the lambda only once, so repeated calls register the resources
    // only once.
    static const bool loaded = [] {
        Q_INIT_RESOURCE(assets);
        return true;
    }();
    Q_UNUSED(loaded);
}

QImage readImageFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The lower-cased suffix is the format, and autodetection is off, so only that one plugin is
    // asked to read the file. A file that cannot be opened gives a null QImage.
    QImageReader reader(&file, QFileInfo(path).suffix().toLower().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

void applyAppTheme() {
    // The resources are registered before anything that might load assets. The style sheet is set
    // last, after the palette and font.
    ensureAssetsLoaded();
    const AppTheme t = buildAppTheme();
    QApplication::setPalette(t.palette);
    QApplication::setFont(t.font);
    qApp->setStyleSheet(t.styleSheet);
}
