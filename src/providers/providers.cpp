#include "providers/providers.h"

#include "common/coro.h"
#include "store/desktop_prefs.h"
#include "insert/insertion_port.h"
#include "api/api_client.h"
#include "api/model_catalog.h"
#include "api/model_downloader.h"
#include "api/local_service.h"
#include "audio/audio_recorder_service.h"
#include "insert/ime_channel.h"
#include "store/local_store.h"
#include "store/personal_dictionary.h"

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

const Provider<PersonalDictionary> personalDictionaryProvider{[](ProviderContainer& c) {
    return std::make_shared<PersonalDictionary>(c.readShared(localStoreProvider)->dictionaryBox());
}};

// One client per process on the configured base URL; its transcription and polishing requests carry the
// personal dictionary's terms.
const Provider<ApiClient> apiClientProvider{[](ProviderContainer& c) {
    auto api = std::make_shared<ApiClient>(effectiveServiceUrl());
    std::weak_ptr<PersonalDictionary> dictionary = c.readShared(personalDictionaryProvider);
    api->setHotwordsSource([dictionary] {
        const auto d = dictionary.lock();
        return d ? d->hotwords() : QStringList();
    });
    return api;
}};

const Provider<ModelDownloader> modelDownloaderProvider{[](ProviderContainer& c) {
    const QList<ModelEntry> catalog = loadModelCatalog();
    if (catalog.isEmpty())
        throw FormatError(QStringLiteral("模型目录是空的"));
    return std::make_shared<ModelDownloader>(catalog.first(),
                                             modelMirrors(catalog.first(), DesktopPrefs::instance().modelMirror()),
                                             c.read(apiClientProvider).baseUrl());
}};
const Provider<LocalService> localServiceProvider{
    [](ProviderContainer&) { return std::make_shared<LocalService>([] { return effectiveServiceUrl(); }); }};

QString effectiveServiceUrl() {
    if (!qEnvironmentVariableIsEmpty("MIRELO_API_BASE_URL"))
        return configuredApiBaseUrl();
    const QString stored = DesktopPrefs::instance().serviceUrl();
    return stored.isEmpty() ? configuredApiBaseUrl() : stored;
}

QString finalDictationText(ProviderContainer* container, const QString& text) {
    return container ? container->readShared(personalDictionaryProvider)->apply(text) : text;
}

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
