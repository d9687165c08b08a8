/*
 * Runs posted tasks in order on a private thread with a Win32 message loop. post() queues a task
 * under the mutex and wakes the loop with a thread message, which makes the loop call drain().
 */
#include "message_thread.h"

#include <future>

#include <windows.h>

namespace winhost {

namespace {
constexpr UINT kMsgRun = WM_APP + 0x32;
}

MessageThread::MessageThread() {
    std::promise<unsigned long> started;
    auto startedFuture = started.get_future();
    m_thread = std::thread([this, &started] {
        MSG msg;
        // Makes the thread's message queue exist before its id is published, so a
        // PostThreadMessageW right after construction is not lost.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        started.set_value(GetCurrentThreadId());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr && msg.message == kMsgRun) {
                drain();
            } else {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        // After WM_QUIT, runs tasks posted before the destructor asked the loop to end.
        drain();
    });
    m_threadId = startedFuture.get();
}

MessageThread::~MessageThread() {
    PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    m_thread.join();
}

void MessageThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    PostThreadMessageW(m_threadId, kMsgRun, 0, 0);
}

bool MessageThread::isCurrent() const {
    return GetCurrentThreadId() == m_threadId;
}

void MessageThread::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs outside the lock, so a task may post further tasks without deadlocking.
        task();
    }
}

} // namespace winhost
