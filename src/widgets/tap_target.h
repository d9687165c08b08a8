#pragma once

// A widget that is one tap target as a whole: pointing cursor, keyboard focus, a light ink shade while pressed or
// focused, and its action on a click released inside it or on Space/Enter. Its children take no mouse input.
// Assistive technologies see it as a button with a press action, so a screen reader can activate it.

#include <QWidget>
#include <functional>

class TapTarget : public QWidget {
    Q_OBJECT
public:
    explicit TapTarget(std::function<void()> action, QWidget* parent = nullptr);

    // Runs the action, as a click or Space would (the accessible press action comes here).
    void activate();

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
