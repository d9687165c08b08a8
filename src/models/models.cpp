#include "models/models.h"

#include "common/errors.h"

namespace {

QString stringOr(const Json& json, const char* key, const QString& fallback) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'String?' (key \"%2\")")
                            .arg(QString::fromUtf8(it->type_name()), QString::fromUtf8(key)));
    return fromStd(it->get_ref<const std::string&>());
}

} // namespace

std::string dumpCompact(const Json& json) {
    return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json HistoryItem::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["mode"] = toStd(mode);
    j["raw_text"] = toStd(rawText);
    j["result_text"] = toStd(resultText);
    j["created_at"] = toStd(createdAt.toIso8601());
    return j;
}

std::string HistoryItem::toJsonText() const {
    return dumpCompact(toJson());
}

HistoryItem HistoryItem::fromJson(const Json& json) {
    if (!json.is_object())
        throw TypeError(QStringLiteral("history record is not an object"));
    HistoryItem item;
    item.id = stringOr(json, "id", QString());
    item.mode = stringOr(json, "mode", QStringLiteral("dictation"));
    item.rawText = stringOr(json, "raw_text", QString());
    item.resultText = stringOr(json, "result_text", QString());
    const QString created = stringOr(json, "created_at", QString());
    const auto parsed = created.isNull() ? std::nullopt : Timestamp::parseIso8601(created);
    item.createdAt = parsed ? *parsed : Timestamp::nowLocal();
    return item;
}
