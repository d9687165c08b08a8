#pragma once

// The round microphone button of the dictation screen. It reports raw presses and releases, not clicks: the
// press starts a recording, and the release ends it wherever the pointer is let go, also outside the window
// (the button grabs the mouse while it is held). Space or Enter held down works the same way from the keyboard;
// Escape while held, or losing the mouse grab, cancels.
//
// Look: a circle with a 4-pixel ink outline and a hard shadow-brown shadow without blur; 100 px and danger red
// while active (pressing or recording), else 88 px and brand orange, size and colour changing over 120 ms; a
// white icon in the middle: an hourglass while busy, a filled microphone while recording, else an outlined one.

#include <QVariantAnimation>
#include <QWidget>

class MicButton : public QWidget {
    Q_OBJECT
public:
    enum class Glyph { Outlined, Filled, Hourglass };
    static constexpr int kIdleSize = 88;
    static constexpr int kActiveSize = 100;
    static constexpr int kAnimationMs = 120;
    static constexpr int kShadow = 6;

    explicit MicButton(QWidget* parent = nullptr);

    void setActive(bool active);
    bool isActive() const { return m_active; }
    void setGlyph(Glyph glyph);
    Glyph glyph() const { return m_glyph; }
    // The circle's diameter and colour as drawn now (they move during the 120 ms change).
    qreal diameter() const;
    QColor fillColor() const;
    bool isHeld() const { return m_held; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void pointerDown();
    void pointerUp();
    void pointerCancelled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void release(bool cancelled);

    bool m_active = false;
    Glyph m_glyph = Glyph::Outlined;
    bool m_held = false;
    bool m_heldByKey = false;
    qreal m_progress = 0; // 0 idle look, 1 active look
    QVariantAnimation m_animation;
};
