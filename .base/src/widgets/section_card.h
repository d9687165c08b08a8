#pragma once

// The shared building blocks of every screen: BrutalCard, BrutalButton and SectionCard.

#include "theme/theme.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <optional>

class QVBoxLayout;

// A full-width box decorated by brutalCardDecoration around `child` with the given inner padding. The hard
// shadow falls 8 px right and 8 px down; a widget cannot paint outside itself, so the card keeps that much room
// on its right and bottom edges.
class BrutalCard : public QWidget {
    Q_OBJECT
public:
    explicit BrutalCard(QWidget* child, QMargins padding = QMargins(16, 16, 16, 16),
                        QColor borderColor = palette::brandOrange(), QColor fill = palette::white(), bool shadow = true,
                        QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }
    const BoxDecoration& decoration() const { return m_decoration; }
    // Changes the fill (cards that change colour with their state).
    void setFill(const QColor& fill);
    // The decorated box inside the widget (without the shadow's room).
    QRect boxRect() const;

    // Makes the whole card a tap target (pointing cursor, pressed shade) that emits tapped().
    void setTappable(bool tappable);
    bool isTappable() const { return m_tappable; }

Q_SIGNALS:
    void tapped();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* m_child;
    BoxDecoration m_decoration;
    bool m_tappable = false;
    bool m_pressed = false;
};

// A full-width button with a bold label and an optional 18-px icon 8 px before it, centred together. Without a
// press handler it is disabled: it looks exactly like an enabled one and ignores clicks. The secondary flag
// gives the outlined white look, otherwise the filled orange one.
class BrutalButton : public QAbstractButton {
    Q_OBJECT
public:
    BrutalButton(const QString& label, std::function<void()> onPressed, std::optional<Icon> icon = std::nullopt,
                 bool fullWidth = true, bool secondary = false, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    QString label() const { return text(); }
    // Replaces the press handler; an empty one disables the button (busy screens do this).
    void setOnPressed(std::function<void()> onPressed);
    bool hasHandler() const { return static_cast<bool>(m_onPressed); }
    bool isSecondary() const { return m_secondary; }
    const ButtonStyle& buttonStyle() const { return m_style; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;

    std::function<void()> m_onPressed;
    std::optional<Icon> m_icon;
    bool m_secondary;
    ButtonStyle m_style;
};

// The common card of the screens: a BrutalCard with padding 16, brand orange border, white fill and the shadow.
class SectionCard : public BrutalCard {
    Q_OBJECT
public:
    explicit SectionCard(QWidget* child, int padding = 16, QWidget* parent = nullptr);
};
