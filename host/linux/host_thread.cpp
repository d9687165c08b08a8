#include "host/linux/host_thread.h"

#include "channel/method_channel.h"

#include <QFutureWatcher>
#include <QPromise>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace {

struct Outcome {
    QVariant value;
    std::exception_ptr error;
};

} // namespace

HostThread& HostThread::shared() {
    static HostThread thread;
    return thread;
}

HostThread::HostThread() {
    m_thread.setObjectName(QStringLiteral("mirelo-native-host"));
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread.start();
}

HostThread::~HostThread() {
    QObject* ctx = m_context;
    // The context and its children go on the thread they live on.
    runBlocking([ctx] { delete ctx; });
    m_thread.quit();
    m_thread.wait();
}

void HostThread::runBlocking(const std::function<void()>& job) {
    if (QThread::currentThread() == &m_thread) {
        job();
        return;
    }
    QObject* ctx = m_context;
    QMetaObject::invokeMethod(ctx, [&job] { job(); }, Qt::BlockingQueuedConnection);
}

namespace {

// What the awaiting side holds while a job runs. Passed to the coroutine as a plain pointer: GCC 12 can destroy a
// coroutine's by-value parameters twice, which frees what a job's captured texts still share.
struct Pending {
    QFuture<Outcome> future;
};

QCoro::Task<QVariant> awaitJob(Pending* pending) {
    const std::unique_ptr<Pending> owned(pending);
    QFuture<Outcome> future = pending->future;
    // One finished() per future: this wait cannot be woken twice. The coroutine resumes inside the watcher's own
    // signal, so the watcher goes later, never from inside that signal.
    auto* watcher = new QFutureWatcher<Outcome>;
    watcher->setFuture(future);
    if (!future.isFinished())
        co_await qCoro(watcher, &QFutureWatcher<Outcome>::finished);
    watcher->deleteLater();
    if (future.isCanceled() || future.resultCount() == 0)
        throw PlatformException(QStringLiteral("host_stopped"), QStringLiteral("the native host has stopped"));
    const Outcome o = future.result();
    if (o.error)
        std::rethrow_exception(o.error);
    const QVariant value = o.value;
    co_return value;
}

} // namespace

QCoro::Task<QVariant> HostThread::run(std::function<QVariant()> job) {
    auto promise = std::make_shared<QPromise<Outcome>>();
    auto* pending = new Pending{promise->future()};
    promise->start();
    const bool posted = QMetaObject::invokeMethod(
        m_context,
        [promise, job = std::move(job)] {
            Outcome o;
            try {
                o.value = job();
            } catch (...) {
                o.error = std::current_exception();
            }
            promise->addResult(std::move(o));
            promise->finish();
        },
        Qt::QueuedConnection);
    if (!posted)
        promise->finish(); // no result: the awaiting side reports the host as stopped
    return awaitJob(pending);
}
