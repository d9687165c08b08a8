#pragma once

#include <QtGlobal>
#include <vector>

// Mandarin speech as 16 kHz mono PCM, made with espeak-ng and resampled with ffmpeg; a noisy tone when those
// tools are missing.
std::vector<qint16> speechPcm();
