/*
 * Builds a whole WAV file in memory, with its 44-byte header followed by the interleaved 16-bit
 * samples, every field written little-endian.
 */
#include "audio/pcm_wav.h"

#include <QtEndian>

QByteArray wavFromPcm16(const qint16* samples, qsizetype count, int sampleRate, int channels) {
    // count covers all channels at two bytes per sample, so 16000 mono samples give 32000 data
    // bytes and a RIFF size of 32036.
    const auto dataBytes = quint32(count * 2);
    QByteArray wav;
    wav.reserve(44 + qsizetype(dataBytes));
    auto u32 = [&wav](quint32 x) {
        char b[4];
        qToLittleEndian(x, b);
        wav.append(b, 4);
    };
    auto u16 = [&wav](quint16 x) {
        char b[2];
        qToLittleEndian(x, b);
        wav.append(b, 2);
    };
    wav += "RIFF";
    u32(36 + dataBytes);
    wav += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(quint16(channels));
    u32(quint32(sampleRate));
    u32(quint32(sampleRate * channels * 2));
    u16(quint16(channels * 2));
    u16(16);
    wav += "data";
    u32(dataBytes);
    for (qsizetype i = 0; i < count; ++i)
        u16(quint16(samples[i]));
    return wav;
}
