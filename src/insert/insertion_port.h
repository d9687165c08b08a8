#pragma once

// Puts text into the input box of another application through the native host's insertion service on the
// channel "com.mirelo.dezoravuri/desktop_insert". Before dictation the port captures the focused target, after
// it asks the host to insert there; the host chooses the method. When the host has no such service, fails or
// gives no answer, the port copies the text to the clipboard itself. Calls and replies are written and read by
// insertion_codec.h; the host's side is an InsertionHost (insertion_host.h).

#include "channel/native_contract.h"
#include "insert/insertion_host.h"
#include "channel/method_channel.h"
#include "insert/ime_channel.h"

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

inline const QString kDesktopInsertChannel = QString::fromLatin1(native_contract::kInsertChannel);

class DesktopInsertionPort {
public:
    explicit DesktopInsertionPort(MethodChannel channel = MethodChannel(kDesktopInsertChannel))
        : m_channel(std::move(channel)) {}

    // Asks the host for the focused target and keeps it. A missing host gives the fallback target silently, a
    // platform error is logged and gives the fallback target; other errors reach the caller.
    QCoro::Task<DesktopInsertTarget> captureTarget();

    // Whether the captured target is still usable: false before any capture; true when the host cannot tell.
    QCoro::Task<bool> validateTarget();

    // Asks the host to insert `text` into the captured target (or, with none, wherever it sees fit).
    QCoro::Task<DesktopInsertResult> insertText(QString text);

    // Copies the text to the system clipboard and reports copy-only success.
    QCoro::Task<DesktopInsertResult> _clipboardOnly(QString text);

    const std::optional<DesktopInsertTarget>& target() const { return _target; }
    const MethodChannel& channel() const { return m_channel; }

private:
    MethodChannel m_channel;
    std::optional<DesktopInsertTarget> _target;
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
