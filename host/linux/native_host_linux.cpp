#include "host/linux/linux_insertion_service.h"
#include "host/linux/x11_hotkey.h"
#include "channel/native_host.h"

// Every service of the Linux host registers its channel handlers here.
void registerNativeHost() {
    registerLinuxInsertionService(LinuxInsertOptions{});
    registerLinuxHotkeyHost();
}
