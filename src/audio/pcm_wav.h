#pragma once

#include <QByteArray>
#include <QtGlobal>

// A WAV file (RIFF, 16-bit PCM, little-endian) around interleaved samples.
QByteArray wavFromPcm16(const qint16* samples, qsizetype count, int sampleRate, int channels = 1);
