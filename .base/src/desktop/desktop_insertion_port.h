#pragma once

// Puts text into the input box of another application through the native host's insertion service on the
// channel "com.mirelo.dezoravuri/desktop_insert". Before dictation the port captures the focused target, after
// it asks the host to insert there; the host chooses the method. When the host has no such service, fails or
// gives no answer, the port copies the text to the clipboard itself.

#include "host/common/native_contract.h"
#include "platform/channel/method_channel.h"
#include "services/ime_channel.h"

#include <QString>
#include <QVariant>
#include <optional>
#include <qcoro/qcorotask.h>

inline const QString kDesktopInsertChannel = QString::fromLatin1(native_contract::kInsertChannel);

// How a text reached its target; the names are also the values of the host's "method" reply key.
enum class DesktopInsertMethod { accessibility, uia, clipboardPaste, clipboardOnly };

QString desktopInsertMethodName(DesktopInsertMethod method);

// The captured target. Every field is optional text.
struct DesktopInsertTarget {
    std::optional<QString> appId;
    std::optional<QString> windowId;
    std::optional<QString> elementHint;
    std::optional<QString> sessionId;

    // All fields absent: made from an empty reply.
    static DesktopInsertTarget empty() { return {}; }
    // Used when the host cannot capture: only the session id "clipboard-fallback".
    static DesktopInsertTarget fallback() { return {{}, {}, {}, QStringLiteral("clipboard-fallback")}; }

    // No map (an invalid QVariant) gives the empty target; anything else that is not a map, or a non-text value
    // under "appId", "elementHint" or "sessionId", throws TypeError. "windowId" takes the text form of any value.
    static DesktopInsertTarget fromMap(const QVariant& map);

    bool operator==(const DesktopInsertTarget&) const = default;
};

struct DesktopInsertResult {
    bool ok = false;
    DesktopInsertMethod method = DesktopInsertMethod::clipboardOnly;
    std::optional<QString> message;

    // Empty text: nothing was sent anywhere.
    static DesktopInsertResult emptyText() {
        return {false, DesktopInsertMethod::clipboardOnly, QStringLiteral("空文本")};
    }
    // The port copied the text to the clipboard itself.
    static DesktopInsertResult localCopy() { return {true, DesktopInsertMethod::clipboardOnly, std::nullopt}; }

    bool operator==(const DesktopInsertResult&) const = default;
};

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

// The text form of a channel value as the host's own language would print it: texts as they are, integers in
// decimal, booleans as "true"/"false", lists and maps in brackets.
QString channelValueText(const QVariant& value);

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
