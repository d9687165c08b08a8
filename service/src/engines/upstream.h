#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Calls to an OpenAI-compatible upstream over the platform's HTTP client (libcurl; WinHTTP on Windows). A failure
// of the upstream becomes an ApiError the client can act on: 504 when it did not answer in time, 502 when it could
// not be reached, refused the key, or failed.
// `what` names the upstream in those details ("语音识别服务", "语言模型服务"). The key never appears in a detail.
struct UpstreamCall {
    std::string url;
    std::string apiKey;
    int timeoutMs = 30000;
    std::string what;
};

struct MultipartFile {
    std::string field;
    std::filesystem::path path;
    std::string fileName;
    std::string mimeType;
};

// POSTs JSON and returns the body of a 2xx answer.
std::string postJson(const UpstreamCall& call, const std::string& body);

// POSTs multipart/form-data (plain fields, then the file streamed from disk) and returns the body of a 2xx answer.
std::string postMultipart(const UpstreamCall& call, const std::vector<std::pair<std::string, std::string>>& fields,
                          const MultipartFile& file);

// Once per process, before any thread calls the functions above.
void initUpstreamClient();

// Shared by the platform clients.
namespace upstream_detail {
inline constexpr size_t kMaxReplyBytes = 16u << 20; // an answer larger than this is not one we asked for
// The body of a 2xx answer; any other status becomes the ApiError the client can act on.
std::string answerOf(const UpstreamCall& call, long status, std::string reply);
[[noreturn]] void throwTimedOut(const UpstreamCall& call);
[[noreturn]] void throwUnreachable(const UpstreamCall& call);
[[noreturn]] void throwTooLarge(const UpstreamCall& call);
} // namespace upstream_detail
