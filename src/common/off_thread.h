#pragma once

// Work that takes longer than a frame (reading and encoding large audio) runs on a pool thread while the event
// loop goes on; the caller waits for it like for any other asynchronous step.

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>

// Runs `fn` on `pool` (the global thread pool when null) and returns its result (or rethrows its exception) on the
// caller's thread. `fn` must not touch widgets or other objects of the user-interface thread; whatever it
// references has to stay alive until the task completes (a suspended coroutine frame does). A pool of one thread
// runs its tasks in the order they were given.
template <typename F> auto runOffEventLoop(F fn, QThreadPool* pool = nullptr) -> QCoro::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    (pool ? pool : QThreadPool::globalInstance())->start([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                promise->addResult(fn());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    if constexpr (std::is_void_v<R>) {
        co_await future;
    } else {
        R result = co_await future;
        co_return result;
    }
}
