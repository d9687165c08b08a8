#pragma once

#include "http/http_message.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Limits the HTTP server keeps per connection, whatever the routes do.
struct ConnectionLimits {
    int maxConnections = 512;      // open connections at once; more are answered 503 and closed
    int maxPerPeer = 64;           // open connections from one address (an IPv6 /64 counts as one)
    size_t maxHeaderBytes = 32768; // request line and headers of one request
    int maxHeaderLines = 100;
    int headerTimeoutMs = 10000; // the whole request line and headers must arrive within this
    int idleTimeoutMs = 10000;   // no byte for this long ends the connection
    int bodyTimeoutMs = 120000;  // the whole body must arrive within this
    int keepAliveMs = 2000;      // an idle kept-alive connection is closed after this
    int keepAliveMaxRequests = 100;
    int ioThreads = 2;           // threads reading and writing sockets (no route code runs on them)
    int maxWorkers = 512;        // threads running route handlers, made as needed and kept
};

// Thrown by HttpServer::bind.
class BindError : public std::runtime_error {
public:
    BindError(const std::string& what, bool addressInUse) : std::runtime_error(what), m_inUse(addressInUse) {}
    bool addressInUse() const { return m_inUse; }

private:
    bool m_inUse;
};

// The service's HTTP/1.1 server, on Boost.Beast's parser and Boost.Asio. One parser decides where a request's
// head ends and how its body is framed; the head is bounded in bytes, lines and time before anything else
// happens; the method, path, headers and the declared body size are checked against the route before a byte of
// the body is read; a request whose body is not read is answered with `Connection: close` and the connection
// closed, so that unread bytes are never taken for a next request. Sockets are served by a few I/O threads
// (an idle or slow client costs no thread); route handlers, which may wait on engines and the database, run on
// worker threads, unless a route's quick path (Attempt) answers at once. Nothing a client does can end the
// process: a thread or memory that cannot be had is answered 503 and the connection closed.
class HttpServer {
public:
    // A route's code, on a worker thread: the request, its body (empty for GET routes), the answer to fill.
    using Handler = std::function<void(HttpRequest&, std::string& body, HttpResponse&)>;
    // Before a POST route's body is read, with its declared length (-1 when chunked): true when it answered.
    using Precheck = std::function<bool(const HttpRequest&, int64_t declaredLength, HttpResponse&)>;
    // Before routing: true when it answered (the request goes no further).
    using Screen = std::function<bool(const HttpRequest&, HttpResponse&)>;
    // Words for a status the server chose itself (404, 405, 413, ...), `res.status` set.
    using ErrorHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
    using ExceptionHandler = std::function<void(const HttpRequest&, HttpResponse&, std::exception_ptr)>;
    // A route's quick path, on the I/O thread that read the request: true when it answered; false (leaving the
    // request and body as they were) sends the request to a worker and its Handler. Only for work that never
    // waits and takes well under a millisecond: every other connection of that I/O thread waits meanwhile.
    using Attempt = std::function<bool(HttpRequest&, std::string& body, HttpResponse&)>;
    // Each answer to a request that was parsed, with the time from its head to its answer.
    using Logger = std::function<void(const HttpRequest&, const HttpResponse&, double ms)>;

    explicit HttpServer(ConnectionLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // `pattern` is a regular expression matched against the whole decoded path; its groups become
    // HttpRequest::matches. GET routes take no body; POST routes at most `maxBodyBytes`.
    void get(const std::string& pattern, Handler handler, Attempt attempt = {});
    void post(const std::string& pattern, int64_t maxBodyBytes, Handler handler, Precheck precheck = {},
              Attempt attempt = {});
    void setScreen(Screen screen);
    void setErrorHandler(ErrorHandler handler);
    void setExceptionHandler(ExceptionHandler handler);
    void setLogger(Logger logger);

    // Listens on host:port (port 0: a free one); returns the port. Throws BindError.
    int bind(const std::string& host, int port);
    // Serves until stop(); blocks. A stop() that came first makes it return at once.
    void run();
    void stop();

    int openConnections() const;

    struct Impl; // in http_server.cpp, where the connections reach it

private:
    std::unique_ptr<Impl> d;
};
