#pragma once

// The target of an insertion: the foreground window and its focused control at the moment dictation starts, kept
// under a session id until the text is ready.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <windows.h>

namespace winhost {

struct Target {
    HWND window = nullptr; // top-level foreground window
    HWND focus = nullptr;  // control with keyboard focus in its thread (may be null)
    DWORD pid = 0;
    DWORD tid = 0;
    std::wstring processName; // "notepad.exe"
    std::wstring windowClass;
    std::wstring focusClass;
    bool ownProcess = false; // our own window: text is only copied, never typed into it
};

// The foreground window and its focus; nothing when no window is in the foreground (secure desktop, lock screen).
std::optional<Target> captureForeground();

// The captured window still exists and belongs to the same process (window handles are reused).
bool windowAlive(const Target& t);
// ... and it is the foreground window again.
bool isForeground(const Target& t);

// Base name of a process's image, "" when it cannot be read.
std::wstring processImageName(DWORD pid);

// Whether the process runs at a higher integrity level than ours (an elevated program seen from a normal one):
// Windows then drops our synthesized input to it. Nothing when its token cannot be read.
std::optional<bool> runsAboveUs(DWORD pid);

// A fresh random id in the usual 8-4-4-4-12 hexadecimal form.
std::string newSessionId();

// The last few captures by session id; the oldest is dropped first.
class SessionTable {
public:
    static constexpr std::size_t kMaxSessions = 16;
    std::string add(Target t);
    const Target* find(const std::string& id) const;
    std::size_t size() const { return m_sessions.size(); }

private:
    std::map<std::string, Target> m_sessions;
    std::deque<std::string> m_order; // oldest first
};

} // namespace winhost
