/*
 * Picks how one text reaches the captured window and turns each route's result into an
 * InsertOutcome naming the method used. SystemInsertPlatform only forwards: window and elevation
 * checks go to the free functions, clipboard work to the ClipboardPaster it owns. insertInto tries
 * UI Automation first, then a clipboard paste, and falls back to a plain copy whenever a route
 * cannot run or reports failure.
 */
#include "insertion_flow.h"

#include "native_contract.h"
#include "win_text.h"

namespace winhost {

namespace nc = native_contract;

namespace {

InsertOutcome answer(const char* method, bool ok, const std::string& message = {}) {
    return {method, ok, message};
}

// Every fallback ends here, so a failed copy replaces the caller's message with "clipboard
// unavailable" and sets ok to false.
InsertOutcome copyOnly(InsertPlatform& p, std::wstring_view text, const std::string& message = {}) {
    if (!p.copy(text))
        return answer(nc::kMethodClipboardOnly, false, "clipboard unavailable");
    return answer(nc::kMethodClipboardOnly, true, message);
}

} // namespace

SystemInsertPlatform::SystemInsertPlatform(std::unique_ptr<UiaAccess> uia, PasteOptions paste)
    : m_uia(std::move(uia)), m_paster(paste) {}

bool SystemInsertPlatform::windowAlive(const Target& t) {
    return winhost::windowAlive(t);
}

std::optional<bool> SystemInsertPlatform::runsAboveUs(const Target& t) {
    return winhost::runsAboveUs(t.pid);
}

ClipboardPaster::Result SystemInsertPlatform::paste(const Target& t, std::wstring_view text) {
    return m_paster.paste(t, text);
}

bool SystemInsertPlatform::copy(std::wstring_view text) {
    return m_paster.copy(text);
}

bool SystemInsertPlatform::holds(std::wstring_view text) {
    return m_paster.holds(text);
}

InsertOutcome insertInto(InsertPlatform& p, const Target* target, const std::string& utf8) {
    // Empty text is refused before widening or touching the clipboard.
    if (utf8.empty())
        return answer(nc::kMethodClipboardOnly, false, "empty text");
    const std::wstring text = widen(utf8);
    // A null target or a window of our own process is only copied to, never typed into.
    if (!target || target->ownProcess)
        return copyOnly(p, text);
    if (!p.windowAlive(*target))
        return copyOnly(p, text, "target window is gone");
    // Windows drops input and UI Automation calls from a normal program to an elevated one without an error:
    // neither would arrive, so the text goes to the clipboard and the reply says why.
    if (p.runsAboveUs(*target).value_or(false))
        return copyOnly(p, text, "target runs as administrator; text copied to the clipboard");

    if (p.uia().available()) {
        if (std::unique_ptr<UiaField> field = p.uia().focusedField(target->pid)) {
            const UiaResult r = insertAtCaret(*field, text);
            // Any outcome other than inserted or failed falls through to the clipboard paste.
            if (r.outcome == UiaOutcome::inserted)
                return answer(nc::kMethodUia, true);
            if (r.outcome == UiaOutcome::failed) // a paste on top could put the text in twice
                return copyOnly(p, text, "UI Automation: " + r.reason);
        }
    }

    const ClipboardPaster::Result r = p.paste(*target, text);
    // For pasted only one caveat is reported, in this order: a kept newer copy, then a failed
    // restore, then skipped formats; e.g. restored with 2 skipped formats gives "2 clipboard
    // formats could not be kept".
    switch (r.outcome) {
    case ClipboardPaster::Outcome::pasted:
        if (r.newerKept)
            return answer(nc::kMethodClipboardPaste, true, "a newer copy stays on the clipboard");
        if (!r.restored)
            return answer(nc::kMethodClipboardPaste, true, "the previous clipboard could not be put back");
        if (r.skippedFormats > 0)
            return answer(nc::kMethodClipboardPaste, true,
                          std::to_string(r.skippedFormats) + " clipboard formats could not be kept");
        return answer(nc::kMethodClipboardPaste, true);
    case ClipboardPaster::Outcome::notRead:
        // The text stays on the clipboard for the user; "ok" only if it really is there.
        return p.holds(text) ? answer(nc::kMethodClipboardOnly, true, "target did not read the clipboard")
                             : answer(nc::kMethodClipboardOnly, false, "clipboard unavailable");
    case ClipboardPaster::Outcome::notForeground:
        return copyOnly(p, text, "target window could not be brought to the front");
    case ClipboardPaster::Outcome::clipboardBusy:
        return copyOnly(p, text, "clipboard busy");
    }
    // Reached only for a value outside the four enumerators, since each case above returns.
    return copyOnly(p, text);
}

} // namespace winhost
