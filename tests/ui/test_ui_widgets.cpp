// The theme and the shared views: what they draw and how they react.
#include "theme/theme.h"
#include "widgets/icons.h"
#include "widgets/logo_tile.h"
#include "widgets/section_card.h"
#include "widgets/snack_bar.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Renders the widget into a pixmap and converts it to opaque RGB32, so two grabs compare pixel by
// pixel and pixelColor matches opaque palette colours.
QImage grabImage(QWidget* w) {
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The horizontal extent of pixels of `color` inside `area`.
std::pair<int, int> columnsOf(const QImage& img, const QRect& area, QColor color) {
    // The sentinels stay {INT_MAX, -1} when no pixel matches, which is why callers test right >
    // left or right > 0.
    int left = INT_MAX, right = -1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // A match allows a difference below 40 on each channel, so pixels close to `color`
            // (such as antialiased edges of text and icons) still count.
            if (qAbs(c.red() - color.red()) < 40 && qAbs(c.green() - color.green()) < 40 &&
                qAbs(c.blue() - color.blue()) < 40) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    return {left, right};
}

} // namespace

class TestUiWidgets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests. The theme is applied to the whole application, which
    // themePalette confirms through QApplication::palette().
    void initTestCase() { applyAppTheme(); }

    // An icon name draws one glyph of the icon font, centred in its square; a name the font does not know draws
    // nothing (never the letters of the name).
    void materialIconsDrawByName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("known");
        QTest::newRow("record_voice_over") << QStringLiteral("record_voice_over") << true;
        QTest::newRow("swap_horiz") << QStringLiteral("swap_horiz") << true;
        QTest::newRow("arrow_back") << QStringLiteral("arrow_back") << true;
        // A null QString marks this row as expanding to every Icon value. The "empty" row below
        // uses a non-null empty string, so it is tested as a single unknown name.
        QTest::newRow("every enum icon") << QString() << true;
        QTest::newRow("unknown name") << QStringLiteral("no_such_icon_here") << false;
        QTest::newRow("two names") << QStringLiteral("home home") << false;
        QTest::newRow("empty") << QStringLiteral("") << false;
    }
    void materialIconsDrawByName() {
        QFETCH(QString, name);
        QFETCH(bool, known);
        QStringList names{name};
        // A null name is replaced by iconName for every Icon from 0 through Icon::ArrowBack, with
        // both values of its bool argument.
        if (name.isNull()) {
            names.clear();
            for (int i = 0; i <= int(Icon::ArrowBack); ++i)
                names << iconName(Icon(i), false) << iconName(Icon(i), true);
        }
        for (const QString& n : names) {
            QCOMPARE(hasMaterialIcon(n), known);
            // Size 24 at device pixel ratio 2.0 gives a 48×48 image.
            const QImage img = materialIcon(n, 24, Qt::black, 2.0).toImage();
            QCOMPARE(img.size(), QSize(48, 48));
            // `ink` grows to the union of pixels with alpha above 128. It stays a null rect when
            // nothing is drawn, which is what unknown names require.
            QRect ink;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    if (qAlpha(img.pixel(x, y)) > 128)
                        ink |= QRect(x, y, 1, 1);
            if (!known) {
                QVERIFY2(ink.isNull(), qPrintable(n));
                continue;
            }
            QVERIFY2(!ink.isNull(), qPrintable(n));
            // The glyph sits inside the square and about its middle (icons leave a margin of 2 units of 24).
            const QPointF centre = QRectF(ink).center();
            QVERIFY2(qAbs(centre.x() - 24) <= 6 && qAbs(centre.y() - 24) <= 6,
                     qPrintable(QStringLiteral("%1 drawn at %2,%3").arg(n).arg(centre.x()).arg(centre.y())));
        }
    }

    void buttonWithoutHandlerLooksEnabledAndIgnoresClicks_data() {
        QTest::addColumn<bool>("secondary");
        QTest::addColumn<bool>("withIcon");
        QTest::newRow("primary") << false << false;
        QTest::newRow("primary with icon") << false << true;
        QTest::newRow("secondary") << true << false;
        QTest::newRow("secondary with icon") << true << true;
    }
    void buttonWithoutHandlerLooksEnabledAndIgnoresClicks() {
        QFETCH(bool, secondary);
        QFETCH(bool, withIcon);
        // The icon is optional; the rows with and without Mic check both layouts.
        const std::optional<Icon> icon = withIcon ? std::optional<Icon>(Icon::Mic) : std::nullopt;
        int presses = 0;
        QWidget host;
        auto* enabled = new BrutalButton(
            QStringLiteral("开始口述"), [&] { ++presses; }, icon, true, secondary, &host);
        // Same label, icon and style, but a null handler; that must leave the button disabled
        // while it draws exactly like the enabled one.
        auto* idle = new BrutalButton(QStringLiteral("开始口述"), nullptr, icon, true, secondary, &host);
        enabled->setGeometry(0, 0, 320, enabled->sizeHint().height());
        idle->setGeometry(0, 80, 320, idle->sizeHint().height());
        host.resize(320, 160);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        QVERIFY(!idle->isEnabled());
        QCOMPARE(grabImage(idle), grabImage(enabled));

        // Clicking the disabled button must not reach any handler, while the enabled one counts
        // one press.
        QTest::mouseClick(idle, Qt::LeftButton);
        QCOMPARE(presses, 0);
        QTest::mouseClick(enabled, Qt::LeftButton);
        QCOMPARE(presses, 1);

        // The fill is the style's, in both.
        const QColor fill = secondary ? palette::white() : palette::brandOrange();
        QCOMPARE(grabImage(idle).pixelColor(8, 8), fill);
        // Square corners: the outline reaches the very corner pixel.
        QCOMPARE(grabImage(idle).pixelColor(0, 0), palette::ink());
    }

    // setOnPressed installs a handler after construction and nullptr removes it again. Only the
    // first click counts, so presses ends at 1.
    void handlerCanBeReplaced() {
        int presses = 0;
        BrutalButton button(QStringLiteral("复制"), nullptr);
        button.resize(200, button.sizeHint().height());
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        button.setOnPressed([&] { ++presses; });
        QTest::mouseClick(&button, Qt::LeftButton);
        button.setOnPressed(nullptr);
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(presses, 1);
    }

    // A narrow and a wide button, so the centring is checked both with little and with much spare
    // width.
    void iconGapAndLabelAreCentredTogether_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 220;
        QTest::newRow("wide") << 640;
    }
    void iconGapAndLabelAreCentredTogether() {
        QFETCH(int, width);
        BrutalButton button(
            QStringLiteral("开始"), [] {}, Icon::Mic, true, false);
        button.resize(width, button.sizeHint().height());
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        const QImage img = grabImage(&button);
        // Searches only inside a 6-pixel inset on each side of the button.
        const QRect inner = button.rect().adjusted(6, 6, -6, -6);
        const auto [left, right] = columnsOf(img, inner, palette::white());
        QVERIFY(right > left);
        // Icon (18) + gap (8) + label: the white content sits in the middle.
        QVERIFY2(right - left >= 18 + 8 + 20, "icon and label are both drawn");
        // The midpoint of the white columns must sit within 2 pixels of the button's middle; at
        // width 640 that is 318 to 322.
        const int contentCentre = (left + right) / 2;
        QVERIFY2(qAbs(contentCentre - width / 2) <= 2, qPrintable(QString::number(contentCentre)));
    }

    // With no shadow, the default decoration is an orange 4-pixel border on white. The shadowed
    // variant takes its border and fill colours from the arguments.
    void cardDecoration() {
        const BoxDecoration flat = brutalCardDecoration(false);
        QVERIFY(!flat.hasShadow);
        // With no shadow, the decoration adds no margins around the box.
        QCOMPARE(flat.shadowExtent(), QMargins());
        QCOMPARE(flat.borderColor, palette::brandOrange());
        QCOMPARE(flat.fill, palette::white());
        QCOMPARE(flat.borderWidth, 4);

        const BoxDecoration banner = brutalCardDecoration(true, palette::ink(), palette::brandOrange());
        QVERIFY(banner.hasShadow);
        QCOMPARE(banner.shadowOffset, QPoint(8, 8));
        QCOMPARE(banner.shadowColor, palette::shadowBrown());
        QCOMPARE(banner.borderColor, palette::ink());
        QCOMPARE(banner.fill, palette::brandOrange());
    }

    // A 300×120 card with a shadow: the box is shrunk by the 8-pixel shadow offset on the right
    // and bottom, and the shadow fills that strip.
    void cardPaintsHardShadowAndSquareBorder() {
        QWidget host;
        auto* card = new BrutalCard(new QLabel(QStringLiteral("内容")), QMargins(16, 16, 16, 16),
                                    palette::brandOrange(), palette::white(), true, &host);
        card->setGeometry(0, 0, 300, 120);
        host.resize(320, 140);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QImage img = grabImage(card);
        const QRect box = card->boxRect();
        // 300 − 8 = 292 and 120 − 8 = 112.
        QCOMPARE(box, QRect(0, 0, 292, 112));
        QCOMPARE(img.pixelColor(0, 0), palette::brandOrange());     // square corner
        QCOMPARE(img.pixelColor(3, 60), palette::brandOrange());    // 4-px border
        QCOMPARE(img.pixelColor(5, 60), palette::white());          // fill
        // x = 296 lies in the shadow strip of columns 292 to 299, and y = 116 in rows 112 to 119.
        QCOMPARE(img.pixelColor(296, 60), palette::shadowBrown());  // shadow, right
        QCOMPARE(img.pixelColor(150, 116), palette::shadowBrown()); // shadow, bottom
        QCOMPARE(img.pixelColor(296, 4), palette::white());         // no shadow above the offset
        QCOMPARE(img.pixelColor(4, 116), palette::white());         // no shadow left of the offset

        auto* flat = new BrutalCard(new QLabel(QStringLiteral("内容")), QMargins(16, 16, 16, 16), palette::ink(),
                                    palette::white(), false, &host);
        flat->setGeometry(0, 0, 300, 120);
        // Without a shadow nothing is reserved, so the box fills the whole widget.
        QCOMPARE(flat->boxRect(), flat->rect());
    }

    void themedPushButtonsAreStateIndependent_data() {
        QTest::addColumn<bool>("secondary");
        QTest::addColumn<QColor>("fill");
        QTest::newRow("filled") << false << palette::brandOrange();
        QTest::newRow("outlined") << true << palette::white();
    }
    // Two theme-styled push buttons, one disabled. They must draw identically, with the row's fill
    // inside and an ink border at pixel 1,1.
    void themedPushButtonsAreStateIndependent() {
        QFETCH(bool, secondary);
        QFETCH(QColor, fill);
        QWidget host;
        auto* a = new QPushButton(QStringLiteral("保存"), &host);
        auto* b = new QPushButton(QStringLiteral("保存"), &host);
        for (auto* button : {a, b}) {
            button->setProperty("secondary", secondary);
            // No focus policy, so neither button can draw a focus frame that would make the two
            // grabs differ.
            button->setFocusPolicy(Qt::NoFocus);
            button->resize(160, 52);
        }
        b->move(0, 60);
        b->setEnabled(false);
        host.resize(200, 140);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(grabImage(b), grabImage(a));
        QCOMPARE(grabImage(a).pixelColor(10, 10), fill);
        QCOMPARE(grabImage(a).pixelColor(1, 1), palette::ink());
    }

    // The logo shipped at a tile's size (logo@156px.png…) draws the tile exactly as the large logo scaled at run
    // time does: a copy of logo.png with no sized image beside it is the yardstick.
    void logoTileDrawsTheShippedSizeLikeTheScaledLogo_data() {
        // Rows give tile size, border width and shadow offset for the two places a logo tile is
        // used.
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("border");
        QTest::addColumn<int>("shadow");
        QTest::newRow("home page tile") << 52 << 2 << 3;
        QTest::newRow("workbench tile") << 32 << 0 << 0;
    }
    void logoTileDrawsTheShippedSizeLikeTheScaledLogo() {
        QFETCH(int, size);
        QFETCH(int, border);
        QFETCH(int, shadow);
        const QString shipped = QStringLiteral(":/assets/brand/logo.png");
        QVERIFY(QFile::exists(QStringLiteral(":/assets/brand/logo@%1px.png").arg(3 * size)));
        // The copy sits alone in a temporary directory with no sized file beside it, so its tile
        // can only scale the large logo.
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("logo.png"));
        QVERIFY(QFile::copy(shipped, copy));
        LogoTile::Look look;
        look.size = size;
        look.borderWidth = border;
        look.shadowOffset = QPoint(shadow, shadow);
        LogoTile fromShipped(look, shipped);
        LogoTile fromLarge(look, copy);
        QVERIFY(fromShipped.hasImage());
        QVERIFY(fromLarge.hasImage());
        // The tile drawn from the shipped resource must match, pixel for pixel, the one that
        // scales the lone copy.
        QCOMPARE(grabImage(&fromShipped), grabImage(&fromLarge));
    }

    void logoTileFallsBackToTheLetter_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("image");
        QTest::newRow("shipped logo") << ":/assets/brand/logo.png" << true;
        QTest::newRow("missing") << ":/assets/brand/none.png" << false;
    }
    void logoTileFallsBackToTheLetter() {
        QFETCH(QString, path);
        QFETCH(bool, image);
        // Uses the default Look; whether the path exists decides between image and fallback.
        LogoTile tile(LogoTile::Look{}, path);
        QCOMPARE(tile.hasImage(), image);
        QCOMPARE(tile.size(), QSize(55, 55)); // 52 + the 3-px shadow
        const QImage img = grabImage(&tile);
        // Orange tile with white strokes either way (the mark, or the letter 芦), shadow at the bottom right.
        QCOMPARE(img.pixelColor(10, 10), palette::brandOrange());
        // Some white must appear inside the 40×40 area starting at 6,6, whether it comes from the
        // mark or the letter.
        QVERIFY(columnsOf(img, QRect(6, 6, 40, 40), palette::white()).second > 0);
        // x = 53 falls in the 3-pixel shadow strip of columns 52 to 54.
        QCOMPARE(img.pixelColor(53, 30), palette::shadowBrown());
        if (!image)
            QCOMPARE(LogoTile::fallbackLetter(), QStringLiteral("芦"));
    }

    void themePalette() {
        // buildAppTheme returns the palette; the last check confirms that initTestCase already
        // applied the same palette to the application.
        const AppTheme t = buildAppTheme();
        QCOMPARE(t.palette.color(QPalette::Window), palette::white());
        QCOMPARE(t.palette.color(QPalette::Base), palette::white());
        QCOMPARE(t.palette.color(QPalette::WindowText), palette::ink());
        QCOMPARE(t.palette.color(QPalette::Highlight), palette::brandOrange());
        QCOMPARE(QApplication::palette().color(QPalette::Window), palette::white());
    }

    void snackBarsFloatQueueAndTimeOut() {
        QWidget window;
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* child = new QWidget(&window);
        // SnackBarHost::of resolves to one host for the window, whether asked through a child or
        // the window itself.
        SnackBarHost* host = SnackBarHost::of(child);
        QCOMPARE(SnackBarHost::of(&window), host);

        QSignalSpy hidden(host, &SnackBarHost::snackBarHidden);
        // Each message lasts 60 ms. The second one waits in the queue while the first is shown.
        host->showSnackBar(QStringLiteral("已复制"), 60);
        host->showSnackBar(QStringLiteral("第二条"), 60);
        QVERIFY(host->isShowing());
        QCOMPARE(host->currentText(), QStringLiteral("已复制"));
        QCOMPARE(host->queuedCount(), 1);
        QWidget* bar = host->barWidget();
        QVERIFY(bar->isVisible());
        // Floating: inset from the window's edges, near the bottom; ink with white text.
        QVERIFY(bar->geometry().bottom() < window.height() - 1);
        QVERIFY(bar->geometry().left() > 0);
        const QImage img = grabImage(bar);
        QCOMPARE(img.pixelColor(0, 0), palette::ink());
        QCOMPARE(img.pixelColor(2, img.height() / 2), palette::ink());
        QVERIFY(columnsOf(img, img.rect(), palette::white()).second > 0);

        // Polls until the first bar times out; the queued message then takes its place. After the
        // second timeout nothing is showing.
        QTRY_COMPARE(hidden.size(), 1);
        QCOMPARE(host->currentText(), QStringLiteral("第二条"));
        QTRY_COMPARE(hidden.size(), 2);
        QVERIFY(!host->isShowing());
        QVERIFY(!bar->isVisible());

        // Durations of 60 s keep both messages alive, so clearSnackBars is what empties the
        // display and the queue.
        host->showSnackBar(QStringLiteral("一"), 60000);
        host->showSnackBar(QStringLiteral("二"), 60000);
        host->clearSnackBars();
        QVERIFY(!host->isShowing());
        QCOMPARE(host->queuedCount(), 0);
    }
};

// QTEST_MAIN supplies main() and runs every private slot. The .moc include is needed for the
// Q_OBJECT class defined in this .cpp file.
QTEST_MAIN(TestUiWidgets)
#include "test_ui_widgets.moc"
