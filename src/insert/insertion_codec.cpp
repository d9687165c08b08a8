/*
 * Converts the insertion structs to and from the QVariant values the insertion channel carries,
 * for both ends of the channel. The application side encodes validate and insert arguments and
 * decodes the host's replies, failing with TypeError on a wrong type. The host side decodes
 * arguments by dropping mistyped keys, and encodes replies. Capture replies send a numeric window
 * id as a number, and channelValueText turns it back into text, so the id round-trips as the same
 * decimal string. The method enum maps to and from its channel names in both directions.
 */
#include "insert/insertion_codec.h"

#include "common/errors.h"
#include "common/typed_read.h"
#include "channel/native_contract.h"

#include <QVariantMap>
#include <cmath>

namespace nc = native_contract;

namespace {

QString key(const char* name) {
    return QString::fromLatin1(name);
}

QVariant optionalValue(const std::optional<QString>& s) {
    return s ? QVariant(*s) : QVariant();
}

// An invalid QVariant and a null one both mean the host gave no answer.
bool noReply(const QVariant& v) {
    return !v.isValid() || v.isNull();
}

// The check is on the exact type id, so a QVariantHash or any other container throws TypeError.
QVariantMap replyMap(const QVariant& reply) {
    if (reply.typeId() != QMetaType::QVariantMap)
        throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'Map<String, dynamic>?'")
                            .arg(typeNameOf(reply)));
    return reply.toMap();
}

// The host's side: the text under `name`, nothing when it is absent or of another type.
std::optional<QString> textArg(const QVariant& args, const char* name) {
    // When args is not a map, toMap yields an empty map, so every key reads as absent.
    const QVariant v = args.toMap().value(key(name));
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

// A bool of the insert reply; absent or null is false, another type throws TypeError.
bool optionalFlag(const QVariantMap& map, const char* name) {
    const auto it = map.constFind(key(name));
    if (it == map.constEnd() || it->isNull())
        return false;
    if (it->typeId() != QMetaType::Bool)
        throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'bool?' (key \"%2\")")
                            .arg(typeNameOf(*it), key(name)));
    return it->toBool();
}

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

// clipboardOnly falls out of the switch to the final return, so every path returns a name, even
// for a value outside the enum.
QString desktopInsertMethodName(DesktopInsertMethod method) {
    switch (method) {
    case DesktopInsertMethod::accessibility:
        return key(nc::kMethodAccessibility);
    case DesktopInsertMethod::uia:
        return key(nc::kMethodUia);
    case DesktopInsertMethod::clipboardPaste:
        return key(nc::kMethodClipboardPaste);
    case DesktopInsertMethod::virtualKeyboard:
        return key(nc::kMethodVirtualKeyboard);
    case DesktopInsertMethod::inputMethod:
        return key(nc::kMethodInputMethod);
    case DesktopInsertMethod::clipboardOnly:
        break;
    }
    return key(nc::kMethodClipboardOnly);
}

// Any name not listed here, including an empty one, maps to clipboardOnly.
DesktopInsertMethod desktopInsertMethodFromName(const QString& name) {
    if (name == key(nc::kMethodAccessibility))
        return DesktopInsertMethod::accessibility;
    if (name == key(nc::kMethodUia))
        return DesktopInsertMethod::uia;
    if (name == key(nc::kMethodClipboardPaste))
        return DesktopInsertMethod::clipboardPaste;
    if (name == key(nc::kMethodVirtualKeyboard))
        return DesktopInsertMethod::virtualKeyboard;
    if (name == key(nc::kMethodInputMethod))
        return DesktopInsertMethod::inputMethod;
    return DesktopInsertMethod::clipboardOnly;
}

// Lists and maps recurse element by element. For example, [1, "a", null] gives "[1, a, null]". A
// QVariantMap is ordered by key, so {"b": true, "a": 2} gives "{a: 2, b: true}".
QString channelValueText(const QVariant& value) {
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
    case QMetaType::QVariantMap: {
        QStringList parts;
        const auto map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            parts << it.key() + QStringLiteral(": ") + channelValueText(it.value());
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
    default:
        // For any other type, this falls back to QVariant's own string conversion, which is empty
        // for types it cannot convert.
        return value.toString();
    }
}

namespace insertion_codec {

// All three keys are always written. Absent fields go as an invalid QVariant, which the host's
// textArg reads as absent because its type is not QString.
QVariant encodeValidateArgs(const DesktopInsertTarget& target) {
    QVariantMap args;
    args.insert(key(nc::kKeySessionId), optionalValue(target.sessionId));
    args.insert(key(nc::kKeyAppId), optionalValue(target.appId));
    args.insert(key(nc::kKeyWindowId), optionalValue(target.windowId));
    return args;
}

QVariant encodeInsertArgs(const DesktopInsertRequest& request) {
    QVariantMap args;
    args.insert(key(nc::kKeyText), request.text);
    // The session id key is left out entirely when there is no session, unlike the validate
    // arguments.
    if (request.sessionId)
        args.insert(key(nc::kKeySessionId), *request.sessionId);
    return args;
}

DesktopInsertTarget decodeCaptureReply(const QVariant& reply) {
    // An unanswered capture yields a target with every field absent, not the fallback target.
    if (noReply(reply))
        return DesktopInsertTarget::empty();
    const QVariantMap map = replyMap(reply);
    DesktopInsertTarget t;
    t.appId = optionalText(map, key(nc::kKeyAppId));
    // The window id bypasses the text-only reading: a number such as 12345 becomes "12345", and a
    // null value leaves the id absent.
    const auto w = map.constFind(key(nc::kKeyWindowId));
    if (w != map.constEnd() && !w->isNull())
        t.windowId = channelValueText(*w);
    t.elementHint = optionalText(map, key(nc::kKeyElementHint));
    t.sessionId = optionalText(map, key(nc::kKeySessionId));
    return t;
}

std::optional<bool> decodeValidateReply(const QVariant& reply) {
    if (noReply(reply))
        return std::nullopt;
    if (reply.typeId() != QMetaType::Bool)
        throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'bool?'").arg(typeNameOf(reply)));
    return reply.toBool();
}

std::optional<DesktopInsertResult> decodeInsertReply(const QVariant& reply) {
    if (noReply(reply))
        return std::nullopt;
    const QVariantMap map = replyMap(reply);
    DesktopInsertResult result;
    // A missing "method" defaults to the clipboardOnly name, which then maps back to
    // clipboardOnly.
    result.method = desktopInsertMethodFromName(
        optionalText(map, key(nc::kKeyMethod)).value_or(key(nc::kMethodClipboardOnly)));
    const auto ok = map.constFind(key(nc::kKeyOk));
    // A missing or null "ok" leaves the default of false.
    if (ok != map.constEnd() && !ok->isNull()) {
        if (ok->typeId() != QMetaType::Bool)
            throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'bool?' (key \"ok\")")
                                .arg(typeNameOf(*ok)));
        result.ok = ok->toBool();
    }
    result.message = optionalText(map, key(nc::kKeyMessage));
    result.unconfirmed = optionalFlag(map, nc::kKeyUnconfirmed);
    result.clipboardLost = optionalFlag(map, nc::kKeyClipboardLost);
    return result;
}

DesktopInsertTarget decodeValidateArgs(const QVariant& args) {
    DesktopInsertTarget t;
    t.sessionId = textArg(args, nc::kKeySessionId);
    t.appId = textArg(args, nc::kKeyAppId);
    t.windowId = textArg(args, nc::kKeyWindowId);
    return t;
}

DesktopInsertRequest decodeInsertArgs(const QVariant& args) {
    // A missing or non-text "text" becomes an empty string, which is still passed to the host.
    return {textArg(args, nc::kKeyText).value_or(QString()), textArg(args, nc::kKeySessionId)};
}

QVariant encodeCaptureReply(const std::optional<DesktopInsertTarget>& target) {
    // No target gives an invalid QVariant, which decodeCaptureReply on the other side reads as no
    // reply.
    if (!target)
        return {};
    QVariantMap reply;
    const auto put = [&reply](const char* name, const std::optional<QString>& value) {
        if (value)
            reply.insert(key(name), *value);
    };
    put(nc::kKeyAppId, target->appId);
    if (target->windowId) {
        bool number = false;
        // The id is parsed in base 10. "12345" travels as the number 12345, while "0x1a" or "abc"
        // fail to parse and travel as text.
        const qulonglong handle = target->windowId->toULongLong(&number);
        reply.insert(key(nc::kKeyWindowId), number ? QVariant::fromValue(handle) : QVariant(*target->windowId));
    }
    put(nc::kKeyElementHint, target->elementHint);
    put(nc::kKeySessionId, target->sessionId);
    return reply;
}

QVariant encodeValidateReply(bool valid) {
    // The reply is a bare bool, not a map, matching what decodeValidateReply expects.
    return valid;
}

QVariant encodeInsertReply(const DesktopInsertResult& result) {
    // "method" and "ok" are always present, so the application side never falls back to its
    // defaults for them.
    QVariantMap reply{{key(nc::kKeyMethod), desktopInsertMethodName(result.method)}, {key(nc::kKeyOk), result.ok}};
    if (result.message)
        reply.insert(key(nc::kKeyMessage), *result.message);
    // Written only when set: a reply without them reads as it always has.
    if (result.unconfirmed)
        reply.insert(key(nc::kKeyUnconfirmed), true);
    if (result.clipboardLost)
        reply.insert(key(nc::kKeyClipboardLost), true);
    return reply;
}

} // namespace insertion_codec
