#pragma once

// The service entries of the application container. Every entry lives here, so the services themselves never
// know the container: they are plain classes that this file builds and hands out.

#include "providers/provider_container.h"

class LocalStore;
class ApiClient;
class ModelDownloader;
class AudioRecorderService;
class ImeChannel;
class DesktopInsertionPort;
class PersonalDictionary;
class LocalService;
class QString;

// LocalStore::instance(), initialised by main before the container exists.
extern const Provider<LocalStore> localStoreProvider;
// One ApiClient on the configured service base URL.
extern const Provider<ApiClient> apiClientProvider;
// The one microphone recorder of the process; disposed with the container.
extern const Provider<AudioRecorderService> audioRecorderProvider;
// Text commit through the insertion channel, with no captured target.
extern const Provider<ImeChannel> imeChannelProvider;
// The desktop controller's insertion port: captures the target before dictation and inserts there after it.
extern const Provider<DesktopInsertionPort> desktopInsertionPortProvider;
// The personal dictionary over the store's "dictionary_v1" box (empty and read-only before the store is ready).
extern const Provider<PersonalDictionary> personalDictionaryProvider;

// The download of the catalog's offline speech model (the first entry) for the application's own service, kept for
// the process so a download goes on while the settings page is closed. Reading it throws the catalog's FormatError
// when MIRELO_MODEL_CATALOG names a file that cannot be read.
extern const Provider<ModelDownloader> modelDownloaderProvider;
// The application's own speech service on the address in force (started by main after the first frame).
extern const Provider<LocalService> localServiceProvider;

// The last step of every dictation result before it is saved and inserted: the personal dictionary's
// replacements. A null container leaves the text as it is.
QString finalDictationText(ProviderContainer* container, const QString& text);

// The service address in force: MIRELO_API_BASE_URL when set (scripted runs), else the one stored in the settings,
// else the build's. apiClientProvider is built on it; invalidating that entry applies a new address.
QString effectiveServiceUrl();
