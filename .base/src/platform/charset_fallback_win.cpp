/*
 * Decodes bytes in a legacy character set through a Windows code page. codePageOf maps the
 * lower-case name to a page number, and decodeWithSystemCharset checks that page with GetCPInfo
 * before converting in two passes: one to measure the UTF-16 length, one to fill the string.
 */
#include "platform/charset_fallback.h"

#include <QHash>

#include <windows.h>

namespace {

UINT codePageOf(const QByteArray& charset) {
    static const QHash<QByteArray, UINT> pages = {
        {"gbk", 936},         {"gb2312", 936},        {"cp936", 936},          {"x-gbk", 936},
        {"gb18030", 54936},   {"big5", 950},          {"big5-hkscs", 950},     {"shift_jis", 932},
        {"sjis", 932},        {"windows-31j", 932},   {"euc-jp", 20932},       {"euc-kr", 949},
        {"ks_c_5601-1987", 949}, {"koi8-r", 20866},   {"koi8-u", 21866},       {"us-ascii", 20127},
    };
    if (const auto it = pages.constFind(charset); it != pages.constEnd())
        return it.value();
    bool ok = false;
    if (charset.startsWith("windows-")) {
        const int n = charset.mid(8).toInt(&ok);
        if (ok && n >= 1250 && n <= 1258)
            return UINT(n);
    }
    if (charset.startsWith("iso-8859-")) {
        const int n = charset.mid(9).toInt(&ok);
        // The ISO 8859 pages are numbered 28590 plus the part, so iso-8859-5 gives 28595.
        if (ok && n >= 2 && n <= 15)
            return UINT(28590 + n);
    }
    // Zero means no known page, and the caller turns it into nothing.
    return 0;
}

} // namespace

std::optional<CharsetDecoding> decodeWithSystemCharset(const QByteArray& charset, const QByteArray& bytes) {
    const UINT page = codePageOf(charset);
    CPINFO info;
    if (!page || !GetCPInfo(page, &info))
        return std::nullopt;
    CharsetDecoding out;
    // Empty bytes give empty, valid text without a conversion, since a zero-length call would fail
    // and read as invalid bytes.
    if (bytes.isEmpty())
        return out;
    // MB_ERR_INVALID_CHARS: an invalid sequence fails the whole call instead of becoming a replacement character.
    const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (n <= 0) {
        out.invalid = true;
        return out;
    }
    out.text.resize(n);
    MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()),
                        reinterpret_cast<wchar_t*>(out.text.data()), n);
    return out;
}
