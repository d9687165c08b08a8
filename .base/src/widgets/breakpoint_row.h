#pragma once

// Two views side by side, in the given shares of the width, while the row is at least `breakpoint` logical pixels
// wide; below that they are stacked, the first on top.

#include <QWidget>

class QBoxLayout;

class BreakpointRow : public QWidget {
    Q_OBJECT
public:
    BreakpointRow(QWidget* first, QWidget* second, int breakpoint, int firstShare, int secondShare, int spacing,
                  QWidget* parent = nullptr);

    bool isSideBySide() const { return m_sideBySide; }
    int breakpoint() const { return m_breakpoint; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);

    QBoxLayout* m_layout;
    QWidget* m_first;
    QWidget* m_second;
    int m_breakpoint;
    int m_firstShare;
    int m_secondShare;
    bool m_sideBySide = false;
};
