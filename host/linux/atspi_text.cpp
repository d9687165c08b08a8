#include "host/linux/atspi_text.h"

#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <atspi/atspi.h>

namespace {

bool g_initOk = false;

QString takeText(gchar* s) {
    QString out = s ? QString::fromUtf8(s) : QString();
    g_free(s);
    return out;
}

void clear(GError*& e) {
    if (e)
        g_error_free(e);
    e = nullptr;
}

bool isQt(const QString& toolkit) {
    return toolkit.contains(QLatin1String("qt"), Qt::CaseInsensitive);
}

// Offsets and lengths on the bus count characters (code points) for GTK and the ATK-based toolkits, and UTF-16
// units for Qt, whose bridge indexes its QString directly.
int unitsFor(const QString& toolkit, const QString& text) {
    return isQt(toolkit) ? int(text.size()) : int(text.toUcs4().size());
}

struct Walk {
    qint64 deadlineMs;
    QElapsedTimer clock;
    int budget = 4000;
    bool expired() { return --budget < 0 || clock.elapsed() > deadlineMs; }
};

bool hasState(AtspiAccessible* node, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (!states)
        return false;
    const bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

// The focused element below `node`. Only containers of many transient children (lists, tables) are skipped:
// they are not where text is typed and would cost a call per child. Hidden-looking parents are not: GTK 4 reports
// panels that hold the focused entry without the SHOWING state.
// The focused element below `node`: the first focused editable one, else the deepest focused one seen (a browser
// marks its document focused as well as the field inside it). Only containers of many transient children (lists,
// tables) are skipped: they are not where text is typed and would cost a call per child. Hidden-looking parents
// are not: GTK 4 reports panels that hold the focused entry without the SHOWING state.
AtspiAccessible* walkForFocus(AtspiAccessible* node, Walk& walk, int depth, AtspiAccessible*& candidate) {
    if (walk.expired() || depth > 64)
        return nullptr;
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (!states)
        return nullptr;
    const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    const bool editable = atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
    const bool manages = atspi_state_set_contains(states, ATSPI_STATE_MANAGES_DESCENDANTS);
    g_object_unref(states);
    if (focused && depth > 0) {
        if (editable) {
            g_object_ref(node);
            return node;
        }
        if (candidate)
            g_object_unref(candidate);
        candidate = static_cast<AtspiAccessible*>(g_object_ref(node));
    }
    if (manages)
        return nullptr;
    GError* err = nullptr;
    const gint n = atspi_accessible_get_child_count(node, &err);
    if (err) {
        clear(err);
        return nullptr;
    }
    for (gint i = 0; i < qMin(n, 512); ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &err);
        if (err || !child) {
            clear(err);
            if (walk.expired())
                return nullptr;
            continue;
        }
        AtspiAccessible* hit = walkForFocus(child, walk, depth + 1, candidate);
        g_object_unref(child);
        if (hit)
            return hit;
        if (walk.expired())
            return nullptr;
    }
    return nullptr;
}

AtspiAccessible* walkForFocus(AtspiAccessible* app, Walk& walk) {
    AtspiAccessible* candidate = nullptr;
    AtspiAccessible* hit = walkForFocus(app, walk, 0, candidate);
    if (hit) {
        if (candidate)
            g_object_unref(candidate);
        return hit;
    }
    return candidate;
}

// One call where the application implements the Collection interface (the ATK bridge does, for GTK 3 and
// Chromium): the focused element among everything below the application.
AtspiAccessible* collectFocused(AtspiAccessible* app) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(app);
    if (!collection)
        return nullptr;
    AtspiStateSet* wanted = atspi_state_set_new(nullptr);
    atspi_state_set_add(wanted, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(wanted, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    GError* err = nullptr;
    GArray* found = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 8, TRUE,
                                                 &err);
    clear(err);
    // The first focused editable element, else the deepest focused one (the last in tree order).
    AtspiAccessible* hit = nullptr;
    AtspiAccessible* editable = nullptr;
    if (found) {
        for (guint i = 0; i < found->len; ++i) {
            AtspiAccessible* a = g_array_index(found, AtspiAccessible*, i);
            // Checked again here: a bridge's matching is not always strict about states.
            if (a != app && hasState(a, ATSPI_STATE_FOCUSED)) {
                if (!editable && hasState(a, ATSPI_STATE_EDITABLE))
                    editable = static_cast<AtspiAccessible*>(g_object_ref(a));
                if (hit)
                    g_object_unref(hit);
                hit = static_cast<AtspiAccessible*>(g_object_ref(a));
            }
            g_object_unref(a);
        }
        g_array_free(found, TRUE);
    }
    if (editable) {
        if (hit)
            g_object_unref(hit);
        hit = editable;
    }
    g_object_unref(rule);
    g_object_unref(wanted);
    g_object_unref(collection);
    return hit;
}

// The library's connections are dispatched by this thread's event loop and never by the window's thread: its
// callbacks touch the same caches as the calls made here, and two threads in them corrupt the heap. The library
// itself attaches the accessibility bus (at start) and every private connection it opens to an application (when
// it first meets one) to the process's default GLib context, which the window's thread runs. So the bus is moved
// here right after the start, and a source on this thread's context moves each new application connection before
// this loop sleeps again: the library opens those only while this loop dispatches the bus.
GMainContext* g_home = nullptr;
AtspiAccessible* g_desktop = nullptr;

void moveApplicationConnections() {
    if (!g_desktop || !g_desktop->children)
        return;
    for (guint i = 0; i < g_desktop->children->len; ++i) {
        auto* app = static_cast<AtspiAccessible*>(g_ptr_array_index(g_desktop->children, i));
        if (app && app->parent.app && app->parent.app->bus)
            atspi_dbus_connection_setup_with_g_main(app->parent.app->bus, g_home); // no-op once it is here
    }
}

gboolean homePrepare(GSource*, gint* timeout) {
    *timeout = -1;
    moveApplicationConnections();
    return FALSE;
}
gboolean homeCheck(GSource*) {
    return FALSE;
}
gboolean homeDispatch(GSource*, GSourceFunc, gpointer) {
    return G_SOURCE_CONTINUE;
}
GSourceFuncs g_homeFuncs = {homePrepare, homeCheck, homeDispatch, nullptr, nullptr, nullptr};

void keepConnectionsOnThisThread() {
    g_home = g_main_context_ref_thread_default();
    // Setting the context first would not do: the start attaches the bus to the default context again, and the
    // library then takes a second call with the same context for one it has already followed.
    atspi_set_main_context(g_home);
    atspi_dbus_connection_setup_with_g_main(atspi_get_a11y_bus(), g_home);
    g_desktop = atspi_get_desktop(0); // kept for the life of the process, like the library's own
    moveApplicationConnections();
    GSource* source = g_source_new(&g_homeFuncs, sizeof(GSource));
    g_source_attach(source, g_home);
    g_source_unref(source);
}

} // namespace

namespace atspi_text {

bool ensureInit(int callTimeoutMs) {
    static bool tried = false;
    if (!tried) {
        tried = true;
        // The start attaches the bus to the default context, which the window thread dispatches: until the
        // connections are here, that thread could dispatch one while this one moves it (freed watches, a crash seen
        // in the insertion tests). Holding the default context keeps the window thread out meanwhile; it is taken
        // between two of that thread's iterations, which a wake-up brings about, and only for a short while.
        GMainContext* shared = g_main_context_default();
        bool held = false;
        QElapsedTimer waited;
        waited.start();
        while (!(held = g_main_context_acquire(shared)) && waited.elapsed() < 500) {
            g_main_context_wakeup(shared);
            QThread::usleep(200);
        }
        // 0: newly started, 1: already running; anything else: no accessibility bus.
        const int rc = atspi_init();
        g_initOk = rc == 0 || rc == 1;
        if (g_initOk)
            keepConnectionsOnThisThread();
        if (held)
            g_main_context_release(shared);
    }
    if (g_initOk)
        atspi_set_timeout(callTimeoutMs, callTimeoutMs);
    return g_initOk;
}

std::shared_ptr<AtspiElement> findFocused(qint64 pid, int deadlineMs) {
    if (!g_initOk || pid <= 0)
        return nullptr;
    Walk walk{deadlineMs, {}};
    walk.clock.start();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return nullptr;
    GError* err = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &err);
    clear(err);
    AtspiAccessible* hit = nullptr;
    QString toolkit;
    for (gint i = 0; i < apps && !hit && !walk.expired(); ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
        if (err || !app) {
            clear(err);
            continue;
        }
        const guint appPid = atspi_accessible_get_process_id(app, &err);
        if (!err && qint64(appPid) == pid) {
            toolkit = takeText(atspi_accessible_get_toolkit_name(app, &err));
            clear(err);
            hit = collectFocused(app);
            if (!hit)
                hit = walkForFocus(app, walk);
        }
        clear(err);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!hit)
        return nullptr;
    std::shared_ptr<AtspiElement> el(new AtspiElement(hit));
    el->m_role = takeText(atspi_accessible_get_role_name(hit, &err));
    clear(err);
    el->refresh();
    el->m_toolkit = toolkit;
    el->m_name = takeText(atspi_accessible_get_name(hit, &err));
    clear(err);
    return el;
}

} // namespace atspi_text

AtspiElement::~AtspiElement() {
    if (m_acc)
        g_object_unref(static_cast<AtspiAccessible*>(m_acc));
}

QString AtspiElement::hint() const {
    return m_name.isEmpty() ? m_role : m_role + u':' + m_name;
}

AtspiElement::Answer AtspiElement::insertAtCaret(const QString& insertion) {
    auto* acc = static_cast<AtspiAccessible*>(m_acc);
    AtspiText* text = atspi_accessible_get_text_iface(acc);
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(acc);
    Answer result = Answer::no;
    GError* err = nullptr;
    if (text && editable) {
        const gint before = atspi_text_get_character_count(text, &err);
        gint caret = err ? -1 : atspi_text_get_caret_offset(text, &err);
        // Until the insert goes out, a call without an answer only means nothing was sent: another method may go.
        if (!err && before >= 0) {
            if (caret < 0 || caret > before)
                caret = before;
            const QByteArray utf8 = insertion.toUtf8();
            const int units = unitsFor(m_toolkit, insertion);
            const gint length = isQt(m_toolkit) ? gint(insertion.size()) : gint(utf8.size());
            const gboolean sent = atspi_editable_text_insert_text(editable, caret, utf8.constData(), length, &err);
            // From here on a missing answer leaves the outcome open: the application may still be inserting.
            bool answered = !err;
            clear(err);
            const gint after = atspi_text_get_character_count(text, &err);
            answered = answered && !err;
            clear(err);
            if (answered && sent && after - before == units) {
                const QString there = takeText(atspi_text_get_text(text, caret, caret + units, &err));
                answered = !err;
                if (answered && there == insertion)
                    result = Answer::yes;
            }
            clear(err);
            if (result == Answer::yes) {
                atspi_text_set_caret_offset(text, caret + units, &err);
                clear(err);
            } else if (!answered) {
                result = Answer::unknown;
            } else if (after > before) {
                // Something else than our text arrived (another length rule, a filtering widget): take it out
                // again so the next method does not leave the text twice. Unless the application confirms the
                // removal, nobody knows what the field holds now.
                const gboolean removed =
                    atspi_editable_text_delete_text(editable, caret, caret + (after - before), &err);
                const gint now = err ? -1 : atspi_text_get_character_count(text, &err);
                if (err || !removed || now != before)
                    result = Answer::unknown;
                clear(err);
            }
        }
        clear(err);
    }
    if (text)
        g_object_unref(text);
    if (editable)
        g_object_unref(editable);
    return result;
}

bool AtspiElement::refresh() {
    auto* acc = static_cast<AtspiAccessible*>(m_acc);
    // What the library cached (states, interfaces) can predate the application's latest update: ask afresh.
    atspi_accessible_clear_cache(acc);
    // A state read that got no answer comes back as a set holding DEFUNCT alone, and an interface read that got
    // none as no interfaces at all; neither call says so. The role, read afresh after them, is a call that does:
    // when it fails too, the application was not answering, and nothing read here is taken as fact.
    AtspiStateSet* states = atspi_accessible_get_state_set(acc);
    const bool statesAnswered = states && !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    const bool editableState = statesAnswered && atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
    const bool focusedState = statesAnswered && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    if (states)
        g_object_unref(states);
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(acc);
    AtspiText* text = atspi_accessible_get_text_iface(acc);
    GError* err = nullptr;
    atspi_accessible_get_role(acc, &err);
    const bool answered = statesAnswered && !err;
    clear(err);
    if (answered) {
        m_known = true;
        m_readable = text != nullptr;
        m_editable = editableState;
        // Chromium's text areas are editable without the interface to write them directly: those are pasted into.
        m_writable = m_editable && editable && text;
        m_focused = focusedState;
        // A text field (not a document, a frame or a button that happens to hold the focus) that cannot be
        // written.
        static const char* const kFieldRoles[] = {"entry", "text", "password text", "paragraph", "document text"};
        m_readOnlyField = false;
        for (const char* r : kFieldRoles)
            m_readOnlyField = m_readOnlyField || (m_role == QLatin1String(r) && text && !m_editable);
    }
    if (editable)
        g_object_unref(editable);
    if (text)
        g_object_unref(text);
    return answered;
}

AtspiElement::TextState AtspiElement::textState() {
    TextState st;
    AtspiText* text = atspi_accessible_get_text_iface(static_cast<AtspiAccessible*>(m_acc));
    if (!text)
        return st;
    GError* err = nullptr;
    st.count = atspi_text_get_character_count(text, &err);
    if (err) {
        clear(err);
        st.count = -1;
    } else {
        st.caret = atspi_text_get_caret_offset(text, &err);
        if (err || st.caret < 0 || st.caret > st.count)
            st.caret = st.count;
        clear(err);
    }
    g_object_unref(text);
    return st;
}

AtspiElement::Answer AtspiElement::landed(const TextState& before, const QString& insertion) {
    if (before.count < 0)
        return Answer::unknown;
    AtspiText* text = atspi_accessible_get_text_iface(static_cast<AtspiAccessible*>(m_acc));
    if (!text)
        return Answer::unknown;
    GError* err = nullptr;
    Answer result = Answer::no;
    const gint after = atspi_text_get_character_count(text, &err);
    // Toolkits disagree on what an offset counts (code points, or UTF-16 units as Qt and Chromium do for text
    // outside the basic plane): either length is taken, and the text there must be ours exactly.
    const int delta = after - before.count;
    if (err) {
        result = Answer::unknown;
    } else if (delta == int(insertion.size()) || delta == int(insertion.toUcs4().size())) {
        const QString there = takeText(atspi_text_get_text(text, before.caret, before.caret + delta, &err));
        result = err ? Answer::unknown : there == insertion ? Answer::yes : Answer::no;
    }
    clear(err);
    g_object_unref(text);
    return result;
}
