#include "clipboard_paste.h"

#include "key_tap.h"

#include <chrono>
#include <cstring>

namespace winhost {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since `t0` on the steady clock, with fractions, as the waits below compare them
// against option values in milliseconds.
double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Copies bytes into movable global memory, the form SetClipboardData takes; a zero size still
// allocates one byte so the lock can succeed. Returns null when allocation or lock fails, and the
// caller owns the handle until the clipboard accepts it.
HGLOBAL globalFrom(const void* data, size_t size) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
    if (!h)
        return nullptr;
    if (void* p = GlobalLock(h)) {
        if (size)
            std::memcpy(p, data, size);
        GlobalUnlock(h);
        return h;
    }
    GlobalFree(h);
    return nullptr;
}

// The copy into a std::wstring supplies the terminating null, and the size counts it: five
// characters give (5 + 1) * 2 = 12 bytes.
HGLOBAL globalText(std::wstring_view text) {
    std::wstring z(text);
    return globalFrom(z.c_str(), (z.size() + 1) * sizeof(wchar_t));
}

// All keys go out in a single SendInput call, so other keyboard input cannot land between them;
// each event carries kOwnInputTag in dwExtraInfo, and the right-hand and Windows keys are marked
// extended.
void sendKeys(std::initializer_list<std::pair<WORD, bool>> keys) {
    std::vector<INPUT> in;
    for (const auto& [vk, down] : keys) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        i.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        if (vk == VK_RMENU || vk == VK_RCONTROL || vk == VK_RWIN || vk == VK_LWIN)
            i.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
        i.ki.dwExtraInfo = kOwnInputTag;
        in.push_back(i);
    }
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

// Modifiers the user still holds would turn Ctrl+V into another chord: they are released first (behind the menu
// mask, so an Alt release opens no menu).
void releaseHeldModifiers() {
    // Control is not in the list: a held Control still makes Ctrl+V.
    const WORD mods[] = {VK_LSHIFT, VK_RSHIFT, VK_LMENU, VK_RMENU, VK_LWIN, VK_RWIN};
    std::vector<WORD> held;
    // The high bit of GetAsyncKeyState is set while the key is down.
    for (WORD vk : mods)
        if (GetAsyncKeyState(vk) & 0x8000)
            held.push_back(vk);
    if (held.empty())
        return;
    std::vector<INPUT> in;
    auto key = [&](WORD vk, bool down) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        i.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) |
                       ((vk == VK_RMENU || vk == VK_RWIN || vk == VK_LWIN) ? KEYEVENTF_EXTENDEDKEY : 0);
        i.ki.dwExtraInfo = kOwnInputTag;
        in.push_back(i);
    };
    key(static_cast<WORD>(kMenuMaskVk), true);
    key(static_cast<WORD>(kMenuMaskVk), false);
    for (WORD vk : held)
        key(vk, false);
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

} // namespace

// ---- ClipboardSnapshot ------------------------------------------------------------------------------------------

ClipboardSnapshot::ClipboardSnapshot(ClipboardSnapshot&& o) noexcept
    : m_items(std::move(o.m_items)), m_skipped(o.m_skipped) {
    // Clearing the moved-from vector guarantees that its destructor's release() deletes none of
    // the GDI handles now held here.
    o.m_items.clear();
}

// Our own GDI copies are freed before o's items replace them; the self check keeps a self-move
// from freeing what it is about to keep.
ClipboardSnapshot& ClipboardSnapshot::operator=(ClipboardSnapshot&& o) noexcept {
    if (this != &o) {
        release();
        m_items = std::move(o.m_items);
        m_skipped = o.m_skipped;
        o.m_items.clear();
    }
    return *this;
}

ClipboardSnapshot::~ClipboardSnapshot() {
    release();
}

// Only the three GDI kinds own a handle outside the vector; bytes items are freed with the vector
// itself.
void ClipboardSnapshot::release() {
    for (Item& i : m_items) {
        if (!i.gdi)
            continue;
        switch (i.kind) {
        case Item::Kind::bitmap:
            DeleteObject(i.gdi);
            break;
        case Item::Kind::enhMetafile:
            DeleteEnhMetaFile(static_cast<HENHMETAFILE>(i.gdi));
            break;
        case Item::Kind::metafilePict:
            DeleteMetaFile(static_cast<HMETAFILE>(i.gdi));
            break;
        case Item::Kind::bytes:
            break;
        }
        i.gdi = nullptr;
    }
    m_items.clear();
}

// Runs inside an open clipboard, as EnumClipboardFormats needs. Bitmaps and enhanced metafiles are
// duplicated with their copy functions, a metafile picture keeps its header bytes plus a copied
// metafile, and every other readable format is copied as the raw bytes of its global memory; each
// format that yields nothing adds to m_skipped.
ClipboardSnapshot ClipboardSnapshot::take() {
    ClipboardSnapshot s;
    for (UINT fmt = EnumClipboardFormats(0); fmt != 0; fmt = EnumClipboardFormats(fmt)) {
        // For a delayed-rendered format this asks the owner to render; a null answer counts as
        // skipped.
        HANDLE h = GetClipboardData(fmt);
        if (!h) {
            ++s.m_skipped;
            continue;
        }
        Item item;
        item.format = fmt;
        if (fmt == CF_BITMAP || fmt == CF_DSPBITMAP) {
            item.kind = Item::Kind::bitmap;
            item.gdi = CopyImage(h, IMAGE_BITMAP, 0, 0, 0);
        } else if (fmt == CF_ENHMETAFILE || fmt == CF_DSPENHMETAFILE) {
            item.kind = Item::Kind::enhMetafile;
            item.gdi = CopyEnhMetaFile(static_cast<HENHMETAFILE>(h), nullptr);
        } else if (fmt == CF_METAFILEPICT || fmt == CF_DSPMETAFILEPICT) {
            item.kind = Item::Kind::metafilePict;
            if (const auto* pict = static_cast<const METAFILEPICT*>(GlobalLock(h))) {
                // The header (mapping mode and extents) is kept as bytes; its metafile handle is
                // replaced by the copy when put back.
                item.bytes.assign(reinterpret_cast<const unsigned char*>(pict),
                                  reinterpret_cast<const unsigned char*>(pict) + sizeof(METAFILEPICT));
                item.gdi = CopyMetaFile(pict->hMF, nullptr);
                GlobalUnlock(h);
            }
        } else if (fmt == CF_PALETTE || fmt == CF_OWNERDISPLAY || (fmt >= CF_PRIVATEFIRST && fmt <= CF_PRIVATELAST) ||
                   (fmt >= CF_GDIOBJFIRST && fmt <= CF_GDIOBJLAST)) {
            // Handles that are not global memory: nothing we could copy faithfully.
            ++s.m_skipped;
            continue;
        } else {
            // GlobalSize can exceed the size first asked for, so the whole block, padding
            // included, is what gets copied.
            const SIZE_T size = GlobalSize(h);
            const void* p = GlobalLock(h);
            if (p) {
                item.bytes.assign(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + size);
                GlobalUnlock(h);
                s.m_items.push_back(std::move(item));
            } else {
                ++s.m_skipped;
            }
            continue;
        }
        // A GDI kind is kept only when its copy succeeded; a failed copy or lock is counted as
        // skipped.
        if (item.gdi)
            s.m_items.push_back(std::move(item));
        else
            ++s.m_skipped;
    }
    return s;
}

// Runs inside an open, emptied clipboard. Bytes get fresh global memory, bitmaps and enhanced
// metafiles hand over their copies, and a metafile picture gets its saved header rebuilt around
// the copied metafile.
void ClipboardSnapshot::putBack() {
    for (Item& i : m_items) {
        HANDLE data = nullptr;
        switch (i.kind) {
        case Item::Kind::bytes:
            data = globalFrom(i.bytes.data(), i.bytes.size());
            break;
        case Item::Kind::bitmap:
        case Item::Kind::enhMetafile:
            data = i.gdi;
            break;
        case Item::Kind::metafilePict: {
            METAFILEPICT pict{};
            // At most sizeof pict bytes are copied, so a short vector leaves the rest zeroed.
            std::memcpy(&pict, i.bytes.data(), std::min(i.bytes.size(), sizeof pict));
            pict.hMF = static_cast<HMETAFILE>(i.gdi);
            data = globalFrom(&pict, sizeof pict);
            break;
        }
        }
        // After a successful SetClipboardData the handle belongs to the system, so gdi is cleared
        // and release() below leaves it alone; on failure new global memory is freed here, while
        // an unaccepted bitmap or metafile stays in the item for release() to delete.
        if (data && SetClipboardData(i.format, data)) {
            if (i.kind != Item::Kind::bytes)
                i.gdi = nullptr; // the system owns it now
        } else if (data && i.kind != Item::Kind::bitmap && i.kind != Item::Kind::enhMetafile) {
            GlobalFree(data);
        }
    }
    // Frees whatever was not handed over and empties the snapshot, so a second putBack does
    // nothing.
    release();
}

// ---- ClipboardPaster --------------------------------------------------------------------------------------------

ClipboardPaster::ClipboardPaster(PasteOptions options) : m_options(options) {
    // The window is message-only (HWND_MESSAGE): it never shows and gets no broadcasts, yet it can
    // own the clipboard and receive render requests.
    static const wchar_t* kClass = L"MireloClipboardOwner";
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ClipboardPaster::wndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc); // fails harmlessly when a second paster registers it again
    m_hwnd = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (m_hwnd)
        SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Registering a format by name gives every process the same id for that name.
    m_fmtExclude = RegisterClipboardFormatW(kExcludeFromMonitorFormat);
    m_fmtHistory = RegisterClipboardFormatW(kHistoryFormat);
    m_fmtCloud = RegisterClipboardFormatW(kCloudFormat);
}

ClipboardPaster::~ClipboardPaster() {
    if (m_hwnd) {
        DestroyWindow(m_hwnd); // renders a still-offered text first (WM_RENDERALLFORMATS)
        m_hwnd = nullptr;
    }
}

LRESULT CALLBACK ClipboardPaster::wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Null for messages arriving before the constructor stores the pointer.
    auto* self = reinterpret_cast<ClipboardPaster*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self)
        return self->onMessage(msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT ClipboardPaster::onMessage(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_RENDERFORMAT: {
        // Only CF_UNICODETEXT is offered without data, so it is the one format this window
        // renders.
        if (wp != CF_UNICODETEXT)
            return 0;
        // Who asks: the target, after our keys (or a reader that opened the clipboard without a window), counts
        // as the paste; anybody else (a clipboard monitor) gets the text too but does not.
        HWND opener = GetOpenClipboardWindow();
        DWORD pid = 0;
        if (opener)
            GetWindowThreadProcessId(opener, &pid);
        // The render uses up the delayed offer, so m_offered turns false; the wait loop in paste
        // re-offers when it sees that before the target has read.
        renderText();
        m_offered = false;
        // A read before the keys went out, or one through a window of another process, adds to
        // m_foreignReads; after the keys, a read by the target's process or with no opening window
        // adds to m_targetReads.
        if (m_keysSent && (!opener || pid == m_targetPid))
            ++m_targetReads;
        else
            ++m_foreignReads;
        return 0;
    }
    case WM_RENDERALLFORMATS:
        if (OpenClipboard(m_hwnd)) {
            // Text is rendered only while this window still owns the clipboard and the delayed
            // offer is still open.
            if (GetClipboardOwner() == m_hwnd && m_offered)
                renderText();
            CloseClipboard();
        }
        m_offered = false;
        return 0;
    case WM_DESTROYCLIPBOARD:
        // Another process emptied the clipboard, which ends our offer.
        m_offered = false;
        return 0;
    default:
        return DefWindowProcW(m_hwnd, msg, wp, lp);
    }
}

// Another process may hold the clipboard open, so this retries about every 5 ms while serving
// messages. With waitMs 0 it tries once; it also gives up once a quit was seen.
bool ClipboardPaster::openClipboard(int waitMs) {
    const auto t0 = Clock::now();
    for (;;) {
        if (OpenClipboard(m_hwnd))
            return true;
        if (msSince(t0) >= waitMs || m_quitting)
            return false;
        pump(5);
    }
}

// Dispatches every queued message, our render requests included, for up to `ms` milliseconds. The
// +1 keeps a fractional remainder from truncating to a zero wait: with 0.4 ms left the wait is 1
// ms.
void ClipboardPaster::pump(int ms) {
    // The thread is being stopped: the quit request is back in the queue for the thread's own loop, and the
    // paste winds up without taking it again.
    if (m_quitting)
        return;
    const auto t0 = Clock::now();
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // Not ours to take: the message loop that owns this thread ends on it (and its owner waits in
                // join() for that). Put it back and stop waiting.
                m_quitting = true;
                PostQuitMessage(static_cast<int>(msg.wParam));
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const double left = ms - msSince(t0);
        if (left <= 0)
            return;
        // Wakes as soon as any input or message arrives, or after the time left.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
    }
}

// Runs inside an open, emptied clipboard. The null handle promises CF_UNICODETEXT by delayed
// rendering, so its first reader triggers WM_RENDERFORMAT; each of the three registered formats
// gets a DWORD of zero, freed here when the clipboard does not take it.
void ClipboardPaster::offerText() {
    SetClipboardData(CF_UNICODETEXT, nullptr);
    const DWORD zero = 0;
    if (HGLOBAL h = globalFrom(&zero, sizeof zero); h && !SetClipboardData(m_fmtExclude, h))
        GlobalFree(h);
    if (HGLOBAL h = globalFrom(&zero, sizeof zero); h && !SetClipboardData(m_fmtHistory, h))
        GlobalFree(h);
    if (HGLOBAL h = globalFrom(&zero, sizeof zero); h && !SetClipboardData(m_fmtCloud, h))
        GlobalFree(h);
    m_offered = true;
}

void ClipboardPaster::renderText() {
    if (HGLOBAL h = globalText(m_text); h && !SetClipboardData(CF_UNICODETEXT, h))
        GlobalFree(h);
}

// A minimized target is restored first; then foreground is requested and messages are served until
// it arrives, activateWaitMs passes or a quit is seen. The result is the last check.
bool ClipboardPaster::bringToFront(const Target& target) {
    if (isForeground(target))
        return true;
    if (IsIconic(target.window))
        ShowWindow(target.window, SW_RESTORE);
    SetForegroundWindow(target.window);
    const auto t0 = Clock::now();
    // Pumping keeps our own window's messages answered while the focus change settles.
    while (!isForeground(target) && msSince(t0) < m_options.activateWaitMs && !m_quitting)
        pump(10);
    return isForeground(target);
}

ClipboardPaster::Result ClipboardPaster::paste(const Target& target, std::wstring_view text) {
    Result r;
    if (!m_hwnd || !bringToFront(target)) {
        r.outcome = Outcome::notForeground;
        return r;
    }
    // Per-paste state is reset before anything can produce a render request that onMessage would
    // count.
    m_text.assign(text);
    m_targetPid = target.pid;
    m_keysSent = false;
    m_targetReads = 0;
    m_foreignReads = 0;

    // Snapshot and swap in one opening, so nobody sees the clipboard half way.
    if (!openClipboard(m_options.clipboardOpenWaitMs)) {
        r.outcome = Outcome::clipboardBusy;
        return r;
    }
    // The snapshot has to come before EmptyClipboard, which discards the data it copies.
    ClipboardSnapshot previous = ClipboardSnapshot::take();
    r.skippedFormats = previous.skipped();
    EmptyClipboard();
    offerText();
    CloseClipboard();

    // Restores only while our window still owns the clipboard; when someone copied after us, their
    // contents stay and newerKept is set. Returns whether the old contents went back.
    const auto putBack = [&] {
        if (!openClipboard(m_options.restoreOpenWaitMs))
            return false;
        bool done = false;
        if (GetClipboardOwner() == m_hwnd) {
            EmptyClipboard();
            m_offered = false;
            previous.putBack();
            done = true;
        } else {
            r.newerKept = true;
        }
        CloseClipboard();
        return done;
    };

    releaseHeldModifiers();
    // Last look before any key goes out: keys land wherever the focus is, and that must be the target.
    if (!isForeground(target)) {
        r.restored = putBack();
        r.outcome = Outcome::notForeground;
        return r;
    }
    // m_keysSent is set before the keys leave, so a render request they cause counts as the
    // target's.
    const auto keysAt = Clock::now();
    m_keysSent = true;
    sendKeys({{VK_CONTROL, true}, {'V', true}, {'V', false}, {VK_CONTROL, false}});

    // Waits up to pasteReadWaitMs for the target's read, re-offering the text at most three times
    // when a foreign read used the offer up.
    int rearms = 0;
    while (m_targetReads == 0 && msSince(keysAt) < m_options.pasteReadWaitMs && !m_quitting) {
        pump(2);
        // A clipboard monitor took the text before the target did: offer it again so the target's read is seen.
        if (m_targetReads == 0 && !m_offered && rearms < 3 && OpenClipboard(m_hwnd)) {
            if (GetClipboardOwner() == m_hwnd) {
                EmptyClipboard();
                offerText();
                ++rearms;
            }
            CloseClipboard();
        }
    }
    m_keysSent = false;
    // Emptying drops the marker formats, and the text is rendered at once, so reading it no longer
    // needs a render request.
    if (m_targetReads == 0) {
        // Nobody pasted: the text stays on the clipboard, as a plain copy, for the user to paste.
        if (openClipboard(m_options.clipboardOpenWaitMs)) {
            if (GetClipboardOwner() == m_hwnd) {
                EmptyClipboard();
                m_offered = false;
                renderText();
            }
            CloseClipboard();
        }
        r.outcome = Outcome::notRead;
        return r;
    }
    r.keysToReadMs = msSince(keysAt);
    // The text stays on the clipboard for restoreGraceMs more, with messages served, before the
    // previous contents return.
    pump(m_options.restoreGraceMs);
    r.restored = putBack();
    r.outcome = Outcome::pasted;
    return r;
}

// Puts the text on the clipboard with its data at once, without the marker formats or a delayed
// offer.
bool ClipboardPaster::copy(std::wstring_view text) {
    if (!m_hwnd || !openClipboard(m_options.clipboardOpenWaitMs))
        return false;
    EmptyClipboard();
    m_offered = false;
    m_text.assign(text);
    HGLOBAL h = globalText(text);
    const bool ok = h && SetClipboardData(CF_UNICODETEXT, h);
    if (h && !ok)
        GlobalFree(h);
    CloseClipboard();
    return ok;
}

// Compares the clipboard's text, up to its first null, with `text`; false when the clipboard
// cannot be opened or holds no CF_UNICODETEXT.
bool ClipboardPaster::holds(std::wstring_view text) {
    if (!m_hwnd || !openClipboard(m_options.clipboardOpenWaitMs))
        return false;
    bool same = false;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            same = std::wstring_view(p) == text;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return same;
}

} // namespace winhost
