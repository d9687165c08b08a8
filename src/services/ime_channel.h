#pragma once

// Commits a finished text to wherever the user is typing. The copy buttons of the hub pages use it.

#include "desktop/desktop_insertion_port.h"

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class ImeChannel {
public:
    virtual ~ImeChannel() = default;
    virtual QCoro::Task<> commitText(QString text) = 0;
};

// Forwards to an insertion port of its own that never captures a target, so its insertions carry no session
// id and the host only copies: the text is never typed into the hub itself.
class DesktopImeChannel : public ImeChannel {
public:
    explicit DesktopImeChannel(std::shared_ptr<DesktopInsertionPort> port) : m_port(std::move(port)) {}
    QCoro::Task<> commitText(QString text) override;
    DesktopInsertionPort& port() { return *m_port; }

private:
    std::shared_ptr<DesktopInsertionPort> m_port;
};
