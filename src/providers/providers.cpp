#include "providers/providers.h"

#include "services/local_store.h"

// The store is a process-wide singleton; the container only hands it out and never owns or disposes it.
const Provider<LocalStore> localStoreProvider{
    [](ProviderContainer&) { return std::shared_ptr<LocalStore>(&LocalStore::instance(), [](LocalStore*) {}); }};
