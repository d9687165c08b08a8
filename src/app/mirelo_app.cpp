#include "app/mirelo_app.h"

#include "app/first_frame.h"
#include "common/coro.h"
#include "features/desktop/desktop_onboarding.h"
#include "router/app_router.h"
#include "theme/brand.h"
#include "theme/theme.h"
#include "widgets/snack_bar.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <QVBoxLayout>

MireloApp::MireloApp(ProviderContainer& container, QWidget* parent) : QMainWindow(parent), m_container(container) {
    setWindowTitle(productName());
    setWindowIcon(QIcon(QStringLiteral(":/assets/brand/app_icon.png")));
    applyAppTheme();

    // Created once; the default route comes from the command line (`--route`), "/" otherwise.
    m_router = createRouter(m_container, platformDefaultRoute(QCoreApplication::arguments()));

    // Every routed page, the shell and the pushed ones alike, lives inside the page host. The desktop overlay
    // host (voice bar) wraps the routed pages here: it replaces this plain host and takes the root navigator
    // as its child.
    m_pageHost = new QWidget(this);
    m_pageHost->setObjectName(QStringLiteral("pageHost"));
    auto* layout = new QVBoxLayout(m_pageHost);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_router->widget());
    setCentralWidget(m_pageHost);

    // Snack bars float above every page of this window.
    m_snackBars = new SnackBarHost(this);

    // The first-run guide, once, in the frame after the first one: from the root navigator, if there is one.
    QTimer::singleShot(0, this, [this] {
        afterFirstFrame(this, [this] {
            afterFirstFrame(this, [] {
                if (QWidget* context = rootNavigatorKey().currentContext())
                    fireAndForget(maybeShowDesktopOnboarding(context), QStringLiteral("onboarding check failed: "));
            });
        });
    });
}

// The router goes first; the pages it placed belong to the window and go with it.
MireloApp::~MireloApp() {
    m_router.reset();
}
