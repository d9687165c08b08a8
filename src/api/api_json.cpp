/*
 * Decodes and renders the service's answers. It offers a strict UTF-8 JSON parse whose parser
 * errors become FormatError, a readable text form of any JSON value built without recursion, and
 * charset-aware decoding of raw bodies. The text form relies on numberText to shorten the
 * exponents that dump() writes.
 */
#include "api/api_json.h"

#include "common/errors.h"
#include "platform/charset_fallback.h"

#include <QList>
#include <QStringDecoder>
#include <optional>
#include <variant>
#include <vector>

namespace {

// Numbers as people write them: 42, 1.5, 1e+21, 1e-7 (no zero padding in the exponent).
QString numberText(const Json& v) {
    std::string s = v.dump();
    const auto e = s.find_first_of("eE");
    if (e != std::string::npos) {
        size_t digits = e + 1;
        if (digits < s.size() && (s[digits] == '+' || s[digits] == '-'))
            ++digits;
        // Strips leading zeros of the exponent but keeps its last digit: "1e-07" becomes "1e-7",
        // and "1e+00" becomes "1e+0".
        while (digits + 1 < s.size() && s[digits] == '0')
            s.erase(digits, 1);
    }
    return QString::fromStdString(s);
}

} // namespace

Json parseJsonStrict(const QByteArray& bytes) {
    try {
        // The parser rejects malformed UTF-8 inside strings, and any byte outside ASCII elsewhere is a syntax
        // error, so this is a strict UTF-8 decode and a JSON parse in one pass.
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception& e) {
        // Only the parser's own exceptions become FormatError; anything else passes through
        // unchanged.
        throw FormatError(QString::fromUtf8(e.what()));
    }
}

QString jsonTextForm(const Json& value) {
    // Iterative, so that an answer nested a million levels deep cannot exhaust the stack.
    using Item = std::variant<const Json*, QString>;
    // Stack of pending work: either a value still to render or literal text (a separator or
    // closing bracket) appended when popped. The pointers stay valid because `value` is const and
    // outlives the loop.
    std::vector<Item> todo;
    todo.emplace_back(&value);
    QString out;
    while (!todo.empty()) {
        Item item = std::move(todo.back());
        todo.pop_back();
        if (auto* text = std::get_if<QString>(&item)) {
            out += *text;
            continue;
        }
        const Json& v = *std::get<const Json*>(item);
        switch (v.type()) {
        case Json::value_t::string:
            out += fromStd(v.get_ref<const std::string&>());
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            out += numberText(v);
            break;
        case Json::value_t::array: {
            out += QLatin1Char('[');
            // The bracket is pushed first so it pops last. Elements go on in reverse, with ", "
            // before all but the first, so [1, 2] pops as 1, ", ", 2, "]". An empty array gives
            // "[]".
            todo.emplace_back(QStringLiteral("]"));
            for (auto it = v.rbegin(); it != v.rend(); ++it) {
                todo.emplace_back(&*it);
                if (std::next(it) != v.rend())
                    todo.emplace_back(QStringLiteral(", "));
            }
            break;
        }
        case Json::value_t::object: {
            out += QLatin1Char('{');
            todo.emplace_back(QStringLiteral("}"));
            // Iterators are collected so the entries can be pushed in reverse; each entry pushes
            // its value and then "key: ", so the key pops first.
            std::vector<Json::const_iterator> entries;
            for (auto it = v.begin(); it != v.end(); ++it)
                entries.push_back(it);
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                todo.emplace_back(&(*it).value());
                todo.emplace_back(fromStd((*it).key()) + QStringLiteral(": "));
                if (std::next(it) != entries.rend())
                    todo.emplace_back(QStringLiteral(", "));
            }
            break;
        }
        default:
            out += QStringLiteral("null");
            break;
        }
    }
    return out;
}

QString decodeBodyText(const QByteArray& body, const QByteArray& contentType) {
    // Only the first charset parameter counts: its name is matched case-insensitively, surrounding
    // quotes are dropped and the value is lowercased, so `text/plain; Charset="UTF-8"` gives
    // "utf-8". An empty or quoted-empty value falls back to the default.
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    QByteArray charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        charset = param.mid(eq + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        charset = charset.toLower();
        break;
    }
    // An empty Content-Type gives an empty media type, and so Latin-1.
    if (charset.isEmpty())
        charset = mediaType == "application/json" ? QByteArrayLiteral("utf-8") : QByteArrayLiteral("iso-8859-1");

    QStringDecoder decoder(charset.constData(), QStringConverter::Flag::Stateless);
    if (!decoder.isValid()) {
        // Names Qt does not know go to the system's converters; if those do not know the name
        // either, the bytes are read as Latin-1 instead of failing.
        const std::optional<CharsetDecoding> system = decodeWithSystemCharset(charset, body);
        if (!system)
            return QString::fromLatin1(body);
        if (system->invalid)
            throw FormatError(QStringLiteral("Invalid %1 data in the response body").arg(QString::fromLatin1(charset)));
        return system->text;
    }
    QString text = decoder.decode(body);
    // Any decoding error in the chosen charset throws, and the partial text is discarded.
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid %1 data in the response body").arg(QString::fromLatin1(charset)));
    return text;
}
