#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// Strict reading of request bodies. Every failure is an ApiError with a 4xx status and a `detail` that names the
// problem and the key.
using json = nlohmann::json;

// The body as a JSON object: 400 when it is not UTF-8 JSON or not an object. `body` may be consumed (moved from).
json parseRequestObject(std::string& body);

// A request body whose large audio value stays where it arrived. `object` holds every other key, and
// "audio_base64" as an empty string when the value was cut out of `raw` (at audioAt, audioLength bytes); a body
// that does not allow this (escapes in the value, odd layout) is parsed in full and audioAt is npos.
struct AudioRequest {
    json object;
    std::string raw;
    size_t audioAt = std::string::npos;
    size_t audioLength = 0;
};
AudioRequest parseAudioRequest(std::string&& body);

// A string under `key`; 422 when it is missing, null or another type.
std::string requireString(json& object, const char* key);
// Checks that `key` holds a string without copying it; 422 otherwise.
void requireStringType(const json& object, const char* key);
// Same as requireString, moved out of the object (for large values such as audio).
std::string takeString(json& object, const char* key);
std::optional<std::string> optionalString(const json& object, const char* key);
std::optional<int64_t> optionalNonNegativeInt(const json& object, const char* key);
std::optional<bool> optionalBool(const json& object, const char* key);

// The optional "hotwords" list (terms the user wants kept as written): strings, at most kMaxHotwords of at most
// kMaxHotwordChars each; empty and repeated entries are dropped. 422 for another type or a list over the limits.
inline constexpr size_t kMaxHotwords = 5000;
inline constexpr size_t kMaxHotwordChars = 64;
std::vector<std::string> optionalHotwords(const json& object);

// A text the engines accept: not longer than `maxChars` code points (422 otherwise).
void requireMaxLength(const std::string& text, const char* key, size_t maxChars);
