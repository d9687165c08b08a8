#pragma once

// The service entries of the application container. Each entry is defined beside the service it yields.

#include "providers/provider_container.h"

class LocalStore;
class ApiClient;
class AudioRecorderService;
class ImeChannel;

// LocalStore::instance(), initialised by main before the container exists.
extern const Provider<LocalStore> localStoreProvider;
// One ApiClient on the configured service base URL.
extern const Provider<ApiClient> apiClientProvider;
// The one microphone recorder of the process; disposed with the container.
extern const Provider<AudioRecorderService> audioRecorderProvider;
// Text commit through the insertion channel, with no captured target.
extern const Provider<ImeChannel> imeChannelProvider;
