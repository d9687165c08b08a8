/*
 * Stores the onboarding flag in a box that `init` opens from the store. Until the box is open,
 * `onboardingDone` reads as finished and `setOnboardingDone` does nothing.
 */
#include "desktop/desktop_prefs.h"

#include "common/errors.h"
#include "platform/box_store.h"

namespace {
constexpr const char* kOnboardingDone = "onboarding_done";
}

DesktopPrefs& DesktopPrefs::instance() {
    // A function-local static bound to the shared store, built on the first call.
    static DesktopPrefs prefs(&BoxStore::instance());
    return prefs;
}

DesktopPrefs::DesktopPrefs(BoxStore* store) : m_store(store) {}

QCoro::Task<> DesktopPrefs::init() {
    // Repeated `init` calls keep the first box.
    if (!m_box)
        m_box = &m_store->openBox(QStringLiteral("desktop_prefs_v1"));
    co_return;
}

Box& DesktopPrefs::_b() const {
    if (!m_box)
        throw StateError(QStringLiteral("DesktopPrefs 未 init（仅桌面端）"));
    return *m_box;
}

bool DesktopPrefs::onboardingDone() const {
    if (!m_box)
        return true;
    // Only the stored text "1" counts as done; a missing key or any other value reads false.
    return m_box->get(kOnboardingDone) == std::optional<std::string>("1");
}

QCoro::Task<> DesktopPrefs::setOnboardingDone() {
    // Checking `m_box` first makes a call before `init` a no-op rather than a `StateError` from
    // `_b`.
    if (m_box)
        _b().put(kOnboardingDone, "1");
    co_return;
}
