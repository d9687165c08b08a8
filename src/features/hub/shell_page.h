#pragma once

// The tab shell of the hub window: a white navigation rail with the three tabs, a 4-pixel ink divider and the
// current tab's page.

#include "widgets/icons.h"

#include <QWidget>

// A vertical navigation rail with labels always shown. The selected destination sits on a brand-orange
// indicator with a white icon and a heavy ink label; the others have ink icons and muted labels.
class NavigationRail : public QWidget {
    Q_OBJECT
public:
    struct Destination {
        QString label;
        Icon icon;
    };

    static constexpr int kWidth = 80;

    explicit NavigationRail(QList<Destination> destinations, QWidget* parent = nullptr);

    int selectedIndex() const { return m_selected; }
    void setSelectedIndex(int index);
    // The destination the keyboard is on (Up/Down move it, Space/Enter choose it).
    int focusIndex() const { return m_focusIndex; }
    // Chooses destination `index` as a tap would (assistive technology presses a tab this way).
    void activate(int index);
    int count() const { return static_cast<int>(m_destinations.size()); }
    QString label(int index) const { return m_destinations.value(index).label; }
    // Where destination `index` can be tapped, in the rail's coordinates.
    QRect destinationRect(int index) const;

    QSize sizeHint() const override;

Q_SIGNALS:
    // A destination was tapped (also the one already selected).
    void destinationSelected(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int indexAt(const QPoint& pos) const;

    QList<Destination> m_destinations;
    int m_selected = 0;
    int m_pressed = -1;
    int m_focusIndex = 0;
    bool m_keyboardFocus = false; // the focus frame shows only when the keyboard brought the focus here
};

// The shell knows nothing of routes: it shows the branch its owner says is current and asks for the branch a
// tap chose.
class ShellPage : public QWidget {
    Q_OBJECT
public:
    // Takes `body` (the stack of branch pages) as its child.
    explicit ShellPage(QWidget* body, QWidget* parent = nullptr);

    NavigationRail* rail() const { return m_rail; }
    QWidget* body() const { return m_body; }

    // The rail's selection handler: tapping the selected tab again sends that branch to its initial location.
    void _onTap(int index);

public Q_SLOTS:
    void setCurrentBranch(int index);

Q_SIGNALS:
    void branchRequested(int index, bool initialLocation);

private:
    QWidget* m_body;
    NavigationRail* m_rail;
};
