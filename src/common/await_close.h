#pragma once

// Waiting for a window-like object to close. QCoro's signal awaiter never resumes when the sender is destroyed
// first (a dialog whose parent window goes away); this one resumes with nothing in that case, so the waiting
// coroutine ends instead of being left suspended for ever.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace await_close_detail {

template <typename T, typename Arg> struct SignalAwaiter {
    using Value = std::remove_cvref_t<Arg>;
    QPointer<T> object;
    void (T::*signal)(Arg);
    std::optional<Value> result;

    bool await_ready() const noexcept { return !object; }
    void await_suspend(std::coroutine_handle<> handle) {
        auto done = std::make_shared<bool>(false);
        auto finish = [this, handle, done](std::optional<Value> value) {
            if (*done)
                return;
            *done = true;
            result = std::move(value);
            // Resume from the event loop, not from inside the emission (the sender may be deleted by then).
            QTimer::singleShot(0, [handle] { handle.resume(); });
        };
        QObject::connect(object.data(), signal, [finish](Arg value) { finish(Value(value)); });
        QObject::connect(object.data(), &QObject::destroyed, [finish] { finish(std::nullopt); });
    }
    std::optional<Value> await_resume() noexcept { return std::move(result); }
};

} // namespace await_close_detail

// The argument of the next emission of `signal`, or nothing when `object` is destroyed (or already gone) before it
// emits.
template <typename T, typename S, typename Arg>
requires std::is_base_of_v<S, T> QCoro::Task<std::optional<std::remove_cvref_t<Arg>>>
nextEmission(T* object, void (S::*signal)(Arg)) {
    // A named awaiter: GCC 12 mishandles brace-initialised temporaries inside co_await (the QPointer in it was
    // released twice).
    await_close_detail::SignalAwaiter<S, Arg> awaiter{QPointer<S>(object), signal, std::nullopt};
    auto result = co_await awaiter;
    co_return result;
}

// The value of the next emission of `signal` (for example QDialog::finished), or nothing when `object` is
// destroyed (or already gone) before it emits.
template <typename T, typename S>
    requires std::is_base_of_v<S, T>
QCoro::Task<std::optional<int>> waitForClose(T* object, void (S::*signal)(int)) {
        auto waiting = nextEmission(object, signal);
        const std::optional<int> result = co_await std::move(waiting);
        co_return result;
}
