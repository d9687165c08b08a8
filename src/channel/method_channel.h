#pragma once

// In-process method channels between the application and the native host.
//
// A channel is only a name. The host side registers one handler per channel name at start-up
// (MethodChannelHost::setHandler); the application calls it with MethodChannel::invokeMethod. Calls the other way
// (for example a hotkey press reported by the host) reach the handler the application set with
// MethodChannel::setMethodCallHandler, through MethodChannelHost::invokeApp. Values are QVariant maps, texts,
// booleans and numbers; an invalid QVariant is "no reply".
//
// Failures: MissingPluginException when nothing answers the channel (or the handler does not know the method:
// the feature is absent), PlatformException when the other side failed.

#include "common/errors.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <qcoro/qcorotask.h>

struct MethodCall {
    QString method;
    QVariant arguments;
};

using MethodCallHandler = std::function<QCoro::Task<QVariant>(MethodCall)>;

// No handler answers the call: the platform feature is absent.
class MissingPluginException : public AppError {
public:
    explicit MissingPluginException(QString message) : AppError(std::move(message)) {}
    QString textForm() const override { return QStringLiteral("MissingPluginException(") + message() + u')'; }
};

// The other side of the channel failed while handling the call.
class PlatformException : public AppError {
public:
    PlatformException(QString code, QString message = {}, QVariant details = {})
        : AppError(std::move(message)), m_code(std::move(code)), m_details(std::move(details)) {}
    const QString& code() const { return m_code; }
    const QVariant& details() const { return m_details; }
    QString textForm() const override;

private:
    QString m_code;
    QVariant m_details;
};

class MethodChannel {
public:
    explicit MethodChannel(QString name) : m_name(std::move(name)) {}
    const QString& name() const { return m_name; }

    // Calls `method` on the host. Throws MissingPluginException when the host has no handler for this channel
    // or does not implement the method, PlatformException when the host failed.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

    // Sets (or with an empty function, clears) the handler for calls from the host on this channel.
    void setMethodCallHandler(MethodCallHandler handler) const;

private:
    QString m_name;
};

// The host side of every channel of the process.
namespace MethodChannelHost {

// Registers the host's handler of a channel (replacing any earlier one); an empty function removes it.
// A handler throws MissingPluginException for methods it does not implement and PlatformException when it fails.
void setHandler(const QString& channel, MethodCallHandler handler);
bool hasHandler(const QString& channel);

// Calls the application's handler of a channel. Throws MissingPluginException when the application set none.
QCoro::Task<QVariant> invokeApp(QString channel, QString method, QVariant arguments = {});

// Forgets every handler of both sides (tests).
void reset();

} // namespace MethodChannelHost
