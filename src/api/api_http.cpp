#include "api/api_http.h"

#include "common/errors.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <cstring>
#include <memory>
#include <qcoro/qcoronetworkreply.h>

namespace {

// The request body, readable once. Qt's HTTP layer silently sends a request again on a new connection when the
// first one closes before any answer arrived; refusing to rewind the body turns that resend into an error instead,
// so that a request reaches the service at most once. GET requests carry an empty body of this kind for the same
// reason (on the wire this only adds "Content-Length: 0").
class OneShotBody : public QIODevice {
public:
    explicit OneShotBody(QByteArray data, QObject* parent = nullptr) : QIODevice(parent), m_data(std::move(data)) {}
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_data.size(); }
    bool reset() override { return false; }
    bool seek(qint64 pos) override { return pos == QIODevice::pos() && QIODevice::seek(pos); }

protected:
    qint64 readData(char* out, qint64 max) override {
        const qint64 n = qMin(max, qint64(m_data.size()) - pos());
        if (n <= 0)
            return 0;
        std::memcpy(out, m_data.constData() + pos(), size_t(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
};

bool isTransportError(QNetworkReply::NetworkError e) {
    // Connection and proxy errors (1..199), a resend the body refused, and protocol failures. Everything else
    // that comes with a status code is an HTTP answer and goes back to the caller as a response.
    return (e > QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied) ||
           e == QNetworkReply::ContentReSendError || e == QNetworkReply::ProtocolUnknownError ||
           e == QNetworkReply::ProtocolFailure;
}

// The one place where Qt's network errors become our error kinds. The messages follow the wording of common HTTP
// stacks so that the user-facing wording (describeApiError) recognises them.
[[noreturn]] void throwTransportError(QNetworkReply* reply, const HttpRequest& request, bool headerReceived) {
    const QString detail = reply->errorString();
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        throw SocketError(QStringLiteral("Connection refused (%1)").arg(request.url.authority()));
    case QNetworkReply::HostNotFoundError:
        throw SocketError(QStringLiteral("Failed host lookup: '%1'").arg(request.url.host()));
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        throw SocketError(detail);
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError:
        // The peer closed (or reset) the connection. Before any answer that is a failure of the connection
        // itself, worded like an unreachable service; inside the body it is the HTTP exchange that broke.
        if (!headerReceived)
            throw SocketError(QStringLiteral("Connection reset by peer (%1)").arg(request.url.authority()));
        throw HttpClientError(QStringLiteral("Connection closed while receiving data"));
    case QNetworkReply::TimeoutError:
        throw TimeoutError(QStringLiteral("Future not completed"), request.timeoutMs);
    default:
        throw HttpClientError(detail);
    }
}

} // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return QByteArray();
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    // A manager per call: its connection cache, cookies and HTTP thread end with the call, so no connection is
    // ever shared between calls.
    auto* manager = new QNetworkAccessManager();
    QNetworkRequest req(request.url);
    // One protocol everywhere (HTTP/2 would multiplex and resend on its own terms).
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Redirects would need the body again; a redirect answer is handed back like any other status.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        req.setRawHeader(name, value);

    auto* body = new OneShotBody(std::move(request.body));
    body->open(QIODevice::ReadOnly);
    QNetworkReply* reply = manager->sendCustomRequest(req, request.method, body);
    body->setParent(reply);

    // One timer for the whole exchange. Aborting drops whatever arrives later. The timer belongs to the reply (not
    // to this frame): abort() resumes this coroutine from inside the timer's signal, and the frame may be gone
    // before that signal returns.
    auto timedOut = std::make_shared<bool>(false);
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [timedOut, reply] {
        *timedOut = true;
        reply->abort();
    });
    timer->start(request.timeoutMs);

    if (!reply->isFinished())
        co_await reply;
    timer->stop();
    // Deleting the manager from inside the reply's own finished() emission is not safe; defer it. Its children
    // (the reply and the body) go with it, and with them the connection.
    manager->deleteLater();

    if (*timedOut)
        throw TimeoutError(QStringLiteral("Future not completed"), request.timeoutMs);

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const bool headerReceived = status.isValid();
    if (reply->error() != QNetworkReply::NoError && (isTransportError(reply->error()) || !headerReceived))
        throwTransportError(reply, request, headerReceived);

    HttpResponse response;
    response.statusCode = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = reply->readAll();
    co_return response;
}
