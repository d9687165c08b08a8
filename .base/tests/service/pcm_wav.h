#pragma once

#include <cstdint>
#include <string>

// A 16 kHz mono 16-bit PCM WAV file around the given little-endian samples.
inline std::string pcm16MonoWav(const std::string& samples) {
    std::string wav = "RIFF";
    auto u32 = [&wav](uint32_t v) {
        for (int k = 0; k < 4; ++k)
            wav += char((v >> (8 * k)) & 0xff);
    };
    auto u16 = [&wav](uint16_t v) {
        wav += char(v & 0xff);
        wav += char(v >> 8);
    };
    u32(uint32_t(36 + samples.size()));
    wav += "WAVEfmt ";
    u32(16);
    u16(1);     // PCM
    u16(1);     // mono
    u32(16000); // sample rate
    u32(32000); // byte rate
    u16(2);     // block align
    u16(16);    // bits per sample
    wav += "data";
    u32(uint32_t(samples.size()));
    return wav + samples;
}
