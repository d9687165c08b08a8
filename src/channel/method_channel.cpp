#include "channel/method_channel.h"

#include <QHash>
#include <memory>

namespace {

struct Registry {
    // Shared pointers so that a handler replaced while one of its calls is still running stays alive.
    QHash<QString, std::shared_ptr<MethodCallHandler>> host;
    QHash<QString, std::shared_ptr<MethodCallHandler>> app;
};

Registry& registry() {
    static Registry r;
    return r;
}

void setIn(QHash<QString, std::shared_ptr<MethodCallHandler>>& table, const QString& channel, MethodCallHandler h) {
    if (h)
        table.insert(channel, std::make_shared<MethodCallHandler>(std::move(h)));
    else
        table.remove(channel);
}

QString missingText(const QString& method, const QString& channel) {
    return QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel);
}

// Runs one handler. Our own two failure kinds pass as they are; anything else the handler throws means the
// other side failed and reaches the caller as a PlatformException, as it would across a process boundary.
QCoro::Task<QVariant> dispatch(std::shared_ptr<MethodCallHandler> handler, QString channel, QString method,
                               QVariant arguments) {
    if (!handler)
        throw MissingPluginException(missingText(method, channel));
    MethodCall call{method, std::move(arguments)};
    try {
        co_return co_await (*handler)(std::move(call));
    } catch (const MissingPluginException&) {
        throw;
    } catch (const PlatformException&) {
        throw;
    } catch (const std::exception& e) {
        throw PlatformException(QStringLiteral("error"), errorText(e));
    }
}

} // namespace

QString PlatformException::textForm() const {
    const auto orNull = [](const QString& s, bool present) { return present ? s : QStringLiteral("null"); };
    return QStringLiteral("PlatformException(%1, %2, %3, null)")
        .arg(m_code, orNull(message(), !message().isNull()), orNull(m_details.toString(), m_details.isValid()));
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const {
    auto handler = registry().host.value(m_name);
    return dispatch(std::move(handler), m_name, std::move(method), std::move(arguments));
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
    setIn(registry().app, m_name, std::move(handler));
}

namespace MethodChannelHost {

void setHandler(const QString& channel, MethodCallHandler handler) {
    setIn(registry().host, channel, std::move(handler));
}

bool hasHandler(const QString& channel) {
    return registry().host.contains(channel);
}

QCoro::Task<QVariant> invokeApp(QString channel, QString method, QVariant arguments) {
    auto handler = registry().app.value(channel);
    return dispatch(std::move(handler), std::move(channel), std::move(method), std::move(arguments));
}

void reset() {
    registry().host.clear();
    registry().app.clear();
}

} // namespace MethodChannelHost
