#include "app/mirelo_app.h"
#include "app/storage_location.h"
#include "desktop/desktop_prefs.h"
#include "platform/box_store.h"
#include "providers/provider_container.h"
#include "services/local_store.h"

#include <QApplication>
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
    return QApplication::exec();
}
