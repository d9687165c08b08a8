#pragma once

// Reading a value of one expected type out of service JSON or a method-channel map. A value of another type
// throws TypeError, worded the same way wherever it is read:
//     type 'int' is not a subtype of type 'String?' (key "raw_text")

#include "common/json.h"

#include <QString>
#include <QVariant>
#include <optional>

// The name of a value's type in that wording: String, int, double, bool, List<dynamic>, Map<String, dynamic>,
// Null (channel values of other kinds give Qt's own type name).
QString typeNameOf(const Json& value);
QString typeNameOf(const QVariant& value);

// The text under `key`: absent or null gives nothing, a string its text, anything else throws TypeError, as
// does a `json` that is not an object.
std::optional<QString> optionalText(const Json& json, const char* key);
std::optional<QString> optionalText(const QVariantMap& map, const QString& key);
