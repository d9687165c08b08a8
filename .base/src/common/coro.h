#pragma once

// Coroutine helpers shared by the whole code base.

#include "common/log.h"

#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

// Runs a task to completion in a nested event loop and returns its value or rethrows its exception.
// (QCoro::waitFor of QCoro 0.8 never returns when the task throws; always use this instead.)
template <typename T>
T syncWait(QCoro::Task<T>&& task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr& err) -> QCoro::Task<> {
            try {
                co_await t;
            } catch (...) {
                err = std::current_exception();
            }
        }(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr& err, std::optional<T>& out) -> QCoro::Task<> {
            try {
                out.emplace(co_await t);
            } catch (...) {
                err = std::current_exception();
            }
        }(std::move(task), error, result));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Starts a task without waiting for it. An exception escaping a detached task would end the process, so any
// failure is written to the debug log with `logPrefix` instead.
inline void fireAndForget(QCoro::Task<> task, QString logPrefix = QStringLiteral("unhandled error: ")) {
    [](QCoro::Task<> t, QString prefix) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (const std::exception& e) {
            debugLogError(prefix, e);
        } catch (...) {
            debugLog(prefix + QStringLiteral("unknown error"));
        }
    }(std::move(task), std::move(logPrefix));
}
