#pragma once

// The values that travel over the hotkey channel, without Qt: nothing, a bool, an integer, a UTF-8 text or a map
// of text keys. The Windows application converts these to and from its channel values. (The insertion calls are
// typed: WindowsHost::captureTarget, validateTarget and insertText.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace winhost {

struct Value;
using ValueMap = std::map<std::string, Value>;

struct Value {
    std::variant<std::monostate, bool, std::int64_t, std::string, ValueMap> v;

    Value() = default;
    Value(bool b) : v(b) {}
    Value(std::int64_t i) : v(i) {}
    Value(std::uint64_t u) : v(static_cast<std::int64_t>(u)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(ValueMap m) : v(std::move(m)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v); }
    const bool* asBool() const { return std::get_if<bool>(&v); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v); }
    const std::string* asText() const { return std::get_if<std::string>(&v); }
    const ValueMap* asMap() const { return std::get_if<ValueMap>(&v); }

    bool operator==(const Value&) const = default;
};

// The text under `key`, or nothing when the key is missing or holds another type.
inline std::optional<std::string> textOf(const ValueMap& m, const char* key) {
    const auto it = m.find(key);
    if (it == m.end())
        return std::nullopt;
    if (const std::string* s = it->second.asText())
        return *s;
    return std::nullopt;
}

// The outcome of one method call, as a method channel reports it: a value, a platform error, or "not implemented".
struct Reply {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::success;
    Value value;
    std::string errorCode;
    std::string errorMessage;

    static Reply success(Value v) { return {Kind::success, std::move(v), {}, {}}; }
    static Reply error(std::string code, std::string message) {
        return {Kind::error, {}, std::move(code), std::move(message)};
    }
    static Reply notImplemented() { return {Kind::notImplemented, {}, {}, {}}; }
};

} // namespace winhost
