#include "channel/native_host.h"

// No native host on this platform (or in this build): nothing answers the channels.
void registerNativeHost() {}
