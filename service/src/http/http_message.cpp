/*
 * Helpers behind HttpRequest and HttpResponse. Header lookups match names without ASCII case and
 * return the first match, while query parameters match exactly. parseRanges turns a Range header
 * into ordered (first, last) pairs. A response carries either an in-memory body or a content
 * reader: setContent drops the reader and setContentProvider empties the body, so the most recent
 * call decides which one serves the content.
 */
#include "http/http_message.h"

#include "core/util.h"

#include <algorithm>
#include <charconv>

namespace {

// Only A–Z are mapped; every other byte, including UTF-8, passes unchanged.
char lowered(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Header names compare without case (ASCII), without copying either.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowered(a[i]) != lowered(b[i]))
            return false;
    return true;
}

const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& name) {
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return &value;
    return nullptr;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

// A decimal of at most 18 digits (no sign, no spaces), or -1.
int64_t decimal(const std::string& s) {
    // At most 18 digits keeps the value below 10^18, inside int64_t, so from_chars cannot overflow
    // here and its result is left unchecked.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

} // namespace

bool HttpRequest::hasHeader(const std::string& name) const {
    return findHeader(headers, name) != nullptr;
}

std::string HttpRequest::header(const std::string& name) const {
    const std::string* v = findHeader(headers, name);
    return v ? *v : std::string();
}

bool HttpRequest::hasParam(const std::string& name) const {
    return std::any_of(params.begin(), params.end(), [&name](const auto& p) { return p.first == name; });
}

std::string HttpRequest::param(const std::string& name) const {
    for (const auto& [key, value] : params)
        if (key == name)
            return value;
    return {};
}

std::optional<std::vector<std::pair<int64_t, int64_t>>> parseRanges(const std::string& header) {
    const std::string h = trimmed(header);
    // Tests the prefix at position 0 only, case-sensitively, so "Bytes=0-1" is refused.
    if (h.rfind("bytes=", 0) != 0)
        return std::nullopt;
    std::vector<std::pair<int64_t, int64_t>> out;
    size_t start = 6;
    for (;;) {
        // A trailing comma leaves an empty part with no dash, which refuses the whole header.
        const size_t comma = h.find(',', start);
        const std::string part = trimmed(std::string_view(h).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                      : comma - start));
        const size_t dash = part.find('-');
        if (dash == std::string::npos)
            return std::nullopt;
        const std::string first = part.substr(0, dash), last = part.substr(dash + 1);
        // An open end becomes -1: "bytes=500-" gives (500,-1), "bytes=-200" gives (-1,200), and
        // "bytes=5-3" is refused because b < a.
        const int64_t a = first.empty() ? -1 : decimal(first);
        const int64_t b = last.empty() ? -1 : decimal(last);
        if ((!first.empty() && a < 0) || (!last.empty() && b < 0) || (first.empty() && last.empty()) ||
            (a >= 0 && b >= 0 && b < a))
            return std::nullopt;
        out.emplace_back(a, b);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
    // Only the first header with a matching name is replaced; later duplicates stay as they are.
    for (auto& [key, v] : headers)
        if (sameName(key, name)) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

bool HttpResponse::hasHeader(const std::string& name) const {
    return findHeader(headers, name) != nullptr;
}

std::string HttpResponse::header(const std::string& name) const {
    const std::string* v = findHeader(headers, name);
    return v ? *v : std::string();
}

void HttpResponse::setContent(std::string content, std::string type) {
    body = std::move(content);
    contentType = std::move(type);
    contentReader = nullptr;
}

void HttpResponse::setContentProvider(size_t length, std::string type, ContentReader reader) {
    body.clear();
    contentType = std::move(type);
    contentLength = length;
    contentReader = std::move(reader);
}
