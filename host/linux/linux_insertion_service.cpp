#include "host/linux/linux_insertion_service.h"

#include "channel/method_channel.h"
#include "host/linux/atspi_text.h"
#include "host/linux/fcitx5_route.h"
#include "host/linux/host_thread.h"
#include "host/linux/x11_desktop.h"
#include "host/linux/x_selections.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QUuid>

#include <X11/keysym.h>

namespace {

constexpr int kMaxSessions = 16;

DesktopInsertResult answer(DesktopInsertMethod method, bool ok, const QString& message = {}) {
    DesktopInsertResult r;
    r.ok = ok;
    r.method = method;
    if (!message.isEmpty())
        r.message = message;
    return r;
}

} // namespace

// Everything below runs on the host thread: the X connection, the selections and every accessibility call.
class LinuxInsertionService::Engine : public QObject {
public:
    Engine(LinuxInsertOptions options, std::unique_ptr<X11Desktop> x11)
        : m_options(options), m_x11(std::move(x11)), m_sel(m_x11->nativeDisplay()), m_im(options.imCallTimeoutMs) {
        // Between calls the selections we own are still served: the user's restored clipboard above all.
        auto* notifier = new QSocketNotifier(m_sel.connectionFd(), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { m_sel.dispatch(); });
    }

    DesktopInsertTarget captureTarget(bool focusedHere);
    bool validateTarget(const QString& sessionId);
    DesktopInsertResult insertText(const QString& text, const std::optional<QString>& sessionId);
    // Handles what arrived on the connection during a call, so nothing waits for the next wake-up.
    void settle() { m_sel.dispatch(); }
    // The clipboard we still serve goes to the clipboard manager before the process ends.
    void quit() { handToManager(); }

private:
    struct Session {
        unsigned long window = 0;
        QString appId;
        QString wmInstance;
        QString wmClass;
        bool copyOnly = false; // our own window: never typed into
        bool wayland = false;  // a native Wayland window: see wayland_input.h
        qint64 pid = 0;
        bool accessible = false; // the accessibility bus is to be asked about this target
        std::shared_ptr<AtspiElement> element;
        // The application left accessibility calls of this insertion unanswered: it is busy or hung, and keys sent
        // to it may still be handled after we stop waiting.
        bool silent = false;
    };
    // notLanded: the target read the clipboard but nothing confirms our text arrived (a read-back that said no or
    // never answered); the text may be there or not.
    enum class Pasted { yes, notRead, notLanded, notSent };
    struct PasteResult {
        Pasted pasted = Pasted::notSent;
        bool previousSaved = true;
    };

    PasteResult paste(const Session& s, const QString& text);
    // The input-method route: nothing when it does not apply here (the caller goes on to the next route).
    std::optional<DesktopInsertResult> commitThroughInputMethod(const Session& s, const QString& text);
    std::optional<DesktopInsertResult> commitToWaylandFocus(const QString& text);
    std::optional<DesktopInsertResult> commitTo(const QString& program, const QString& text);
    DesktopInsertResult copyOnly(const QString& text, const QString& message = {});
    // Whether the focus is on a native Wayland window: see wayland_input.h.
    bool waylandFocused(unsigned long activeWindow, bool focusedHere) const;
    DesktopInsertResult insertWayland(const QString& text);
    // Keeps the session under a new id (the last few only) and says what was captured.
    DesktopInsertTarget remember(const Session& s);
    // Looks for the focused element again; what was learned at capture stands where the application does not
    // answer now.
    void lookAgain(Session& session);
    // Has the clipboard manager keep the clipboard we serve, so that it stays when this process ends. Managers of
    // the CLIPBOARD_MANAGER convention (xfsettingsd) copy it on SAVE_TARGETS and take the clipboard over. Others
    // copy every new owner of their own accord and put the copy back when the owner is gone: xfce4-clipman owns
    // CLIPBOARD_MANAGER yet never answers SAVE_TARGETS, so it is waited for until it has read all we serve.
    // Without a manager nothing changes: the clipboard lasts as long as we do. True when a manager has it.
    bool handToManager();

    LinuxInsertOptions m_options;
    std::unique_ptr<X11Desktop> m_x11;
    XSelections m_sel;
    Fcitx5Route m_im;
    QHash<QString, Session> m_sessions;
    QList<QString> m_order; // oldest first; only the last few sessions are kept
};

DesktopInsertTarget LinuxInsertionService::Engine::captureTarget(bool focusedHere) {
    const unsigned long window = m_x11->activeWindow();
    if (waylandFocused(window, focusedHere)) {
        Session s;
        s.window = window;
        s.wayland = true;
        s.appId = QStringLiteral("wayland");
        return remember(s);
    }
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
    // Terminals are pasted into, never written through the accessibility bus: that would feed the shell directly.
    const bool terminal = pasteKeysFor(s.wmInstance, s.wmClass) != PasteKeys::ctrlV;
    s.pid = pid;
    s.accessible = !s.copyOnly && !terminal && m_options.useAccessibility &&
                   atspi_text::ensureInit(m_options.atspiCallTimeoutMs);
    if (s.accessible) {
        s.element = atspi_text::findFocused(pid, m_options.focusSearchMs);
        // A window that has just opened (GTK 4 above all) fills in its accessibility tree a moment after it is
        // shown: ask again briefly, as for a browser's field at insertion. This runs on the host thread.
        for (int retry = 0; retry < m_options.focusRetries && !s.element && m_x11->activeWindow() == window; ++retry) {
            QThread::msleep(m_options.focusRetryMs);
            s.element = atspi_text::findFocused(pid, m_options.focusSearchMs);
        }
    }

    return remember(s);
}

DesktopInsertTarget LinuxInsertionService::Engine::remember(const Session& s) {
    const QString sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_sessions.insert(sessionId, s);
    m_order << sessionId;
    while (m_order.size() > kMaxSessions)
        m_sessions.remove(m_order.takeFirst());

    DesktopInsertTarget target;
    target.appId = s.appId;
    if (s.window != 0)
        target.windowId = QString::number(s.window);
    target.sessionId = sessionId;
    if (s.element)
        target.elementHint = s.element->hint();
    return target;
}

bool LinuxInsertionService::Engine::waylandFocused(unsigned long activeWindow, bool focusedHere) const {
    if (!wayland_input::sessionPresent())
        return false;
    // XWayland's window manager names only X windows as active: none while a Wayland window has the focus. Ours,
    // while none of our windows has the X focus, is what it left behind when the focus went to a Wayland window.
    if (activeWindow == 0)
        return true;
    return !focusedHere && m_x11->windowPid(activeWindow) == QCoreApplication::applicationPid();
}

DesktopInsertResult LinuxInsertionService::Engine::insertWayland(const QString& text) {
    DesktopInsertResult r = wayland_input::insert(text, m_options.wayland);
    if (r.ok)
        return r;
    // Not even the Wayland clipboard took it: the X one is what is left.
    DesktopInsertResult copied = copyOnly(text, r.message.value_or(QString()));
    copied.unconfirmed = copied.ok && r.unconfirmed;
    return copied;
}

bool LinuxInsertionService::Engine::validateTarget(const QString& sessionId) {
    const auto it = m_sessions.constFind(sessionId);
    if (it == m_sessions.constEnd())
        return false;
    if (it->wayland) // still no X window of another program in front
        return m_x11->activeWindow() == it->window;
    return m_x11->windowAlive(it->window) && m_x11->activeWindow() == it->window;
}

DesktopInsertResult LinuxInsertionService::Engine::copyOnly(const QString& text, const QString& message) {
    // Text the user is meant to paste: clipboard managers may keep it like any copy.
    const bool ok = m_sel.own(m_sel.atom("CLIPBOARD"), m_sel.textContents(text, false));
    return answer(DesktopInsertMethod::clipboardOnly, ok, ok ? message : QStringLiteral("clipboard unavailable"));
}

DesktopInsertResult LinuxInsertionService::Engine::insertText(const QString& text,
                                                              const std::optional<QString>& sessionId) {
    const auto it = sessionId ? m_sessions.constFind(*sessionId) : m_sessions.constEnd();
    if (it == m_sessions.constEnd())
        return copyOnly(text);
    Session session = *it;
    if (session.copyOnly)
        return copyOnly(text);
    // fcitx5 serves native Wayland windows as well: its focused input context, where it has one, comes first there.
    if (session.wayland) {
        if (m_options.useInputMethod) {
            if (std::optional<DesktopInsertResult> done = commitToWaylandFocus(text))
                return *done;
        }
        return insertWayland(text);
    }
    if (!m_x11->windowAlive(session.window))
        return copyOnly(text, QStringLiteral("target window is gone"));

    const PasteKeys keys = pasteKeysFor(session.wmInstance, session.wmClass);
    if (keys != PasteKeys::ctrlV && text.contains(u'\n')) {
        // A line break pasted into a terminal runs what stands before it, and terminals that ask first would have
        // the user confirm after we answered. The user pastes it there, knowingly.
        return copyOnly(text, QStringLiteral("multi-line text is not pasted into a terminal"));
    }
    if (m_options.useInputMethod) {
        if (std::optional<DesktopInsertResult> done = commitThroughInputMethod(session, text))
            return *done;
    }
    // The element found at capture can be stale: a browser focuses its address bar or document before the page's
    // field, and rebuilds its accessible objects as the page settles. Look again, and keep the old one only when
    // nothing is found now.
    if (session.accessible)
        lookAgain(session);
    // A browser can show a field a moment before it marks it editable: ask again before calling it read-only.
    for (int retry = 0; retry < 3 && session.element && session.element->readOnlyField(); ++retry) {
        QThread::msleep(100);
        lookAgain(session);
    }
    if (session.element && session.element->readOnlyField()) {
        // Read-only fields read the clipboard and insert nothing: a paste would only look like success.
        return copyOnly(text, QStringLiteral("the focused element is not editable"));
    }
    if (session.element && session.element->writable()) {
        switch (session.element->insertAtCaret(text)) {
        case AtspiElement::Answer::yes:
            return answer(DesktopInsertMethod::accessibility, true);
        case AtspiElement::Answer::unknown: {
            // The insert went out and its outcome never came back: a paste now could put the text there twice.
            // The text goes on the clipboard, and the user is told that nothing confirms it arrived.
            DesktopInsertResult r = copyOnly(
                text, QStringLiteral("the accessibility insert did not answer in time; the text may be in the field"));
            r.unconfirmed = true;
            return r;
        }
        case AtspiElement::Answer::no:
            break;
        }
    }

    const PasteResult r = paste(session, text);
    const QString lost = r.previousSaved
                             ? QString()
                             : QStringLiteral("the previous clipboard could not be saved whole; it holds the text now");
    switch (r.pasted) {
    case Pasted::yes: {
        DesktopInsertResult done = answer(DesktopInsertMethod::clipboardPaste, true, lost);
        done.clipboardLost = !r.previousSaved;
        return done;
    }
    case Pasted::notLanded: {
        // The target read the clipboard, so the text may well be there: "paste it yourself" could put it in twice.
        DesktopInsertResult unsure = answer(
            DesktopInsertMethod::clipboardOnly, true,
            QStringLiteral("nothing confirmed that the pasted text arrived; it stays on the clipboard"));
        unsure.unconfirmed = true;
        unsure.clipboardLost = !r.previousSaved;
        return unsure;
    }
    case Pasted::notRead:
    case Pasted::notSent:
        break;
    }
    // The text stays on the clipboard for the user to paste; "ok" only if it really is there.
    const unsigned long clipboard = m_sel.atom("CLIPBOARD");
    const XSelections::Contents* held = m_sel.served(clipboard);
    DesktopInsertResult copied =
        held && m_sel.textOf(*held) == text ? answer(DesktopInsertMethod::clipboardOnly, true, lost) : copyOnly(text);
    copied.clipboardLost = copied.ok && !r.previousSaved;
    // A silent application can still take the keystroke from its queue and paste later: then "paste it yourself"
    // would put the text in twice.
    copied.unconfirmed = copied.ok && r.pasted == Pasted::notRead && session.silent;
    return copied;
}

std::optional<DesktopInsertResult> LinuxInsertionService::Engine::commitThroughInputMethod(const Session& s,
                                                                                           const QString& text) {
    bool answered = false;
    std::optional<Fcitx5Route::Focused> focused = m_im.focused(&answered);
    if (!answered)
        return std::nullopt; // no fcitx5 with our add-on: the next routes need no focus change, so none is made
    // The input context that has the focus is in the active window: the captured one must be in front again.
    if (m_x11->activeWindow() != s.window) {
        m_x11->requestActivate(s.window);
        if (!m_sel.waitUntil([&] { return m_x11->activeWindow() == s.window; }, m_options.activateWaitMs, 10))
            return std::nullopt;
        // The toolkit tells fcitx5 of its focus a moment after the window is in front.
        m_sel.waitUntil(
            [&] {
                focused = m_im.focused();
                return focused && Fcitx5Route::programNames(s.pid).contains(focused->program);
            },
            m_options.activateWaitMs, 20);
    }
    // The frontend names the context's program its own way (GTK its program name, Qt its executable's file name):
    // any of the names of the window's process will do. No match: the focus is not in a field of this window.
    if (!focused || !Fcitx5Route::programNames(s.pid).contains(focused->program))
        return std::nullopt;
    return commitTo(focused->program, text);
}

// No X window tells which program a native Wayland window belongs to: the focused input context is the target, as it
// is for the keys the other Wayland routes type, unless it is one of ours.
std::optional<DesktopInsertResult> LinuxInsertionService::Engine::commitToWaylandFocus(const QString& text) {
    bool answered = false;
    const std::optional<Fcitx5Route::Focused> focused = m_im.focused(&answered);
    if (!answered || !focused)
        return std::nullopt;
    if (Fcitx5Route::programNames(QCoreApplication::applicationPid()).contains(focused->program))
        return std::nullopt;
    return commitTo(focused->program, text);
}

std::optional<DesktopInsertResult> LinuxInsertionService::Engine::commitTo(const QString& program,
                                                                           const QString& text) {
    // The add-on commits only if the focused context still belongs to that program when the call arrives.
    switch (m_im.commit(program, text)) {
    case Fcitx5Route::Commit::committed:
        return answer(DesktopInsertMethod::inputMethod, true);
    case Fcitx5Route::Commit::unknown: {
        // The commit may have gone through: another route now could put the text in twice.
        DesktopInsertResult r =
            copyOnly(text, QStringLiteral("the input method did not answer in time; the text may be in the field"));
        r.unconfirmed = true;
        return r;
    }
    case Fcitx5Route::Commit::refused:
    case Fcitx5Route::Commit::unavailable:
        break;
    }
    return std::nullopt;
}

void LinuxInsertionService::Engine::lookAgain(Session& session) {
    auto now = atspi_text::findFocused(session.pid, m_options.focusSearchMs);
    // An element found now whose states went unanswered says less than the one that answered at capture.
    if (now && (now->known() || !session.element || !session.element->known()))
        session.element = now;
    else if (session.element && !session.element->refresh())
        session.silent = true;
    if (session.element && !session.element->known())
        session.silent = true;
}

bool LinuxInsertionService::Engine::handToManager() {
    if (!m_sel.requestSave())
        return false;
    const unsigned long manager = m_sel.managerClient();
    const unsigned long clipboard = m_sel.atom("CLIPBOARD");
    // Either answer will do: "kept", or a copy of all we serve made by the manager of its own accord (a refusal
    // or no answer at all says nothing about that).
    return m_sel.waitUntil([&] { return m_sel.saveAnswer().value_or(false) || m_sel.readWhole(clipboard, manager); },
                           m_options.handoverMs);
}

LinuxInsertionService::Engine::PasteResult LinuxInsertionService::Engine::paste(const Session& s,
                                                                                const QString& text) {
    PasteResult result;
    const PasteKeys keys = pasteKeysFor(s.wmInstance, s.wmClass);
    // The keystroke reads one selection: the primary one for Shift+Insert, the clipboard otherwise. Only that one
    // is borrowed.
    const unsigned long selection = m_sel.atom(keys == PasteKeys::shiftInsert ? "PRIMARY" : "CLIPBOARD");
    const std::optional<XSelections::Contents> before =
        m_sel.read(selection, m_options.saveTimeoutMs, m_options.maxSavedBytes);
    result.previousSaved = before.has_value();
    if (!m_sel.own(selection, m_sel.textContents(text, true)))
        return result; // our text is not where the keystroke reads from: a paste now would insert something else
    const quint64 ours = m_sel.generation(selection);

    if (m_x11->activeWindow() != s.window) {
        m_x11->requestActivate(s.window);
        m_sel.waitUntil([&] { return m_x11->activeWindow() == s.window; }, m_options.activateWaitMs, 10);
    }
    m_x11->releaseHeldModifiers();
    QList<unsigned long> chord;
    switch (keys) {
    case PasteKeys::shiftInsert:
        chord = {XK_Shift_L, XK_Insert};
        break;
    case PasteKeys::ctrlShiftV:
        chord = {XK_Control_L, XK_Shift_L, XK_v};
        break;
    case PasteKeys::ctrlV:
        chord = {XK_Control_L, XK_v};
        break;
    }
    // Read back wherever the element may hold text: also when its states never answered, since then nothing else
    // can tell a read-only field from one the paste went into.
    const bool unsure = s.element && !s.element->known();
    const bool readBack = s.element && (unsure || (s.element->editable() && s.element->readable()));
    const AtspiElement::TextState textBefore = readBack ? s.element->textState() : AtspiElement::TextState{};

    // Only the target's own reads count: a clipboard manager reading every new owner, or any other client, says
    // nothing about the paste. Quiet is measured from the target's last read.
    m_sel.dispatch();
    const size_t logStart = m_sel.requests().size();
    const unsigned long targetClient = m_sel.clientOf(s.window);
    qint64 lastRead = -1;
    size_t scanned = logStart;
    const auto targetReads = [&] {
        const auto& log = m_sel.requests();
        for (; scanned < log.size(); ++scanned)
            if (log[scanned].data && log[scanned].selection == selection &&
                m_sel.clientOf(log[scanned].requestor) == targetClient)
                lastRead = log[scanned].atMs;
        return lastRead >= 0;
    };

    // Last look before any key goes out: the keys land wherever the focus is, and that must be the target.
    if (m_x11->activeWindow() != s.window || !m_x11->sendChord(chord))
        return result;
    if (!m_sel.waitUntil(targetReads, m_options.pasteReadWaitMs)) {
        // Nobody read it: the paste did not happen; the text stays on the clipboard for the user.
        result.pasted = Pasted::notRead;
        return result;
    }
    bool landed = false;
    if (readBack && textBefore.count >= 0) {
        landed = m_sel.waitUntil([&] { return s.element->landed(textBefore, text) == AtspiElement::Answer::yes; },
                                 m_options.landWaitMs, 10);
    }
    const int quiet = landed ? m_options.readbackQuietMs : m_options.quietMs;
    m_sel.waitUntil(
        [&] {
            targetReads();
            return m_sel.clockMs() - lastRead >= quiet;
        },
        m_options.pasteReadWaitMs + quiet);
    // Not seen where it could have been, or an element that never answered and could not be read: the text stays
    // on the clipboard and the user hears that nothing confirms it arrived.
    if ((readBack && textBefore.count >= 0 && !landed) || (unsure && !landed)) {
        result.pasted = Pasted::notLanded;
        return result;
    }
    // The previous contents come back only where our text still is (the user may have copied meanwhile), and only
    // whole: what could not be saved whole is not put back in part.
    // Given back, the clipboard goes to the clipboard manager at once: a kill from now on loses nothing of it.
    if (before && m_sel.ownsGeneration(selection, ours) && m_sel.own(selection, *before) &&
        selection == m_sel.atom("CLIPBOARD"))
        handToManager();
    result.pasted = Pasted::yes;
    return result;
}

LinuxInsertionService::LinuxInsertionService(LinuxInsertOptions options, QObject* parent) : QObject(parent) {
    // Paste needs an X server; on Wayland or offscreen the service only copies.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    m_thread = &HostThread::shared();
    Engine* engine = nullptr;
    m_thread->runBlocking([&engine, options] {
        if (auto x11 = X11Desktop::open())
            engine = new Engine(options, std::move(x11));
    });
    m_engine = engine;
    m_hasX = engine != nullptr;
    // At quit, before the host thread and its X connection go; the tray's 退出 and SIGTERM/SIGINT alike
    // (quitOnTerminationSignals) come through here.
    if (engine)
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                [this] { m_thread->runBlocking([engine = m_engine] { engine->quit(); }); });
}

LinuxInsertionService::~LinuxInsertionService() {
    if (m_thread) {
        Engine* engine = m_engine;
        m_thread->runBlocking([engine] { delete engine; });
    }
}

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

template <typename T>
QCoro::Task<T> LinuxInsertionService::onHost(std::function<T(Engine&)> job) {
    Engine* engine = m_engine;
    auto out = std::make_shared<std::optional<T>>();
    // The job is made and handed over in a statement of its own: GCC 12 destroys temporaries of a co_await
    // expression twice, and a captured text would lose a reference it never had.
    QCoro::Task<QVariant> run = m_thread->run([engine, out, job = std::move(job)] {
        struct Settle {
            Engine* e;
            ~Settle() { e->settle(); }
        } settle{engine};
        out->emplace(job(*engine));
        return QVariant();
    });
    co_await run;
    co_return std::move(**out);
}

QCoro::Task<std::optional<DesktopInsertTarget>> LinuxInsertionService::captureTarget() {
    if (!m_hasX)
        co_return std::nullopt; // no X display: nothing to capture, insertions will only copy
    // Whether one of our windows has the X focus is known on this thread only.
    const bool focusedHere = QGuiApplication::focusWindow() != nullptr;
    QCoro::Task<DesktopInsertTarget> job =
        onHost<DesktopInsertTarget>([focusedHere](Engine& e) { return e.captureTarget(focusedHere); });
    const DesktopInsertTarget target = co_await job;
    co_return target;
}

QCoro::Task<bool> LinuxInsertionService::validateTarget(DesktopInsertTarget target) {
    if (!m_hasX || !target.sessionId)
        co_return false;
    const QString sessionId = *target.sessionId;
    QCoro::Task<bool> job = onHost<bool>([sessionId](Engine& e) { return e.validateTarget(sessionId); });
    const bool valid = co_await job;
    co_return valid;
}

QCoro::Task<DesktopInsertResult> LinuxInsertionService::insertText(DesktopInsertRequest request) {
    if (request.text.isEmpty())
        co_return answer(DesktopInsertMethod::clipboardOnly, false, QStringLiteral("empty text"));
    if (!m_hasX) {
        QGuiApplication::clipboard()->setText(request.text, QClipboard::Clipboard);
        co_return answer(DesktopInsertMethod::clipboardOnly, true, QStringLiteral("no X display"));
    }
    QCoro::Task<DesktopInsertResult> job = onHost<DesktopInsertResult>(
        [text = request.text, sessionId = request.sessionId](Engine& e) { return e.insertText(text, sessionId); });
    const DesktopInsertResult result = co_await job;
    co_return result;
}

LinuxInsertionService* registerLinuxInsertionService(LinuxInsertOptions options) {
    auto* service = new LinuxInsertionService(options, QCoreApplication::instance());
    QPointer<LinuxInsertionService> guard(service);
    serveInsertionHost([guard]() -> InsertionHost* { return guard.data(); });
    return service;
}
