#pragma once

// The X selections (CLIPBOARD, PRIMARY) as the host handles them, in plain Xlib on the host's own connection and
// thread: reading another client's selection whole (every format, large transfers included), owning a selection
// with given contents and serving every request for it (MULTIPLE included), a log of the requests served, with the
// requesting window, so a paste can tell the target's reads from anybody else's, and handing the clipboard to the
// clipboard manager.
//
// Nothing here waits on a signal: every wait is a loop over the connection's events with a deadline, which serves
// requests while it waits.

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class XSelections {
public:
    // One format of a selection: the target name's atom, the property's type and format, and the raw items
    // (for format 32, Xlib's array of longs).
    struct Format {
        unsigned long target = 0;
        unsigned long type = 0;
        int format = 8;
        QByteArray data;
    };
    using Contents = std::vector<Format>;

    struct Request {
        qint64 atMs;             // on the monotonic clock of clockMs()
        unsigned long requestor; // the window the data was asked for
        unsigned long selection;
        unsigned long target;
        bool data; // a request for contents (not for the list of formats, the time stamp or a hint)
    };

    // `display` is the host's Display*; it must outlive this object and be used on this thread only.
    explicit XSelections(void* display);
    ~XSelections();
    XSelections(const XSelections&) = delete;
    XSelections& operator=(const XSelections&) = delete;

    int connectionFd() const;
    unsigned long atom(const char* name) const;
    qint64 clockMs() const { return m_clock.elapsed(); }

    // Handles every event that has arrived (serving requests); never waits.
    void dispatch();
    // Handles events until `done` is true or the time is up; true when `done` became true. Checks `done` at least
    // every `stepMs`.
    bool waitUntil(const std::function<bool()>& done, qint64 timeoutMs, int stepMs = 5);

    // A fresh server time stamp (a zero-length change of a property of our window).
    unsigned long serverTime();

    // The whole contents of a selection: every format its owner offers. nullopt when the owner does not answer in
    // time, a format fails, or the whole is larger than `maxBytes`: the selection could not be saved whole.
    // An empty list when the selection has no owner.
    std::optional<Contents> read(unsigned long selection, int timeoutMs, qint64 maxBytes);

    // Takes the selection with these contents (an empty list gives the selection up, leaving it without owner).
    // False when the server did not give it to us. Each successful call starts a new generation.
    bool own(unsigned long selection, Contents contents);
    // Whether we still own the selection with the contents of `generation` (nobody has taken it since).
    bool ownsGeneration(unsigned long selection, quint64 generation) const;
    quint64 generation(unsigned long selection) const;

    // Contents holding a text: UTF-8 under the usual text targets, and the hint that asks clipboard managers
    // not to keep it in their history.
    Contents textContents(const QString& text, bool secretHint) const;
    // The text of contents made by textContents (or any contents with UTF8_STRING).
    QString textOf(const Contents& contents) const;
    // The contents we serve for the selection now; empty when we do not own it.
    const Contents* served(unsigned long selection) const;

    // The clipboard manager convention (CLIPBOARD_MANAGER, SAVE_TARGETS): asks the manager to keep every format
    // of the clipboard we serve; its answer comes as an event (saveAnswer). False when there is no manager or we
    // do not serve the clipboard.
    bool requestSave();
    // The manager's answer to the latest requestSave: none yet, or whether it keeps the clipboard.
    std::optional<bool> saveAnswer() const;
    // The client owning CLIPBOARD_MANAGER; 0 when none.
    unsigned long managerClient();
    // Whether `client` has copied the selection since we took it: asked for the list of formats, then read each
    // format we serve.
    bool readWhole(unsigned long selection, unsigned long client) const;

    // Every request served so far, oldest first.
    const std::vector<Request>& requests() const { return m_requests; }
    // The part of a resource id that names the X client owning it (windows of one connection share it).
    unsigned long clientOf(unsigned long xid) const;
    unsigned long ourWindow() const { return m_window; }

private:
    struct Outgoing; // an INCR transfer to a requestor
    struct Owned {
        Contents contents;
        unsigned long time = 0;
        quint64 generation = 0;
        size_t firstRequest = 0; // the requests made since we took it start here in the log
        bool active = false;
    };
    void handle(void* event);
    void serve(void* requestEvent);
    bool answerTarget(const Owned& owned, unsigned long requestor, unsigned long target, unsigned long property);
    // MULTIPLE: each pair of (target, property) named in the requestor's property, answered in turn; those that
    // fail get None as their property. Logs each pair.
    bool answerMultiple(const Owned& owned, unsigned long requestor, unsigned long selection, unsigned long property);
    void logRequest(unsigned long requestor, unsigned long selection, unsigned long target, bool answered);
    void continueOutgoing(unsigned long window, unsigned long property);
    std::optional<Format> convert(unsigned long selection, unsigned long target, qint64 deadlineMs, qint64 maxBytes);

    void* m_dpy;
    unsigned long m_window = 0;
    unsigned long m_resourceMask = 0;
    QElapsedTimer m_clock;
    std::map<unsigned long, Owned> m_owned; // by selection atom
    quint64 m_nextGeneration = 1;
    std::vector<Request> m_requests;
    std::vector<Outgoing*> m_outgoing;

    // Answers seen by waits in progress.
    struct Notify {
        unsigned long selection, target, property;
        unsigned long time;
    };
    std::optional<Notify> m_notify;
    std::optional<bool> m_saveAnswer;
    std::optional<unsigned long> m_propertyTime; // PropertyNotify on our window (time probe)
    std::vector<unsigned long> m_newProperties;  // PropertyNewValue on our window (INCR reads)
};
