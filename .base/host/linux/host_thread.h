#pragma once

// The thread of the native host. Everything that can wait on another process (the accessibility bus, another
// client's clipboard, a target reading our text) runs here, on the host's own X connection, so the window of the
// application never waits for it. The application's side awaits the result without blocking its event loop.

#include <QObject>
#include <QThread>
#include <QVariant>
#include <exception>
#include <functional>
#include <qcoro/qcorotask.h>

class HostThread {
public:
    // The one host thread of the process: every accessibility call of the process must come from one thread.
    static HostThread& shared();

    HostThread();
    ~HostThread(); // waits for the job that is running, then stops the thread
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Runs `job` on the host thread, one job at a time in the order of the calls; the result, or the exception
    // the job threw, comes back to the awaiting coroutine. Throws PlatformException when the thread has stopped.
    QCoro::Task<QVariant> run(std::function<QVariant()> job);

    // Runs `job` on the host thread and blocks the caller until it is done (set-up and tear-down only).
    void runBlocking(const std::function<void()>& job);

    // An object living on the host thread (parent for the host's own QObjects, context of its timers).
    QObject* context() const { return m_context; }

private:
    QThread m_thread;
    QObject* m_context = nullptr;
};
