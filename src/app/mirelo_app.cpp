#include "app/mirelo_app.h"

#include "app/first_frame.h"
#include "common/coro.h"
#include "shell/shell_state.h"
#include "features/onboarding/onboarding.h"
#include "shell/overlay_host.h"
#include "app/app_router.h"
#include "theme/brand.h"
#include "theme/theme.h"
#include "widgets/snack_bar.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>

MireloApp::MireloApp(ProviderContainer& container, QWidget* parent) : QMainWindow(parent), m_container(container) {
    setWindowTitle(productName());
    // Read as the PNG it is (readImageFile): a QIcon made from the file's name would offer it to every image
    // plugin first.
    ensureAssetsLoaded();
    setWindowIcon(QIcon(QPixmap::fromImage(readImageFile(QStringLiteral(":/assets/brand/app_icon.png")))));
    applyAppTheme();

    // Created once; the default route comes from the command line (`--route`), "/" otherwise.
    m_router = createRouter(m_container, platformDefaultRoute(QCoreApplication::arguments()));

    // Every routed page, the shell and the pushed ones alike, lives inside the page host: the desktop overlay
    // host, which shows the bare voice bar instead of the pages while the window is the voice bar.
    m_pageHost = new DesktopOverlayHost(m_container, m_router->widget(), this);
    setCentralWidget(m_pageHost);

    // Snack bars float above every page of this window.
    m_snackBars = new SnackBarHost(this);

    // The first-run guide, once, in the frame after the first one: from the root navigator, if there is one.
    QTimer::singleShot(0, this, [this] {
        afterFirstFrame(this, [this] {
            afterFirstFrame(this, [this] {
                if (QWidget* context = rootNavigatorKey().currentContext())
                    fireAndForget(maybeShowDesktopOnboarding(context, m_container.read(shellStateProvider)),
                                  QStringLiteral("onboarding check failed: "));
            });
        });
    });
}

// The router goes first; the pages it placed belong to the window and go with it.
MireloApp::~MireloApp() {
    m_router.reset();
}
