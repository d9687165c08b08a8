#include "providers/providers.h"

#include "common/coro.h"
#include "desktop/desktop_insertion_port.h"
#include "services/api_client.h"
#include "services/audio_recorder_service.h"
#include "services/ime_channel.h"
#include "services/local_store.h"

namespace {

// Holds the service for as long as its dispose runs: the container may let go of its own reference before a
// recorder that suspends has finished.
QCoro::Task<> disposeRecorder(std::shared_ptr<AudioRecorderService> service) {
    co_await service->dispose();
}

} // namespace

// The store is a process-wide singleton; the container only hands it out and never owns or disposes it.
const Provider<LocalStore> localStoreProvider{
    [](ProviderContainer&) { return std::shared_ptr<LocalStore>(&LocalStore::instance(), [](LocalStore*) {}); }};

// One client per process on the configured base URL.
const Provider<ApiClient> apiClientProvider{
    [](ProviderContainer&) { return std::make_shared<ApiClient>(configuredApiBaseUrl()); }};

const Provider<AudioRecorderService> audioRecorderProvider{
    [](ProviderContainer&) { return std::make_shared<AudioRecorderService>(); },
    [](std::shared_ptr<AudioRecorderService> service) {
        fireAndForget(disposeRecorder(std::move(service)), QStringLiteral("AudioRecorderService.dispose failed: "));
    },
};

// The copy buttons get a port of their own that never captures a target, so they never type into the hub.
const Provider<ImeChannel> imeChannelProvider{[](ProviderContainer&) -> std::shared_ptr<ImeChannel> {
    return std::make_shared<DesktopImeChannel>(std::make_shared<DesktopInsertionPort>());
}};

const Provider<DesktopInsertionPort> desktopInsertionPortProvider{
    [](ProviderContainer&) { return std::make_shared<DesktopInsertionPort>(); }};
