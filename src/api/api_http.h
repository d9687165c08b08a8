#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <qcoro/qcorotask.h>

// One HTTP request as the service client and the update check send it.
struct HttpRequest {
    QByteArray method = QByteArrayLiteral("GET");
    QUrl url;
    // Only the headers of the caller; the HTTP layer adds Host, Content-Length and its own defaults.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Limit for the whole exchange: connecting, sending and receiving the complete body.
    int timeoutMs = 30000;
};

// A complete answer: the status line and headers were read and the body arrived in full.
struct HttpResponse {
    int statusCode = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray& name) const;
};

// A thin HTTP client over QNetworkAccessManager. Every call gets a connection of its own that is closed when the
// call ends, nothing is retried (not even by the HTTP layer), and failures leave as our error kinds:
//   TimeoutError    the time limit expired; the late answer, if any, is dropped
//   SocketError     the connection could not be made or broke at socket level (refused, unknown host, unreachable)
//   HttpClientError the exchange failed at HTTP level (closed before the full header or body, TLS, protocol)
// Any status code is a response, not an error.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual QCoro::Task<HttpResponse> send(HttpRequest request);
};
