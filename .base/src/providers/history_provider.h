#pragma once

// The history list shown by the history tab: the local records after merging in the service's copy.
//
// Each computation fetches the service's history, merges it into the local store when the fetch succeeded, and
// yields the local list, newest first. A failed fetch or merge is swallowed: the list then holds the local records
// only. The list fails only when the store itself is unusable.
//
// Writers of history records (dictation, speak-edit, translate, hotkey dictation) call
// `container.invalidate(historyProvider)` after saving. Before the history tab has first read the entry that does
// nothing; afterwards every invalidation starts a reload at once, the previous list stays readable while it runs,
// and the latest reload wins.

#include "models/models.h"
#include "providers/provider_container.h"

#include <QList>

extern const FutureProvider<QList<HistoryItem>> historyProvider;

// The computation behind historyProvider, for tests and benchmarks that drive it with their own container.
QCoro::Task<QList<HistoryItem>> loadMergedHistory(ProviderContainer& container);
