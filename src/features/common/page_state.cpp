#include "features/common/page_state.h"

#include "common/coro.h"

void PageState::launch(QCoro::Task<> operation) {
    fireAndForget(std::move(operation), metaObject()->className() + QStringLiteral(" failed: "));
}
