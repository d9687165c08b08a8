#include "host/linux/linux_insertion_service.h"

#include "host/common/native_contract.h"
#include "host/linux/atspi_text.h"
#include "host/linux/clipboard_swap.h"
#include "host/linux/x11_desktop.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QUuid>
#include <chrono>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <X11/keysym.h>

namespace nc = native_contract;

namespace {

constexpr int kMaxSessions = 16;

QString key(const char* name) {
    return QString::fromLatin1(name);
}

QString textArg(const QVariant& args, const char* name) {
    const QVariant v = args.toMap().value(key(name));
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QVariantMap answer(const QString& method, bool ok, const QString& message = {}) {
    QVariantMap m{{key(nc::kKeyMethod), method}, {key(nc::kKeyOk), ok}};
    if (!message.isEmpty())
        m.insert(key(nc::kKeyMessage), message);
    return m;
}

} // namespace

LinuxInsertionService::LinuxInsertionService(LinuxInsertOptions options, QObject* parent)
    : QObject(parent), m_options(options) {
    // Paste needs the toolkit's clipboard on the same X server; on Wayland or offscreen we only copy.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        m_x11 = X11Desktop::open();
}

LinuxInsertionService::~LinuxInsertionService() = default;

LinuxInsertionService::PasteKeys LinuxInsertionService::pasteKeysFor(const QString& wmInstance,
                                                                     const QString& wmClass) {
    const QString a = wmInstance.toLower();
    const QString b = wmClass.toLower();
    const auto is = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (a == QLatin1String(n) || b == QLatin1String(n))
                return true;
        return false;
    };
    // The classic X terminals paste the primary selection on Shift+Insert and give Ctrl+V to the program.
    if (is({"xterm", "uxterm", "rxvt", "urxvt", "urxvt-unicode", "st", "st-256color", "eterm", "aterm"}))
        return PasteKeys::shiftInsert;
    if (is({"gnome-terminal",
            "gnome-terminal-server",
            "konsole",
            "xfce4-terminal",
            "mate-terminal",
            "lxterminal",
            "qterminal",
            "terminator",
            "tilix",
            "alacritty",
            "kitty",
            "wezterm",
            "org.wezfurlong.wezterm",
            "terminology",
            "sakura",
            "guake",
            "yakuake",
            "termite",
            "foot",
            "deepin-terminal",
            "cool-retro-term",
            "x-terminal-emulator",
            "tilda",
            "roxterm",
            "io.elementary.terminal",
            "kgx",
            "ptyxis"}))
        return PasteKeys::ctrlShiftV;
    return PasteKeys::ctrlV;
}

QCoro::Task<QVariant> LinuxInsertionService::handle(MethodCall call) {
    if (call.method == key(nc::kCaptureTarget))
        co_return captureTarget();
    if (call.method == key(nc::kValidateTarget))
        co_return validateTarget(call.arguments.toMap());
    if (call.method == key(nc::kInsertText)) {
        const QVariant session = call.arguments.toMap().value(key(nc::kKeySessionId));
        std::optional<QString> sessionId;
        if (session.typeId() == QMetaType::QString)
            sessionId = session.toString();
        const QString text = textArg(call.arguments, nc::kKeyText);
        co_return co_await insertText(text, sessionId);
    }
    throw MissingPluginException(
        QStringLiteral("No implementation found for method %1 on channel %2").arg(call.method, key(nc::kInsertChannel)));
}

QVariantMap LinuxInsertionService::captureTarget() {
    if (!m_x11)
        return {}; // no X display: nothing to capture, insertions will only copy
    const unsigned long window = m_x11->activeWindow();
    if (window == 0)
        throw PlatformException(QStringLiteral("no_target"), QStringLiteral("no active window"));

    Session s;
    s.window = window;
    const auto cls = m_x11->wmClass(window);
    s.wmInstance = cls.first;
    s.wmClass = cls.second;
    const qint64 pid = m_x11->windowPid(window);
    s.appId = !cls.second.isEmpty() ? cls.second : !cls.first.isEmpty() ? cls.first : processName(pid);
    s.copyOnly = pid != 0 && pid == QCoreApplication::applicationPid();
    if (!s.copyOnly && m_options.useAccessibility && atspi_text::ensureInit(m_options.atspiCallTimeoutMs))
        s.element = atspi_text::findFocusedEditable(pid, m_options.focusSearchMs);

    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_sessions.insert(sessionId, s);
    m_order << sessionId;
    while (m_order.size() > kMaxSessions)
        m_sessions.remove(m_order.takeFirst());

    QVariantMap reply{{key(nc::kKeyAppId), s.appId},
                      {key(nc::kKeyWindowId), QVariant::fromValue<qulonglong>(window)},
                      {key(nc::kKeySessionId), sessionId}};
    if (s.element)
        reply.insert(key(nc::kKeyElementHint), s.element->hint());
    return reply;
}

bool LinuxInsertionService::validateTarget(const QVariantMap& args) {
    const QVariant id = args.value(key(nc::kKeySessionId));
    if (!m_x11 || id.typeId() != QMetaType::QString)
        return false;
    const auto it = m_sessions.constFind(id.toString());
    if (it == m_sessions.constEnd())
        return false;
    return m_x11->windowAlive(it->window) && m_x11->activeWindow() == it->window;
}

QVariantMap LinuxInsertionService::copyOnly(const QString& text, const QString& message) {
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    return answer(key(nc::kMethodClipboardOnly), true, message);
}

QCoro::Task<QVariantMap> LinuxInsertionService::insertText(QString text, std::optional<QString> sessionId) {
    if (text.isEmpty())
        co_return answer(key(nc::kMethodClipboardOnly), false, QStringLiteral("empty text"));
    if (!m_x11)
        co_return copyOnly(text, QStringLiteral("no X display"));
    const auto it = sessionId ? m_sessions.constFind(*sessionId) : m_sessions.constEnd();
    if (it == m_sessions.constEnd())
        co_return copyOnly(text);
    const Session session = *it;
    if (session.copyOnly)
        co_return copyOnly(text);
    if (!m_x11->windowAlive(session.window))
        co_return copyOnly(text, QStringLiteral("target window is gone"));

    if (session.element && session.element->insertAtCaret(text))
        co_return answer(key(nc::kMethodAccessibility), true);

    QPointer<LinuxInsertionService> self(this);
    const bool pasted = co_await paste(session, text);
    if (!self)
        co_return answer(key(nc::kMethodClipboardOnly), true);
    if (pasted)
        co_return answer(key(nc::kMethodClipboardPaste), true);
    // The text stays on the clipboard for the user to paste; "ok" only if it really is there.
    QClipboard* cb = QGuiApplication::clipboard();
    const auto holds = [&] { return cb->ownsClipboard() && cb->mimeData() && cb->mimeData()->text() == text; };
    if (!holds())
        cb->setText(text, QClipboard::Clipboard);
    co_return holds() ? answer(key(nc::kMethodClipboardOnly), true)
                      : answer(key(nc::kMethodClipboardOnly), false, QStringLiteral("clipboard unavailable"));
}

QCoro::Task<bool> LinuxInsertionService::paste(Session session, QString text) {
    using namespace std::chrono;
    SelectionReadWatcher* watcher = SelectionReadWatcher::instance();
    if (!watcher)
        co_return false;
    QPointer<LinuxInsertionService> self(this);
    // The toolkit claims the clipboard with the time of the last X event it has handled. If another client
    // claimed it later than that (a copy the toolkit has not heard of yet), the server refuses our claim and the
    // paste would insert the user's old clipboard. A fresh event from the server first; then check the claim.
    const quint64 probes = watcher->timeProbes();
    m_x11->touchRoot(SelectionReadWatcher::kTimeProbe);
    QElapsedTimer probeClock;
    probeClock.start();
    while (self && watcher->timeProbes() == probes && probeClock.elapsed() < m_options.ownerAnswerMs)
        co_await qCoro(watcher, &SelectionReadWatcher::timeProbeSeen, milliseconds(m_options.ownerAnswerMs));
    if (!self)
        co_return false;
    QClipboard* cb = QGuiApplication::clipboard();
    const bool hadClipboard = cb->ownsClipboard();
    const bool hadPrimary = cb->ownsSelection();
    const unsigned long clipboardOwnerBefore = m_x11->selectionOwner("CLIPBOARD");
    const unsigned long primaryOwnerBefore = m_x11->selectionOwner("PRIMARY");

    ClipboardSwap swap;
    X11Desktop* x11 = m_x11.get();
    const int ownerMs = m_options.ownerAnswerMs;
    swap.put(text, [x11, ownerMs](QClipboard::Mode mode) {
        return x11->selectionOwnerAnswers(mode == QClipboard::Clipboard ? "CLIPBOARD" : "PRIMARY", ownerMs);
    });
    const auto claimed = [this](const char* selection, bool hadIt, unsigned long ownerBefore) {
        const unsigned long now = m_x11->selectionOwner(selection);
        return now != 0 && (hadIt || now != ownerBefore);
    };
    const bool shiftInsert = pasteKeysFor(session.wmInstance, session.wmClass) == PasteKeys::shiftInsert;
    if (!claimed("CLIPBOARD", hadClipboard, clipboardOwnerBefore) ||
        (shiftInsert && !claimed("PRIMARY", hadPrimary, primaryOwnerBefore))) {
        // Our text is not where the keystroke reads from: a paste now would insert something else.
        swap.keep();
        co_return false;
    }

    if (m_x11->activeWindow() != session.window) {
        m_x11->requestActivate(session.window);
        QElapsedTimer waited;
        waited.start();
        while (self && m_x11->activeWindow() != session.window && waited.elapsed() < m_options.activateWaitMs)
            co_await QCoro::sleepFor(milliseconds(10));
        if (!self || m_x11->activeWindow() != session.window) {
            swap.keep();
            co_return false;
        }
    }

    m_x11->releaseHeldModifiers();
    QList<unsigned long> keys;
    switch (pasteKeysFor(session.wmInstance, session.wmClass)) {
    case PasteKeys::shiftInsert:
        keys = {XK_Shift_L, XK_Insert};
        break;
    case PasteKeys::ctrlShiftV:
        keys = {XK_Control_L, XK_Shift_L, XK_v};
        break;
    case PasteKeys::ctrlV:
        keys = {XK_Control_L, XK_v};
        break;
    }
    // Last look before any key goes out: the keys land wherever the focus is, and that must be the target.
    const quint64 readsBefore = watcher->reads();
    if (m_x11->activeWindow() != session.window || !m_x11->sendChord(keys)) {
        swap.keep();
        co_return false;
    }

    QElapsedTimer waited;
    waited.start();
    while (self && watcher->reads() == readsBefore && waited.elapsed() < m_options.pasteReadWaitMs) {
        const auto left = milliseconds(qMax<qint64>(1, m_options.pasteReadWaitMs - waited.elapsed()));
        co_await qCoro(watcher, &SelectionReadWatcher::dataRead, left);
    }
    if (!self || watcher->reads() == readsBefore) {
        // Nobody read it: the paste did not happen; the text stays on the clipboard for the user.
        swap.keep();
        co_return false;
    }
    // The target may ask for more than one format (or the primary selection as well): the old contents come back
    // once it has been quiet for a moment, and at the latest when the read wait is over.
    quint64 seen = watcher->reads();
    while (self && waited.elapsed() < m_options.pasteReadWaitMs) {
        co_await qCoro(watcher, &SelectionReadWatcher::dataRead, milliseconds(m_options.restoreGraceMs));
        if (!self || watcher->reads() == seen)
            break;
        seen = watcher->reads();
    }
    swap.restore();
    co_return true;
}

LinuxInsertionService* registerLinuxInsertionService(LinuxInsertOptions options) {
    auto* service = new LinuxInsertionService(options, QCoreApplication::instance());
    QPointer<LinuxInsertionService> guard(service);
    MethodChannelHost::setHandler(key(nc::kInsertChannel), [guard](MethodCall call) -> QCoro::Task<QVariant> {
        if (!guard)
            throw MissingPluginException(QStringLiteral("insertion service is gone"));
        return guard->handle(std::move(call));
    });
    return service;
}


