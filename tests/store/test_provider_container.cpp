/*
 * Tests ProviderContainer. Plain providers build their value lazily, once per container, can be
 * overridden with a value, and rebuild on the next read after invalidation without freeing
 * references already handed out. Notifier providers report through listen only when the state
 * actually changes. Future providers expose loading, data and error states, and the latest
 * computation wins. The namespace counters created, computations and delays show how often a
 * factory ran, so tests reset them first.
 */
#include "common/coro.h"
#include "providers/providers.h"
#include "store/local_store.h"

#include <QTest>
#include <algorithm>
#include <qcoro/qcorotimer.h>

namespace {

struct Counter {
    int id;
};
int created = 0;
// Numbers each Counter with the running count, so id 1 is the first value built since the last
// reset.
const Provider<Counter> counterProvider{[](ProviderContainer&) { return std::make_shared<Counter>(Counter{++created}); }};

class Count : public QObject {
    Q_OBJECT
public:
    int state() const { return m_state; }
    // Emits changed only for a different value, which notifierNotifiesOnlyOnChange counts on.
    void set(int v) {
        if (v == m_state)
            return;
        m_state = v;
        Q_EMIT changed();
    }
Q_SIGNALS:
    void changed();

private:
    int m_state = 0;
};
const StateNotifierProvider<Count> countProvider{[](ProviderContainer&) { return std::make_shared<Count>(); }};

// Each computation waits `delays[n]` ms and yields n.
QList<int> delays;
int computations = 0;
QCoro::Task<int> delayedCompute(ProviderContainer&) {
    // Computations are numbered in start order. delays.value gives 0 ms for numbers with no listed
    // delay.
    const int n = computations++;
    QTimer t;
    t.start(delays.value(n, 0));
    co_await t;
    // The error path is reached by setting computations to 99 before the first read.
    if (n == 99)
        throw ServiceError(QStringLiteral("boom"));
    co_return n;
}
const FutureProvider<int> futureProvider{delayedCompute};

} // namespace

class ProviderContainerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void plainEntryCreatedOnceOnFirstRead() {
        created = 0;
        ProviderContainer c;
        QCOMPARE(created, 0);
        Counter& a = c.read(counterProvider);
        Counter& b = c.read(counterProvider);
        QCOMPARE(&a, &b);
        QCOMPARE(created, 1);
        ProviderContainer other;
        // An override value is used in place of the factory, so created does not change.
        other.overrideWithValue(counterProvider, std::make_shared<Counter>(Counter{42}));
        QCOMPARE(other.read(counterProvider).id, 42);
        QCOMPARE(created, 1);
    }

    // Invalidating a plain entry builds it anew on the next read, while a reference taken before stays valid
    // (under AddressSanitizer a freed value would be caught here), and the old value is disposed only with the
    // container.
    void invalidatedPlainEntryKeepsHeldReferences() {
        created = 0;
        auto disposed = std::make_shared<QList<int>>();
        const Provider<Counter> disposing{[](ProviderContainer&) { return std::make_shared<Counter>(Counter{++created}); },
                                          [disposed](std::shared_ptr<Counter> c) { disposed->append(c->id); }};
        {
            ProviderContainer c;
            // Invalidating before any read has no effect, so the following read builds the value
            // with id 1.
            c.invalidate(disposing); // never read: nothing to do
            Counter& held = c.read(disposing);
            c.invalidate(disposing);
            QCOMPARE(held.id, 1);
            held.id = 7; // still the caller's to use
            QCOMPARE(c.read(disposing).id, 2);
            QVERIFY(&c.read(disposing) != &held);
            QCOMPARE(*disposed, QList<int>{});
            // An override set after the invalidation applies to the rebuilt entry.
            c.invalidate(disposing);
            c.overrideWithValue(disposing, std::make_shared<Counter>(Counter{42}));
            QCOMPARE(c.read(disposing).id, 42);
            QCOMPARE(held.id, 7);
        }
        std::sort(disposed->begin(), disposed->end());
        // Destroying the container disposed the held value (changed to 7) and the rebuilt value 2,
        // but not the override 42. The list is sorted because the test does not fix the disposal
        // order.
        QCOMPARE(*disposed, (QList<int>{2, 7}));
    }

    void localStoreEntryIsTheSingleton() {
        ProviderContainer c;
        QCOMPARE(&c.read(localStoreProvider), &LocalStore::instance());
    }

    void notifierNotifiesOnlyOnChange() {
        ProviderContainer c;
        int calls = 0;
        c.listen(countProvider, this, [&] { ++calls; });
        c.read(countProvider).set(1);
        c.read(countProvider).set(1);
        c.read(countProvider).set(2);
        QCOMPARE(calls, 2);
        QCOMPARE(c.read(countProvider).state(), 2);
    }

    void futureKeepsOldValueWhileRecomputingAndLatestWins() {
        computations = 0;
        // Computation 0 finishes at once, computation 1 after 200 ms and computation 2 after 10
        // ms, so the later computation finishes first.
        delays = {0, 200, 10};
        ProviderContainer c;
        QVERIFY(c.read(futureProvider).isLoading);
        QCOMPARE(syncWait(c.readFuture(futureProvider)), 0);
        QCOMPARE(*c.read(futureProvider).data, 0);

        c.invalidate(futureProvider); // slow computation (1)
        c.invalidate(futureProvider); // fast computation (2) started later
        const auto& v = c.read(futureProvider);
        QVERIFY(v.isLoading);
        QCOMPARE(*v.data, 0); // old value still readable
        QCOMPARE(syncWait(c.readFuture(futureProvider)), 2);
        QTest::qWait(300); // let the slow one finish: it must not overwrite
        QCOMPARE(*c.read(futureProvider).data, 2);
        QVERIFY(!c.read(futureProvider).isLoading);
    }

    void futureErrorAndOverride() {
        computations = 99;
        delays.clear();
        ProviderContainer c;
        QVERIFY_THROWS_EXCEPTION(ServiceError, syncWait(c.readFuture(futureProvider)));
        // errorText puts "Exception: " before the thrown message.
        QCOMPARE(c.read(futureProvider).errorText(), QStringLiteral("Exception: boom"));

        ProviderContainer o;
        // The override replaces the async computation itself, so this container never reaches
        // delayedCompute.
        o.overrideProvider(futureProvider, [](ProviderContainer&) -> QCoro::Task<int> { co_return 7; });
        QCOMPARE(syncWait(o.readFuture(futureProvider)), 7);
    }
};

QTEST_GUILESS_MAIN(ProviderContainerTest)
#include "test_provider_container.moc"
