#pragma once

// The service container: process-lifetime entries keyed by constant provider objects.
//
//  - Provider<T>: a plain entry, created on first read and kept for the container's life.
//  - StateNotifierProvider<N>: an entry holding a notifier (a QObject with a state value that emits changed()).
//  - FutureProvider<T>: an asynchronous entry read as an AsyncValue<T>. invalidate() recomputes it while the
//    previous value stays readable; when computations overlap, the latest one wins.
//
// Tests build a container with overrides that replace an entry's factory before anything reads it.

#include "common/errors.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>
#include <vector>

class ProviderContainer;

// Emits changed() whenever its entry's value changes.
class ProviderEntryBase : public QObject {
    Q_OBJECT
public:
    ~ProviderEntryBase() override;
    std::function<void()> onDispose;
Q_SIGNALS:
    void changed();
};

// The three states of an asynchronous value. While a recomputation runs, `isLoading` is true and the previous
// data or error stays readable.
template <typename T>
struct AsyncValue {
    std::optional<T> data;
    std::exception_ptr error;
    bool isLoading = true;

    bool hasData() const { return data.has_value(); }
    bool hasError() const { return error != nullptr; }
    QString errorText() const {
        if (!error)
            return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return ::errorText(e);
        } catch (...) {
            return QStringLiteral("unknown error");
        }
    }
};

template <typename T>
struct Provider {
    std::function<std::shared_ptr<T>(ProviderContainer&)> create;
    // Runs when the container lets go of the entry; it gets a reference of its own, so work it starts may
    // outlive the container.
    std::function<void(std::shared_ptr<T>)> dispose = {};
};

template <typename N>
struct StateNotifierProvider {
    std::function<std::shared_ptr<N>(ProviderContainer&)> create;
};

template <typename T>
struct FutureProvider {
    std::function<QCoro::Task<T>(ProviderContainer&)> compute;
};

namespace provider_detail {

template <typename T>
class ValueEntry : public ProviderEntryBase {
public:
    std::shared_ptr<T> value;
};

template <typename T>
class FutureEntry : public ProviderEntryBase {
public:
    AsyncValue<T> value;
    quint64 generation = 0;
    std::function<QCoro::Task<T>(ProviderContainer&)> compute;
};

} // namespace provider_detail

class ProviderContainer : public QObject {
    Q_OBJECT
public:
    explicit ProviderContainer(QObject* parent = nullptr) : QObject(parent) {}
    ~ProviderContainer() override;

    // Replaces the factory of an entry (tests). Must be called before the entry is first read.
    template <typename T>
    void overrideProvider(const Provider<T>& p, std::type_identity_t<std::function<std::shared_ptr<T>(ProviderContainer&)>> create) {
        m_overrides[&p] = std::make_shared<std::function<std::shared_ptr<T>(ProviderContainer&)>>(std::move(create));
    }
    template <typename T>
    void overrideWithValue(const Provider<T>& p, std::shared_ptr<T> value) {
        overrideProvider(p, [value](ProviderContainer&) { return value; });
    }
    template <typename N>
    void overrideProvider(const StateNotifierProvider<N>& p,
                          std::type_identity_t<std::function<std::shared_ptr<N>(ProviderContainer&)>> create) {
        m_overrides[&p] = std::make_shared<std::function<std::shared_ptr<N>(ProviderContainer&)>>(std::move(create));
    }
    template <typename T>
    void overrideProvider(const FutureProvider<T>& p,
                          std::type_identity_t<std::function<QCoro::Task<T>(ProviderContainer&)>> compute) {
        m_overrides[&p] = std::make_shared<std::function<QCoro::Task<T>(ProviderContainer&)>>(std::move(compute));
    }

    // Plain entries: the value, created on first read.
    template <typename T>
    T& read(const Provider<T>& p) {
        return *valueEntry(p).value;
    }
    template <typename T>
    std::shared_ptr<T> readShared(const Provider<T>& p) {
        return valueEntry(p).value;
    }

    // State-notifier entries: the notifier itself; its state() and its changed() signal.
    template <typename N>
    N& read(const StateNotifierProvider<N>& p) {
        auto& e = entry<provider_detail::ValueEntry<N>>(&p, [&](provider_detail::ValueEntry<N>& fresh) {
            fresh.value = factoryFor(p)(*this);
            QObject::connect(fresh.value.get(), &N::changed, &fresh, &ProviderEntryBase::changed);
        });
        return *e.value;
    }

    // Future entries: the current AsyncValue; the first read starts the computation.
    template <typename T>
    const AsyncValue<T>& read(const FutureProvider<T>& p) {
        return futureEntry(p).value;
    }

    // Waits for the value of a future entry (starting it if needed) and returns it, or throws its error.
    template <typename T>
    QCoro::Task<T> readFuture(const FutureProvider<T>& p) {
        auto* e = &futureEntry(p);
        QPointer<ProviderEntryBase> guard(e);
        while (e->value.isLoading) {
            co_await waitForSettle(e);
            if (!guard)
                throw StateError(QStringLiteral("container disposed"));
        }
        if (e->value.error)
            std::rethrow_exception(e->value.error);
        co_return *e->value.data;
    }

    // Recomputes a future entry while its old value stays readable.
    template <typename T>
    void invalidate(const FutureProvider<T>& p) {
        auto it = m_entries.find(&p);
        if (it == m_entries.end())
            return; // never read: it will compute on first read
        auto* e = static_cast<provider_detail::FutureEntry<T>*>(it->second.get());
        start(e);
    }
    // A plain entry is built anew on its next read (with the override in force then). read() has handed out
    // references to the old value that callers may still hold, so the old entry is retired, not destroyed: it
    // lives, and is disposed, with the container.
    template <typename T>
    void invalidate(const Provider<T>& p) {
        auto it = m_entries.find(&p);
        if (it == m_entries.end())
            return;
        m_retired.push_back(std::move(it->second));
        m_entries.erase(it);
    }

    // Calls `callback` (on `context`'s life) every time the entry changes. Reading is up to the callback.
    template <typename P>
    QMetaObject::Connection listen(const P& p, QObject* context, std::function<void()> callback) {
        ensure(p);
        return QObject::connect(m_entries.at(&p).get(), &ProviderEntryBase::changed, context, std::move(callback));
    }


private:
    template <typename T>
    void ensure(const Provider<T>& p) { (void)valueEntry(p); }
    template <typename N>
    void ensure(const StateNotifierProvider<N>& p) { (void)read(p); }
    template <typename T>
    void ensure(const FutureProvider<T>& p) { (void)futureEntry(p); }

    template <typename E, typename Init>
    E& entry(const void* key, Init&& init) {
        auto it = m_entries.find(key);
        if (it != m_entries.end())
            return static_cast<E&>(*it->second);
        auto fresh = std::make_unique<E>();
        init(*fresh);
        auto& ref = *fresh;
        m_entries.emplace(key, std::move(fresh));
        return ref;
    }

    template <typename P>
    auto factoryFor(const P& p) -> std::remove_cvref_t<decltype(p.create)> {
        using F = std::remove_cvref_t<decltype(p.create)>;
        auto it = m_overrides.find(&p);
        if (it != m_overrides.end())
            return *std::static_pointer_cast<F>(it->second);
        return p.create;
    }

    template <typename T>
    provider_detail::ValueEntry<T>& valueEntry(const Provider<T>& p) {
        return entry<provider_detail::ValueEntry<T>>(&p, [&](provider_detail::ValueEntry<T>& fresh) {
            fresh.value = factoryFor(p)(*this);
            if (p.dispose && !m_overrides.count(&p)) {
                auto value = fresh.value;
                auto dispose = p.dispose;
                fresh.onDispose = [value, dispose] { dispose(value); };
            }
        });
    }

    template <typename T>
    provider_detail::FutureEntry<T>& futureEntry(const FutureProvider<T>& p) {
        bool created = false;
        auto& e = entry<provider_detail::FutureEntry<T>>(&p, [&](provider_detail::FutureEntry<T>& fresh) {
            using F = std::function<QCoro::Task<T>(ProviderContainer&)>;
            auto it = m_overrides.find(&p);
            fresh.compute = it != m_overrides.end() ? *std::static_pointer_cast<F>(it->second) : p.compute;
            created = true;
        });
        if (created)
            start(&e);
        return e;
    }

    template <typename T>
    void start(provider_detail::FutureEntry<T>* e) {
        const quint64 gen = ++e->generation;
        e->value.isLoading = true;
        Q_EMIT e->changed();
        run(e, gen);
    }

    // Computes one generation; a result that arrives after a newer generation started is dropped.
    template <typename T>
    QCoro::Task<> run(provider_detail::FutureEntry<T>* e, quint64 gen) {
        QPointer<ProviderEntryBase> guard(e);
        std::optional<T> result;
        std::exception_ptr error;
        try {
            result = co_await e->compute(*this);
        } catch (...) {
            error = std::current_exception();
        }
        if (!guard || e->generation != gen)
            co_return;
        if (error) {
            e->value.error = error;
            e->value.data.reset();
        } else {
            e->value.data = std::move(result);
            e->value.error = nullptr;
        }
        e->value.isLoading = false;
        Q_EMIT e->changed();
    }

    QCoro::Task<> waitForSettle(ProviderEntryBase* e);

    std::map<const void*, std::unique_ptr<ProviderEntryBase>> m_entries;
    std::vector<std::unique_ptr<ProviderEntryBase>> m_retired; // invalidated plain entries, see invalidate()
    std::map<const void*, std::shared_ptr<void>> m_overrides;
};
