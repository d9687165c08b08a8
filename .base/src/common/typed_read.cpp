/*
 * Names the types of JSON and channel values in the wording of the type errors, and reads optional
 * text fields from either source. A value that is present but not a string throws TypeError with
 * that wording.
 */
#include "common/typed_read.h"

#include "common/errors.h"

namespace {

// Both optionalText overloads throw through here, so JSON and channel maps give the same message.
[[noreturn]] void throwNotText(const QString& typeName, const QString& key) {
    throw TypeError(QStringLiteral("type '%1' is not a subtype of type 'String?' (key \"%2\")").arg(typeName, key));
}

} // namespace

QString typeNameOf(const Json& value) {
    // Signed and unsigned integers are both named int; every kind that is not listed falls to
    // "Null".
    switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QStringLiteral("int");
    case Json::value_t::number_float:
        return QStringLiteral("double");
    case Json::value_t::boolean:
        return QStringLiteral("bool");
    case Json::value_t::array:
        return QStringLiteral("List<dynamic>");
    case Json::value_t::object:
        return QStringLiteral("Map<String, dynamic>");
    case Json::value_t::string:
        return QStringLiteral("String");
    default:
        return QStringLiteral("Null");
    }
}

QString typeNameOf(const QVariant& value) {
    // A null variant is named Null before its type id is looked at.
    if (value.isNull())
        return QStringLiteral("Null");
    switch (value.typeId()) {
    case QMetaType::QString:
        return QStringLiteral("String");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QStringLiteral("int");
    case QMetaType::Double:
    case QMetaType::Float:
        return QStringLiteral("double");
    case QMetaType::Bool:
        return QStringLiteral("bool");
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return QStringLiteral("List<dynamic>");
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return QStringLiteral("Map<String, dynamic>");
    case QMetaType::QByteArray:
        return QStringLiteral("Uint8List");
    default:
        // Types that are not listed give Qt's registered type name.
        return QString::fromLatin1(value.typeName());
    }
}

std::optional<QString> optionalText(const Json& json, const char* key) {
    // Input that is not an object throws before any lookup; an array gives type 'List<dynamic>' is
    // not a subtype of type 'Map<String, dynamic>'.
    if (!json.is_object())
        throw TypeError(
            QStringLiteral("type '%1' is not a subtype of type 'Map<String, dynamic>'").arg(typeNameOf(json)));
    const auto it = json.find(key);
    // A missing key and an explicit null both count as absent.
    if (it == json.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throwNotText(typeNameOf(*it), QString::fromUtf8(key));
    const auto& s = it->get_ref<const std::string&>();
    // The explicit size decodes the whole UTF-8 string, embedded NULs included.
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::optional<QString> optionalText(const QVariantMap& map, const QString& key) {
    const auto it = map.constFind(key);
    if (it == map.constEnd() || it->isNull())
        return std::nullopt;
    // Only an exact QString passes; a number or byte array under the key throws rather than being
    // converted.
    if (it->typeId() != QMetaType::QString)
        throwNotText(typeNameOf(*it), key);
    return it->toString();
}
