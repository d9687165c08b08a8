#pragma once

// Reading the service's JSON answers: strict decoding, typed key reads and the text form of arbitrary values.

#include "common/typed_read.h"
#include "models/models.h"

#include <QByteArray>
#include <QString>

// Parses bytes that must be UTF-8 JSON. Malformed UTF-8 or JSON throws FormatError.
Json parseJsonStrict(const QByteArray& bytes);

// The text form of a JSON value as people read it: strings as they are, numbers in decimal, true/false, "null",
// lists as "[a, b]" and objects as "{k: v, k2: v2}" with strings inside them unquoted. Works on any nesting depth.
QString jsonTextForm(const Json& value);

// The text of a body in the charset its Content-Type declares: UTF-8 for JSON without a charset, the declared
// charset when it is known, Latin-1 otherwise. Bytes that are not valid in a declared UTF-8 (or in JSON) throw
// FormatError.
QString decodeBodyText(const QByteArray& body, const QByteArray& contentType);
