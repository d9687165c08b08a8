#pragma once

// Commits a finished text to wherever the user is typing. The copy buttons of the hub pages use it; the desktop
// implementation (DesktopImeChannel) lives beside the insertion port it forwards to.

#include <QString>
#include <qcoro/qcorotask.h>

class ImeChannel {
public:
    virtual ~ImeChannel() = default;
    virtual QCoro::Task<> commitText(QString text) = 0;
};
