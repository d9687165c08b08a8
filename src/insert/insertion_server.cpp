/*
 * Serves the insertion channel on the host side. Each incoming call looks up the current
 * InsertionHost, decodes the call's arguments, awaits the matching host method, and encodes its
 * result as the reply. An unknown method name or a vanished host becomes MissingPluginException.
 * Exceptions thrown by the host itself propagate unchanged to the channel.
 */
#include "channel/native_contract.h"
#include "insert/insertion_codec.h"
#include "insert/insertion_host.h"
#include "channel/method_channel.h"

namespace nc = native_contract;

namespace {

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// One call: the arguments decoded, the host asked, its answer encoded. Each job is awaited in a statement of its
// own: GCC 12 destroys temporaries of a co_await expression twice.
QCoro::Task<QVariant> answer(InsertionHost& host, MethodCall call) {
    // Dispatch compares the method name against each of the three contract names in turn.
    if (call.method == key(nc::kCaptureTarget)) {
        QCoro::Task<std::optional<DesktopInsertTarget>> job = host.captureTarget();
        const std::optional<DesktopInsertTarget> target = co_await job;
        co_return insertion_codec::encodeCaptureReply(target);
    }
    if (call.method == key(nc::kValidateTarget)) {
        QCoro::Task<bool> job = host.validateTarget(insertion_codec::decodeValidateArgs(call.arguments));
        const bool valid = co_await job;
        co_return insertion_codec::encodeValidateReply(valid);
    }
    if (call.method == key(nc::kInsertText)) {
        QCoro::Task<DesktopInsertResult> job = host.insertText(insertion_codec::decodeInsertArgs(call.arguments));
        const DesktopInsertResult result = co_await job;
        co_return insertion_codec::encodeInsertReply(result);
    }
    // Any other method name reaches this line and fails the same way as an absent handler would.
    throw MissingPluginException(
        QStringLiteral("No implementation found for method %1 on channel %2").arg(call.method, key(nc::kInsertChannel)));
}

} // namespace

void serveInsertionHost(std::function<InsertionHost*()> find) {
    // find runs on every call, not once at registration, so a host replaced or destroyed later is
    // picked up.
    MethodChannelHost::setHandler(key(nc::kInsertChannel), [find = std::move(find)](MethodCall call) {
        InsertionHost* host = find();
        if (!host)
            throw MissingPluginException(QStringLiteral("insertion service is gone"));
        // answer keeps a reference to the host across its co_await, so the host must stay alive
        // until the call completes.
        return answer(*host, std::move(call));
    });
}
