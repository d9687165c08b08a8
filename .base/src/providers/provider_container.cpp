#include "providers/provider_container.h"

#include <qcoro/qcorosignal.h>

ProviderEntryBase::~ProviderEntryBase() {
    if (onDispose)
        onDispose();
}

// Entries are destroyed in no particular order, so dispose callbacks must not depend on each other.
ProviderContainer::~ProviderContainer() {
    m_entries.clear();
    m_retired.clear();
}

QCoro::Task<> ProviderContainer::waitForSettle(ProviderEntryBase* e) {
    // Any change of the entry wakes us; the caller loops until the entry is no longer loading.
    co_await qCoro(e, &ProviderEntryBase::changed);
}
