// The history answer: HistoryItem::fromJson on every element and the ISO 8601 reader behind created_at.
#include "common/errors.h"
#include "models/models.h"
#include "api/api_json.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    // The raw text as a created_at value. A time with a zone reads back to the same instant after writing.
    const QString text = QString::fromUtf8(bytes);
    if (const auto t = Timestamp::parseIso8601(text)) {
        if (t->isUtc()) {
            const auto again = Timestamp::parseIso8601(t->toIso8601());
            if (!again || *again != *t)
                std::abort();
        }
    }

    try {
        const Json json = parseJsonStrict(bytes);
        const Json* elements = &json;
        Json single = Json::array();
        if (!json.is_array()) {
            single.push_back(json);
            elements = &single;
        }
        for (const Json& element : *elements) {
            try {
                const HistoryItem item = HistoryItem::fromJson(element);
                // What we read we can write and read again unchanged.
                const HistoryItem again = HistoryItem::fromJson(Json::parse(item.toJsonText()));
                if (!(again == item))
                    std::abort();
            } catch (const TypeError&) {
            }
        }
    } catch (const FormatError&) {
    }
    return 0;
}
