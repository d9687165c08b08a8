#pragma once

// The input-method route of the Linux host: mirelo's fcitx5 add-on (host/linux/fcitx5), reached on the session
// bus. fcitx5 commits the text into the focused input context as its input methods do: no clipboard, no
// synthetic keys, and the user's input method and its preedit stay as they were.
//
// Blocking calls with short time limits, made on the host thread only. fcitx5 is never started by a call: a
// desktop without it running simply has no such route.

#include <QString>
#include <QStringList>
#include <optional>

class Fcitx5Route {
public:
    explicit Fcitx5Route(int callTimeoutMs) : m_timeoutMs(callTimeoutMs) {}

    struct Focused {
        QString program;     // as the application's input-method frontend named it
        QString frontend;    // "dbus" (GTK, Qt), "xim", "wayland", ...
        QString inputMethod; // the user's input method in that context ("pinyin", "rime", "keyboard-us", ...)
    };
    // The focused input context; nothing when none has the focus, or fcitx5 with our add-on does not answer
    // (`answered`, when given, tells which).
    std::optional<Focused> focused(bool* answered = nullptr) const;

    // unavailable: fcitx5 with our add-on is not there, or it answered with an error (nothing was committed).
    // refused: the focused context is not the program's (the focus moved): nothing was committed.
    // unknown: the call went out and no answer came in time: the text may have been committed.
    enum class Commit { committed, refused, unavailable, unknown };
    Commit commit(const QString& program, const QString& text) const;

    // The names a process may go by in an input context's program: its command name, and the file names of its
    // executable, its command and its first argument (the script an interpreter runs).
    static QStringList programNames(qint64 pid);

private:
    int m_timeoutMs;
};
