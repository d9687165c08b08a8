#pragma once

// The dictation key of the Linux native host, on a display connection of its own.
//
// Preferred: a bare Right Alt tap, read passively from XInput2 raw key events on the root window. Nothing is
// grabbed, so every chord made with Right Alt (and Right Alt as AltGr) reaches the applications untouched; a tap
// is a press and a release of Right Alt with no other key or button pressed in between and no other key held.
// Without XInput2 2.2 the host grabs Ctrl+Super+Space instead (with every Lock/NumLock state); a grab already
// held by another client is reported as a failure.
//
// The host answers "startDictateHotkey" and "stopDictateHotkey" on the hotkey channel and reports each
// activation with "dictateToggle". In a Wayland session a key held to talk goes through fcitx5 instead
// (fcitx5_hold_key.h): it works in the fields fcitx5 serves.

#include <QObject>
#include <QHash>
#include <QSet>
#include <memory>

class QSocketNotifier;

class X11HotkeyReader : public QObject {
    Q_OBJECT
public:
    enum class Mode { none, rightAltTap, ctrlSuperSpace, chord };

    // A key chosen in the settings.
    struct Binding {
        Mode key = Mode::rightAltTap; // rightAltTap, ctrlSuperSpace or chord
        QString chord;                // with Mode::chord: portable key-sequence text such as "Ctrl+Shift+K"
        bool hold = false;            // pressed()/released() instead of activated()
    };

    struct Options {
        bool useXInput2 = true; // off: go straight to the Ctrl+Super+Space grab
    };

    // Opens $DISPLAY; nullptr without an X server.
    static std::unique_ptr<X11HotkeyReader> open(Options options);
    ~X11HotkeyReader() override;

    // Installs the key; the mode that is active afterwards (none: neither path worked).
    Mode start();
    void stop();
    Mode mode() const { return m_mode; }

    // Installs `binding`, and only then releases the key installed before, so there is no moment without a key.
    // When the new key cannot be had (another program grabbed it), the old one stays and the answer says why;
    // empty means done.
    QString rebind(const Binding& binding);

Q_SIGNALS:
    void activated();
    // Hold trigger: the key went down; it came up again (cancelled when another key was pressed meanwhile).
    void pressed();
    void released(bool cancelled);

private:
    X11HotkeyReader() = default;
    bool startRawRightAlt();
    bool startGrab();
    void readEvents();
    void onRawKey(bool press, int keycode, unsigned long time);
    void forgetStaleKeys(unsigned long now);

    struct Private;
    std::unique_ptr<Private> d;
    Options m_options;
    Mode m_mode = Mode::none;
    QSocketNotifier* m_notifier = nullptr;
    // Right Alt tap tracking: the keys held now, with the server time of their press.
    QHash<int, unsigned long> m_down;
    bool m_tapCandidate = false;
    bool m_grabbedDown = false;
    bool m_hold = false;
    bool m_holding = false;  // hold trigger, Right Alt: down now
    bool m_chorded = false;  // hold trigger, Right Alt: another key came while it was down
};

// Answers the hotkey channel with an X11HotkeyReader (created on the first "startDictateHotkey").
void registerLinuxHotkeyHost(X11HotkeyReader::Options options = {});
