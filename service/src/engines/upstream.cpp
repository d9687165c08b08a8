/*
 * Turns what an upstream HTTP exchange produced into either the reply body or an ApiError whose
 * detail the client can act on. answerOf passes a 2xx body through; for any other status it builds
 * a detail from the upstream's name, the status, a hint for common statuses and the upstream's own
 * message. The throw helpers cover a timeout, an unreachable host and an oversized reply, and the
 * platform clients call them once their transfer has ended.
 */
#include "engines/upstream.h"

#include "core/api_error.h"
#include "core/util.h"

#include <nlohmann/json.hpp>

// What both platforms' clients (upstream_unix.cpp: libcurl, upstream_win.cpp: WinHTTP) make of an answer.

namespace {

// The upstream's own explanation, when it gives one in the usual {"error": {"message": ...}} shape.
std::string upstreamMessage(const std::string& body) {
    // Any parse failure or type mismatch falls through to the empty return, so a non-JSON error
    // page adds nothing to the detail.
    try {
        const auto j = nlohmann::json::parse(body);
        if (j.is_object()) {
            const auto e = j.find("error");
            if (e != j.end()) {
                if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
                    return (*e)["message"].get<std::string>();
                if (e->is_string())
                    return e->get<std::string>();
            }
            // A top-level string "detail" is tried only when "error" gave no string.
            const auto d = j.find("detail");
            if (d != j.end() && d->is_string())
                return d->get<std::string>();
        }
    } catch (const std::exception&) {
    }
    return {};
}

} // namespace

namespace upstream_detail {

std::string answerOf(const UpstreamCall& call, long status, std::string reply) {
    if (status >= 200 && status <= 299)
        return reply;
    // The key is masked before the snippet is taken, so a key the upstream echoes back does not
    // reach the client.
    std::string message = safeSnippet(maskSecret(upstreamMessage(reply), call.apiKey), 300);
    std::string detail = call.what + "返回 HTTP " + std::to_string(status);
    if (status == 401 || status == 403)
        detail += "：密钥无效或没有权限，请检查服务的 .env 里的 API KEY";
    else if (status == 429)
        detail += "：请求太多或额度不足，请稍后重试";
    else if (status == 408 || status == 504)
        detail += "：上游处理超时，请稍后重试";
    if (!message.empty())
        detail += "（" + message + "）";
    // Only 408 and 504 become 504; every other non-2xx status, including 401, 403 and 429, becomes
    // 502.
    throw ApiError(status == 408 || status == 504 ? 504 : 502, detail);
}

void throwTimedOut(const UpstreamCall& call) {
    // Rounds up: 1500 ms reads as 2 seconds and 30000 ms as 30, so a limit under a second never
    // reads as 0.
    const int seconds = (call.timeoutMs + 999) / 1000;
    throw ApiError(504, call.what + "超时：" + std::to_string(seconds) + " 秒内没有回答，请稍后重试");
}

void throwUnreachable(const UpstreamCall& call) {
    throw ApiError(502, "连不上" + call.what + "（" + redactUrl(call.url) + "），请检查服务的 .env 设置");
}

void throwTooLarge(const UpstreamCall& call) {
    throw ApiError(502, call.what + "的回答过大");
}

} // namespace upstream_detail
