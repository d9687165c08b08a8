#pragma once

// A real HTTP peer on 127.0.0.1 for the client tests, scripted per case with raw bytes: it records every request
// exactly as it arrived and answers with the next scripted reply (status line, headers and body as given, after a
// delay, or a connection closed or reset instead of an answer).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

struct ReceivedRequest {
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QList<QByteArray> headerNames() const {
        QList<QByteArray> names;
        for (const auto& h : headers)
            names << h.first.toLower();
        return names;
    }
    QByteArray header(const QByteArray& name) const {
        for (const auto& h : headers) {
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        }
        return QByteArray();
    }
};

struct ScriptedReply {
    enum class End { Close, Reset, Hold };
    QByteArray bytes;     // written as they are; may be a partial answer
    int delayMs = 0;      // before anything is written
    End end = End::Close; // what happens to the connection after the bytes

    static ScriptedReply http(int status, const QByteArray& body,
                              const QByteArray& contentType = QByteArrayLiteral("application/json"),
                              const QList<QByteArray>& extraHeaders = {}) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
        if (!contentType.isEmpty())
            out += "Content-Type: " + contentType + "\r\n";
        for (const auto& h : extraHeaders)
            out += h + "\r\n";
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return ScriptedReply{out};
    }
    static ScriptedReply json(const QByteArray& body) { return http(200, body); }
    static ScriptedReply drop() { return ScriptedReply{}; }
    static ScriptedReply reset() { return ScriptedReply{{}, 0, End::Reset}; }
};

class ScriptedServer : public QObject {
public:
    ScriptedServer() {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection())
                accept(s);
        });
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    quint16 port() const { return m_server.serverPort(); }

    void script(ScriptedReply reply) { m_script.push_back(std::move(reply)); }
    // Answers the requests `responder` takes (it gives a reply) by itself, before the script: a peer whose answer
    // depends on what was asked (several requests under way at once arrive in any order).
    void respond(std::function<std::optional<ScriptedReply>(const ReceivedRequest&)> responder) {
        m_responder = std::move(responder);
    }
    // Answers GET /health with this body by itself, as a running service would, outside the script and the list
    // of requests: for a whole application, which asks /health on its own whenever it looks after its service.
    void answerHealth(const QByteArray& body) { m_health = body; }
    int healthRequests() const { return m_healthRequests; }
    // Drops the replies no request has taken yet (left over by a case that stopped early).
    void clearScript() { m_script.clear(); }
    const QList<ReceivedRequest>& requests() const { return m_requests; }
    int connections() const { return m_connections; }

private:
    // As the service does: a request not all here is acknowledged at once, so a sender that holds the rest back
    // until then (Nagle's algorithm) does not wait for Linux's delayed acknowledgement.
    static void quickAck(QTcpSocket* s) {
#ifdef Q_OS_LINUX
        const int quick = 1;
        ::setsockopt(int(s->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
#else
        Q_UNUSED(s);
#endif
    }

    void accept(QTcpSocket* s) {
        ++m_connections;
        s->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            *buffer += s->readAll();
            ReceivedRequest req;
            if (!parse(*buffer, req)) {
                quickAck(s);
                return;
            }
            QObject::disconnect(s, &QTcpSocket::readyRead, nullptr, nullptr);
            ScriptedReply reply;
            if (!m_health.isEmpty() && req.method == "GET" && req.target == "/health") {
                ++m_healthRequests;
                reply = ScriptedReply::json(m_health);
            } else if (std::optional<ScriptedReply> own = m_responder ? m_responder(req) : std::nullopt) {
                m_requests << req;
                reply = *own;
            } else {
                m_requests << req;
                reply = m_script.empty() ? ScriptedReply::http(500, "no scripted reply") : m_script.front();
                if (!m_script.empty())
                    m_script.pop_front();
            }
            QPointer<QTcpSocket> guard(s);
            QTimer::singleShot(reply.delayMs, this, [guard, reply] {
                if (!guard)
                    return;
                guard->write(reply.bytes);
                guard->flush();
                switch (reply.end) {
                case ScriptedReply::End::Close:
                    guard->disconnectFromHost();
                    break;
                case ScriptedReply::End::Reset: {
                    // SO_LINGER with a zero time makes close() send a reset instead of a normal end.
                    const linger l{1, 0};
#ifdef _WIN32
                    ::setsockopt(SOCKET(guard->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                                 reinterpret_cast<const char*>(&l), sizeof l);
#else
                    ::setsockopt(int(guard->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
                    guard->abort();
                    break;
                }
                case ScriptedReply::End::Hold:
                    break;
                }
            });
        });
    }

    // True once `data` holds a whole request (head plus Content-Length bytes of body).
    static bool parse(const QByteArray& data, ReceivedRequest& out) {
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QList<QByteArray> lines = data.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        out.method = first.value(0);
        out.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            out.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            if (line.left(colon).trimmed().toLower() == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        if (data.size() < end + 4 + length)
            return false;
        out.body = data.mid(end + 4, length);
        return true;
    }

    QTcpServer m_server;
    std::deque<ScriptedReply> m_script;
    std::function<std::optional<ScriptedReply>(const ReceivedRequest&)> m_responder;
    QByteArray m_health;
    int m_healthRequests = 0;
    QList<ReceivedRequest> m_requests;
    int m_connections = 0;
};
