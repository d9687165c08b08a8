#include "channel/native_host.h"

#include "common/coro.h"
#include "common/log.h"
#include "insert/insertion_host.h"
#include "native_contract.h"
#include "channel/method_channel.h"
#include "windows_host.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QVariant>
#include <coroutine>
#include <memory>
#include <optional>

// The Windows native host (host/windows, plain Win32) answers both method channels from inside this process. It
// replies on threads of its own; every reply and every call it makes into the application is carried over to the
// event loop here, so the channels' handlers and the application only ever run on the GUI thread.
//
// The insertion channel is served through the typed seam (insertion_host.h): WindowsInsertionHost turns the
// structs into the host's plain values and back. The hotkey channel still passes the host's own values.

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

std::optional<QString> qtText(const std::optional<std::string>& s) {
    return s ? std::optional<QString>(QString::fromStdString(*s)) : std::nullopt;
}

// Runs `f` on the application's event loop.
template <typename F>
void onEventLoop(F&& f) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::forward<F>(f), Qt::QueuedConnection);
}

// co_await of one host call that reports its result through a callback on a host thread: resumes on the event
// loop with that result. `start` makes the call with the callback it is given.
template <typename T>
struct HostCall {
    std::function<void(std::function<void(T)>)> start;
    std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto out = result;
        start([out, waiting](T r) {
            *out = std::move(r);
            onEventLoop([waiting] { waiting.resume(); });
        });
    }
    T await_resume() { return std::move(**result); }
};

MethodCallHandler hotkeyHandler() {
    return [](MethodCall call) -> QCoro::Task<QVariant> {
        const char* channel = native_contract::kHotkeyChannel;
        if (!g_host)
            throw MissingPluginException(QStringLiteral("No host for %1 on channel %2")
                                             .arg(call.method, QString::fromLatin1(channel)));
        const std::string method = call.method.toStdString();
        const winhost::Value args = toHost(call.arguments);
        HostCall<winhost::Reply> pending{[method, args](std::function<void(winhost::Reply)> done) {
            g_host->call(native_contract::kHotkeyChannel, method, args, std::move(done));
        }};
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

// The Windows host's insertion service behind the typed seam.
class WindowsInsertionHost : public InsertionHost {
public:
    explicit WindowsInsertionHost(winhost::WindowsHost& host) : m_host(host) {}

    QCoro::Task<std::optional<DesktopInsertTarget>> captureTarget() override {
        using Captured = std::optional<winhost::WindowsHost::CapturedTarget>;
        winhost::WindowsHost* host = &m_host;
        HostCall<Captured> pending{[host](std::function<void(Captured)> done) { host->captureTarget(std::move(done)); }};
        const Captured c = co_await pending;
        if (!c)
            throw PlatformException(QStringLiteral("no_target"), QStringLiteral("no foreground window"));
        DesktopInsertTarget target;
        target.appId = QString::fromStdString(c->appId);
        target.windowId = QString::number(c->windowId);
        target.elementHint = qtText(c->elementHint);
        target.sessionId = QString::fromStdString(c->sessionId);
        co_return target;
    }

    QCoro::Task<bool> validateTarget(DesktopInsertTarget target) override {
        if (!target.sessionId)
            co_return false;
        winhost::WindowsHost* host = &m_host;
        const std::string sessionId = target.sessionId->toStdString();
        HostCall<bool> pending{
            [host, sessionId](std::function<void(bool)> done) { host->validateTarget(sessionId, std::move(done)); }};
        const bool valid = co_await pending;
        co_return valid;
    }

    QCoro::Task<DesktopInsertResult> insertText(DesktopInsertRequest request) override {
        winhost::WindowsHost* host = &m_host;
        const std::string text = request.text.toStdString();
        std::optional<std::string> sessionId;
        if (request.sessionId)
            sessionId = request.sessionId->toStdString();
        HostCall<winhost::InsertOutcome> pending{[host, text, sessionId](std::function<void(winhost::InsertOutcome)> done) {
            host->insertText(text, sessionId, std::move(done));
        }};
        const winhost::InsertOutcome outcome = co_await pending;
        DesktopInsertResult result;
        result.ok = outcome.ok;
        result.method = desktopInsertMethodFromName(QString::fromStdString(outcome.method));
        if (!outcome.message.empty())
            result.message = QString::fromStdString(outcome.message);
        co_return result;
    }

private:
    winhost::WindowsHost& m_host;
};

WindowsInsertionHost* g_insertion = nullptr; // lives as long as g_host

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
    g_insertion = new WindowsInsertionHost(*g_host);
    MethodChannelHost::setHandler(QString::fromLatin1(native_contract::kHotkeyChannel), hotkeyHandler());
    serveInsertionHost([]() -> InsertionHost* { return g_insertion; });
    // The hook thread and the insertion thread end before the process does, with the hotkey released.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        delete g_insertion;
        g_insertion = nullptr;
        delete g_host;
        g_host = nullptr;
    });
}
