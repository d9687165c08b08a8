#pragma once

#include "models/timestamp.h"

#include "common/json.h"

#include <QString>
#include <string>

// One history record. The JSON form is shared by the local box and the service's history endpoint: the five keys
// in a fixed order, all strings, written compact with non-ASCII characters as UTF-8.
struct HistoryItem {
    QString id;
    QString mode;
    QString rawText;
    QString resultText;
    Timestamp createdAt;
    // How a dictation reached its target ("accessibility", "clipboardPaste", "clipboardOnly", "uia",
    // "inputMethod"; with " unconfirmed" when nothing confirmed it arrived, "undelivered" when it went nowhere), for
    // support. Empty: never sent to a target (the hub, a record from the service, one saved before it was sent).
    QString delivery = {};

    Json toJson() const;
    // Compact JSON text, UTF-8.
    std::string toJsonText() const;

    // Missing or null keys take their defaults ("" / "dictation" / now); a value of any other JSON type under one
    // of the six keys throws TypeError. Other keys are ignored. `json` must be an object.
    static HistoryItem fromJson(const Json& json);

    friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

// Helpers shared by every reader of service and stored JSON.
inline std::string toStd(const QString& s) {
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}
inline QString fromStd(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
// Compact JSON with non-ASCII written as UTF-8; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dumpCompact(const Json& json);
