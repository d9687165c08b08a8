#pragma once

// The service entries of the application container. Every entry lives here, so the services themselves never
// know the container: they are plain classes that this file builds and hands out.

#include "providers/provider_container.h"

class LocalStore;
class ApiClient;
class AudioRecorderService;
class ImeChannel;
class DesktopInsertionPort;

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
