#include "key_tap.h"

#include <iterator>

namespace winhost {

namespace {
constexpr std::uint32_t kVkMenu = 0x12;
constexpr std::uint32_t kVkLControl = 0xA2;
constexpr std::uint32_t kVkRMenu = 0xA5;
// Modifiers that make Right Alt part of a chord when held at its press.
constexpr std::uint32_t kModifierVks[] = {0xA0 /*LShift*/, 0xA1 /*RShift*/, 0xA2 /*LCtrl*/, 0xA3 /*RCtrl*/,
                                          0xA4 /*LAlt*/,   0x5B /*LWin*/,   0x5C /*RWin*/};
} // namespace

bool RightAltTapDetector::isRightAlt(const KeyEvent& e) {
    return e.vk == kVkRMenu || (e.vk == kVkMenu && e.extended);
}

bool RightAltTapDetector::isAltGrFakeCtrl(const KeyEvent& e) {
    // AltGr layouts send a left Ctrl with this scan code (0x1D plus a marker bit) together with Right Alt.
    return e.vk == kVkLControl && (e.scanCode & 0x200) != 0;
}

int RightAltTapDetector::modifierBit(std::uint32_t vk) {
    for (int i = 0; i < static_cast<int>(std::size(kModifierVks)); ++i)
        if (kModifierVks[i] == vk)
            return i;
    return -1;
}

RightAltTapDetector::Action RightAltTapDetector::onKey(const KeyEvent& e) {
    if ((e.injected && e.extraInfo == kOwnInputTag) || isAltGrFakeCtrl(e))
        return Action::ignore;

    if (isRightAlt(e)) {
        if (e.down) {
            if (m_rightAltDown)
                return Action::pass; // auto-repeat of the same press
            m_rightAltDown = true;
            if (m_heldMods != 0 && m_probe) {
                for (int i = 0; i < static_cast<int>(std::size(kModifierVks)); ++i)
                    if ((m_heldMods & (1U << i)) && !m_probe(kModifierVks[i]))
                        m_heldMods &= ~(1U << i);
            }
            m_armed = m_heldMods == 0;
            return Action::pass;
        }
        const bool tap = m_rightAltDown && m_armed;
        m_rightAltDown = false;
        m_armed = false;
        return tap ? Action::tap : Action::pass;
    }

    // Any other key, pressed or released, while Right Alt is down makes it a chord (AltGr+E, Alt+Tab ...).
    m_armed = false;
    if (const int bit = modifierBit(e.vk); bit >= 0) {
        if (e.down)
            m_heldMods |= 1U << bit;
        else
            m_heldMods &= ~(1U << bit);
    }
    return Action::pass;
}

} // namespace winhost
