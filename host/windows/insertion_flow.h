#pragma once

// How one "insertText" is delivered, in order: UI Automation at the caret, a clipboard paste into the captured
// window, and the clipboard alone. The system parts sit behind InsertPlatform so the order and the honesty of the
// replies can be tested where a part cannot run (UI Automation and elevated windows under wine).

#include "clipboard_paste.h"
#include "target_capture.h"
#include "uia_insert.h"

#include <memory>
#include <optional>
#include <string>

namespace winhost {

class InsertPlatform {
public:
    virtual ~InsertPlatform() = default;
    virtual bool windowAlive(const Target& t) = 0;
    virtual std::optional<bool> runsAboveUs(const Target& t) = 0;
    virtual UiaAccess& uia() = 0;
    virtual ClipboardPaster::Result paste(const Target& t, std::wstring_view text) = 0;
    virtual bool copy(std::wstring_view text) = 0;
    virtual bool holds(std::wstring_view text) = 0;
};

// The real system: window checks, token integrity, the given UI Automation access and a clipboard paster (which
// binds the object to the thread that creates it).
class SystemInsertPlatform : public InsertPlatform {
public:
    SystemInsertPlatform(std::unique_ptr<UiaAccess> uia, PasteOptions paste);
    bool windowAlive(const Target& t) override;
    std::optional<bool> runsAboveUs(const Target& t) override;
    UiaAccess& uia() override { return *m_uia; }
    ClipboardPaster::Result paste(const Target& t, std::wstring_view text) override;
    bool copy(std::wstring_view text) override;
    bool holds(std::wstring_view text) override;
    ClipboardPaster& paster() { return m_paster; }

private:
    std::unique_ptr<UiaAccess> m_uia;
    ClipboardPaster m_paster;
};

// How one insertion ended. `method` is one of the method names of native_contract.h ("uia", "clipboardPaste",
// "clipboardOnly"); an empty `message` is none.
struct InsertOutcome {
    std::string method;
    bool ok = false;
    std::string message;
};

// Delivers one text. `target` is null when the call carried no known session: the text is then only copied, never
// typed anywhere but into the window that was captured.
InsertOutcome insertInto(InsertPlatform& platform, const Target* target, const std::string& text);

} // namespace winhost
