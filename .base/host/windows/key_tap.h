#pragma once

// Decides, one low-level key event at a time, whether the user tapped a bare Right Alt: a press and a release of
// Right Alt with no other key between and no modifier held at the press. Auto-repeat of Right Alt itself is part of
// the same press. The fake left Ctrl that AltGr layouts add around Right Alt, and the keys this host injects
// itself (marked with kOwnInputTag), are not "other keys". Pure logic, so the rules can be tested without a hook.

#include <cstdint>
#include <functional>

namespace winhost {

// dwExtraInfo of every key this host injects (paste chord, menu mask), so the hook can tell them from the user's.
inline constexpr std::uintptr_t kOwnInputTag = 0x4D49524CU; // "MIRL"

// A virtual key that no layout maps: sent while Right Alt is down so the release does not open a menu bar.
inline constexpr std::uint32_t kMenuMaskVk = 0xE8;

struct KeyEvent {
    std::uint32_t vk = 0;
    std::uint32_t scanCode = 0;
    bool down = false;
    bool extended = false;
    bool injected = false;
    std::uintptr_t extraInfo = 0;
};

class RightAltTapDetector {
public:
    enum class Action {
        pass,   // hand the event on unchanged
        ignore, // not ours to judge (own injected key, AltGr's fake Ctrl): hand it on, state untouched
        tap,    // the release that completes a bare tap
    };

    // Asks whether a modifier the detector believes held is really down (GetAsyncKeyState in the hook), so a
    // release the hook never saw (secure desktop, hook installed mid-press) cannot block taps for ever.
    using KeyProbe = std::function<bool(std::uint32_t vk)>;
    void setKeyProbe(KeyProbe probe) { m_probe = std::move(probe); }

    Action onKey(const KeyEvent& e);

    static bool isRightAlt(const KeyEvent& e);
    static bool isAltGrFakeCtrl(const KeyEvent& e);

private:
    static int modifierBit(std::uint32_t vk);

    KeyProbe m_probe;
    bool m_rightAltDown = false;
    bool m_armed = false;        // Right Alt down and nothing else since
    std::uint32_t m_heldMods = 0; // bits of modifierBit()
};

} // namespace winhost
