#pragma once

// Insertion at the caret through UI Automation. UI Automation has no "insert text" call: a field's text can only be
// replaced as a whole (the value pattern). The caret and selection come from the text pattern. So the new value is
// built from the value as it is, with the text put in place of the selection, and written only when the value and
// the text at the caret agree, the field is plain and writable, and nothing changed in between. Anything else is
// "unsupported" and the caller pastes instead; a field is never overwritten with the dictated text alone.
//
// UiaField and UiaAccess are interfaces so this logic runs against a fake where UI Automation is missing (wine).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

namespace winhost {

struct TextSpan {
    std::size_t start = 0; // UTF-16 offsets into the field's text
    std::size_t end = 0;
};

// The focused element of the target, seen through UI Automation.
class UiaField {
public:
    virtual ~UiaField() = default;
    virtual bool isPassword() = 0;
    virtual bool isReadOnly() = 0;                          // no writable value pattern, or disabled
    virtual std::optional<std::wstring> value() = 0;         // the value pattern's value
    virtual std::optional<std::wstring> documentText() = 0; // the text pattern's whole text
    virtual std::optional<TextSpan> selection() = 0;         // caret (empty span) or selection in that text
    virtual bool setValue(const std::wstring& v) = 0;
    virtual void placeCaret(std::size_t offset) = 0; // after the inserted text; best effort
};

class UiaAccess {
public:
    virtual ~UiaAccess() = default;
    // Whether UI Automation can be used at all in this process.
    virtual bool available() = 0;
    // The focused element when it belongs to `pid`; nothing when there is none or it has no text patterns.
    virtual std::unique_ptr<UiaField> focusedField(DWORD pid) = 0;
};

enum class UiaOutcome {
    inserted,    // the text is in the field at the caret
    unsupported, // nothing was changed: paste instead
    failed,      // the field was written but holds neither the old nor the new value: do not paste as well
};

struct UiaResult {
    UiaOutcome outcome = UiaOutcome::unsupported;
    std::string reason; // why it was not inserted
};

inline constexpr std::size_t kUiaMaxFieldLength = 1U << 20; // longer fields are pasted into

UiaResult insertAtCaret(UiaField& field, std::wstring_view text, std::size_t maxFieldLength = kUiaMaxFieldLength);

// Whether the UI Automation client's type library and class are registered, read without running any of its code:
// loading uiautomationcore where it is only a partial implementation (wine) can abort the process, so nothing of it
// is loaded before this says yes.
bool uiaClientRegistered();

// The system's UI Automation, or, when the client class is missing, an access that reports itself unavailable.
std::unique_ptr<UiaAccess> makeSystemUiaAccess();

} // namespace winhost
