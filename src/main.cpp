#include "app/first_frame.h"
#include "app/mirelo_app.h"
#include "app/storage_location.h"
#include "common/coro.h"
#include "desktop/desktop_prefs.h"
#include "platform/box_store.h"
#include "platform/native_host.h"
#include "providers/provider_container.h"
#include "services/local_store.h"

#include <QApplication>
#include <cstdio>

namespace {

// Storage that cannot be opened ends start-up before any window is shown, with the reason on stderr.
template <typename F>
bool startupStep(F&& step) {
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirelo: start-up failed: %s\n", e.what());
        return false;
    }
}

} // namespace

// Start-up order: each step finishes before the next.
int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("mirelo"));
    // The native host answers the method channels from inside this process.
    registerNativeHost();

    if (!startupStep([] {
            BoxStore::instance().init(storageDirectory());
            syncWait(LocalStore::instance().init());
        }))
        return 1;
    ProviderContainer container;
    if (!startupStep([] { syncWait(DesktopPrefs::instance().init()); }))
        return 1;

    MireloApp root(container);
    root.resize(980, 720);
    root.show();

    // Start-up tracing for the start-up benchmark and test: the wall-clock time of the first drawn frame.
    if (qEnvironmentVariableIsSet("MIRELO_TRACE_STARTUP"))
        traceFirstFrame(&root);
    return QApplication::exec();
}
