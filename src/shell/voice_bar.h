#pragma once

// The pill-shaped status bar of hotkey dictation: an icon, a colour and one line of text for the controller's
// phase, a spinner while processing, and a cancel button while a dictation runs. While the words of a dictation
// come back segment by segment, the line shows the last of them instead of the status. The same bar is the whole
// overlay window and sits on the home page's banner.

#include "shell/dictate_controller.h"

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

class QLabel;
class ProviderContainer;
class ShellState;

// The bar's look for one state: which icon, which colour, which text.
struct VoiceBarLook {
    enum class Glyph { micOutlined, mic, hourglass, checkCircle, errorOutline };
    Glyph glyph;
    QColor color;
    QString text;
    bool spinner = false;
    bool cancel = false;
    // The text is the words so far: its end matters, so a long one loses its beginning, not its end.
    bool tail = false;
};
VoiceBarLook voiceBarLook(const DesktopDictateState& state, const QString& hotkeyLabel);

class VoiceBarCancelButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit VoiceBarCancelButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class VoiceBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPillHeight = 56;
    static constexpr int kBorder = 3;
    static constexpr QPoint kShadowOffset{4, 4};

    explicit VoiceBar(ProviderContainer& container, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The pill itself, without the shadow, in this widget's coordinates.
    QRect pillRect() const;
    // What the bar paints: the pill and its shadow, in this widget's coordinates.
    QRegion paintedRegion() const;

    const VoiceBarLook& look() const { return m_look; }
    QString text() const;
    QLabel* textLabel() const { return m_text; }
    VoiceBarCancelButton* cancelButton() const { return m_cancel; }
    bool spinnerVisible() const { return m_look.spinner; }

    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void onCancel();
    void updateText();

    ProviderContainer& m_container;
    ShellState& m_shell;
    VoiceBarLook m_look;
    QLabel* m_text;
    VoiceBarCancelButton* m_cancel;
    QTimer m_spin;
    int m_spinPhase = 0;
};

// Paints one of the bar's glyphs in `rect`.
void paintVoiceBarGlyph(QPainter& p, VoiceBarLook::Glyph glyph, const QRectF& rect, const QColor& color);
