#include "platform/charset_fallback.h"

// Qt on Linux decodes through ICU: a character set it does not know is not known here either.
std::optional<CharsetDecoding> decodeWithSystemCharset(const QByteArray&, const QByteArray&) {
    return std::nullopt;
}
