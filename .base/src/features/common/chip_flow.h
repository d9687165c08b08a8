#pragma once

// A wrapping row of compact chips (cream fill, 2-pixel ink outline, small semi-bold ink text), one per text.

#include <QStringList>
#include <QWidget>

class ChipFlow : public QWidget {
    Q_OBJECT
public:
    explicit ChipFlow(QWidget* parent = nullptr);

    void setChips(const QStringList& chips);
    QStringList chips() const { return m_chips; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the chips out in `width`; returns their rectangles.
    QList<QRect> layoutChips(int width) const;

    QStringList m_chips;
};
