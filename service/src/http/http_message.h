#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A request as the route handlers see it, once the server has parsed and checked its head: the method, the path
// with its %XX escapes decoded, the query parameters, the headers, and the parts of the path the route's pattern
// captured. The body is handed to POST handlers on its own.
struct HttpRequest {
    std::string method;
    std::string target; // as sent, undecoded
    std::string path;   // decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> matches; // [0] the whole path, then the pattern's groups
    std::string remoteAddr;

    bool hasHeader(const std::string& name) const;
    // The first value of a header (names compare without case), or "".
    std::string header(const std::string& name) const;
    bool hasParam(const std::string& name) const;
    std::string param(const std::string& name) const;
};

// The byte ranges of a Range header ("bytes=a-b,c-,-n"), in order; each end -1 when left open. nullopt when the
// header is not a byte range list at all.
std::optional<std::vector<std::pair<int64_t, int64_t>>> parseRanges(const std::string& header);

// What a handler answers: a status, headers, and either a body in memory or a reader of a file's bytes (which the
// server serves whole or as the one range the client asked for).
struct HttpResponse {
    using ContentReader = std::function<bool(size_t offset, size_t length, std::string& out)>;

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType;
    size_t contentLength = 0;    // of the reader's content
    ContentReader contentReader; // empty: `body` is the content

    // Sets a header, replacing one of the same name.
    void setHeader(const std::string& name, const std::string& value);
    bool hasHeader(const std::string& name) const;
    std::string header(const std::string& name) const;
    void setContent(std::string content, std::string type);
    void setContentProvider(size_t length, std::string type, ContentReader reader);
};
