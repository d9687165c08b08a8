/*
 * Builds the scrolling home screen from top to bottom: a header with the logo and product name, a
 * card of three equal entry tiles, a tappable AI recording card, an explanation card with a link,
 * an area that stays hidden until a banner is placed in it, and a footer. Every tile, card and
 * link navigates through push, which looks up the Navigator above the page and pushes a route
 * path. IconBox paints the orange icon squares used by the tiles and the AI card. Children inside
 * tappable containers ignore the mouse, so presses reach the tile or card behind them.
 */
#include "features/home/home_page.h"

#include "theme/brand.h"
#include "theme/theme.h"
#include "widgets/accessible_button.h"
#include "widgets/icons.h"
#include "widgets/logo_tile.h"
#include "widgets/navigator.h"
#include "widgets/section_card.h"
#include "widgets/tap_target.h"
#include "widgets/text.h"

#include <QChildEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <functional>

namespace {

// A brand-orange square with a 4-pixel ink border and a hard shadow, holding a white icon.
class IconBox : public QWidget {
public:
    IconBox(Icon icon, int size, int iconSize, QPoint shadowOffset, QWidget* parent = nullptr)
        : QWidget(parent), m_icon(icon), m_size(size), m_iconSize(iconSize), m_shadow(shadowOffset) {
        // The widget is larger than the box by the shadow offset, so the hard shadow drawn down
        // and to the right fits inside it. For example, 56 plus an offset of 4 gives a 60×60
        // widget.
        setFixedSize(size + shadowOffset.x(), size + shadowOffset.y());
        // The box never takes presses; they fall through to the tile or card that holds it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        BoxDecoration d;
        d.fill = palette::brandOrange();
        d.borderColor = palette::ink();
        d.borderWidth = 4;
        d.hasShadow = true;
        d.shadowColor = palette::shadowBrown();
        d.shadowOffset = m_shadow;
        const QRect box(0, 0, m_size, m_size);
        paintBoxDecoration(p, box, d);
        // For size 56 and icon 28, QRect::center() gives 27, so the icon rect starts at 27 + 0.5 −
        // 14 = 13.5 on each axis and spans 28 pixels.
        const QRectF iconRect(box.center().x() + 0.5 - m_iconSize / 2.0, box.center().y() + 0.5 - m_iconSize / 2.0,
                              m_iconSize, m_iconSize);
        paintIcon(p, m_icon, iconRect, palette::white());
    }

private:
    Icon m_icon;
    int m_size;
    int m_iconSize;
    QPoint m_shadow;
};

// One home entry: the icon box and its label under it; the whole tile is a tap target.
class EntryTile : public TapTarget {
public:
    // The same action drives both the mouse tap (through TapTarget) and the accessible press. The
    // accessible lambda checks the std::function first, because it may be empty.
    EntryTile(const QString& label, Icon icon, const std::function<void()>& action, QWidget* parent = nullptr)
        : TapTarget(action, parent) {
        setObjectName(QStringLiteral("entryTile"));
        setAccessibleButton(this, label, [action] {
            if (action)
                action();
        });
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 8, 4, 8);
        layout->setSpacing(10);
        layout->addWidget(new IconBox(icon, 56, 28, QPoint(4, 4), this), 0, Qt::AlignHCenter);
        auto* text = makeText(label, 14, 800, palette::ink(), 0, this);
        text->setAlignment(Qt::AlignHCenter);
        layout->addWidget(text);
        makeChildrenTransparent();
    }
};

// The small "推荐" mark: brand orange, thin ink border, small heavy white type.
QLabel* makeRecoChip(QWidget* parent) {
    auto* chip = new QLabel(QStringLiteral("推荐"), parent);
    chip->setObjectName(QStringLiteral("recoChip"));
    // The rule is scoped by the #recoChip object name, so it styles only this label. The colours
    // are taken from the palette as hex names.
    chip->setStyleSheet(QStringLiteral("#recoChip { background-color: %1; color: #ffffff; border: 1px solid %2;"
                                       " border-radius: 0px; padding: 1px 6px; font-size: 11px; font-weight: 900; }")
                            .arg(palette::brandOrange().name(), palette::ink().name()));
    // A fixed size policy keeps the chip at its text size instead of letting the title row stretch
    // it.
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return chip;
}

// Takes no room (and no gap in the column) until something is placed in it.
class BannerArea : public QWidget {
public:
    explicit BannerArea(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("homeBannerArea"));
        // Hidden from the start, the area gets neither height nor the column's 18-pixel spacing.
        setVisible(false);
    }

protected:
    // Only widget children count. The QVBoxLayout the page installs on this area is also a child
    // object, but it is not a widget, so the area stays hidden after that. Nothing here hides the
    // area again once a widget is removed.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(e)->child()->isWidgetType())
            setVisible(true);
        return QWidget::event(e);
    }
};

} // namespace

HomePage::HomePage(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Resizable content follows the viewport width. With the horizontal bar switched off, the page
    // scrolls only vertically.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(m_scroll);

    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("homeContent"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(18);

    // 1. Header.
    auto* header = new QHBoxLayout();
    header->setSpacing(14);
    header->addWidget(new LogoTile(LogoTile::Look{}, QStringLiteral(":/assets/brand/logo.png"), content));
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    auto* title = new QLabel(productName(), content);
    title->setFont(themeFont(22, 900, 0.5));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(palette::ink().name()));
    titles->addWidget(title);
    titles->addWidget(makeText(QStringLiteral("口语变书面，说完即写入"), 13, 600, palette::mutedInk(), 0, content));
    header->addLayout(titles, 1);
    col->addLayout(header);

    // 2. Entry tiles, equal shares of the width.
    auto* tiles = new QWidget();
    auto* tileRow = new QHBoxLayout(tiles);
    tileRow->setContentsMargins(0, 0, 0, 0);
    tileRow->setSpacing(8);
    // A stretch factor of 1 on each tile splits the row width into three equal shares.
    tileRow->addWidget(new EntryTile(QStringLiteral("口述"), Icon::Mic, [this] { push(QStringLiteral("/dictation")); }),
                       1);
    tileRow->addWidget(
        new EntryTile(QStringLiteral("翻译"), Icon::Translate, [this] { push(QStringLiteral("/translate")); }), 1);
    tileRow->addWidget(
        new EntryTile(QStringLiteral("说话编辑"), Icon::EditNote, [this] { push(QStringLiteral("/speak-edit")); }), 1);
    col->addWidget(new BrutalCard(tiles));

    // 3. AI recording card, tappable as a whole.
    auto* ai = new QWidget();
    auto* aiRow = new QHBoxLayout(ai);
    aiRow->setContentsMargins(0, 0, 0, 0);
    aiRow->setSpacing(14);
    aiRow->addWidget(new IconBox(Icon::Podcasts, 64, 32, QPoint(4, 4), ai), 0, Qt::AlignVCenter);
    auto* aiText = new QVBoxLayout();
    aiText->setSpacing(4);
    auto* aiTitleRow = new QHBoxLayout();
    aiTitleRow->setSpacing(8);
    aiTitleRow->addWidget(makeText(QStringLiteral("AI录音"), 18, 900, palette::ink(), 0, ai));
    aiTitleRow->addWidget(makeRecoChip(ai), 0, Qt::AlignVCenter);
    aiTitleRow->addStretch(1);
    aiText->addLayout(aiTitleRow);
    aiText->addWidget(
        makeText(QStringLiteral("长录音 / 导入 → 逐字稿 → 纪要"), 13, 600, palette::mutedInk(), 1.35, ai));
    aiRow->addLayout(aiText, 1);
    aiRow->addWidget(new IconView(Icon::ChevronRight, 28, palette::brandOrange(), ai), 0, Qt::AlignVCenter);
    // findChildren searches recursively, so every label, icon and chevron in the card passes
    // presses to the BrutalCard, which emits tapped.
    for (auto* child : ai->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_aiCard = new BrutalCard(ai);
    m_aiCard->setObjectName(QStringLiteral("aiRecordingCard"));
    m_aiCard->setAccessibleName(QStringLiteral("AI录音"));
    m_aiCard->setAccessibleDescription(QStringLiteral("长录音 / 导入 → 逐字稿 → 纪要"));
    // Taps go to the card as a whole, for the /workbench route connected below.
    m_aiCard->setTappable(true);
    connect(m_aiCard, &BrutalCard::tapped, this, [this] { push(QStringLiteral("/workbench")); });
    col->addWidget(m_aiCard);

    // 4. Explanation with the link to the how-it-works page.
    auto* explain = new QWidget();
    auto* explainCol = new QVBoxLayout(explain);
    explainCol->setContentsMargins(0, 0, 0, 0);
    explainCol->setSpacing(8);
    explainCol->addWidget(makeText(QStringLiteral("工作原理"), 17, 900, palette::ink(), 0, explain));
    explainCol->addWidget(makeText(QStringLiteral("按住说话 → 识别润色 → 复制到剪贴板，再粘贴到微信、钉钉、飞书、WPS "
                                                  "等。当前为应用内口述，非系统键盘。"),
                                   13, 500, palette::mutedInk(), 1.55, explain));
    auto* more = new QPushButton(QStringLiteral("了解详情 →"), explain);
    more->setObjectName(QStringLiteral("howItWorksLink"));
    more->setFlat(true);
    more->setCursor(Qt::PointingHandCursor);
    connect(more, &QPushButton::clicked, this, [this] { push(QStringLiteral("/how-it-works")); });
    explainCol->addWidget(more, 0, Qt::AlignLeft);
    col->addWidget(new BrutalCard(explain));

    // 5. The desktop hub banner goes here; it comes with the desktop shell. Its own area keeps it in reading
    // order between the explanation and the footer, whenever it is added.
    auto* bannerArea = new BannerArea(content);
    // A banner added to this layout is reparented to bannerArea. The resulting ChildAdded event is
    // what makes the area visible.
    m_bannerSlot = new QVBoxLayout(bannerArea);
    m_bannerSlot->setContentsMargins(0, 0, 0, 0);
    col->addWidget(bannerArea);

    // 6. Footer.
    auto* footer = makeText(QStringLiteral("芦汐文化 · ") + makerDomain(), 11, 700, palette::mutedInk(), 0, content);
    footer->setObjectName(QStringLiteral("homeFooter"));
    footer->setAlignment(Qt::AlignHCenter);
    col->addWidget(footer);
    // The trailing stretch keeps the cards at the top when the content is shorter than the
    // viewport.
    col->addStretch(1);

    m_scroll->setWidget(content);
}

// If the page has no Navigator above it, the tap is ignored.
void HomePage::push(const QString& path) {
    if (auto* navigator = Navigator::of(this))
        navigator->push(path);
}
