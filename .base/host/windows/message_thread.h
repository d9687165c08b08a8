#pragma once

// A thread with a Win32 message loop that runs posted tasks in order. Window-bound work (the clipboard owner
// window) and calls back into the application run here, never on the hook thread.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace winhost {

class MessageThread {
public:
    MessageThread();
    ~MessageThread(); // runs the tasks already posted, then ends the thread
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

    void post(std::function<void()> task);
    bool isCurrent() const;

private:
    void drain();
    std::thread m_thread;
    unsigned long m_threadId = 0;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
};

} // namespace winhost
