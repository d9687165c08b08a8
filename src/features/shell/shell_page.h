#pragma once

// The tab shell of the hub window: a white navigation rail with the three tabs, a 4-pixel ink divider and the
// current tab's page.

#include "widgets/icons.h"

#include <QWidget>

class NavigationShell;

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

class ShellPage : public QWidget {
    Q_OBJECT
public:
    // Takes `shell` as its child.
    explicit ShellPage(NavigationShell* shell, QWidget* parent = nullptr);

    NavigationRail* rail() const { return m_rail; }
    NavigationShell* shell() const { return m_shell; }

    // The rail's selection handler: tapping the selected tab again sends that branch to its initial location.
    void _onTap(int index);

private:
    NavigationShell* m_shell;
    NavigationRail* m_rail;
};
