/*
 * Runs page coroutines detached, with failures labelled by the concrete state class name, and
 * commits text through the input channel before asking for a snack bar.
 */
#include "features/common/page_state.h"

#include "common/coro.h"
#include "insert/ime_channel.h"

void PageState::launch(QCoro::Task<> operation) {
    fireAndForget(std::move(operation), metaObject()->className() + QStringLiteral(" failed: "));
}

QCoro::Task<> PageState::commitText(std::shared_ptr<ImeChannel> ime, QString text, QString done) {
    const auto self = guard();
    auto committing = ime->commitText(text);
    co_await std::move(committing);
    // Nothing is emitted if the state went away while the commit ran.
    if (!self)
        co_return;
    Q_EMIT snackBarRequested(done);
}
