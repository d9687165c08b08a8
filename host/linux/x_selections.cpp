/*
 * Keeps X selections on a Display it is given: it claims a selection with a list of formats and
 * serves other clients' requests for them, reads another owner's formats, and asks a clipboard
 * manager to save the clipboard. Everything rides on one hidden window. Events take effect only
 * when dispatch() or waitUntil() pumps the connection, which routes them through handle() to
 * serve(), to continueOutgoing() for incremental sends, or into fields that the blocking calls
 * poll. Each claim in m_owned keeps its contents, server time and a generation, and every served
 * request is logged for readWhole().
 */
#include "host/linux/x_selections.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// One incremental (INCR) send in progress: the requestor's window and property, a copy of the
// format being sent, how many bytes are out already, and whether the closing zero-length chunk has
// been written.
struct XSelections::Outgoing {
    Window requestor;
    Atom property;
    Format format;
    qsizetype offset = 0;
    bool done = false;
};

namespace {

Display* D(void* p) {
    return static_cast<Display*>(p);
}

// Bytes of a property of `n` items in Xlib's client-side representation.
qsizetype bytesOf(int format, unsigned long n) {
    // Xlib hands format-32 items to the client as longs and format-16 items as shorts, so on a
    // 64-bit build 3 items of format 32 are 24 bytes, not 12.
    return format == 32 ? qsizetype(n * sizeof(long)) : format == 16 ? qsizetype(n * sizeof(short)) : qsizetype(n);
}
// The inverse of bytesOf: 24 bytes of format 32 are 3 items with an 8-byte long, and a remainder
// that is not a whole item is dropped.
unsigned long itemsOf(int format, qsizetype bytes) {
    return format == 32 ? bytes / sizeof(long) : format == 16 ? bytes / sizeof(short) : bytes;
}

} // namespace

XSelections::XSelections(void* display) : m_dpy(display) {
    Display* dpy = D(m_dpy);
    // A 1x1 window off screen that is never mapped here; it owns selections, receives converted
    // data and is the target of the time probe.
    m_window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
    // PropertyChangeMask brings the PropertyNotify events that serverTime() and incremental reads
    // in convert() wait for.
    XSelectInput(dpy, m_window, PropertyChangeMask);
    // The bits of a resource id that a client chooses; the rest names the client (the same for all its windows).
    // The server hands every client the same mask at connection set-up; Xlib keeps it in the field that Xlibint.h
    // calls resource_mask and the public header private4.
    m_resourceMask = reinterpret_cast<_XPrivDisplay>(dpy)->private4;
    XFlush(dpy);
    m_clock.start();
}

XSelections::~XSelections() {
    Display* dpy = D(m_dpy);
    for (Outgoing* o : m_outgoing)
        delete o;
    XDestroyWindow(dpy, m_window);
    XFlush(dpy);
}

int XSelections::connectionFd() const {
    return ConnectionNumber(D(m_dpy));
}

unsigned long XSelections::atom(const char* name) const {
    return XInternAtom(D(m_dpy), name, False);
}

unsigned long XSelections::clientOf(unsigned long xid) const {
    // Strips the client-chosen bits, so any two windows of one client give the same value;
    // readWhole() and managerClient() compare clients this way.
    return xid & ~m_resourceMask;
}

void XSelections::dispatch() {
    Display* dpy = D(m_dpy);
    // Handles only what is already queued or readable without blocking; XPending also flushes
    // pending output.
    while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(&ev);
    }
}

// Pumps events until done() holds or timeoutMs runs out, sleeping in poll on the connection
// between checks for at most stepMs: a timeout of 1000 with stepMs 50 re-checks at least every 50
// ms. A zero or negative timeout still pumps and checks once.
bool XSelections::waitUntil(const std::function<bool()>& done, qint64 timeoutMs, int stepMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        dispatch();
        if (done())
            return true;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        pollfd pfd{connectionFd(), POLLIN, 0};
        poll(&pfd, 1, int(std::min<qint64>(left, stepMs)));
    }
}

unsigned long XSelections::serverTime() {
    Display* dpy = D(m_dpy);
    // Reset first, so a notify left from an earlier probe is not taken for this one.
    m_propertyTime.reset();
    // Appending zero items changes nothing but still makes the server send a PropertyNotify
    // stamped with its current time, which handle() stores in m_propertyTime.
    XChangeProperty(dpy, m_window, atom("MIRELO_TIME_PROBE"), XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    waitUntil([this] { return m_propertyTime.has_value(); }, 1000, 50);
    // After a second without the notify the answer is CurrentTime, which own() then passes on to
    // XSetSelectionOwner.
    return m_propertyTime.value_or(CurrentTime);
}

void XSelections::handle(void* event) {
    auto* ev = static_cast<XEvent*>(event);
    switch (ev->type) {
    case SelectionRequest:
        serve(event);
        break;
    case SelectionClear: {
        auto it = m_owned.find(ev->xselectionclear.selection);
        // A clear older than our latest claim is about an ownership we already replaced.
        if (it != m_owned.end() && ev->xselectionclear.window == m_window &&
            (ev->xselectionclear.time == CurrentTime || ev->xselectionclear.time >= it->second.time))
            it->second.active = false;
        break;
    }
    case SelectionNotify:
        if (ev->xselection.requestor != m_window)
            break;
        // The reply to requestSave(): a property other than None means the manager took the
        // clipboard. Every other reply to our window is kept for convert().
        if (ev->xselection.target == atom("SAVE_TARGETS"))
            m_saveAnswer = ev->xselection.property != None;
        else
            m_notify = Notify{ev->xselection.selection, ev->xselection.target, ev->xselection.property,
                              ev->xselection.time};
        break;
    // On our own window a PropertyNotify is either the time probe or a new value, such as an
    // incremental chunk for convert(); a delete on another window is a requestor taking a chunk of
    // an incremental send.
    case PropertyNotify:
        if (ev->xproperty.window == m_window) {
            if (ev->xproperty.atom == atom("MIRELO_TIME_PROBE"))
                m_propertyTime = ev->xproperty.time;
            else if (ev->xproperty.state == PropertyNewValue)
                m_newProperties.push_back(ev->xproperty.atom);
        } else if (ev->xproperty.state == PropertyDelete) {
            continueOutgoing(ev->xproperty.window, ev->xproperty.atom);
        }
        break;
    default:
        break;
    }
}

void XSelections::serve(void* event) {
    Display* dpy = D(m_dpy);
    const XSelectionRequestEvent& req = static_cast<XEvent*>(event)->xselectionrequest;
    // The reply starts as a refusal (property None) and gets the property only once a target was
    // written.
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = None;
    reply.xselection.time = req.time;
    // Clients of the old convention name no property: the target's name is the property then.
    const Atom property = req.property != None ? req.property : req.target;

    bool answered = false;
    const auto it = m_owned.find(req.selection);
    // Requests are served whatever time they carry: toolkits stamp them with the last event they saw, which can
    // be older than our claim, and refusing those would leave them with an empty clipboard.
    const bool ours = it != m_owned.end() && it->second.active && req.owner == m_window;
    // MULTIPLE without a property falls through to answerTarget, which refuses it unless MULTIPLE
    // is among the contents.
    if (ours && req.target == atom("MULTIPLE") && req.property != None)
        answered = answerMultiple(it->second, req.requestor, req.selection, req.property);
    else if (ours)
        answered = answerTarget(it->second, req.requestor, req.target, property);
    if (answered)
        reply.xselection.property = property;
    // The reply goes out even when refused, so the requestor always learns the outcome.
    XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
    logRequest(req.requestor, req.selection, req.target, answered);
}

void XSelections::logRequest(unsigned long requestor, unsigned long selection, unsigned long target, bool answered) {
    // Meta targets are logged but never count as data reads, so readWhole() looks only at real
    // formats.
    static const char* const kMeta[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS",
                                        "x-kde-passwordManagerHint"};
    bool meta = false;
    for (const char* m : kMeta)
        meta = meta || target == atom(m);
    m_requests.push_back({clockMs(), requestor, selection, target, answered && !meta});
}

bool XSelections::answerMultiple(const Owned& owned, unsigned long requestor, unsigned long selection,
                                 unsigned long property) {
    // Clipboard managers read a whole clipboard in one MULTIPLE request.
    Display* dpy = D(m_dpy);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The requestor's list of (target, property) atom pairs; 1 << 16 is a length in 32-bit units,
    // so up to 65536 atoms are read.
    if (XGetWindowProperty(dpy, requestor, property, 0, 1 << 16, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success)
        return false;
    std::vector<long> pairs;
    if (data && format == 32)
        pairs.assign(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + n);
    if (data)
        XFree(data);
    // A list that is not format 32 or has an unpaired atom refuses the whole request.
    if (format != 32 || pairs.size() % 2 != 0)
        return false;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const Atom target = Atom(pairs[i]);
        const Atom into = pairs[i + 1] != None ? Atom(pairs[i + 1]) : target;
        // A nested MULTIPLE is refused rather than followed.
        const bool ok = target != atom("MULTIPLE") && answerTarget(owned, requestor, target, into);
        if (!ok)
            pairs[i + 1] = long(None);
        logRequest(requestor, selection, target, ok);
    }
    // The rewritten list goes back under its own type; MULTIPLE itself counts as answered even
    // when every pair failed.
    XChangeProperty(dpy, requestor, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
    return true;
}

bool XSelections::answerTarget(const Owned& owned, unsigned long requestor, unsigned long target,
                               unsigned long property) {
    Display* dpy = D(m_dpy);
    if (target == atom("TARGETS")) {
        // TARGETS always lists TARGETS and TIMESTAMP, then each held format in order.
        std::vector<long> atoms{long(atom("TARGETS")), long(atom("TIMESTAMP"))};
        for (const Format& f : owned.contents)
            atoms.push_back(long(f.target));
        XChangeProperty(dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
        return true;
    }
    if (target == atom("TIMESTAMP")) {
        // The server time of the claim made in own().
        const long t = long(owned.time);
        XChangeProperty(dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        return true;
    }
    const auto f = std::find_if(owned.contents.begin(), owned.contents.end(),
                                [&](const Format& x) { return x.target == target; });
    if (f == owned.contents.end())
        return false;
    // The largest property that fits one request: XMaxRequestSize counts 4-byte units, less 1024
    // bytes of margin. With 65535 units that is 262140 - 1024 = 261116 bytes.
    const qsizetype limit = qsizetype(XMaxRequestSize(dpy)) * 4 - 1024;
    if (f->data.size() > limit) {
        // Too big for one request: the incremental protocol, one chunk each time the requestor deletes the property.
        XSelectInput(dpy, requestor, PropertyChangeMask);
        const long size = long(f->data.size());
        // The INCR value carries the total size in bytes; no data goes out until the first delete.
        XChangeProperty(dpy, requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        m_outgoing.push_back(new Outgoing{requestor, property, *f, 0, false});
        return true;
    }
    // itemsOf turns the byte length back into the item count Xlib expects for this format.
    XChangeProperty(dpy, requestor, property, f->type, f->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(f->data.constData()), int(itemsOf(f->format, f->data.size())));
    return true;
}

void XSelections::continueOutgoing(unsigned long window, unsigned long property) {
    Display* dpy = D(m_dpy);
    // Only a delete of the exact window and property of a pending send continues it; any other
    // delete is ignored.
    const auto it = std::find_if(m_outgoing.begin(), m_outgoing.end(),
                                 [&](Outgoing* o) { return o->requestor == window && o->property == property; });
    if (it == m_outgoing.end())
        return;
    Outgoing* o = *it;
    // The zero-length end chunk went out on the previous delete, so this delete means the
    // requestor read it: stop watching its window and drop the transfer.
    if (o->done) {
        XSelectInput(dpy, window, NoEventMask);
        m_outgoing.erase(it);
        delete o;
        return;
    }
    const qsizetype unit = bytesOf(o->format.format, 1);
    // Half the single-request limit, rounded down to whole items: 261116 / 2 = 130558 bytes, which
    // for format 32 with 8-byte longs is 16319 items, 130552 bytes.
    const qsizetype chunk = (qsizetype(XMaxRequestSize(dpy)) * 4 - 1024) / 2 / unit * unit;
    // Once all data is out this is 0, which gives the empty chunk.
    const qsizetype n = std::min(chunk, o->format.data.size() - o->offset);
    XChangeProperty(dpy, window, property, o->format.type, o->format.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o->format.data.constData() + o->offset),
                    int(itemsOf(o->format.format, n)));
    o->offset += n;
    // The zero-length chunk that ends the transfer goes out on the next delete.
    o->done = n == 0;
    XFlush(dpy);
}

// Asks the owner to convert one target into our property, blocks until the matching reply, then
// reads it and follows INCR when needed. deadlineMs is an absolute time on clockMs(), so callers
// can share it across conversions; nullopt means a timeout, an X error or more than maxBytes.
std::optional<XSelections::Format> XSelections::convert(unsigned long selection, unsigned long target,
                                                        qint64 deadlineMs, qint64 maxBytes) {
    Display* dpy = D(m_dpy);
    const Atom prop = atom("MIRELO_SELECTION");
    // Clearing the property first keeps an old value from being read as this answer.
    XDeleteProperty(dpy, m_window, prop);
    m_notify.reset();
    XConvertSelection(dpy, selection, target, prop, m_window, CurrentTime);
    XFlush(dpy);
    const bool answered = waitUntil(
        [&] { return m_notify && m_notify->selection == selection && m_notify->target == target; },
        deadlineMs - clockMs());
    if (!answered)
        return std::nullopt;
    Format out;
    out.target = target;
    if (m_notify->property == None)
        return out; // refused: type 0

    // Reads the whole property (LONG_MAX / 4 is a length in 32-bit units) and deletes it in the
    // same call; that delete is what tells an incremental sender to write its next chunk.
    const auto readProperty = [&](Atom& type, int& format, QByteArray& into) {
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, m_window, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n,
                               &after, &data) != Success)
            return false;
        if (data) {
            into.append(reinterpret_cast<const char*>(data), bytesOf(format, n));
            XFree(data);
        }
        return true;
    };
    Atom type = 0;
    int format = 0;
    QByteArray first;
    if (!readProperty(type, format, first))
        return std::nullopt;
    if (type != atom("INCR")) {
        // A single-value answer larger than maxBytes fails the conversion instead of being cut
        // short.
        if (first.size() > maxBytes)
            return std::nullopt;
        out.type = type;
        out.format = format;
        out.data = first;
        return out;
    }
    // Incremental transfer: our delete above asked for the first chunk; each new value is one more, the empty one
    // is the end.
    dispatch();
    m_newProperties.clear();
    for (;;) {
        const bool more = waitUntil(
            [&] { return std::find(m_newProperties.begin(), m_newProperties.end(), prop) != m_newProperties.end(); },
            deadlineMs - clockMs());
        if (!more)
            return std::nullopt;
        m_newProperties.clear();
        QByteArray chunk;
        Atom chunkType = 0;
        int chunkFormat = 0;
        if (!readProperty(chunkType, chunkFormat, chunk))
            return std::nullopt;
        if (chunk.isEmpty())
            break;
        // Type and format come from the latest chunk, while the bytes of every chunk are appended.
        out.type = chunkType;
        out.format = chunkFormat;
        out.data += chunk;
        // The limit is checked after each chunk, so a transfer stops as soon as it passes
        // maxBytes.
        if (out.data.size() > maxBytes)
            return std::nullopt;
    }
    return out;
}

// Reads every format of a selection. No owner gives empty contents, and our own claim gives its
// stored contents without a round trip. Another owner is asked for TARGETS and then each listed
// format, all within one deadline of timeoutMs. Any timeout or failed conversion makes the whole
// read nullopt.
std::optional<XSelections::Contents> XSelections::read(unsigned long selection, int timeoutMs, qint64 maxBytes) {
    Display* dpy = D(m_dpy);
    // Handling queued events first lets a pending SelectionClear mark our own claim inactive
    // before it is used.
    dispatch();
    const Window owner = XGetSelectionOwner(dpy, selection);
    if (owner == None)
        return Contents{};
    if (owner == m_window) {
        const auto it = m_owned.find(selection);
        if (it != m_owned.end() && it->second.active)
            return it->second.contents;
        // Our window owns it on the server but the claim is not active here: nullopt.
        return std::nullopt;
    }
    const qint64 deadline = clockMs() + timeoutMs;
    // The format list itself is capped at 1 MiB.
    const auto targets = convert(selection, atom("TARGETS"), deadline, 1 << 20);
    if (!targets || targets->type != XA_ATOM || targets->format != 32)
        return std::nullopt;
    std::vector<Atom> wanted;
    const auto* atoms = reinterpret_cast<const long*>(targets->data.constData());
    const qsizetype n = targets->data.size() / qsizetype(sizeof(long));
    static const char* const kSkip[] = {"TARGETS",        "MULTIPLE",        "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                        "INSERT_SELECTION", "INSERT_PROPERTY"};
    for (qsizetype i = 0; i < n; ++i) {
        const Atom a = Atom(atoms[i]);
        // None, repeats and the meta targets below are dropped, so each format is converted once.
        bool skip = a == None || std::find(wanted.begin(), wanted.end(), a) != wanted.end();
        for (const char* s : kSkip)
            skip = skip || a == atom(s);
        if (!skip)
            wanted.push_back(a);
    }
    Contents out;
    qint64 total = 0;
    for (Atom a : wanted) {
        // Each format gets what is left of maxBytes: with a limit of 1000 and 600 bytes already
        // read, the next may take 400.
        const auto f = convert(selection, a, deadline, maxBytes - total);
        if (!f)
            return std::nullopt;
        if (f->type == 0)
            continue; // offered but refused by its own owner: nothing of the user's is lost by leaving it out
        total += f->data.size();
        out.push_back(*f);
    }
    return out;
}

// An empty contents list releases the selection, and anything else claims it. Both bump the
// generation, so ownsGeneration() fails for every generation handed out before.
bool XSelections::own(unsigned long selection, Contents contents) {
    Display* dpy = D(m_dpy);
    // operator[] creates a default entry the first time a selection is seen.
    Owned& o = m_owned[selection];
    if (contents.empty()) {
        dispatch();
        // Releases on the server only if it is still ours there; a newer claim by someone else is
        // left alone.
        if (o.active && XGetSelectionOwner(dpy, selection) == m_window)
            XSetSelectionOwner(dpy, selection, None, serverTime());
        o.active = false;
        o.contents.clear();
        o.generation = m_nextGeneration++;
        return true;
    }
    const unsigned long t = serverTime();
    // Claims with a real server time, so handle() can compare later SelectionClear times against
    // it.
    XSetSelectionOwner(dpy, selection, m_window, t);
    // The server ignores a claim older than the current owner's. Reading the owner back catches
    // that, and the earlier state in m_owned is kept.
    if (XGetSelectionOwner(dpy, selection) != m_window)
        return false;
    o.contents = std::move(contents);
    o.time = t;
    o.generation = m_nextGeneration++;
    // Requests logged from here on belong to this claim; readWhole() starts its search at this
    // index.
    o.firstRequest = m_requests.size();
    o.active = true;
    return true;
}

unsigned long XSelections::managerClient() {
    const Window manager = XGetSelectionOwner(D(m_dpy), atom("CLIPBOARD_MANAGER"));
    // 0 when there is no clipboard manager; otherwise the client part of its window id, comparable
    // with clientOf() of requestors.
    return manager == None ? 0 : clientOf(manager);
}

// Starts a save of the clipboard by the clipboard manager and returns at once. Whether it was
// accepted shows in saveAnswer() once dispatch() has handled the reply. Returns false when no
// manager exists, nothing is served, or the server no longer names our window as owner.
bool XSelections::requestSave() {
    Display* dpy = D(m_dpy);
    dispatch();
    const Atom manager = atom("CLIPBOARD_MANAGER");
    const Atom clipboard = atom("CLIPBOARD");
    const Contents* held = served(clipboard);
    if (XGetSelectionOwner(dpy, manager) == None || !held || XGetSelectionOwner(dpy, clipboard) != m_window)
        return false;
    // The formats to keep, on a property of our window that the manager reads.
    std::vector<long> targets;
    for (const Format& f : *held)
        targets.push_back(long(f.target));
    XChangeProperty(dpy, m_window, atom("MIRELO_SAVE_TARGETS"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), int(targets.size()));
    // Reset so saveAnswer() gives nullopt until this request's reply arrives.
    m_saveAnswer.reset();
    XConvertSelection(dpy, manager, atom("SAVE_TARGETS"), atom("MIRELO_SAVE_TARGETS"), m_window, CurrentTime);
    XFlush(dpy);
    return true;
}

std::optional<bool> XSelections::saveAnswer() const {
    return m_saveAnswer;
}

// True when `client` has read every format of the current claim: it must have asked for TARGETS
// since the claim, and after that first TARGETS each format except the password hint needs a
// logged data read. Example: contents UTF8_STRING and STRING with a log of TARGETS, UTF8_STRING
// stays false until STRING is read too.
bool XSelections::readWhole(unsigned long selection, unsigned long client) const {
    const auto it = m_owned.find(selection);
    if (it == m_owned.end() || !it->second.active)
        return false;
    // A copy starts with the list of formats: reads before it belong to a copy of what we served earlier.
    const auto byClient = [&](size_t i) {
        const Request& r = m_requests[i];
        return r.selection == selection && clientOf(r.requestor) == client;
    };
    size_t start = it->second.firstRequest;
    while (start < m_requests.size() && !(byClient(start) && m_requests[start].target == atom("TARGETS")))
        ++start;
    if (start == m_requests.size())
        return false;
    for (const Format& f : it->second.contents) {
        if (f.target == atom("x-kde-passwordManagerHint"))
            continue;
        bool read = false;
        for (size_t i = start + 1; i < m_requests.size() && !read; ++i)
            read = byClient(i) && m_requests[i].target == f.target && m_requests[i].data;
        if (!read)
            return false;
    }
    return true;
}

bool XSelections::ownsGeneration(unsigned long selection, quint64 generation) const {
    const auto it = m_owned.find(selection);
    // The local record and the server must agree, so a claim lost to a SelectionClear or replaced
    // by a later own() fails.
    return it != m_owned.end() && it->second.active && it->second.generation == generation &&
           XGetSelectionOwner(D(m_dpy), selection) == m_window;
}

quint64 XSelections::generation(unsigned long selection) const {
    const auto it = m_owned.find(selection);
    // 0 for a selection never passed to own().
    return it == m_owned.end() ? 0 : it->second.generation;
}

const XSelections::Contents* XSelections::served(unsigned long selection) const {
    const auto it = m_owned.find(selection);
    // Null when the selection was never claimed or the claim is no longer active.
    return it != m_owned.end() && it->second.active ? &it->second.contents : nullptr;
}

XSelections::Contents XSelections::textContents(const QString& text, bool secretHint) const {
    const QByteArray utf8 = text.toUtf8();
    const Atom utf8Type = atom("UTF8_STRING");
    // The same UTF-8 bytes go out under three targets, each with its own type name, and TEXT is
    // answered with type UTF8_STRING.
    Contents c{{utf8Type, utf8Type, 8, utf8},
               {atom("text/plain;charset=utf-8"), atom("text/plain;charset=utf-8"), 8, utf8},
               {atom("text/plain"), atom("text/plain"), 8, utf8},
               {atom("TEXT"), utf8Type, 8, utf8}};
    // STRING is Latin-1 by definition: offered only when the text fits.
    bool latin1 = true;
    // Checks UTF-16 units, so any character outside the Basic Multilingual Plane, stored as
    // surrogates, also rules STRING out.
    for (QChar ch : text)
        latin1 = latin1 && ch.unicode() < 256;
    if (latin1)
        c.push_back({XA_STRING, XA_STRING, 8, text.toLatin1()});
    if (secretHint) {
        // KDE's convention, honoured by Klipper, CopyQ and others: do not keep this entry in the history.
        const Atom hint = atom("x-kde-passwordManagerHint");
        c.push_back({hint, hint, 8, QByteArrayLiteral("secret")});
    }
    return c;
}

QString XSelections::textOf(const Contents& contents) const {
    // Only UTF8_STRING is read; contents without it give an empty string.
    for (const Format& f : contents)
        if (f.target == atom("UTF8_STRING"))
            return QString::fromUtf8(f.data);
    return {};
}
