#pragma once

// Labels with the type of the screens: pixel size, CSS-like weight, colour and an optional line height.

#include <QColor>
#include <QLabel>

// `lineHeight` is a factor of the font size (1.5 = 150 %); 0 keeps the font's own line spacing.
QLabel* makeText(const QString& text, int pixelSize, int weight, const QColor& color, qreal lineHeight = 0,
                 QWidget* parent = nullptr);
