#pragma once

// The history rows: a list view whose delegate paints each record (no widget per record), so tens of thousands
// of records cost a few bytes each. A row can be swiped from right to left: while it moves a danger-red
// background with a white delete icon shows behind it, and a swipe past 40 % of the row's width asks to delete
// the record at once. The swipe belongs to the record's id, so a reload during a swipe keeps it.

#include <QListView>
#include <QStyledItemDelegate>

class HistoryListView;

class HistoryRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kGap = 10;        // between rows
    static constexpr int kBorder = 4;      // flat outlined box
    static constexpr int kPadding = 12;    // inside the border
    static constexpr int kResultLines = 3; // at most, cut with an ellipsis
    static constexpr int kRawLines = 2;

    explicit HistoryRowDelegate(HistoryListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // How many lines `text` takes at `width` in `font`, at most `maxLines` (0 for an empty text).
    static int lineCount(const QString& text, const QFont& font, int width, int maxLines);

private:
    int textWidth() const;
    HistoryListView* m_view;
    QFont m_chipFont, m_timeFont, m_resultFont, m_rawFont;
};

class HistoryListView : public QListView {
    Q_OBJECT
public:
    explicit HistoryListView(QWidget* parent = nullptr);

    // The record being swiped and how far (negative: to the left), if any.
    QString swipeId() const { return m_swipeId; }
    int swipeOffset() const { return m_swipeDx; }

Q_SIGNALS:
    // A swipe went far enough, or Delete was pressed on the current row: the record is to be deleted.
    void deleteRequested(const QString& id);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void endSwipe();

    QPoint m_pressPos;
    QString m_pressId;
    QString m_swipeId;
    int m_swipeDx = 0;
    bool m_swiping = false;
};
