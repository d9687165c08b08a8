#pragma once

// A one-way gate on the event loop: closed until open() is called, then open for good. Coroutines wait on it
// without blocking the loop; a latch that is already open lets them through at once.


#include <memory>
#include <qcoro/qcorotask.h>
#include <utility>
#include <vector>

class Latch {
public:
    bool isOpen() const { return m_open; }
    // Resumes the waiters at once, inside this call, in the order they came.
    void open() {
        if (m_open)
            return;
        m_open = true;
        for (std::coroutine_handle<> waiter : std::exchange(m_waiters, {}))
            waiter.resume();
    }

    // Held by a shared pointer so that the latch outlives every waiter.
    static QCoro::Task<> wait(std::shared_ptr<Latch> latch) {
        if (latch)
            co_await Awaiter{latch.get()};
    }

private:
    struct Awaiter {
        Latch* latch;
        bool await_ready() const noexcept { return latch->m_open; }
        void await_suspend(std::coroutine_handle<> waiter) { latch->m_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };

    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// Runs asynchronous bodies one after the other, in the order they were queued: a body starts only once the one
// queued before it has ended (whether it succeeded or failed).
class SerialQueue {
public:
    template <typename Body>
    QCoro::Task<> run(Body body) {
        auto before = std::exchange(m_tail, std::make_shared<Latch>());
        auto mine = m_tail;
        co_await Latch::wait(before);
        try {
            co_await body();
        } catch (...) {
            mine->open();
            throw;
        }
        mine->open();
    }
    // Whether a body is queued or running.
    bool busy() const { return m_tail && !m_tail->isOpen(); }

private:
    std::shared_ptr<Latch> m_tail;
};
