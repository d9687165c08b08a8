#include "uia_insert.h"

namespace winhost {

UiaResult insertAtCaret(UiaField& field, std::wstring_view text, std::size_t maxFieldLength) {
    const auto unsupported = [](const char* why) { return UiaResult{UiaOutcome::unsupported, why}; };
    if (field.isPassword())
        return unsupported("password field");
    if (field.isReadOnly())
        return unsupported("read-only field");
    const std::optional<std::wstring> before = field.value();
    if (!before)
        return unsupported("no value");
    if (before->size() > maxFieldLength)
        return unsupported("field too long");
    const std::optional<std::wstring> doc = field.documentText();
    const std::optional<TextSpan> sel = field.selection();
    if (!doc || !sel)
        return unsupported("no caret");
    // Rich and multi-part fields expose a value that is not the text the caret moves in: offsets would not match.
    if (*doc != *before)
        return unsupported("value differs from the text");
    if (sel->start > sel->end || sel->end > before->size())
        return unsupported("caret outside the text");

    std::wstring after;
    after.reserve(before->size() + text.size());
    after.append(*before, 0, sel->start);
    after.append(text);
    after.append(*before, sel->end, std::wstring::npos);

    // The user may still be typing: write only over the value the new one was built from.
    if (field.value() != before)
        return unsupported("field changed");
    const bool written = field.setValue(after);
    const std::optional<std::wstring> now = field.value();
    if (now == after || (written && now && *now != *before)) {
        // Some fields reformat what they are given (masks, upper-casing); the text went in all the same.
        field.placeCaret(sel->start + text.size());
        return {UiaOutcome::inserted, {}};
    }
    if (now == before)
        return unsupported(written ? "value did not change" : "value refused");
    return {UiaOutcome::failed, "field left in an unknown state"};
}

} // namespace winhost
