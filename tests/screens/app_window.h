#pragma once

// The application's window in the screen tests: opened on a container at a size, and a route pushed on it.

#include "app/mirelo_app.h"
#include "app/app_router.h"

#include <QTest>
#include <memory>

// Opens the window on `container` at `size` (an invalid size keeps the window's own); false when the window never
// reached the screen.
inline bool openAppWindow(std::unique_ptr<MireloApp>& app, ProviderContainer& container,
                          QSize size = QSize(760, 760)) {
    app = std::make_unique<MireloApp>(container);
    if (size.isValid())
        app->resize(size);
    app->show();
    return QTest::qWaitForWindowExposed(app.get());
}

// Pushes `route` and returns the page it opened; null when the route was refused or opened another kind of page.
template <class Page>
Page* pushPage(MireloApp& app, const QString& route) {
    if (!app.router().push(route))
        return nullptr;
    return qobject_cast<Page*>(app.router().pushedPages().last());
}
