#include "engines/upstream.h"

// The upstream client of Windows: WinHTTP, the system's own HTTP client (its TLS, certificate store and proxy
// settings are the ones the user's other programs use), in place of libcurl.

#include "core/api_error.h"
#include "core/platform.h"
#include "core/util.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

using namespace upstream_detail;

namespace {

struct HandleClose {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleClose>;

[[noreturn]] void throwFailure(const UpstreamCall& call, DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT: throwTimedOut(call);
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CONNECTION_ERROR: throwUnreachable(call);
    default: throw ApiError(502, call.what + "通信失败：WinHTTP 错误 " + std::to_string(code));
    }
}

// One request: `headers` are CRLF-separated lines; the body is sent whole.
std::string perform(const UpstreamCall& call, const std::string& headers, const std::string& body) {
    const std::wstring url = widen(call.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
        throw ApiError(502, call.what + "的地址无效（" + redactUrl(call.url) + "），请检查服务的 .env 设置");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty())
        path = L"/";

    // The system's proxy settings, as the user's other programs use them.
    Handle session(WinHttpOpen(L"mirelo-service", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        session.reset(WinHttpOpen(L"mirelo-service", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        throwFailure(call, GetLastError());
    // WinHTTP's limits are per step; the whole call's limit is checked between reads below.
    const int connectMs = std::min(call.timeoutMs, 10000);
    WinHttpSetTimeouts(session.get(), connectMs, connectMs, call.timeoutMs, call.timeoutMs);
    Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection)
        throwFailure(call, GetLastError());
    Handle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request)
        throwFailure(call, GetLastError());
    // A redirect is never followed: the key would go wherever the upstream points.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(call.timeoutMs);
    const std::wstring wideHeaders = widen(headers);
    if (!WinHttpSendRequest(request.get(), wideHeaders.c_str(), DWORD(wideHeaders.size()),
                            const_cast<char*>(body.data()), DWORD(body.size()), DWORD(body.size()), 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        throwFailure(call, GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        throwFailure(call, GetLastError());

    std::string reply;
    char buf[16384];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline)
            throwTimedOut(call);
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), buf, sizeof buf, &got))
            throwFailure(call, GetLastError());
        if (got == 0)
            break;
        if (reply.size() + got > kMaxReplyBytes)
            throwTooLarge(call);
        reply.append(buf, got);
    }
    return answerOf(call, long(status), std::move(reply));
}

std::string authHeaders(const UpstreamCall& call) {
    return call.apiKey.empty() ? std::string() : "Authorization: Bearer " + call.apiKey + "\r\n";
}

// A form field's name or file name inside its quoted header value.
std::string quoted(const std::string& s) {
    std::string out;
    for (const char c : s)
        if (c != '"' && c != '\r' && c != '\n')
            out.push_back(c);
    return out;
}

} // namespace

void initUpstreamClient() {}

std::string postJson(const UpstreamCall& call, const std::string& body) {
    return perform(call, "Content-Type: application/json\r\nAccept: application/json\r\n" + authHeaders(call), body);
}

std::string postMultipart(const UpstreamCall& call, const std::vector<std::pair<std::string, std::string>>& fields,
                          const MultipartFile& file) {
    // The form is built whole: uploads are bounded by the service's request limit, and WinHTTP sends a body of a
    // known length in one call.
    std::ifstream in(file.path, std::ios::binary);
    if (!in)
        throw ApiError(500, "临时音频文件不可读");
    const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string boundary = "mirelo-" + newUuid();
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(name) + "\"\r\n\r\n" + value +
                "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(file.field) + "\"; filename=\"" +
            quoted(file.fileName) + "\"\r\nContent-Type: " + quoted(file.mimeType) + "\r\n\r\n";
    body += audio;
    body += "\r\n--" + boundary + "--\r\n";
    return perform(call,
                   "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nAccept: application/json\r\n" +
                       authHeaders(call),
                   body);
}
