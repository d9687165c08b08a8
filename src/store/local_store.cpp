/*
 * Keeps the dictation history as JSON texts in the box "history_v1", keyed by record id, and opens
 * the personal dictionary's box next to it. init() must run first, because it sets the box
 * pointers. Every history read or write goes through _h(), which throws StateError until then.
 * Reads decode each stored value and drop any value that does not decode. Writes store
 * HistoryItem::toJsonText under the item's id. The remote merge and the age cleanup each run
 * inside one box transaction.
 */
#include "store/local_store.h"

#include "common/errors.h"
#include "store/box_store.h"

#include <QUuid>
#include <algorithm>
#include <vector>

namespace {
const QString kHistoryBox = QStringLiteral("history_v1");
const QString kDictionaryBox = QStringLiteral("dictionary_v1");

// Parsing without exceptions turns bad JSON into a non-object, so both bad JSON and an object that
// fromJson rejects with TypeError give nullopt. Any other exception from fromJson still
// propagates.
std::optional<HistoryItem> decodeRecord(std::string_view text) {
    Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        return std::nullopt;
    try {
        return HistoryItem::fromJson(json);
    } catch (const TypeError&) {
        return std::nullopt;
    }
}
} // namespace

LocalStore& LocalStore::instance() {
    // One store over the shared BoxStore, built on the first call.
    static LocalStore store(&BoxStore::instance());
    return store;
}

LocalStore::LocalStore(BoxStore* store) : m_store(store) {}

QStringList LocalStore::boxNames() {
    return {kHistoryBox, kDictionaryBox};
}

QCoro::Task<> LocalStore::init() {
    m_history = &m_store->openBox(kHistoryBox);
    m_dictionary = &m_store->openBox(kDictionaryBox);
    co_return;
}

Box& LocalStore::_h() const {
    if (!m_history)
        throw StateError(QStringLiteral("LocalStore 未 init"));
    return *m_history;
}

QList<HistoryItem> LocalStore::loadHistory() const {
    Box& box = _h();
    QList<HistoryItem> items;
    items.reserve(box.count());
    box.forEachValue([&](std::string_view value) {
        if (auto item = decodeRecord(value))
            items.push_back(std::move(*item));
    });
    // Sorts newest first. The sort is stable, so records with equal createdAt stay in the order
    // forEachValue visited them.
    std::stable_sort(items.begin(), items.end(),
                     [](const HistoryItem& a, const HistoryItem& b) { return b.createdAt < a.createdAt; });
    return items;
}

QString LocalStore::newLocalId() {
    // QUuid::createUuid draws from the system's cryptographically secure generator.
    return QStringLiteral("local-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

HistoryItem LocalStore::createLocalHistory(const QString& mode, const QString& rawText,
                                           const QString& resultText) const {
    return HistoryItem{newLocalId(), mode, rawText, resultText, Timestamp::nowLocal()};
}

QCoro::Task<> LocalStore::saveHistoryItem(HistoryItem item) {
    Box& box = _h();
    box.put(toStd(item.id), item.toJsonText());
    co_return;
}

QCoro::Task<> LocalStore::mergeHistoryFromRemote(QList<HistoryItem> remote) {
    Box& box = _h();
    // The local-only records are read inside the same transaction that rewrites the box, and nothing else runs
    // in between, so a record saved just before the merge is always kept and a failure part-way rolls back.
    box.transaction([&] {
        std::vector<std::pair<std::string, std::string>> localOnly;
        for (const HistoryItem& item : loadHistory()) {
            // Only records whose id starts with "local-" survive the clear. A local record whose
            // id the service also sent keeps the remote version, because the remote records are
            // written first.
            if (item.id.startsWith(QLatin1String("local-")))
                localOnly.emplace_back(toStd(item.id), item.toJsonText());
        }
        box.clear();
        for (const HistoryItem& item : remote)
            box.put(toStd(item.id), item.toJsonText());
        for (const auto& [id, text] : localOnly) {
            if (!box.contains(id))
                box.put(id, text);
        }
    });
    co_return;
}

QCoro::Task<> LocalStore::deleteHistoryItem(QString id) {
    _h().remove(toStd(id));
    co_return;
}

QCoro::Task<> LocalStore::clearHistory() {
    _h().clear();
    co_return;
}

int LocalStore::deleteHistoryOlderThan(const Timestamp& cutoff) {
    Box& box = _h();
    int removed = 0;
    box.transaction([&] {
        // Keys are gathered during the walk and removed only after it, so the box is not changed
        // while forEach is running over it.
        std::vector<std::string> old;
        box.forEach([&](std::string_view key, std::string_view value) {
            // A value that does not read as a record is left alone: its age is unknown.
            const auto item = decodeRecord(value);
            // The comparison is strict, so a record created exactly at the cutoff microsecond is
            // kept.
            if (item && item->createdAt.epochMicros() < cutoff.epochMicros())
                old.emplace_back(key);
        });
        for (const std::string& key : old)
            box.remove(key);
        removed = int(old.size());
    });
    return removed;
}
