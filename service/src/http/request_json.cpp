#include "http/request_json.h"

#include "core/api_error.h"

#include <set>

namespace {
std::string missing(const char* key) {
    return std::string("缺少字段 ") + key;
}
std::string wrongType(const char* key, const char* type) {
    return std::string("字段 ") + key + " 应为" + type;
}
const json* find(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}
} // namespace

namespace {
// Nesting deeper than any request of the service needs. Checked on the text before parsing, so that a body of
// brackets never becomes a tree: each level costs the parser far more than the byte that opened it.
constexpr int kMaxDepth = 32;

void requireShallow(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                throw ApiError(400, "请求体的 JSON 嵌套太深（最多 " + std::to_string(kMaxDepth) + " 层）");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}
} // namespace

json parseRequestObject(std::string& body) {
    requireShallow(body);
    json value;
    try {
        value = json::parse(body);
    } catch (const json::exception&) {
        // Not only syntax: a number too large for any type ("1e999999") fails as out_of_range.
        throw ApiError(400, "请求体不是有效的 UTF-8 JSON");
    }
    body.clear();
    body.shrink_to_fit();
    if (!value.is_object())
        throw ApiError(400, "请求体应为 JSON 对象");
    return value;
}

std::string requireString(json& object, const char* key) {
    requireStringType(object, key);
    return object[key].get<std::string>();
}

void requireStringType(const json& object, const char* key) {
    const json* v = find(object, key);
    if (!v)
        throw ApiError(422, missing(key));
    if (!v->is_string())
        throw ApiError(422, wrongType(key, "字符串"));
}

std::string takeString(json& object, const char* key) {
    requireStringType(object, key);
    return std::move(object[key].get_ref<std::string&>());
}

std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* v = find(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw ApiError(422, wrongType(key, "字符串"));
    return v->get<std::string>();
}

std::optional<int64_t> optionalNonNegativeInt(const json& object, const char* key) {
    const json* v = find(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
    if (!v->is_number_integer())
        throw ApiError(422, wrongType(key, "整数"));
    const int64_t n = v->get<int64_t>();
    if (n < 0)
        throw ApiError(422, wrongType(key, "非负整数"));
    return n;
}

std::optional<bool> optionalBool(const json& object, const char* key) {
    const json* v = find(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        throw ApiError(422, wrongType(key, "true 或 false"));
    return v->get<bool>();
}

void requireMaxLength(const std::string& text, const char* key, size_t maxChars) {
    size_t chars = 0;
    for (unsigned char c : text)
        chars += (c & 0xc0) != 0x80;
    if (chars > maxChars)
        throw ApiError(422, std::string("字段 ") + key + " 太长（最多 " + std::to_string(maxChars) + " 个字）");
}

std::vector<std::string> optionalHotwords(const json& object) {
    const json* v = find(object, "hotwords");
    std::vector<std::string> out;
    if (!v)
        return out;
    if (!v->is_array())
        throw ApiError(422, wrongType("hotwords", "文字列表"));
    if (v->size() > kMaxHotwords)
        throw ApiError(422, "字段 hotwords 太多（最多 " + std::to_string(kMaxHotwords) + " 个）");
    std::set<std::string> seen;
    for (const json& item : *v) {
        if (!item.is_string())
            throw ApiError(422, wrongType("hotwords", "文字列表"));
        const std::string& word = item.get_ref<const std::string&>();
        requireMaxLength(word, "hotwords 的一项", kMaxHotwordChars);
        if (word.find_first_not_of(" \t\r\n") == std::string::npos || !seen.insert(word).second)
            continue;
        out.push_back(word);
    }
    return out;
}

namespace {
bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
} // namespace

AudioRequest parseAudioRequest(std::string&& body) {
    // Base64 holds no quote and no backslash, so the value runs from the quote after the key to the next quote.
    // The rest of the body is parsed on its own with the value left empty; when that object reads back the value
    // as "", the cut was the top-level key and not text inside another string.
    static const std::string key = "\"audio_base64\"";
    // With the key's text more than once (a duplicate key, or the text inside another value) the body is parsed
    // in full, so that which value counts is decided by the JSON reader alone (the last of duplicates).
    const size_t first = body.find(key);
    const bool once = first != std::string::npos && body.find(key, first + 1) == std::string::npos;
    for (size_t at = once ? first : std::string::npos; at != std::string::npos; at = body.find(key, at + 1)) {
        size_t i = at + key.size();
        while (i < body.size() && isJsonSpace(body[i]))
            ++i;
        if (i >= body.size() || body[i] != ':')
            continue;
        ++i;
        while (i < body.size() && isJsonSpace(body[i]))
            ++i;
        if (i >= body.size() || body[i] != '"')
            continue;
        const size_t start = i + 1;
        const size_t end = body.find_first_of("\"\\", start);
        if (end == std::string::npos || body[end] != '"')
            break;
        std::string rest = body.substr(0, start) + body.substr(end);
        requireShallow(rest);
        json object;
        try {
            object = json::parse(rest);
        } catch (const json::exception&) {
            break;
        }
        if (!object.is_object())
            throw ApiError(400, "请求体应为 JSON 对象");
        const auto it = object.find("audio_base64");
        if (it == object.end() || !it->is_string() || !it->get_ref<const std::string&>().empty())
            break;
        return AudioRequest{std::move(object), std::move(body), start, end - start};
    }
    AudioRequest out;
    out.object = parseRequestObject(body);
    return out;
}
