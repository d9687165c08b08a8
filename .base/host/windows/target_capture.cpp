/*
 * Records the foreground window and its focused control as a Target, tracks whether that window is
 * still alive and in front, and compares process integrity levels. It also makes GUID-based
 * session ids. SessionTable keeps the most recent Targets under those ids, with a deque recording
 * the order of insertion so the oldest is evicted first.
 */
#include "target_capture.h"

#include <cstdio>

#include <objbase.h>

namespace winhost {

namespace {

std::wstring classOf(HWND w) {
    if (!w)
        return {};
    wchar_t buf[256];
    const int n = GetClassNameW(w, buf, 256);
    return std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::optional<DWORD> integrityOf(HANDLE token) {
    DWORD size = 0;
    // The first call has no buffer and only reports the size it needs; a size of zero means the
    // token cannot be queried.
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0)
        return std::nullopt;
    std::string buf(size, '\0');
    if (!GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size))
        return std::nullopt;
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buf.data());
    const UCHAR count = *GetSidSubAuthorityCount(label->Label.Sid);
    if (count == 0)
        return std::nullopt;
    // The integrity level is the last sub-authority of the label's SID. A higher value is a higher
    // level, so an elevated program's high level exceeds a normal program's medium level.
    return *GetSidSubAuthority(label->Label.Sid, count - 1U);
}

std::optional<DWORD> processIntegrity(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return std::nullopt;
    const auto level = integrityOf(token);
    CloseHandle(token);
    return level;
}

} // namespace

std::wstring processImageName(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h)
        return {};
    wchar_t path[MAX_PATH * 2];
    // In, the buffer's capacity in characters; out, the length written without the terminator.
    DWORD len = MAX_PATH * 2;
    std::wstring name;
    if (QueryFullProcessImageNameW(h, 0, path, &len)) {
        name.assign(path, len);
        // Keeps only the base name, so "C:\Windows\notepad.exe" becomes "notepad.exe".
        const auto slash = name.find_last_of(L"\\/");
        if (slash != std::wstring::npos)
            name.erase(0, slash + 1);
    }
    CloseHandle(h);
    return name;
}

std::optional<bool> runsAboveUs(DWORD pid) {
    const auto ours = processIntegrity(GetCurrentProcess());
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h)
        return std::nullopt;
    const auto theirs = processIntegrity(h);
    CloseHandle(h);
    // Either level being unreadable leaves the answer unknown rather than false.
    if (!ours || !theirs)
        return std::nullopt;
    return *theirs > *ours;
}

std::optional<Target> captureForeground() {
    HWND fg = GetForegroundWindow();
    if (!fg)
        return std::nullopt;
    Target t;
    t.window = fg;
    t.tid = GetWindowThreadProcessId(fg, &t.pid);
    GUITHREADINFO gti{};
    gti.cbSize = sizeof(gti);
    // If the thread's GUI info cannot be read, focus stays null.
    if (GetGUIThreadInfo(t.tid, &gti))
        t.focus = gti.hwndFocus;
    t.processName = processImageName(t.pid);
    t.windowClass = classOf(fg);
    t.focusClass = classOf(t.focus);
    t.ownProcess = t.pid == GetCurrentProcessId();
    return t;
}

bool windowAlive(const Target& t) {
    if (!t.window || !IsWindow(t.window))
        return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(t.window, &pid);
    // A reused handle would now belong to another process, so a matching pid is required.
    return pid == t.pid;
}

bool isForeground(const Target& t) {
    return windowAlive(t) && GetForegroundWindow() == t.window;
}

std::string newSessionId() {
    GUID g{};
    if (FAILED(CoCreateGuid(&g))) {
        // CoCreateGuid only fails without memory; the tick count still keeps ids of one run apart.
        g.Data1 = GetTickCount();
    }
    char buf[40];
    // Produces 36 characters, which fits in the 40-byte buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string SessionTable::add(Target t) {
    std::string id = newSessionId();
    m_sessions[id] = std::move(t);
    m_order.push_back(id);
    // Keeps at most kMaxSessions entries: the seventeenth add evicts the first id.
    while (m_order.size() > kMaxSessions) {
        m_sessions.erase(m_order.front());
        m_order.pop_front();
    }
    return id;
}

const Target* SessionTable::find(const std::string& id) const {
    const auto it = m_sessions.find(id);
    // The pointer stays valid until a later add() evicts this entry as the oldest.
    return it == m_sessions.end() ? nullptr : &it->second;
}

} // namespace winhost
