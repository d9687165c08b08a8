#pragma once

#include <QUrl>
#include <qcoro/qcorotask.h>

// How a link is opened: in an external application (the browser or the scheme's handler), or however the
// platform opens links by default.
enum class LaunchMode { platformDefault, externalApplication };

// Hands links to the system. The default asks the desktop (QDesktopServices) to open them; on this desktop both
// modes mean the same thing. Tests substitute their own launcher.
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // True when the system took the link. May throw when the platform fails.
    virtual QCoro::Task<bool> launchUrl(QUrl url, LaunchMode mode);
};
