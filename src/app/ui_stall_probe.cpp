#include "app/ui_stall_probe.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 kPeriodNs = 2'000'000;
constexpr qint64 kReportNs = 4'000'000;

qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 epochNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The UI thread's processor time, and the time it spent runnable without a processor (Linux: its schedstat).
struct UiClock {
    qint64 runNs = 0;
    qint64 queuedNs = 0;
};

#ifdef Q_OS_LINUX
qint64 cpuClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

qint64 queuedNs(int schedstat) {
    if (schedstat < 0)
        return 0;
    char buf[128];
    const ssize_t n = pread(schedstat, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    long long run = 0;
    long long wait = 0;
    return std::sscanf(buf, "%lld %lld", &run, &wait) == 2 ? qint64(wait) : 0;
}

int openSchedstat(int tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    return ::open(path, O_RDONLY | O_CLOEXEC);
}
#endif

class Heartbeat : public QEvent {
public:
    static Type kind() {
        static const int type = QEvent::registerEventType();
        return Type(type);
    }
    Heartbeat(qint64 postedNs, UiClock ui, qint64 lateNs) : QEvent(kind()), postedNs(postedNs), ui(ui), lateNs(lateNs) {}

    qint64 postedNs;
    UiClock ui;  // the UI thread's figures when it was posted
    qint64 lateNs; // how late the heartbeat thread woke for it
};

} // namespace

UiStallProbe::UiStallProbe(QObject* parent) : QObject(parent) {}

UiStallProbe::~UiStallProbe() {
    stop();
#ifdef Q_OS_LINUX
    if (m_uiSched >= 0)
        ::close(m_uiSched);
#endif
}

void UiStallProbe::start() {
    if (m_thread.joinable())
        return;
#ifdef Q_OS_LINUX
    // Started on the UI thread: this is the thread watched.
    m_uiTid = int(::syscall(SYS_gettid));
    if (m_uiSched < 0)
        m_uiSched = openSchedstat(m_uiTid);
    const pthread_t ui = pthread_self();
#endif
    m_pending = false;
    m_run = true;
    m_thread = std::thread([this
#ifdef Q_OS_LINUX
                            ,
                            ui
#endif
    ] {
#ifdef Q_OS_LINUX
        // Real-time priority where the system grants it: the heartbeats then keep their time on a loaded machine.
        // Without it the thread's own lateness is reported with each stall.
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        clockid_t uiCpu{};
        const bool haveCpu = pthread_getcpuclockid(ui, &uiCpu) == 0;
        const int schedstat = openSchedstat(m_uiTid);
#endif
        qint64 due = monotonicNs();
        while (m_run) {
            due += kPeriodNs;
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
            const qint64 now = monotonicNs();
            const qint64 late = std::max<qint64>(0, now - due);
            if (late > kPeriodNs)
                due = now; // no burst of heartbeats after a long delay
            if (m_pending.exchange(true))
                continue; // the loop has not answered the last one yet: that one measures this stall
            UiClock ui{};
#ifdef Q_OS_LINUX
            ui.runNs = haveCpu ? cpuClockNs(uiCpu) : 0;
            ui.queuedNs = queuedNs(schedstat);
#endif
            QCoreApplication::postEvent(this, new Heartbeat(monotonicNs(), ui, late), Qt::HighEventPriority);
        }
#ifdef Q_OS_LINUX
        if (schedstat >= 0)
            ::close(schedstat);
#endif
    });
}

void UiStallProbe::stop() {
    if (!m_thread.joinable())
        return;
    m_run = false;
    m_thread.join();
}

bool UiStallProbe::event(QEvent* e) {
    if (e->type() != Heartbeat::kind())
        return QObject::event(e);
    const auto* beat = static_cast<const Heartbeat*>(e);
    const qint64 now = monotonicNs();
    UiClock ui{};
#ifdef Q_OS_LINUX
    ui.runNs = cpuClockNs(CLOCK_THREAD_CPUTIME_ID);
    ui.queuedNs = queuedNs(m_uiSched);
#endif
    m_pending = false;
    const qint64 stall = now - beat->postedNs;
    if (!m_run || stall < kReportNs)
        return true;
    const qint64 running = std::clamp<qint64>(ui.runNs - beat->ui.runNs, 0, stall);
    const qint64 queued = std::clamp<qint64>(ui.queuedNs - beat->ui.queuedNs, 0, stall - running);
    const qint64 blocked = stall - running - queued;
    std::printf("mirelo-ui-stall %lld %.1f %.1f %.1f %.1f %.1f\n", static_cast<long long>(epochNs()), double(stall) / 1e6,
                double(running) / 1e6, double(queued) / 1e6, double(blocked) / 1e6, double(beat->lateNs) / 1e6);
    std::fflush(stdout);
    return true;
}
