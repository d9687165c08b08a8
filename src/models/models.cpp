/*
 * Converts a HistoryItem to and from its JSON object: every field is written as a UTF-8 string,
 * delivery only when it is non-empty, and reading fills each absent field with its default.
 */
#include "models/models.h"

#include "common/errors.h"
#include "common/typed_read.h"


std::string dumpCompact(const Json& json) {
    // Indent -1 gives a single line with no spacing, ensure_ascii false keeps non-ASCII as raw
    // UTF-8, and replace substitutes invalid UTF-8 instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json HistoryItem::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["mode"] = toStd(mode);
    j["raw_text"] = toStd(rawText);
    j["result_text"] = toStd(resultText);
    j["created_at"] = toStd(createdAt.toIso8601());
    if (!delivery.isEmpty())
        j["delivery"] = toStd(delivery);
    return j;
}

std::string HistoryItem::toJsonText() const {
    return dumpCompact(toJson());
}

HistoryItem HistoryItem::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError(QStringLiteral("history record is not an object"));
    HistoryItem item;
    item.id = optionalText(json, "id").value_or(QString());
    item.mode = optionalText(json, "mode").value_or(QStringLiteral("dictation"));
    item.rawText = optionalText(json, "raw_text").value_or(QString());
    item.resultText = optionalText(json, "result_text").value_or(QString());
    const QString created = optionalText(json, "created_at").value_or(QString());
    // An absent created_at, or one that parseIso8601 rejects, falls back to the current local
    // time.
    const auto parsed = created.isNull() ? std::nullopt : Timestamp::parseIso8601(created);
    item.createdAt = parsed ? *parsed : Timestamp::nowLocal();
    item.delivery = optionalText(json, "delivery").value_or(QString());
    return item;
}
