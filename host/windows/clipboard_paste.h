#pragma once

// Paste through the clipboard without losing what the user had on it: every format is copied aside, our text goes
// on the clipboard marked so clipboard history, cloud sync and monitors leave it alone, Ctrl+V is sent to the
// target, and once the target has read the text the previous contents come back, unless somebody else has put
// something on the clipboard meanwhile (that is the user's newer copy and stays).
//
// The text is offered with delayed rendering: Windows asks us for it when the target reads it, which is how we
// know the paste arrived (and that it did not, when nobody asks). An object of this class owns a message-only
// window and must be used on the thread that created it.

#include "target_capture.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace winhost {

struct PasteOptions {
    int clipboardOpenWaitMs = 500; // another program may hold the clipboard open for a moment
    int activateWaitMs = 400;      // for the captured window to come back to the foreground
    int pasteReadWaitMs = 1500;    // for the target to read the clipboard after Ctrl+V
    int restoreGraceMs = 40;       // quiet time after the target's read before the previous contents return
    int restoreOpenWaitMs = 3000;  // the target may keep the clipboard open for a while after reading
};

// Formats that keep a transient clipboard entry out of clipboard history, cloud clipboard and clipboard monitors.
inline constexpr wchar_t kExcludeFromMonitorFormat[] = L"ExcludeClipboardContentFromMonitorProcessing";
inline constexpr wchar_t kHistoryFormat[] = L"CanIncludeInClipboardHistory";
inline constexpr wchar_t kCloudFormat[] = L"CanUploadToCloudClipboard";

// Every format on the clipboard, with copies of the data that outlive the clipboard's own handles.
class ClipboardSnapshot {
public:
    ClipboardSnapshot() = default;
    ClipboardSnapshot(ClipboardSnapshot&& o) noexcept;
    ClipboardSnapshot& operator=(ClipboardSnapshot&& o) noexcept;
    ~ClipboardSnapshot();

    // Reads the open clipboard. Formats whose data cannot be copied (palettes, private GDI handles, owner-drawn)
    // are counted in skipped().
    static ClipboardSnapshot take();
    // Puts everything back onto the open clipboard, which the caller has emptied; the copies pass to the system.
    void putBack();

    std::size_t formats() const { return m_items.size(); }
    int skipped() const { return m_skipped; }

private:
    struct Item {
        UINT format = 0;
        enum class Kind { bytes, bitmap, enhMetafile, metafilePict } kind = Kind::bytes;
        std::vector<unsigned char> bytes;
        HANDLE gdi = nullptr; // bitmap, enhanced metafile or the metafile inside METAFILEPICT
    };
    void release();
    std::vector<Item> m_items;
    int m_skipped = 0;
};

class ClipboardPaster {
public:
    explicit ClipboardPaster(PasteOptions options = {});
    ~ClipboardPaster();
    ClipboardPaster(const ClipboardPaster&) = delete;
    ClipboardPaster& operator=(const ClipboardPaster&) = delete;

    enum class Outcome {
        pasted,        // the target read our text; the previous clipboard is back (or a newer copy was kept)
        notRead,       // keys sent but the target never read the clipboard: our text stays on it for the user
        notForeground, // the target could not be brought to the front: no key sent, clipboard untouched
        clipboardBusy, // the clipboard stayed locked by another program: nothing sent, clipboard untouched
    };
    struct Result {
        Outcome outcome = Outcome::clipboardBusy;
        bool restored = false;     // the previous contents were put back
        bool newerKept = false;    // somebody copied something else meanwhile: that stays, ours is gone
        int skippedFormats = 0;    // formats of the previous contents that could not be kept
        double keysToReadMs = -1;  // Ctrl+V sent -> target asked for the text
    };

    Result paste(const Target& target, std::wstring_view text);

    // Copy-only: the text replaces the clipboard as a plain copy would.
    bool copy(std::wstring_view text);
    bool holds(std::wstring_view text);

    HWND window() const { return m_hwnd; }
    // A WM_QUIT came while a paste was waiting: it was put back for the thread's loop and the paste ended early.
    bool quitting() const { return m_quitting; }

private:
    static LRESULT CALLBACK wndProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT onMessage(UINT msg, WPARAM wp, LPARAM lp);
    bool openClipboard(int waitMs);
    void offerText();  // on the open, emptied clipboard: the text (delayed) and the exclusion formats
    void renderText(); // SetClipboardData with the real text
    bool bringToFront(const Target& target);
    void pump(int ms);

    PasteOptions m_options;
    HWND m_hwnd = nullptr;
    UINT m_fmtExclude = 0;
    UINT m_fmtHistory = 0;
    UINT m_fmtCloud = 0;

    // State of the paste in progress.
    std::wstring m_text;
    DWORD m_targetPid = 0;
    bool m_keysSent = false;
    bool m_offered = false; // our delayed text is waiting to be asked for
    int m_targetReads = 0;
    int m_foreignReads = 0;
    bool m_quitting = false;
};

} // namespace winhost
