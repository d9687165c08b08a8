#pragma once

// Text in a legacy character set that Qt's own converters do not know. Qt decodes UTF-8, UTF-16/32 and Latin-1
// everywhere, and the rest only through ICU, which the Windows build has not: there the system's code pages
// stand in (GBK, GB18030, Big5, Shift_JIS, the Windows and ISO 8859 sets…).

#include <QByteArray>
#include <QString>
#include <optional>

struct CharsetDecoding {
    QString text;
    bool invalid = false; // the bytes are not valid in that character set
};

// Nothing when the platform does not know `charset` (a lower-case IANA name) either.
std::optional<CharsetDecoding> decodeWithSystemCharset(const QByteArray& charset, const QByteArray& bytes);
