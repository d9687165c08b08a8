/*
 * Implements the upstream calls with libcurl's easy interface, one handle per call. postJson and
 * postMultipart build the handle, header list and body, each owned by a unique_ptr so it is freed
 * however the call ends. They then hand over to perform, which sets the shared options, runs the
 * transfer and maps curl's errors to ApiError before answerOf judges the status. collect caps the
 * reply at kMaxReplyBytes, and initUpstreamClient must run once before any thread calls these.
 */
#include "engines/upstream.h"

// The upstream client of Linux and other Unix systems: libcurl.

#include "core/api_error.h"

#include <curl/curl.h>

#include <memory>

using namespace upstream_detail;

namespace {

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    const size_t n = size * count;
    // Returning fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR, which perform
    // turns into throwTooLarge; with 16 MiB minus 10 bytes already held, a 16-byte chunk is
    // refused.
    if (out->size() + n > kMaxReplyBytes)
        return 0; // aborts the transfer: an answer this large is not one we asked for
    out->append(data, n);
    return n;
}

std::string perform(CURL* curl, const UpstreamCall& call, curl_slist* headers) {
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    // Keeps curl from using signals for its timeouts, which matters when several threads call at
    // once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeoutMs));
    // Connecting gets at most 10 seconds: a 5000 ms call waits 5000 ms to connect, a 30000 ms call
    // only 10000, while the whole transfer keeps the full limit.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(call.timeoutMs, 10000)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The answer comes only from the configured URL, and only http and https URLs are taken.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty string offers every encoding curl supports and decodes the reply, so collect caps
    // the decoded size.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

    // Timeout, unreachable and too-large are checked before the catch-all, so each gets its own
    // status and wording.
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OPERATION_TIMEDOUT)
        throwTimedOut(call);
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
        throwUnreachable(call);
    if (rc == CURLE_WRITE_ERROR)
        throwTooLarge(call);
    if (rc == CURLE_OUT_OF_MEMORY)
        throw ApiError(503, kNoResources);
    if (rc != CURLE_OK)
        throw ApiError(502, call.what + "通信失败：" + curl_easy_strerror(rc));

    // Should no status be read it stays 0, which answerOf reports as a failure like any non-2xx
    // status.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return answerOf(call, status, std::move(reply));
}

// Without a key no Authorization header is sent.
curl_slist* authHeaders(const UpstreamCall& call, curl_slist* list) {
    if (!call.apiKey.empty())
        list = curl_slist_append(list, ("Authorization: Bearer " + call.apiKey).c_str());
    // No "Expect: 100-continue" round trip before the body.
    return curl_slist_append(list, "Expect:");
}

} // namespace

void initUpstreamClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string postJson(const UpstreamCall& call, const std::string& body) {
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl)
        throw ApiError(503, kNoResources); // curl_easy_init fails only for want of memory
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    list = curl_slist_append(list, "Accept: application/json");
    std::unique_ptr<curl_slist, SlistFree> headers(authHeaders(call, list));
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // curl does not copy this buffer, so the body must outlive perform; the explicit size also
    // lets it hold zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return perform(curl.get(), call, headers.get());
}

std::string postMultipart(const UpstreamCall& call, const std::vector<std::pair<std::string, std::string>>& fields,
                          const MultipartFile& file) {
    // curl allocates every piece of the form: one it cannot have is a resource limit (503), like any other.
    auto noMemory = [] { return ApiError(503, kNoResources); };
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl)
        throw noMemory();
    // Declared after the handle, so it is freed first, before the handle it was made for.
    std::unique_ptr<curl_mime, MimeFree> mime(curl_mime_init(curl.get()));
    if (!mime)
        throw noMemory();
    // Plain fields go in the given order, before the file part.
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        if (!part || curl_mime_name(part, name.c_str()) != CURLE_OK ||
            curl_mime_data(part, value.data(), value.size()) != CURLE_OK)
            throw noMemory();
    }
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part || curl_mime_name(part, file.field.c_str()) != CURLE_OK)
        throw noMemory();
    // The file is read during the transfer; a failure other than memory means it cannot be opened,
    // hence 500.
    if (const CURLcode rc = curl_mime_filedata(part, file.path.c_str()); rc != CURLE_OK)
        throw rc == CURLE_OUT_OF_MEMORY ? noMemory() : ApiError(500, "临时音频文件不可读");
    curl_mime_filename(part, file.fileName.c_str());
    curl_mime_type(part, file.mimeType.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
    // No Content-Type is set here: with a MIME post curl writes the multipart type and its
    // boundary itself.
    std::unique_ptr<curl_slist, SlistFree> headers(
        authHeaders(call, curl_slist_append(nullptr, "Accept: application/json")));
    return perform(curl.get(), call, headers.get());
}
