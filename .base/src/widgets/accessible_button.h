#pragma once

// Tap targets drawn as plain widgets (a tile, a card) are buttons to assistive technology: the role Button, the
// title as the name, and a press action that does what a tap does. Their inside (icon, title, text) is not read
// a second time as separate items.

#include <QString>
#include <QWidget>
#include <functional>

// Makes `widget` such a button named `name`; `press` runs on the press action. Calling it again replaces both.
void setAccessibleButton(QWidget* widget, const QString& name, std::function<void()> press);
// Back to an ordinary widget, e.g. for a card that is no longer tappable.
void clearAccessibleButton(QWidget* widget);
