#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Called by a handler that answers without reading the body it was sent: the connection is closed after the
// answer, so that the unread body is never taken for the next request. (Each connection has its own thread.)
void closeConnectionAfterResponse();

// Limits the HTTP server keeps per connection, whatever the routes do.
struct ConnectionLimits {
    int maxConnections = 512;     // open connections at once; more are answered 503 and closed
    int maxPerPeer = 64;          // open connections from one address
    size_t maxHeaderBytes = 32768; // request line and headers of one request
    int maxHeaderLines = 100;
    int headerTimeoutMs = 10000;  // the whole request line and headers must arrive within this
    int idleTimeoutMs = 10000;    // no byte for this long ends the connection
    int bodyTimeoutMs = 120000;   // the whole body must arrive within this
    int keepAliveMs = 2000;       // an idle kept-alive connection is closed after this
    int keepAliveMaxRequests = 100;
};

// cpp-httplib's server with the connection handling replaced: each connection gets its own thread (up to the
// connection cap, so idle or slow clients never hold up others), connections are counted overall and per peer
// address, the request line and headers are bounded in size, line count and total time, the body in total time,
// and an idle connection is dropped. Routes, parsing and answers stay the library's.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);
    ~GuardedServer() override;

    // cpp-httplib listens with a backlog of 5, too short for the burst of fresh connections the application makes
    // (one per call) when many clients are busy. Linux lets listen() be called again on the socket to widen it.
    void widenBacklog(int backlog);

    int openConnections() const { return m_open.load(); }

private:
    bool process_and_close_socket(socket_t sock) override;
    bool admit(const std::string& peer);
    void leave(const std::string& peer);

    ConnectionLimits m_limits;
    std::atomic<int> m_open{0};
    std::mutex m_mutex;
    std::map<std::string, int> m_perPeer;
};
