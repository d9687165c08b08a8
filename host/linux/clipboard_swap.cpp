/*
 * Puts the text on the clipboard and primary selection, marked for clipboard managers to skip, and
 * later restores earlier contents. put snapshots each selection and sets the text. restore puts
 * each snapshot back only where this exact QMimeData is still current, and keep drops the
 * snapshots. A slot is active from put until restore or keep, so a second restore does nothing.
 * SelectionReadWatcher is a single filter parented to the application: it counts data requests for
 * either selection and PropertyNotify events for the probe atom, announces each through a queued
 * signal, and passes every event on.
 */
#include "host/linux/clipboard_swap.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace {

// Copies every format's bytes into an object of its own, because setMimeData replaces the
// clipboard's object. Null for no source or no formats, which restore turns into clearing the
// selection.
std::unique_ptr<QMimeData> snapshot(const QMimeData* src) {
    if (!src || src->formats().isEmpty())
        return nullptr;
    auto copy = std::make_unique<QMimeData>();
    for (const QString& format : src->formats())
        copy->setData(format, src->data(format));
    return copy;
}

} // namespace

ClipboardSwap::~ClipboardSwap() = default;

void ClipboardSwap::put(const QString& text, const std::function<bool(QClipboard::Mode)>& readable) {
    QClipboard* cb = QGuiApplication::clipboard();
    for (Slot& slot : m_slots) {
        if (slot.mode == QClipboard::Selection && !cb->supportsSelection())
            continue;
        const bool ours = slot.mode == QClipboard::Clipboard ? cb->ownsClipboard() : cb->ownsSelection();
        // A selection is skipped only when another client owns it and `readable` says it is not
        // answering. One we own is read locally, and with no callback every selection is read.
        slot.unknown = !ours && readable && !readable(slot.mode);
        slot.before = slot.unknown ? nullptr : snapshot(cb->mimeData(slot.mode));
        auto* data = new QMimeData;
        data->setText(text);
        // KDE's convention, honoured by Klipper, CopyQ and others: do not keep this entry in the history.
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
        // QClipboard takes ownership. `ours` keeps only the pointer, for restore to compare
        // against.
        cb->setMimeData(data, slot.mode);
        slot.ours = data;
        slot.active = true;
    }
}

void ClipboardSwap::restore() {
    QClipboard* cb = QGuiApplication::clipboard();
    for (Slot& slot : m_slots) {
        if (!slot.active)
            continue;
        slot.active = false;
        // Owning the selection is not enough. The pointer check also tells our text apart from
        // newer data this process set itself.
        const bool stillOurs = (slot.mode == QClipboard::Clipboard ? cb->ownsClipboard() : cb->ownsSelection()) &&
                               cb->mimeData(slot.mode) == slot.ours;
        // With unknown set there is no snapshot, and clearing would wipe contents never read, so
        // our text stays.
        if (!stillOurs || slot.unknown)
            continue;
        if (slot.before)
            cb->setMimeData(slot.before.release(), slot.mode);
        else
            cb->clear(slot.mode);
    }
}

void ClipboardSwap::keep() {
    for (Slot& slot : m_slots) {
        slot.active = false;
        // Freeing the snapshots and deactivating the slots makes a later restore do nothing.
        slot.before.reset();
    }
}

SelectionReadWatcher* SelectionReadWatcher::instance() {
    static QPointer<SelectionReadWatcher> watcher;
    if (watcher)
        return watcher;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    // Atom numbers are server-wide; a short-lived connection of our own looks them up.
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return nullptr;
    auto* w = new SelectionReadWatcher;
    w->setParent(QCoreApplication::instance());
    w->m_selections = {quint32(XInternAtom(dpy, "CLIPBOARD", False)), quint32(XInternAtom(dpy, "PRIMARY", False))};
    w->m_metaTargets = {quint32(XInternAtom(dpy, "TARGETS", False)), quint32(XInternAtom(dpy, "MULTIPLE", False)),
                        quint32(XInternAtom(dpy, "TIMESTAMP", False)), quint32(XInternAtom(dpy, "SAVE_TARGETS", False)),
                        quint32(XInternAtom(dpy, "x-kde-passwordManagerHint", False))};
    w->m_timeProbeAtom = quint32(XInternAtom(dpy, kTimeProbe, False));
    XCloseDisplay(dpy);
    QCoreApplication::instance()->installNativeEventFilter(w);
    watcher = w;
    return w;
}

bool SelectionReadWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // Masking with 0x7f drops the high bit that marks events delivered through SendEvent, so those
    // count as well.
    if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        if (static_cast<xcb_property_notify_event_t*>(message)->atom == m_timeProbeAtom) {
            ++m_timeProbes;
            QMetaObject::invokeMethod(this, &SelectionReadWatcher::timeProbeSeen, Qt::QueuedConnection);
        }
        return false;
    }
    if ((ev->response_type & 0x7f) != XCB_SELECTION_REQUEST)
        return false;
    auto* req = static_cast<xcb_selection_request_event_t*>(message);
    if (req->selection != m_selections[0] && req->selection != m_selections[1])
        return false;
    // Requests for TARGETS and the other meta targets only ask about formats, so counting them
    // would report a read before the data was taken.
    for (quint32 meta : m_metaTargets)
        if (req->target == meta)
            return false;
    ++m_reads;
    // Announced from the event loop, once the toolkit has answered the request this event carries.
    QMetaObject::invokeMethod(this, &SelectionReadWatcher::dataRead, Qt::QueuedConnection);
    return false;
}
