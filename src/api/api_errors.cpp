/*
 * Turns any caught failure into one user-facing sentence. It tries the error's dynamic type first
 * (timeout, socket, HTTP client), then looks for substrings in the text form of other errors, and
 * falls back to a generic sentence that carries that text. The offline checks reuse this mapping
 * by looking for the two phrases the connection-failure sentences share, so a new offline sentence
 * must contain one of them.
 */
#include "api/api_errors.h"

#include "common/errors.h"

namespace {

QString describe(const std::exception* error, const QString& textForm) {
    if (dynamic_cast<const TimeoutError*>(error))
        return QStringLiteral("请求超时，请检查网络后重试。");
    if (dynamic_cast<const SocketError*>(error))
        return QStringLiteral("当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。");
    if (const auto* client = dynamic_cast<const HttpClientError*>(error)) {
        const QString lower = client->message().toLower();
        // The message is lowercased before matching, so "Connection refused (host:port)" matches.
        // Any other client error keeps its own message after the prefix.
        for (const char* needle : {"failed host lookup", "network is unreachable", "connection refused",
                                   "connection reset", "client exception"}) {
            if (lower.contains(QLatin1String(needle)))
                return QStringLiteral("无法连接服务器（无网或 API 未启动）。请检查网络与 API_BASE_URL。");
        }
        return QStringLiteral("网络请求失败：") + client->message();
    }
    // Reached only by errors of none of the three types; these matches are case-sensitive.
    for (const char* needle : {"SocketException", "Failed host lookup", "Network is unreachable", "ClientException"}) {
        if (textForm.contains(QLatin1String(needle)))
            return QStringLiteral("当前无网络连接，请连上网络后重试。");
    }
    if (textForm.contains(QLatin1String("TimeoutException")) || textForm.contains(QLatin1String("timed out")))
        return QStringLiteral("请求超时，请稍后重试。");
    if (textForm.contains(QLatin1String("LateInitializationError")))
        return QStringLiteral("本地组件未就绪（常见于网页选文件）。请刷新页面后重试，或换 Chrome 再导入。");
    return QStringLiteral("请求失败：") + textForm + QStringLiteral("\n若持续失败，请刷新页面或检查网络。");
}

bool offline(const QString& wording) {
    return wording.contains(QStringLiteral("无网络")) || wording.contains(QStringLiteral("无法连接"));
}

} // namespace

QString describeApiError(const std::exception& error) {
    try {
        return describe(&error, errorText(error));
    } catch (...) {
        return describe(nullptr, QString());
    }
}

QString describeApiError(std::exception_ptr error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeApiError(e);
    } catch (...) {
    }
    // A null pointer, or an exception not derived from std::exception, ends here.
    return describe(nullptr, QStringLiteral("unknown error"));
}

bool looksLikeOffline(const std::exception& error) {
    return offline(describeApiError(error));
}

bool looksLikeOffline(std::exception_ptr error) {
    return offline(describeApiError(std::move(error)));
}
