/*
 * Small independent helpers: random UUID text, wall-clock and monotonic milliseconds, UTC time
 * stamps, a comparison whose timing does not depend on where strings differ, and text shaping for
 * logs and HTML (credential-free URLs, UTF-8-checked snippets, masked secrets, escaping, size
 * labels).
 */
#include "core/util.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

std::string newUuid() {
    // One device per thread, so concurrent callers never share it; each 32-bit draw fills four
    // bytes, low byte first.
    static thread_local std::random_device device;
    std::array<unsigned char, 16> b{};
    for (size_t i = 0; i < b.size(); i += 4) {
        const uint32_t v = device();
        for (size_t k = 0; k < 4; ++k)
            b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // Version nibble 4 and variant bits 10 make it a random (version 4) UUID; dashes before bytes
    // 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// Wall clock, for time stamps; steadyMs below never jumps with clock changes, so durations should
// use it.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// For example, 1500 gives "1970-01-01T00:00:01.500Z".
std::string isoTimeUtc(int64_t epochMs) {
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(epochMs % 1000));
    return buf;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Walk the longer length in full so that neither the first difference nor a length mismatch shows in timing.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // A length mismatch alone already marks the strings unequal, even when one is a prefix of the
    // other.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    volatile unsigned char result = diff;
    return result == 0;
}

std::string redactUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t hostStart = scheme + 3;
    const size_t pathStart = url.find('/', hostStart);
    const size_t at = url.rfind('@', pathStart == std::string::npos ? url.size() : pathStart);
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

namespace {
// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    // Rejects overlong forms (C0 80 decodes to 0 in two bytes), surrogates, values above U+10FFFF
    // and sequences cut off by the end.
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0) {
        len = 2;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}
} // namespace

// Control bytes become spaces and each invalid byte becomes U+FFFD. When the next piece would pass
// maxBytes, "…" is added instead, so the result can exceed maxBytes by its 3 bytes: "abcdé" with 4
// gives "abcd…".
std::string safeSnippet(std::string_view text, size_t maxBytes) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t len = utf8SequenceLength(text, i);
        const size_t add = len ? len : 3; // U+FFFD
        if (out.size() + add > maxBytes) {
            out += "…";
            break;
        }
        if (len) {
            const auto c = static_cast<unsigned char>(text[i]);
            out.append(text.substr(i, len));
            if (len == 1 && c < 0x20)
                out.back() = ' ';
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string maskSecret(std::string text, const std::string& secret) {
    if (secret.empty())
        return text;
    // Searching on from pos + 3 skips the "***" just written; the empty-secret return above keeps
    // find from matching everywhere.
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string lowerAscii(std::string s) {
    // Only A-Z: the C library's tolower asks the locale for every character.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string mebibytes(int64_t bytes) {
    // Rounds down: 1.5 MiB gives "1 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

std::string sizeLabel(int64_t bytes) {
    // Only exact multiples of a MiB say MiB; anything else says whole KiB rounded down, so 3 MiB
    // plus one byte gives "3072 KiB".
    return bytes >= (1 << 20) && bytes % (1 << 20) == 0 ? mebibytes(bytes) : std::to_string(bytes >> 10) + " KiB";
}
