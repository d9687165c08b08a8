#pragma once

// Direct text insertion through the accessibility bus (AT-SPI).
//
// Every call is a D-Bus call with a short time limit (set once for the library); a tree walk also has an overall
// deadline and a node budget, so an application that stops answering costs a bounded delay and the caller moves
// on to the next method.
//
// A call that got no answer in time is no answer: libatspi hands back an empty (defunct) state set or no
// interfaces then, and reading that as "not editable" or "not readable" would make the host lie about the field.
// What is not known stays unknown here, and the verdict learned earlier stands.

#include <QString>
#include <memory>

class AtspiElement;

namespace atspi_text {

// Starts the accessibility client once, on the calling thread, which must be the only thread that ever makes an
// accessibility call (the bus's messages are dispatched by that thread's event loop). False when there is no
// accessibility bus.
bool ensureInit(int callTimeoutMs);

// The focused element of the application with this process id (editable or not), or nullptr when none is found.
std::shared_ptr<AtspiElement> findFocused(qint64 pid, int deadlineMs);

} // namespace atspi_text

// A reference to one accessible element, with what was learned about it at capture.
class AtspiElement {
public:
    ~AtspiElement();
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;

    const QString& toolkit() const { return m_toolkit; }
    const QString& role() const { return m_role; }
    const QString& name() const { return m_name; }
    // "role:name", the element hint reported to the application.
    QString hint() const;

    // Reads the states and interfaces again: an application that has just started can still be filling them in
    // when the target is captured. False when the application did not answer: what was known before stands.
    bool refresh();
    // The states and interfaces were read from a real answer at least once.
    bool known() const { return m_known; }

    bool focused() const { return m_focused; }
    // Editable text (the EDITABLE state).
    bool editable() const { return m_editable; }
    // Editable, with the interfaces to write and read it: insertAtCaret can work.
    bool writable() const { return m_writable; }
    // A text field that holds the focus and cannot be written: pasting there inserts nothing.
    bool readOnlyField() const { return m_readOnlyField; }
    // Its text can be read back (the Text interface).
    bool readable() const { return m_readable; }

    // Where the text stands before a paste: its length and the caret.
    struct TextState {
        int count = -1;
        int caret = -1;
    };
    TextState textState();
    // What a question to the application came to: a real answer either way, or none in time.
    enum class Answer { yes, no, unknown };

    // Whether exactly `text` has arrived at the caret of `before` (and nothing else); unknown when the application
    // did not answer.
    Answer landed(const TextState& before, const QString& text);

    // Inserts `text` at the caret (at the end when there is no caret) without moving the focus, then checks that
    // exactly this text now stands there. yes: it does. no: nothing of it is there (a mismatch is taken out again),
    // so another method may try. unknown: the insert was sent and its outcome never came back; the text may be
    // there or may still arrive, and nothing else may be tried.
    Answer insertAtCaret(const QString& text);

private:
    friend std::shared_ptr<AtspiElement> atspi_text::findFocused(qint64, int);
    explicit AtspiElement(void* accessible) : m_acc(accessible) {}
    void* m_acc; // AtspiAccessible*, referenced
    QString m_toolkit;
    QString m_role;
    QString m_name;
    bool m_editable = false;
    bool m_readable = false;
    bool m_readOnlyField = false;
    bool m_focused = false;
    bool m_writable = false;
    bool m_known = false;
};
