#pragma once

// The Linux insertion service of the native host: the InsertionHost behind the insertion channel (captureTarget,
// validateTarget, insertText).
//
// insertText tries, in order: a commit through the user's input method (fcitx5 running with our add-on, and the
// focused input context belonging to the captured window's program), the focused editable element through the
// accessibility bus (no focus change), a paste from the clipboard into the captured window, and finally copy-only.
// In a Wayland session, where the focused window is a native Wayland one (no X window is active, or only ours
// without the X focus), it goes the Wayland way instead (wayland_input.h). Without a known session (the copy buttons
// of the hub send none) or without an X display it only copies, so text is never typed anywhere but into the window
// that was captured.
//
// After a paste the user's previous clipboard is served by this process (its owner let it go when we took the
// clipboard). So that it outlives us, a kill included, it goes to the clipboard manager right away, and whatever
// we still serve at quit goes there again.
//
// All the work runs on the host's own thread and X connection; the handler on the application's thread only
// awaits it, so neither a slow accessibility bus nor a big clipboard of another application stalls the window.

#include "host/linux/wayland_input.h"
#include "insert/insertion_host.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class HostThread;

struct LinuxInsertOptions {
    int atspiCallTimeoutMs = 400;  // each accessibility D-Bus call
    int focusSearchMs = 600;       // the whole search for the focused element at capture
    int focusRetries = 4;          // searches again when a just-opened window has no focused element yet
    int focusRetryMs = 75;         // pause before each of them
    int activateWaitMs = 400;      // for the captured window to become active again before a paste
    int pasteReadWaitMs = 1500;    // for the target to read the clipboard after the paste keystroke
    int saveTimeoutMs = 2000;      // for the owner of the previous clipboard to hand over all its formats
    qint64 maxSavedBytes = 64 << 20; // a previous clipboard larger than this cannot be saved whole
    // After the target's last read, the quiet time before the previous clipboard returns. Chromium reads twice per
    // paste, up to about 35 ms apart and more under load; terminals read several formats in a row.
    int quietMs = 250;
    // The same when the pasted text has been seen in the target through the accessibility bus.
    int readbackQuietMs = 40;
    // For pasted text to show up in a target whose text can be read back (Chromium takes 0.3 to 0.5 s here, and
    // over 3 s now and then on a busy machine).
    int landWaitMs = 5000;
    // For the clipboard manager to take or copy the clipboard we serve, right after a paste gives it back and at
    // quit.
    int handoverMs = 1000;
    bool useAccessibility = true; // off: paste or copy only (benchmarks compare the paths with it)
    WaylandInputOptions wayland;  // the tools and time limits for native Wayland windows
    bool useInputMethod = true;   // off: the fcitx5 route is not tried
    int imCallTimeoutMs = 1000;   // each call to the fcitx5 add-on
};

class LinuxInsertionService : public QObject, public InsertionHost {
    Q_OBJECT
public:
    explicit LinuxInsertionService(LinuxInsertOptions options = {}, QObject* parent = nullptr);
    ~LinuxInsertionService() override;

    // Without an X display nothing is captured, no target validates and every insertion only copies.
    QCoro::Task<std::optional<DesktopInsertTarget>> captureTarget() override;
    QCoro::Task<bool> validateTarget(DesktopInsertTarget target) override;
    QCoro::Task<DesktopInsertResult> insertText(DesktopInsertRequest request) override;

    // How a window is pasted into: Ctrl+V, or for terminals Shift+Insert / Ctrl+Shift+V.
    enum class PasteKeys { ctrlV, shiftInsert, ctrlShiftV };
    static PasteKeys pasteKeysFor(const QString& wmInstance, const QString& wmClass);

    class Engine; // the part that runs on the host thread

private:
    // Runs `job` on the host thread with the engine; the result comes back to the awaiting coroutine.
    template <typename T>
    QCoro::Task<T> onHost(std::function<T(Engine&)> job);

    HostThread* m_thread = nullptr;
    Engine* m_engine = nullptr; // lives on the host thread
    bool m_hasX = false;
};

// Serves the Linux insertion service on its channel (registerNativeHost() does it with the default options;
// tests and benchmarks with other time limits or paths). Returns the service, owned by the application.
LinuxInsertionService* registerLinuxInsertionService(LinuxInsertOptions options);
