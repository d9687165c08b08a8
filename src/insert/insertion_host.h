#pragma once

// The typed seam between the application and the native host's insertion service. Both sides speak these
// structs; the insertion channel "com.mirelo.dezoravuri/desktop_insert" only carries them, and
// insertion_codec.h is the one place that turns them into channel values and back.
//
//   application: DesktopInsertionPort --encode--> channel --decode--> serveInsertionHost --> InsertionHost
//                DesktopInsertionPort <--decode-- channel <--encode-- serveInsertionHost <-- InsertionHost
//
// The Linux host (host/linux), the Windows host's adapter (host/windows/qt) and the tests' fake implement
// InsertionHost.

#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// How a text reached its target; the names are also the values of the host's "method" reply key. virtualKeyboard:
// typed as key presses of a virtual keyboard (Wayland), which nothing reads back. inputMethod: the user's
// input-method framework committed it (fcitx5 through our add-on).
enum class DesktopInsertMethod { accessibility, uia, clipboardPaste, clipboardOnly, virtualKeyboard, inputMethod };

// The name on the channel ("accessibility", "uia", "clipboardPaste", "clipboardOnly", "virtualKeyboard",
// "inputMethod").
QString desktopInsertMethodName(DesktopInsertMethod method);
// The method a name stands for; a name this side does not know counts as a plain copy.
DesktopInsertMethod desktopInsertMethodFromName(const QString& name);

// The captured target. Every field is optional text.
struct DesktopInsertTarget {
    std::optional<QString> appId;
    std::optional<QString> windowId; // the text form of the host's window handle
    std::optional<QString> elementHint;
    std::optional<QString> sessionId; // the host's handle of the capture; insertions name it

    // All fields absent: made from an empty reply.
    static DesktopInsertTarget empty() { return {}; }
    // Used when the host cannot capture: only the session id "clipboard-fallback".
    static DesktopInsertTarget fallback() { return {{}, {}, {}, QStringLiteral("clipboard-fallback")}; }

    bool operator==(const DesktopInsertTarget&) const = default;
};

// One insertion: the text and the session of the target it is for (none: the host only copies).
struct DesktopInsertRequest {
    QString text;
    std::optional<QString> sessionId;

    bool operator==(const DesktopInsertRequest&) const = default;
};

struct DesktopInsertResult {
    bool ok = false;
    DesktopInsertMethod method = DesktopInsertMethod::clipboardOnly;
    std::optional<QString> message;
    // Nothing confirms where the text went: an insert or a paste went out and its outcome never came back. The text
    // is on the clipboard too, and may or may not be in the target: the user should look before pasting it again.
    bool unconfirmed = false;
    // The previous clipboard could not be saved whole before the paste, so it now holds the dictated text.
    bool clipboardLost = false;

    // Empty text: nothing was sent anywhere.
    static DesktopInsertResult emptyText() {
        return {false, DesktopInsertMethod::clipboardOnly, QStringLiteral("空文本")};
    }
    // The port copied the text to the clipboard itself.
    static DesktopInsertResult localCopy() { return {true, DesktopInsertMethod::clipboardOnly, std::nullopt}; }

    bool operator==(const DesktopInsertResult&) const = default;
};

// The native host's insertion service. Calls arrive on the application's thread; a host may do the work elsewhere
// and resume there. A host throws PlatformException when it fails (captureTarget: "no_target" when nothing has
// the focus) and MissingPluginException when it does not offer the call.
class InsertionHost {
public:
    virtual ~InsertionHost() = default;

    // The focused target, remembered under a new session id. Nothing: the host cannot capture here (no display),
    // so insertions will only copy.
    virtual QCoro::Task<std::optional<DesktopInsertTarget>> captureTarget() = 0;

    // Whether the target of that capture is still there and in front. The hosts go by its session id.
    virtual QCoro::Task<bool> validateTarget(DesktopInsertTarget target) = 0;

    // Inserts the text into the session's target, choosing the method; without a known session only copies.
    virtual QCoro::Task<DesktopInsertResult> insertText(DesktopInsertRequest request) = 0;
};

// Answers the insertion channel with the host `find` returns at each call (null: the host is gone, and the call
// is "missing"), replacing any earlier handler. This is the only server side of the channel.
void serveInsertionHost(std::function<InsertionHost*()> find);
