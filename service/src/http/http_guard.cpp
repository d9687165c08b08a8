#include "http/http_guard.h"

#include "core/util.h"

#include "http/sockets.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {
thread_local bool t_closeAfterResponse = false;
} // namespace

void closeConnectionAfterResponse() {
    t_closeAfterResponse = true;
}

namespace {

// A thread for each connection, so that a slow or idle client never waits in front of another. The number of
// threads is bounded by the connection cap of GuardedServer: a connection over it is refused at once, on the
// accepting thread.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    explicit ThreadPerConnection(int hardCap) : m_hardCap(hardCap) {}
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_running >= m_hardCap) {
                // Far over the cap (the admission check lets a connection in or answers 503 at once): refuse on
                // this thread without reading anything.
                t_refuseAll = true;
                fn();
                t_refuseAll = false;
                return;
            }
            ++m_running;
        }
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(m_mutex);
            --m_running;
            m_done.notify_all();
        }).detach();
    }
    void shutdown() override {
        // Connections end at their own deadlines; a stopping service waits a little for them, no longer.
        std::unique_lock lock(m_mutex);
        m_done.wait_for(lock, std::chrono::seconds(2), [this] { return m_running == 0; });
    }
    static thread_local bool t_refuseAll;

private:
    const int m_hardCap;
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_running = 0;
};
thread_local bool ThreadPerConnection::t_refuseAll = false;

std::string peerAddress(socket_t sock) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    return text;
}

void addressOf(socket_t sock, bool local, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = local ? ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                         : ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

bool waitFor(socket_t sock, short events, int64_t timeoutMs) {
    if (timeoutMs <= 0)
        return false;
    pollfd p{sock, events, 0};
    for (;;) {
        const int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(timeoutMs, 1 << 30)));
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

void sendPlain(socket_t sock, int status, const char* reason, const std::string& detail) {
    const std::string body = "{\"detail\":\"" + detail + "\"}";
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string all = head + body;
    ::send(sock, all.data(), all.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The connection as the library reads it: buffered, with the header budget and the deadlines applied to every
// read. The library reads the request line and headers a byte at a time through read(); the end of the headers
// is found here by watching those bytes go by.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(socket_t sock, const ConnectionLimits& limits) : m_sock(sock), m_limits(limits) {}

    void beginRequest() {
        m_inHeaders = true;
        m_headerBytes = 0;
        m_headerLines = 0;
        m_lineBytes = 0;
        m_headerDeadline = steadyMs() + m_limits.headerTimeoutMs;
        m_bodyDeadline = 0;
    }
    bool refused() const { return m_refused; }

    bool is_readable() const override {
        return m_pos < m_len || waitFor(m_sock, POLLIN, std::min<int64_t>(m_limits.idleTimeoutMs, deadline() - steadyMs()));
    }
    bool is_writable() const override { return waitFor(m_sock, POLLOUT, m_limits.idleTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (m_refused)
            return -1;
        if (m_pos == m_len) {
            if (!is_readable())
                return -1;
            const ssize_t n = ::recv(m_sock, m_buf, sizeof m_buf, 0);
            if (n <= 0)
                return n;
            m_pos = 0;
            m_len = static_cast<size_t>(n);
        }
        size_t n = std::min(size, m_len - m_pos);
        if (m_inHeaders) {
            // Hand out header bytes one line-feed at a time, so that the end of the headers is seen here.
            for (size_t i = 0; i < n; ++i) {
                const char c = m_buf[m_pos + i];
                ++m_headerBytes;
                if (c == '\n') {
                    if (m_lineBytes == 0) { // an empty line: the headers are complete
                        m_inHeaders = false;
                        m_bodyDeadline = steadyMs() + m_limits.bodyTimeoutMs;
                        n = i + 1;
                        break;
                    }
                    ++m_headerLines;
                    m_lineBytes = 0;
                } else if (c != '\r') {
                    ++m_lineBytes;
                }
            }
            if (m_headerBytes > m_limits.maxHeaderBytes || m_headerLines > m_limits.maxHeaderLines) {
                refuse(431, "Request Header Fields Too Large", "请求头太大或太多");
                return -1;
            }
            if (steadyMs() > m_headerDeadline) {
                refuse(408, "Request Timeout", "请求头发送太慢，已超时");
                return -1;
            }
        } else if (m_bodyDeadline && steadyMs() > m_bodyDeadline) {
            return -1;
        }
        std::memcpy(ptr, m_buf + m_pos, n);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        return ::send(m_sock, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(m_sock, false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(m_sock, true, ip, port); }
    socket_t socket() const override { return m_sock; }

    // Unread bytes of the next request on a kept-alive connection.
    bool buffered() const { return m_pos < m_len; }

private:
    int64_t deadline() const { return m_inHeaders ? m_headerDeadline : (m_bodyDeadline ? m_bodyDeadline : INT64_MAX); }
    void refuse(int status, const char* reason, const std::string& detail) {
        m_refused = true;
        sendPlain(m_sock, status, reason, detail);
    }

    socket_t m_sock;
    const ConnectionLimits& m_limits;
    char m_buf[16384];
    size_t m_pos = 0, m_len = 0;
    bool m_inHeaders = true;
    bool m_refused = false;
    size_t m_headerBytes = 0;
    size_t m_lineBytes = 0;
    int m_headerLines = 0;
    int64_t m_headerDeadline = 0;
    int64_t m_bodyDeadline = 0;
};

} // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : m_limits(limits) {
    const int hardCap = limits.maxConnections + 64;
    new_task_queue = [hardCap] { return new ThreadPerConnection(hardCap); };
}

GuardedServer::~GuardedServer() = default;

void GuardedServer::widenBacklog(int backlog) {
    ::listen(svr_sock_, backlog);
}

bool GuardedServer::admit(const std::string& peer) {
    std::lock_guard lock(m_mutex);
    int& fromPeer = m_perPeer[peer];
    if (m_open.load() >= m_limits.maxConnections || fromPeer >= m_limits.maxPerPeer) {
        if (fromPeer == 0)
            m_perPeer.erase(peer);
        return false;
    }
    ++fromPeer;
    ++m_open;
    return true;
}

void GuardedServer::leave(const std::string& peer) {
    std::lock_guard lock(m_mutex);
    --m_open;
    if (--m_perPeer[peer] <= 0)
        m_perPeer.erase(peer);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    const std::string peer = peerAddress(sock);
    if (ThreadPerConnection::t_refuseAll || !admit(peer)) {
        sendPlain(sock, 503, "Service Unavailable", "连接太多，请稍后重试");
        ::shutdown(sock, SHUT_RDWR);
        closeSocket(sock);
        return false;
    }
    GuardedStream stream(sock, m_limits);
    bool ok = true;
    for (int served = 0; served < m_limits.keepAliveMaxRequests; ++served) {
        // The first request may take the idle time to start; later ones the keep-alive time.
        const int wait = served == 0 ? m_limits.idleTimeoutMs : m_limits.keepAliveMs;
        if (!stream.buffered() && !waitFor(sock, POLLIN, wait))
            break;
        stream.beginRequest();
        t_closeAfterResponse = false;
        bool closed = false;
        ok = process_request(stream, served + 1 == m_limits.keepAliveMaxRequests, closed,
                             [&](httplib::Request& req) { stream.get_remote_ip_and_port(req.remote_addr, req.remote_port); });
        if (!ok || closed || stream.refused() || t_closeAfterResponse)
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    closeSocket(sock);
    leave(peer);
    return ok;
}
