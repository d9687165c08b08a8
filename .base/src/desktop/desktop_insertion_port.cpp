/*
 * Connects dictation to the host's insertion service. `captureTarget` stores the focused target in
 * `_target`. `validateTarget` and `insertText` then send its ids back to the host. Each reply is
 * checked against the expected type, and a mismatch throws `TypeError` out of the calling
 * coroutine. `insertText` falls back to writing the system clipboard locally when the host is
 * missing, reports a platform error, or answers null. `channelValueText` turns arbitrary reply
 * values into text and is used for the window id.
 */
#include "desktop/desktop_insertion_port.h"

#include "common/log.h"
#include "common/typed_read.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantMap>
#include <cmath>

namespace nc = native_contract;

namespace {

// Turns the Latin-1 contract constants into the `QString` keys and names used on the channel.
QString key(const char* name) {
    return QString::fromLatin1(name);
}

// An absent field becomes a null `QVariant`, so its key is still sent, just with a null value.
QVariant optionalValue(const std::optional<QString>& s) {
    return s ? QVariant(*s) : QVariant();
}

// Whole numbers below 1e21 print with a trailing ".0" (3 gives "3.0"); all others use up to 17
// significant digits (0.1 gives "0.10000000000000001", 1e21 gives "1e+21").
QString doubleText(double d) {
    if (std::isnan(d))
        return QStringLiteral("NaN");
    if (std::isinf(d))
        return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    if (d == std::trunc(d) && std::fabs(d) < 1e21)
        return QString::number(d, 'f', 0) + QStringLiteral(".0");
    return QString::number(d, 'g', 17);
}

} // namespace

QString desktopInsertMethodName(DesktopInsertMethod method) {
    switch (method) {
    case DesktopInsertMethod::accessibility:
        return key(nc::kMethodAccessibility);
    case DesktopInsertMethod::uia:
        return key(nc::kMethodUia);
    case DesktopInsertMethod::clipboardPaste:
        return key(nc::kMethodClipboardPaste);
    case DesktopInsertMethod::clipboardOnly:
        // Breaking to the shared return means any value not listed above also yields the
        // clipboard-only name.
        break;
    }
    return key(nc::kMethodClipboardOnly);
}

QString channelValueText(const QVariant& value) {
    // Checked before the type switch, so a null of any type prints "null".
    if (value.isNull())
        return QStringLiteral("null");
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        // Signed types go through `toLongLong` and unsigned ones through `toULongLong`, so large
        // unsigned values never print as negative.
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
        return QString::number(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return doubleText(value.toDouble());
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const auto& v : value.toList())
            parts << channelValueText(v);
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    // A `QVariantMap` iterates in key order, so {"b": 1, "a": true} prints as "{a: true, b: 1}";
    // nested lists and maps recurse.
    case QMetaType::QVariantMap: {
        QStringList parts;
        const auto map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            parts << it.key() + QStringLiteral(": ") + channelValueText(it.value());
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
    default:
        // Any other type falls back to `QVariant::toString`, which gives an empty text for types
        // without a string conversion.
        return value.toString();
    }
}

DesktopInsertTarget DesktopInsertTarget::fromMap(const QVariant& reply) {
    if (!reply.isValid() || reply.isNull())
        return empty();
    if (reply.typeId() != QMetaType::QVariantMap)
        throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'Map<String, dynamic>?'")
                            .arg(typeNameOf(reply)));
    const auto map = reply.toMap();
    DesktopInsertTarget t;
    t.appId = optionalText(map, key(nc::kKeyAppId));
    const auto w = map.constFind(key(nc::kKeyWindowId));
    // A non-null window id of any type is kept in text form, for example the integer 42 becomes
    // "42".
    if (w != map.constEnd() && !w->isNull())
        t.windowId = channelValueText(*w);
    t.elementHint = optionalText(map, key(nc::kKeyElementHint));
    t.sessionId = optionalText(map, key(nc::kKeySessionId));
    return t;
}

QCoro::Task<DesktopInsertTarget> DesktopInsertionPort::captureTarget() {
    try {
        const QVariant reply = co_await m_channel.invokeMethod(key(nc::kCaptureTarget));
        // A `TypeError` from parsing is not caught here, so it reaches the caller and leaves the
        // earlier `_target` unchanged.
        auto target = DesktopInsertTarget::fromMap(reply);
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
    // Without a captured target the host is not asked at all.
    if (!_target)
        co_return false;
    QVariantMap args;
    // All three keys are always sent; missing fields go as nulls.
    args.insert(key(nc::kKeySessionId), optionalValue(_target->sessionId));
    args.insert(key(nc::kKeyAppId), optionalValue(_target->appId));
    args.insert(key(nc::kKeyWindowId), optionalValue(_target->windowId));
    try {
        const QVariant reply = co_await m_channel.invokeMethod(key(nc::kValidateTarget), args);
        // A null answer counts as still valid.
        if (!reply.isValid() || reply.isNull())
            co_return true;
        // This `TypeError` is thrown inside the try but matches neither handler, so it reaches the
        // caller.
        if (reply.typeId() != QMetaType::Bool)
            throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'bool?'")
                                .arg(typeNameOf(reply)));
        co_return reply.toBool();
    } catch (const MissingPluginException&) {
    } catch (const PlatformException&) {
    }
    // Reached only after a missing host or a platform error, which both count as valid.
    co_return true;
}

QCoro::Task<DesktopInsertResult> DesktopInsertionPort::insertText(QString text) {
    // Empty text touches neither the host nor the clipboard.
    if (text.isEmpty())
        co_return DesktopInsertResult::emptyText();
    QVariantMap args;
    args.insert(key(nc::kKeyText), text);
    // The session id is added only when a target was captured and carries one, so a port that
    // never captures never sends it.
    if (_target && _target->sessionId)
        args.insert(key(nc::kKeySessionId), *_target->sessionId);
    QVariant reply;
    try {
        reply = co_await m_channel.invokeMethod(key(nc::kInsertText), args);
    } catch (const MissingPluginException&) {
        reply = QVariant();
    } catch (const PlatformException& e) {
        debugLogError(QStringLiteral("DesktopInsertionPort.insertText: "), e);
        reply = QVariant();
    }
    // A null reply, including one left by the two handled errors, makes the port copy locally; any
    // other exception has already left the coroutine.
    if (!reply.isValid() || reply.isNull())
        co_return co_await _clipboardOnly(text);
    // This check runs outside the try, so a non-map reply always reaches the caller as
    // `TypeError`.
    if (reply.typeId() != QMetaType::QVariantMap)
        throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'Map<String, dynamic>?'")
                            .arg(typeNameOf(reply)));
    const auto map = reply.toMap();

    DesktopInsertResult result;
    // A missing method key and any unrecognised method name both end up as clipboard-only.
    const auto methodText = optionalText(map, key(nc::kKeyMethod)).value_or(key(nc::kMethodClipboardOnly));
    if (methodText == key(nc::kMethodAccessibility))
        result.method = DesktopInsertMethod::accessibility;
    else if (methodText == key(nc::kMethodUia))
        result.method = DesktopInsertMethod::uia;
    else if (methodText == key(nc::kMethodClipboardPaste))
        result.method = DesktopInsertMethod::clipboardPaste;
    else
        result.method = DesktopInsertMethod::clipboardOnly;

    const auto ok = map.constFind(key(nc::kKeyOk));
    // An absent or null "ok" leaves the default false; only a non-null non-boolean throws.
    if (ok != map.constEnd() && !ok->isNull()) {
        if (ok->typeId() != QMetaType::Bool)
            throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'bool?' (key \"ok\")")
                                .arg(typeNameOf(*ok)));
        result.ok = ok->toBool();
    }
    result.message = optionalText(map, key(nc::kKeyMessage));
    co_return result;
}

QCoro::Task<DesktopInsertResult> DesktopInsertionPort::_clipboardOnly(QString text) {
    // Writes only the general clipboard, not the selection, and always reports success.
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    co_return DesktopInsertResult::localCopy();
}

QCoro::Task<> DesktopImeChannel::commitText(QString text) {
    (void)co_await m_port->insertText(std::move(text));
}
