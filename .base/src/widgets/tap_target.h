#pragma once

// A widget that is one tap target as a whole: pointing cursor, keyboard focus, a light ink shade while pressed or
// focused, and its action on a click released inside it or on Space/Enter. Its children take no mouse input.

#include <QWidget>
#include <functional>

class TapTarget : public QWidget {
public:
    explicit TapTarget(std::function<void()> action, QWidget* parent = nullptr);

    // Call once the children are in place, so that presses on them reach the target.
    void makeChildrenTransparent();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    std::function<void()> m_action;
    bool m_pressed = false;
};
