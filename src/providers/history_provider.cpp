#include "providers/history_provider.h"

#include "providers/providers.h"
#include "api/api_client.h"
#include "store/local_store.h"

QCoro::Task<QList<HistoryItem>> loadMergedHistory(ProviderContainer& container) {
    // Shared handles, not references: the container is not touched again after the first wait.
    const std::shared_ptr<LocalStore> store = container.readShared(localStoreProvider);
    const std::shared_ptr<ApiClient> api = container.readShared(apiClientProvider);

    std::optional<QList<HistoryItem>> remote;
    try {
        remote = co_await api->history();
    } catch (...) {
        // The service is optional here: without it the list shows the local records.
    }
    if (remote) {
        try {
            auto merging = store->mergeHistoryFromRemote(std::move(*remote));
            co_await std::move(merging);
        } catch (...) {
            // The merge is all-or-nothing, so a failed one leaves the local records as they were.
        }
    }
    co_return store->loadHistory();
}

const FutureProvider<QList<HistoryItem>> historyProvider{loadMergedHistory};
