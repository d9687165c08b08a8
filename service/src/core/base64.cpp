/*
 * Decodes strict Base64 in place through a 256-entry table, built at compile time, that maps each
 * alphabet character to its 6-bit value and every other byte to -1. The std::string overload hands
 * its buffer to the pointer overload and then shrinks the string to the decoded length.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace {
constexpr std::array<int8_t, 256> makeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kTable = makeTable();
} // namespace

bool decodeBase64InPlace(std::string& text) {
    size_t size = text.size();
    if (!decodeBase64InPlace(text.data(), size))
        return false;
    text.resize(size);
    return true;
}

bool decodeBase64InPlace(char* data, size_t& size) {
    const size_t n = size;
    if (n % 4 != 0)
        return false;
    if (n == 0)
        return true;
    size_t padding = 0;
    if (data[n - 1] == '=')
        padding = data[n - 2] == '=' ? 2 : 1;
    auto* s = reinterpret_cast<unsigned char*>(data);
    size_t out = 0;
    // A padded last quad is left out of the loop and decoded below; for example "TWE=" has n=4 and
    // padding=1, so fullQuads=0 and only the tail step runs.
    const size_t fullQuads = (n - (padding ? 4 : 0)) / 4;
    for (size_t q = 0; q < fullQuads; ++q) {
        const size_t i = q * 4;
        const int a = kTable[s[i]], b = kTable[s[i + 1]], c = kTable[s[i + 2]], d = kTable[s[i + 3]];
        // Any byte outside the alphabet, including an '=' before the end, maps to -1, so the OR of
        // the four values is negative.
        if ((a | b | c | d) < 0)
            return false;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        // Quad q is read at 4q and written at 3q, so writing never reaches input that is still
        // unread.
        s[out++] = static_cast<unsigned char>(v >> 16);
        s[out++] = static_cast<unsigned char>(v >> 8);
        s[out++] = static_cast<unsigned char>(v);
    }
    if (padding) {
        const size_t i = n - 4;
        const int a = kTable[s[i]], b = kTable[s[i + 1]];
        // With two '=' the third character is '=' (-1 in the table), so zero bits take its place.
        const int c = padding == 1 ? kTable[s[i + 2]] : 0;
        if (a < 0 || b < 0 || c < 0)
            return false;
        // Canonical form only: the bits the padding stands for must be zero.
        if (padding == 2 && (b & 0x0f) != 0)
            return false;
        if (padding == 1 && (c & 0x03) != 0)
            return false;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
        s[out++] = static_cast<unsigned char>(v >> 16);
        if (padding == 1)
            s[out++] = static_cast<unsigned char>(v >> 8);
    }
    size = out;
    return true;
}
