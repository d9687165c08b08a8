#pragma once

#include "models/models.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

class Box;
class BoxStore;

// The local history: one box "history_v1" of HistoryItem JSON texts keyed by id, plus the "dictionary_v1" box of the
// personal dictionary (services/personal_dictionary.h), which is opened here and kept.
class LocalStore {
public:
    static LocalStore& instance();
    // A store over another box store, for tests.
    explicit LocalStore(BoxStore* store);

    QCoro::Task<> init();
    // The boxes init() opens (start-up opens them ahead, BoxStore::openInBackground).
    static QStringList boxNames();

    // The open history box; StateError "LocalStore 未 init" before init.
    Box& _h() const;

    // Every readable record, newest first. Values that are not JSON objects or not valid records are skipped.
    QList<HistoryItem> loadHistory() const;
    // A new record made on this machine ("local-" + UUID v4, now in local time); not yet saved.
    HistoryItem createLocalHistory(const QString& mode, const QString& rawText, const QString& resultText) const;
    QCoro::Task<> saveHistoryItem(HistoryItem item);
    // Replaces the box with the service's records plus the records made here that the service does not have.
    // The whole merge is one transaction: if any part fails, the box is left exactly as it was.
    QCoro::Task<> mergeHistoryFromRemote(QList<HistoryItem> remote);
    QCoro::Task<> deleteHistoryItem(QString id);
    QCoro::Task<> clearHistory();
    // Removes the records made before `cutoff` (the retention setting); returns how many went.
    int deleteHistoryOlderThan(const Timestamp& cutoff);

    static QString newLocalId();

    // The open "dictionary_v1" box (the personal dictionary), or null before init.
    Box* dictionaryBox() const { return m_dictionary; }

private:
    BoxStore* m_store;
    Box* m_history = nullptr;
    Box* m_dictionary = nullptr;
};
