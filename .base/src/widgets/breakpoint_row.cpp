/*
 * Holds two widgets in one box layout. Below the breakpoint width they are stacked; at or above it
 * they sit side by side, with stretch factors splitting the width. arrange() runs once at
 * construction and again on every resize.
 */
#include "widgets/breakpoint_row.h"

#include <QBoxLayout>
#include <QResizeEvent>

BreakpointRow::BreakpointRow(QWidget* first, QWidget* second, int breakpoint, int firstShare, int secondShare,
                             int spacing, QWidget* parent)
    : QWidget(parent), m_first(first), m_second(second), m_breakpoint(breakpoint), m_firstShare(firstShare),
      m_secondShare(secondShare) {
    m_layout = new QBoxLayout(QBoxLayout::TopToBottom, this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(spacing);
    m_layout->addWidget(first);
    m_layout->addWidget(second);
    arrange(width());
}

void BreakpointRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(event->size().width());
}

void BreakpointRow::arrange(int width) {
    // With a breakpoint of 600 and shares of 2 and 1, a width of 900 puts them side by side at
    // about 600 and 300 minus spacing, while 599 stacks them.
    const bool side = width >= m_breakpoint;
    // Returns early only when the stored flag and the layout's actual direction both already match
    // the new arrangement.
    if (side == m_sideBySide && m_layout->direction() == (side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom))
        return;
    m_sideBySide = side;
    m_layout->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    m_layout->setStretchFactor(m_first, side ? m_firstShare : 0);
    m_layout->setStretchFactor(m_second, side ? m_secondShare : 0);
    // Shares of the width are only exact when neither view asks for more than its share.
    for (QWidget* w : {m_first, m_second}) {
        QSizePolicy policy = w->sizePolicy();
        // Ignored makes the size hints irrelevant to the width, so only the stretch factors divide
        // it.
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        w->setSizePolicy(policy);
    }
}
