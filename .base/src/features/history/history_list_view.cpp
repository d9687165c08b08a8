/*
 * Shows history records as a list of cards. The delegate paints each row: a mode chip, the
 * creation time, and a capped number of result and raw lines. sizeHint and paint use the same
 * cheap lineCount estimate, so the painted lines fit the reserved height. The view turns a
 * leftward drag on a row into a swipe: it stores the row's id and offset, and the delegate reads
 * them to slide the card and reveal a red delete strip. A long enough swipe, or the Delete key on
 * the current row, emits deleteRequested with the row's id; the deletion itself is left to whoever
 * listens.
 */
#include "history_list_view.h"

#include "features/common/glyph.h"
#include "history_model.h"
#include "theme/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

namespace {

constexpr int kChipHeight = 22;
constexpr int kLineGap = 6;

// Lays out `text` in `width` and draws at most `maxLines` lines from `top`; when more text remains, the last line
// drawn ends with an ellipsis. Returns the height used.
int drawLines(QPainter& p, const QString& text, const QFont& font, int left, int top, int width, int maxLines) {
    if (text.isEmpty() || maxLines <= 0)
        return 0;
    const QFontMetrics fm(font);
    QTextLayout layout(text, font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    int y = top;
    // Lines are created one at a time; the loop stops at maxLines or when the text runs out,
    // whichever comes first.
    for (int n = 0; n < maxLines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const bool last = n == maxLines - 1;
        const int end = line.textStart() + line.textLength();
        // The ellipsis is added only on the last allowed line, and only when text continues past
        // it.
        if (last && end < text.size()) {
            // The rest of the text on one line, cut with an ellipsis; line breaks inside it become spaces.
            QString rest = text.mid(line.textStart());
            rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
            p.setFont(font);
            p.drawText(QPoint(left, y + fm.ascent()), fm.elidedText(rest, Qt::ElideRight, width));
        } else {
            p.setFont(font);
            const QString part = text.mid(line.textStart(), line.textLength()).remove(QLatin1Char('\n'));
            p.drawText(QPoint(left, y + fm.ascent()), part);
        }
        y += fm.lineSpacing();
    }
    layout.endLayout();
    // The returned height is the number of lines drawn times the line spacing; for example, 3
    // lines at 20 px spacing return 60.
    return y - top;
}

} // namespace

HistoryRowDelegate::HistoryRowDelegate(HistoryListView* view) : QStyledItemDelegate(view), m_view(view) {
    m_chipFont = themeFont(12, 600);
    m_timeFont = themeFont(12, 500);
    m_resultFont = themeFont(14, 600);
    m_rawFont = themeFont(12, 500);
}

int HistoryRowDelegate::textWidth() const {
    // The 40-px floor keeps the width positive for the division in lineCount, even on a narrow or
    // hidden viewport.
    return qMax(40, m_view->viewport()->width() - 2 * (kBorder + kPadding));
}

int HistoryRowDelegate::lineCount(const QString& text, const QFont& font, int width, int maxLines) {
    if (text.isEmpty())
        return 0;
    // Cheap on purpose: sizes are asked for every record. Each paragraph takes its advance over the width (CJK
    // text wraps anywhere, so this is close); only as much text as can fill the allowed lines is measured.
    const QFontMetrics fm(font);
    int lines = 0;
    qsizetype start = 0;
    // Using <= lets a trailing newline count one more, empty paragraph; for example, "ab\n" gives
    // two lines.
    while (lines < maxLines && start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        // At most 64 characters per allowed line are measured; for example, with 3 lines allowed,
        // at most 192 characters are measured.
        const QStringView para = QStringView(text).mid(start, qMin<qsizetype>(end - start, 64 * maxLines));
        const int advance = fm.horizontalAdvance(para.toString());
        // Ceiling division with a minimum of one line; for example, an advance of 250 in a width
        // of 100 gives 3 lines.
        lines += qMax(1, (advance + width - 1) / width);
        start = end + 1;
    }
    return qMin(lines, maxLines);
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const int w = textWidth();
    const int resultLines = lineCount(index.data(HistoryListModel::ResultTextRole).toString(), m_resultFont, w,
                                      kResultLines);
    const int rawLines = lineCount(index.data(HistoryListModel::RawTextRole).toString(), m_rawFont, w, kRawLines);
    // The chip row is always present; each non-empty text block adds a gap plus its lines, and
    // kGap separates the cards.
    int h = 2 * (kBorder + kPadding) + kChipHeight;
    if (resultLines)
        h += kLineGap + resultLines * QFontMetrics(m_resultFont).lineSpacing();
    if (rawLines)
        h += kLineGap + rawLines * QFontMetrics(m_rawFont).lineSpacing();
    return QSize(m_view->viewport()->width(), h + kGap);
}

void HistoryRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    p->save();
    // The bottom kGap of the rectangle stays unpainted as the space between cards, matching the +
    // kGap in sizeHint.
    const QRect row = option.rect.adjusted(0, 0, 0, -kGap);
    const QString id = index.data(HistoryListModel::IdRole).toString();
    int dx = 0;
    // Only the row being swiped, and only while it is dragged left; dx is then negative.
    if (!id.isEmpty() && id == m_view->swipeId() && m_view->swipeOffset() < 0) {
        dx = m_view->swipeOffset();
        p->fillRect(row, palette::dangerRed());
        const QRectF icon(row.right() - 20 - 24, row.center().y() - 12, 24, 24);
        paintGlyph(*p, QStringLiteral("delete"), icon, palette::white());
        // Narrowing the clip by |dx| on the right keeps the shifted card off the red strip and
        // icon, and cuts the part of the card that slides past the left edge.
        p->setClipRect(row.adjusted(0, 0, dx, 0));
    }
    const QRect box = row.translated(dx, 0);
    paintBoxDecoration(*p, box, brutalCardDecoration(false));
    // The focus ring is drawn only while the view itself has focus, inset past the border.
    if (option.state & QStyle::State_HasFocus && m_view->hasFocus()) {
        QPen focus(palette::ink(), 2, Qt::DotLine);
        p->setPen(focus);
        p->drawRect(box.adjusted(kBorder + 1, kBorder + 1, -kBorder - 2, -kBorder - 2));
    }

    const int left = box.left() + kBorder + kPadding;
    const int width = box.width() - 2 * (kBorder + kPadding);
    int y = box.top() + kBorder + kPadding;

    // Chip with the mode label.
    const QString label = index.data(HistoryListModel::ModeLabelRole).toString();
    const QFontMetrics chipFm(m_chipFont);
    // The chip width is the label advance plus 8 px padding on each side plus 4 px for the border;
    // for example, a 48-px label gives 68 px.
    const QRect chip(left, y, chipFm.horizontalAdvance(label) + 2 * 8 + 4, kChipHeight);
    p->fillRect(chip, palette::cream());
    p->setPen(QPen(palette::ink(), 2));
    p->setBrush(Qt::NoBrush);
    p->drawRect(QRectF(chip).adjusted(1, 1, -1, -1));
    p->setFont(m_chipFont);
    p->setPen(palette::ink());
    p->drawText(chip, Qt::AlignCenter, label);

    // Creation time at the right end.
    p->setFont(m_timeFont);
    p->setPen(palette::mutedInk());
    p->drawText(QRect(left, y, width, kChipHeight), Qt::AlignRight | Qt::AlignVCenter,
                index.data(HistoryListModel::TimeTextRole).toString());
    y += kChipHeight;

    const QString result = index.data(HistoryListModel::ResultTextRole).toString();
    // The same count as in sizeHint, so the drawn lines fit the height reserved for the row.
    const int resultLines = lineCount(result, m_resultFont, width, kResultLines);
    if (resultLines) {
        y += kLineGap;
        p->setPen(palette::ink());
        y += drawLines(*p, result, m_resultFont, left, y, width, resultLines);
    }
    const QString raw = index.data(HistoryListModel::RawTextRole).toString();
    const int rawLines = lineCount(raw, m_rawFont, width, kRawLines);
    if (rawLines) {
        y += kLineGap;
        p->setPen(palette::mutedInk());
        drawLines(*p, raw, m_rawFont, left, y, width, rawLines);
    }
    p->restore();
}

HistoryListView::HistoryListView(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("historyList"));
    setAccessibleName(QStringLiteral("历史记录"));
    setItemDelegate(new HistoryRowDelegate(this));
    // Nothing is selected; the current index is still set on press and used by the focus ring and
    // the Delete key.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    // Sizes are worked out a batch at a time, so the first rows paint before the rest of a long list is measured.
    setLayoutMode(QListView::Batched);
    setBatchSize(200);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    verticalScrollBar()->setSingleStep(24);
}

void HistoryListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    m_pressPos = event->position().toPoint();
    // The id stays null unless the left button pressed on a row; mouseMoveEvent checks this to
    // ignore other drags.
    m_pressId = event->button() == Qt::LeftButton && index.isValid()
                    ? index.data(HistoryListModel::IdRole).toString()
                    : QString();
    m_swiping = false;
    if (index.isValid())
        setCurrentIndex(index);
    // The press is accepted without calling QListView, so its default click handling does not run;
    // the current index is set above instead.
    event->accept();
}

void HistoryListView::mouseMoveEvent(QMouseEvent* event) {
    if (m_pressId.isNull() || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint d = event->position().toPoint() - m_pressPos;
    if (!m_swiping) {
        // Only a mostly horizontal drag to the left starts a swipe.
        if (d.x() > -8 || qAbs(d.x()) < qAbs(d.y()))
            return;
        m_swiping = true;
        m_swipeId = m_pressId;
    }
    // Dragging back to the right after the swipe has started clamps the offset at 0 rather than
    // moving the card right.
    m_swipeDx = qMin(0, d.x());
    viewport()->update();
}

void HistoryListView::mouseReleaseEvent(QMouseEvent* event) {
    if (m_swiping && event->button() == Qt::LeftButton) {
        const QString id = m_swipeId;
        // For example, in a 400-px viewport the drag must pass 160 px to the left.
        const bool dismissed = -m_swipeDx > viewport()->width() * 0.4;
        // The swipe state is cleared before the signal, so the row paints back in place whatever
        // the listener does.
        endSwipe();
        if (dismissed)
            Q_EMIT deleteRequested(id);
    }
    // Cleared on every release, so moves without a new press are ignored.
    m_pressId.clear();
    m_swiping = false;
    event->accept();
}

void HistoryListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // Rows have no tap action.
    event->accept();
}

void HistoryListView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete && currentIndex().isValid()) {
        // The same signal as a completed swipe, so one handler covers both ways of deleting.
        Q_EMIT deleteRequested(currentIndex().data(HistoryListModel::IdRole).toString());
        return;
    }
    QListView::keyPressEvent(event);
}

void HistoryListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // Row heights depend on the width.
    scheduleDelayedItemsLayout();
}

void HistoryListView::endSwipe() {
    m_swipeId.clear();
    m_swipeDx = 0;
    viewport()->update();
}
