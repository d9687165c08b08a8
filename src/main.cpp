#include "app/first_frame.h"
#include "app/mirelo_app.h"
#include "app/storage_location.h"
#include "desktop/desktop_prefs.h"
#include "platform/box_store.h"
#include "providers/provider_container.h"
#include "services/local_store.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include "common/coro.h"

// Start-up order: each step finishes before the next; failures of the storage steps end start-up.
int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("mirelo"));
    QApplication::setApplicationDisplayName(QStringLiteral("芦汐输入法"));

    BoxStore::instance().init(storageDirectory());
    syncWait(LocalStore::instance().init());
    ProviderContainer container;
    syncWait(DesktopPrefs::instance().init());

    MireloApp root(container);
    root.resize(980, 720);
    root.show();

    // Start-up tracing for the start-up benchmark: the wall-clock time of the first drawn frame.
    if (qEnvironmentVariableIsSet("MIRELO_TRACE_STARTUP")) {
        afterFirstFrame(&root, [] {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            std::printf("mirelo-first-frame-epoch-ns %lld\n", static_cast<long long>(ns));
            std::fflush(stdout);
        });
    }
    return QApplication::exec();
}
