#include "platform/url_launcher.h"

#include <QDesktopServices>

QCoro::Task<bool> UrlLauncher::launchUrl(QUrl url, LaunchMode mode) {
    // The desktop has one way to open a link (the user's browser or the scheme's registered handler), so both
    // modes end up in the same call.
    Q_UNUSED(mode);
    co_return QDesktopServices::openUrl(url);
}
