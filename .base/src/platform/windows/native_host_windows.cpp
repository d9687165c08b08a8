#include "platform/native_host.h"

#include "common/coro.h"
#include "common/log.h"
#include "native_contract.h"
#include "platform/channel/method_channel.h"
#include "windows_host.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QVariant>
#include <coroutine>
#include <memory>

// The Windows native host (host/windows, plain Win32) answers both method channels from inside this process. It
// replies on threads of its own; every reply and every call it makes into the application is carried over to the
// event loop here, so the channels' handlers and the application only ever run on the GUI thread.

namespace {

winhost::WindowsHost* g_host = nullptr; // from registerNativeHost() until the application quits

winhost::Value toHost(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return {};
    case QMetaType::Bool:
        return winhost::Value(v.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return winhost::Value(std::int64_t(v.toLongLong()));
    case QMetaType::QVariantMap: {
        winhost::ValueMap m;
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            m.emplace(it.key().toStdString(), toHost(it.value()));
        return winhost::Value(std::move(m));
    }
    default:
        return winhost::Value(v.toString().toStdString());
    }
}

QVariant fromHost(const winhost::Value& v) {
    if (const bool* b = v.asBool())
        return *b;
    if (const std::int64_t* i = v.asInt())
        return qint64(*i);
    if (const std::string* s = v.asText())
        return QString::fromStdString(*s);
    if (const winhost::ValueMap* m = v.asMap()) {
        QVariantMap map;
        for (const auto& [key, value] : *m)
            map.insert(QString::fromStdString(key), fromHost(value));
        return map;
    }
    return {};
}

// Runs `f` on the application's event loop.
template <typename F>
void onEventLoop(F&& f) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::forward<F>(f), Qt::QueuedConnection);
}

// co_await of one host call: resumes on the event loop with the host's reply.
struct HostCall {
    std::string channel;
    std::string method;
    winhost::Value args;
    std::shared_ptr<winhost::Reply> reply = std::make_shared<winhost::Reply>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto out = reply;
        g_host->call(channel, method, args, [out, waiting](winhost::Reply r) {
            *out = std::move(r);
            onEventLoop([waiting] { waiting.resume(); });
        });
    }
    winhost::Reply await_resume() { return std::move(*reply); }
};

MethodCallHandler handlerFor(const char* channel) {
    return [channel](MethodCall call) -> QCoro::Task<QVariant> {
        if (!g_host)
            throw MissingPluginException(QStringLiteral("No host for %1 on channel %2")
                                             .arg(call.method, QString::fromLatin1(channel)));
        HostCall pending{channel, call.method.toStdString(), toHost(call.arguments)};
        const winhost::Reply reply = co_await pending;
        switch (reply.kind) {
        case winhost::Reply::Kind::success:
            co_return fromHost(reply.value);
        case winhost::Reply::Kind::notImplemented:
            throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2")
                                             .arg(call.method, QString::fromLatin1(channel)));
        case winhost::Reply::Kind::error:
            break;
        }
        throw PlatformException(QString::fromStdString(reply.errorCode), QString::fromStdString(reply.errorMessage));
    };
}

// A call from the host (a hotkey press). Without a handler in the application the press is simply not wanted.
QCoro::Task<> callApp(QString channel, QString method, QVariant args) {
    try {
        co_await MethodChannelHost::invokeApp(std::move(channel), std::move(method), std::move(args));
    } catch (const MissingPluginException&) {
    }
}

} // namespace

void registerNativeHost() {
    if (g_host)
        return;
    winhost::WindowsHost::Options options;
    options.log = [](const std::string& line) {
        const QString entry = QString::fromStdString(line);
        onEventLoop([entry] { debugLog(entry); });
    };
    g_host = new winhost::WindowsHost(
        [](const std::string& channel, const std::string& method, const winhost::Value& args) {
            const QString c = QString::fromStdString(channel);
            const QString m = QString::fromStdString(method);
            const QVariant a = fromHost(args);
            onEventLoop([c, m, a] { fireAndForget(callApp(c, m, a), QStringLiteral("NativeHost call failed: ")); });
        },
        std::move(options));
    MethodChannelHost::setHandler(QString::fromLatin1(native_contract::kHotkeyChannel),
                                  handlerFor(native_contract::kHotkeyChannel));
    MethodChannelHost::setHandler(QString::fromLatin1(native_contract::kInsertChannel),
                                  handlerFor(native_contract::kInsertChannel));
    // The hook thread and the insertion thread end before the process does, with the hotkey released.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        delete g_host;
        g_host = nullptr;
    });
}
