#pragma once

// The contract between the application and its native host: channel names, method names and the keys of
// arguments and replies. Both sides include this header, so it stays free of Qt (the Windows host is plain
// Win32 C++) and holds nothing but names.

namespace native_contract {

// Hotkey channel: the application starts and stops the global dictation key; the host reports each press.
inline constexpr const char kHotkeyChannel[] = "com.mirelo.dezoravuri/desktop_hotkey";
inline constexpr const char kStartDictateHotkey[] = "startDictateHotkey";
inline constexpr const char kStopDictateHotkey[] = "stopDictateHotkey";
inline constexpr const char kDictateToggle[] = "dictateToggle"; // host -> application
// With the trigger "hold": the key went down, and up again ("cancelled": true when another key came between, as
// when Right Alt was used as AltGr).
inline constexpr const char kDictatePress[] = "dictatePress";     // host -> application
inline constexpr const char kDictateRelease[] = "dictateRelease"; // host -> application
// Optional keys of "startDictateHotkey" for a key chosen in the settings. With "key" present the reply is a map
// {"ok": bool, "message": text}; the new key is installed before the old one is released, and when it cannot be
// installed (held by another program) the old one stays and "message" says why.
inline constexpr const char kKeyKey[] = "key";         // "rightAlt", "ctrlWinSpace" or "chord"
inline constexpr const char kKeyChord[] = "chord";     // with "chord": portable key-sequence text, e.g. "Ctrl+Shift+K"
inline constexpr const char kKeyTrigger[] = "trigger"; // "toggle" (default) or "hold"
inline constexpr const char kKeyCancelled[] = "cancelled";

// Insertion channel: capture the focused target, check it is still there, insert text into it.
inline constexpr const char kInsertChannel[] = "com.mirelo.dezoravuri/desktop_insert";
inline constexpr const char kCaptureTarget[] = "captureTarget";
inline constexpr const char kValidateTarget[] = "validateTarget";
inline constexpr const char kInsertText[] = "insertText";

// Keys of arguments and replies.
inline constexpr const char kKeyText[] = "text";
inline constexpr const char kKeySessionId[] = "sessionId";
inline constexpr const char kKeyAppId[] = "appId";
inline constexpr const char kKeyWindowId[] = "windowId";
inline constexpr const char kKeyElementHint[] = "elementHint";
inline constexpr const char kKeyMethod[] = "method";
inline constexpr const char kKeyOk[] = "ok";
inline constexpr const char kKeyMessage[] = "message";
inline constexpr const char kKeyUnconfirmed[] = "unconfirmed";     // bool, insertText reply; absent: false
inline constexpr const char kKeyClipboardLost[] = "clipboardLost"; // bool, insertText reply; absent: false

// Values of the "method" key of an insertion reply.
inline constexpr const char kMethodAccessibility[] = "accessibility";
inline constexpr const char kMethodUia[] = "uia";
inline constexpr const char kMethodClipboardPaste[] = "clipboardPaste";
inline constexpr const char kMethodClipboardOnly[] = "clipboardOnly";
inline constexpr const char kMethodVirtualKeyboard[] = "virtualKeyboard"; // typed as keys (wtype on Wayland)
inline constexpr const char kMethodInputMethod[] = "inputMethod";

} // namespace native_contract
