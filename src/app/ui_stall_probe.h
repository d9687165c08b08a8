#pragma once

#include <QObject>
#include <atomic>
#include <thread>

// Measures how long the UI thread's event loop keeps a posted event waiting, and why, for the dictation trace.
//
// A timer on the UI thread cannot tell a loop that is working from one that is not given a processor: on a busy
// machine both make it fire late. Here a thread of its own (real-time scheduled where the system allows it) posts a
// heartbeat every 2 ms, marked with the time it was posted and the UI thread's scheduler figures of that moment;
// the loop answers it when it gets to it and compares. A stall is split into the time the UI thread ran (our code
// working), waited in the run queue for a processor (the machine's load) and was asleep outside the loop (our code
// waiting synchronously, e.g. on another process). Each stall of 4 ms or more is printed as
//   mirelo-ui-stall <epoch ns> <stall ms> <running ms> <waiting for a processor ms> <blocked ms> <probe late ms>
// where the last figure is how late the heartbeat thread itself was in posting (the stall may be that much longer).
class UiStallProbe : public QObject {
public:
    explicit UiStallProbe(QObject* parent = nullptr);
    ~UiStallProbe() override;

    void start();
    void stop();
    bool isActive() const { return m_thread.joinable(); }

protected:
    bool event(QEvent* e) override;

private:
    void watch();

    std::thread m_thread;
    std::atomic<bool> m_run{false};
    std::atomic<bool> m_pending{false}; // a heartbeat is waiting for the loop
    int m_uiTid = 0;
    int m_uiSched = -1; // the UI thread's schedstat, read by the loop itself
};
