/*
 * Sends the application's insertion requests to the native host over a method channel. It
 * remembers the last captured target so that later validation and insertion can name its session.
 * captureTarget should run before insertText; otherwise the request carries no session id. A
 * missing host or a platform error degrades at each step: capture yields the fallback target,
 * validation answers true, and insertion copies the text to the clipboard locally.
 */
#include "insert/insertion_port.h"

#include "common/log.h"
#include "insert/insertion_codec.h"

#include <QClipboard>
#include <QGuiApplication>

namespace nc = native_contract;

namespace {

QString key(const char* name) {
    return QString::fromLatin1(name);
}

} // namespace

// Only MissingPluginException and PlatformException are caught. A TypeError from decoding reaches
// the caller before _target is assigned, so the previous target stays.
QCoro::Task<DesktopInsertTarget> DesktopInsertionPort::captureTarget() {
    try {
        const QVariant reply = co_await m_channel.invokeMethod(key(nc::kCaptureTarget));
        auto target = insertion_codec::decodeCaptureReply(reply);
        _target = target;
        co_return target;
    } catch (const MissingPluginException&) {
        _target = DesktopInsertTarget::fallback();
    } catch (const PlatformException& e) {
        debugLogError(QStringLiteral("DesktopInsertionPort.captureTarget: "), e);
        _target = DesktopInsertTarget::fallback();
    }
    // A named copy: GCC 12 moves from a dereferenced member in a co_return expression.
    DesktopInsertTarget kept = *_target;
    co_return kept;
}

QCoro::Task<bool> DesktopInsertionPort::validateTarget() {
    // Without a capture, the host is not asked at all.
    if (!_target)
        co_return false;
    const QVariant args = insertion_codec::encodeValidateArgs(*_target);
    try {
        const QVariant reply = co_await m_channel.invokeMethod(key(nc::kValidateTarget), args);
        // A null reply counts as valid, so that dictation is not blocked when the host cannot
        // tell.
        co_return insertion_codec::decodeValidateReply(reply).value_or(true);
    } catch (const MissingPluginException&) {
    } catch (const PlatformException&) {
    }
    co_return true;
}

QCoro::Task<DesktopInsertResult> DesktopInsertionPort::insertText(QString text) {
    if (text.isEmpty())
        co_return DesktopInsertResult::emptyText();
    // This is the session of the last capture. After a failed capture it is "clipboard-fallback",
    // which is sent like any other id.
    DesktopInsertRequest request{text, _target ? _target->sessionId : std::nullopt};
    QVariant reply;
    try {
        reply = co_await m_channel.invokeMethod(key(nc::kInsertText), insertion_codec::encodeInsertArgs(request));
    } catch (const MissingPluginException&) {
        // Clearing the reply makes decodeInsertReply return nothing, which routes to the local
        // copy below. A malformed reply, by contrast, throws TypeError to the caller.
        reply = QVariant();
    } catch (const PlatformException& e) {
        debugLogError(QStringLiteral("DesktopInsertionPort.insertText: "), e);
        reply = QVariant();
    }
    std::optional<DesktopInsertResult> result = insertion_codec::decodeInsertReply(reply);
    if (!result)
        co_return co_await _clipboardOnly(text);
    co_return *result;
}

QCoro::Task<DesktopInsertResult> DesktopInsertionPort::_clipboardOnly(QString text) {
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    co_return DesktopInsertResult::localCopy();
}

// The insertion result, even a failed one, is discarded. A TypeError from insertText still
// propagates out of commitText.
QCoro::Task<> DesktopImeChannel::commitText(QString text) {
    (void)co_await m_port->insertText(std::move(text));
}
