#pragma once

#include <qcoro/qcorotask.h>

class Box;
class BoxStore;

// Desktop preferences in the box "desktop_prefs_v1": for now only whether the first-run guide was finished.
class DesktopPrefs {
public:
    static DesktopPrefs& instance();
    explicit DesktopPrefs(BoxStore* store);

    QCoro::Task<> init();
    bool isOpen() const { return m_box != nullptr; }
    // True when no box is open (the guide is then never shown automatically).
    bool onboardingDone() const;
    QCoro::Task<> setOnboardingDone();
    // The open box; StateError "DesktopPrefs 未 init（仅桌面端）" before init.
    Box& _b() const;

private:
    BoxStore* m_store;
    Box* m_box = nullptr;
};
