#pragma once

#include <cstdint>
#include <string>

// A PCM WAV file around `data` with the given header values (whatever they are: tests also build implausible ones).
inline std::string pcmWav(const std::string& data, uint32_t rate, uint16_t channels, uint16_t bits) {
    const uint32_t block = uint32_t(channels) * (bits / 8);
    std::string wav = "RIFF";
    auto u32 = [&wav](uint32_t v) {
        for (int k = 0; k < 4; ++k)
            wav += char((v >> (8 * k)) & 0xff);
    };
    auto u16 = [&wav](uint16_t v) {
        wav += char(v & 0xff);
        wav += char(v >> 8);
    };
    u32(uint32_t(36 + data.size()));
    wav += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(channels);
    u32(rate);
    u32(rate * block); // byte rate
    u16(uint16_t(block));
    u16(bits);
    wav += "data";
    u32(uint32_t(data.size()));
    return wav + data;
}

// A 16 kHz mono 16-bit PCM WAV file around the given little-endian samples.
inline std::string pcm16MonoWav(const std::string& samples) {
    return pcmWav(samples, 16000, 1, 16);
}
