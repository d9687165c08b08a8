#pragma once

// The Linux insertion service of the native host, answering "captureTarget", "validateTarget" and "insertText"
// on the insertion channel.
//
// insertText tries, in order: the focused editable element through the accessibility bus (no focus change),
// a paste from the clipboard into the captured window, and finally copy-only. Without a known session (the copy
// buttons of the hub send none) or without an X display it only copies, so text is never typed anywhere but into
// the window that was captured.

#include "platform/channel/method_channel.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

class X11Desktop;
class AtspiElement;

struct LinuxInsertOptions {
    int atspiCallTimeoutMs = 400; // each accessibility D-Bus call
    int focusSearchMs = 600;      // the whole walk for the focused element at capture
    int activateWaitMs = 400;     // for the captured window to become active again before a paste
    int pasteReadWaitMs = 1500;   // for the target to read the clipboard after the paste keystroke
    int ownerAnswerMs = 200;      // for the owner of the previous clipboard to answer before we read it
    int restoreGraceMs = 40;      // quiet time after the target's last read before the previous clipboard returns
    bool useAccessibility = true; // off: paste or copy only (benchmarks compare the paths with it)
};

class LinuxInsertionService : public QObject {
    Q_OBJECT
public:
    explicit LinuxInsertionService(LinuxInsertOptions options = {}, QObject* parent = nullptr);
    ~LinuxInsertionService() override;

    QCoro::Task<QVariant> handle(MethodCall call);

    QVariantMap captureTarget();
    bool validateTarget(const QVariantMap& args);
    QCoro::Task<QVariantMap> insertText(QString text, std::optional<QString> sessionId);

    // How a window is pasted into: Ctrl+V, or for terminals Shift+Insert / Ctrl+Shift+V.
    enum class PasteKeys { ctrlV, shiftInsert, ctrlShiftV };
    static PasteKeys pasteKeysFor(const QString& wmInstance, const QString& wmClass);

private:
    struct Session {
        unsigned long window = 0;
        QString appId;
        QString wmInstance;
        QString wmClass;
        bool copyOnly = false; // our own window: never typed into
        std::shared_ptr<AtspiElement> element;
    };

    QCoro::Task<bool> paste(Session session, QString text);
    QVariantMap copyOnly(const QString& text, const QString& message = {});

    LinuxInsertOptions m_options;
    std::unique_ptr<X11Desktop> m_x11;
    QHash<QString, Session> m_sessions;
    QList<QString> m_order; // oldest first; only the last few sessions are kept
};

// Registers the Linux insertion service on its channel (registerNativeHost() does it with the default options;
// tests and benchmarks with other time limits or paths). Returns the service, owned by the application.
LinuxInsertionService* registerLinuxInsertionService(LinuxInsertOptions options);
