// The service's HTTP server fed raw bytes on a real connection: whatever a client sends (one request or several,
// any framing, cut off anywhere), the process survives it cleanly (AddressSanitizer, UBSan), every request a route
// handler saw was answered, and the server keeps serving. The input is sent whole, then the client's side is
// shut, and everything the server writes back is read.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

ConnectionLimits fuzzLimits() {
    ConnectionLimits l;
    // Short waits: each input ends with the client's side shut, and a stalled body must not hold a run for long.
    l.headerTimeoutMs = 300;
    l.idleTimeoutMs = 300;
    l.bodyTimeoutMs = 500;
    l.keepAliveMs = 300;
    l.maxWorkers = 8;
    return l;
}

struct Server {
    HttpServer http{fuzzLimits()};
    std::atomic<int> handled{0};
    int port = 0;

    Server() {
        http.get("/health", [this](HttpRequest&, std::string&, HttpResponse& res) {
            ++handled;
            res.setContent("{\"status\":\"ok\"}", "application/json");
        });
        http.post("/v1/polish", 1 << 16, [this](HttpRequest&, std::string& body, HttpResponse& res) {
            ++handled;
            res.setContent(body, "application/json");
        });
        port = http.bind("127.0.0.1", 0);
        std::thread([this] { http.run(); }).detach();
    }
};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Sends `bytes`, shuts the sending side and reads until the server closes; what it wrote back.
std::string roundTrip(int port, const std::string& bytes) {
    const int fd = connectTo(port);
    if (fd < 0)
        std::abort(); // the server stopped taking connections
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server closed first (refused head, limit): what it answered is still read
        at += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

// The answers in a reply, read one after the other: a head, then as many body bytes as its Content-Length says
// (these routes never answer chunked).
int answers(const std::string& reply) {
    int n = 0;
    // HTTP/1.0 requests are answered as HTTP/1.0.
    for (size_t at = 0; reply.compare(at, 7, "HTTP/1.") == 0;) {
        ++n;
        const size_t end = reply.find("\r\n\r\n", at);
        if (end == std::string::npos)
            break;
        std::string head = reply.substr(at, end - at);
        for (char& c : head)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        size_t length = 0;
        if (const size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
            length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
        at = end + 4 + length;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server* server = new Server(); // never destroyed: its threads serve every run
    const int before = server->handled.load();
    const std::string reply = roundTrip(server->port, std::string(reinterpret_cast<const char*>(data), size));
    const int handled = server->handled.load() - before;
    // A handler ran for a request that got no answer: the framing let a request through unseen.
    if (handled > answers(reply)) {
        std::fprintf(stderr, "%d requests handled, %d answered:\n%s\n", handled, answers(reply), reply.c_str());
        std::abort();
    }
    // Still serving.
    static int runs = 0;
    if (++runs % 256 == 0 &&
        roundTrip(server->port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").rfind(
            "HTTP/1.1 200", 0) != 0)
        std::abort();
    return 0;
}
