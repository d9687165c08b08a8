#include "http/http_server.h"

#include "core/api_error.h"
#include "core/log.h"
#include "core/util.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kTooManyConnections = "连接太多，请稍后重试";
// The most a connection's read buffer holds: a head within its limit, or a chunk-size line, and a slice of body.
constexpr size_t kBufferSlack = 16384;
// The most one read from a socket asks for (as Beast's own reads).
constexpr size_t kReadBytes = 65536;

void setError(HttpResponse& res, int status, const std::string& detail) {
    res.status = status;
    res.setContent(nlohmann::json{{"detail", detail}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   kJson);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view s, bool plusIsSpace) {
    if (s.find('%') == std::string_view::npos && (!plusIsSpace || s.find('+') == std::string_view::npos))
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// The key connections are counted under: the address, or for IPv6 its /64 (one subscriber's whole prefix).
std::string peerKey(const net::ip::address& a) {
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped())
            return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
        auto bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return net::ip::address_v6(bytes).to_string() + "/64";
    }
    return a.to_string();
}

// Threads for route handlers: made when a request finds none free (up to a cap), kept for the next ones. A thread
// that cannot be made is not fatal: submit() says no and the request is answered 503.
class WorkerPool {
public:
    explicit WorkerPool(int cap) : m_cap(std::max(1, cap)) {}
    ~WorkerPool() { shutdown(std::chrono::seconds(5)); }

    bool submit(std::function<void()> task) {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        if (m_idle <= int(m_queue.size())) {
            if (int(m_threads.size()) < m_cap) {
                // A thread that cannot be made (memory, a process limit) is a resource limit reached: the request
                // is refused at once rather than left waiting behind handlers that may take minutes.
                try {
                    m_threads.emplace_back([this] { loop(); });
                } catch (const std::exception& e) {
                    logLine(std::string("no thread for a request: ") + e.what());
                    return false;
                }
            } else if (int(m_queue.size()) >= m_cap) {
                return false; // every thread busy and as many requests waiting
            }
        }
        m_queue.push_back(std::move(task));
        m_wake.notify_one();
        return true;
    }

    // Handlers still running are waited for a while (each has its own time limit); past that the process is
    // ending anyway and they are let go.
    void shutdown(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_mutex);
        if (m_threads.empty())
            return;
        m_stopping = true;
        m_queue.clear();
        m_wake.notify_all();
        const bool done = m_allIdle.wait_for(lock, wait, [this] { return m_busy == 0; });
        std::vector<std::thread> threads = std::move(m_threads);
        m_threads.clear();
        lock.unlock();
        for (auto& t : threads) {
            if (done)
                t.join();
            else
                t.detach();
        }
        if (!done)
            logLine("stopping with route handlers still running");
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                ++m_idle;
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                --m_idle;
                if (m_stopping)
                    return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
                ++m_busy;
            }
            try {
                task();
            } catch (...) {
            }
            task = nullptr;
            std::lock_guard lock(m_mutex);
            if (--m_busy == 0)
                m_allIdle.notify_all();
        }
    }

    const int m_cap;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_allIdle;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    int m_idle = 0;
    int m_busy = 0;
    bool m_stopping = false;
};

struct RouteEntry {
    bool post = false;
    std::string exact; // a pattern without regular-expression characters, compared as it is (no regex per request)
    std::regex pattern;
    int64_t maxBody = 0;
    HttpServer::Handler handler;
    HttpServer::Precheck precheck;
    HttpServer::Attempt attempt;
};

} // namespace

struct HttpServer::Impl {
    explicit Impl(ConnectionLimits l) : limits(l), workers(l.maxWorkers) {}

    ConnectionLimits limits;
    std::vector<RouteEntry> routes;
    Screen screen;
    ErrorHandler errorHandler;
    ExceptionHandler exceptionHandler;
    Logger logger;

    std::mutex countMutex;
    std::atomic<int> open{0};
    std::map<std::string, int> perPeer;
    std::atomic<bool> stopped{false};
    WorkerPool workers;

    // Last, so that it goes first: the sessions its pending handlers hold count themselves out above.
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptPause{ioc};
    tcp::endpoint peer; // of the connection being accepted (one accept is pending at a time)
    // Whether an accept (or the pause before the next one) is pending. Arming one can itself fail for want of
    // memory; the I/O loop then arms it again, so that the service never stops taking connections.
    std::atomic<bool> acceptArmed{false};

    bool admit(const std::string& key) {
        std::lock_guard lock(countMutex);
        int& fromPeer = perPeer[key];
        if (open.load() >= limits.maxConnections || fromPeer >= limits.maxPerPeer) {
            if (fromPeer == 0)
                perPeer.erase(key);
            return false;
        }
        ++fromPeer;
        ++open;
        return true;
    }
    void leave(const std::string& key) {
        std::lock_guard lock(countMutex);
        --open;
        if (--perPeer[key] <= 0)
            perPeer.erase(key);
    }

    void accept();
    void armAccept();
    void rearmAccept();
    void refuse(tcp::socket socket);
    void serveAccepted(tcp::socket socket); // `peer` is its address
};

namespace {

// One connection: reads a request head, decides, reads the body if the route takes it, has a worker run the
// route, writes the answer, and either waits for the next request or closes. Everything on its strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl& server, tcp::socket&& socket, std::string key, std::string address)
        : m_server(server), m_limits(server.limits), m_socket(std::move(socket)), m_timer(m_socket.get_executor()),
          m_buffer(server.limits.maxHeaderBytes + kBufferSlack), m_key(std::move(key)),
          m_address(std::move(address)) {}
    ~Session() {
        if (!m_left)
            m_server.leave(m_key);
    }

    void start() { waitForRequest(); }

private:
    // Each read and write runs against a deadline; at the deadline the operation is cancelled (the socket stays
    // open, so that a 408 can still be said) and ends with operation_aborted, m_timedOut set.
    // The timer is not set again for every operation: a wait in progress that wakes no later than the new deadline
    // is kept, and when it wakes before the deadline (which has moved on) it waits again for the rest. Setting a
    // timer costs a system call whenever it becomes the earliest, which on a kept-alive connection it always is.
    void arm(int64_t ms) {
        m_timedOut = false;
        m_deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(ms, 1));
        if (!m_waiting || m_waitUntil > m_deadline)
            waitUntil(m_deadline);
    }
    void waitUntil(Clock::time_point at) {
        m_waiting = true;
        m_waitUntil = at;
        const uint64_t wait = ++m_waits; // a wait replaced here still calls back, with a stale number
        m_timer.expires_at(at);
        m_timer.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
            if (wait != self->m_waits)
                return;
            self->m_waiting = false;
            if (ec)
                return; // the connection is closing
            if (Clock::now() < self->m_deadline)
                return self->waitUntil(self->m_deadline);
            self->m_timedOut = true;
            beast::error_code ignored;
            self->m_socket.cancel(ignored);
        });
    }
    bool timedOut(const beast::error_code& ec) const { return ec == net::error::operation_aborted && m_timedOut; }
    int writeTimeoutMs() const { return std::max(m_limits.idleTimeoutMs, 5000); }

    // The first request may take the idle time to start; later ones the keep-alive time.
    void waitForRequest() {
        if (m_buffer.size() > 0)
            return readHead();
        arm(m_served == 0 ? m_limits.idleTimeoutMs : m_limits.keepAliveMs);
        m_socket.async_read_some(m_buffer.prepare(beast::read_size(m_buffer, kReadBytes)),
                                 [self = shared_from_this()](beast::error_code ec, size_t n) {
                                     if (ec)
                                         return self->close();
                                     self->m_buffer.commit(n);
                                     self->readHead();
                                 });
    }

    void readHead() {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_limits.maxHeaderBytes));
        // Set per route once the head is known. (Not boost::none: 1.74 compares a Content-Length with it.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_request = HttpRequest{};
        m_response = HttpResponse{};
        m_body.clear();
        m_closeAfter = false;
        m_route = nullptr;
        arm(m_limits.headerTimeoutMs);
        continueHead();
    }

    void continueHead() {
        beast::error_code ec;
        if (parseBuffered(true, ec))
            return onHead(ec);
        readMore([self = shared_from_this()](beast::error_code e) {
            if (e)
                return self->onHead(e);
            self->continueHead();
        });
    }

    // Puts the bytes already read into the parser, up to the end of the head (`headOnly`) or of the message: true
    // when it got there or the parser refused them (`ec`), false when more bytes are needed. This is what Beast's
    // own read operations do before reading, without their round through the I/O loop when the bytes are here.
    bool parseBuffered(bool headOnly, beast::error_code& ec) {
        for (;;) {
            if (headOnly ? m_parser->is_header_done() : m_parser->is_done())
                return true;
            if (m_buffer.size() == 0)
                return false;
            const size_t used = m_parser->put(m_buffer.data(), ec);
            m_buffer.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                return false;
            }
            if (ec)
                return true;
            if (used == 0)
                return false;
        }
    }

    // Reads more of the request into the buffer (as Beast's read operations do: the buffer's limit is an error,
    // and the end of the stream is told to the parser, which refuses a message cut short).
    template <typename Then>
    void readMore(Then then) {
        const size_t size = beast::read_size(m_buffer, kReadBytes);
        if (size == 0)
            return then(beast::error_code(http::error::buffer_overflow));
#ifdef __linux__
        // The request is not all here: its sender may be holding the rest back until what it sent is acknowledged
        // (Nagle's algorithm: Qt's HTTP client sends a body after its head that way), and Linux delays that
        // acknowledgement by up to 40 ms. It goes out now. (The option lasts only until the next receive.)
        const int quick = 1;
        ::setsockopt(m_socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
#endif
        m_socket.async_read_some(m_buffer.prepare(size), [self = shared_from_this(), then = std::move(then)](
                                                             beast::error_code ec, size_t n) mutable {
            self->m_buffer.commit(n);
            if (ec == net::error::eof) {
                if (self->m_parser->got_some()) {
                    ec = {};
                    self->m_parser->put_eof(ec);
                } else {
                    ec = http::error::end_of_stream;
                }
            }
            then(ec);
        });
    }

    void onHead(beast::error_code ec) {
        if (timedOut(ec))
            return answerRaw(408, "请求头发送太慢，已超时");
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return answerRaw(431, "请求头太大或太多");
        if (ec == http::error::bad_content_length)
            return answerRaw(400, "Content-Length 应为非负整数，且只能有一个");
        if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return answerRaw(400, "请求格式不对");
        if (ec)
            return close();
        const auto& head = m_parser->get();
        if (std::distance(head.begin(), head.end()) > m_limits.maxHeaderLines)
            return answerRaw(431, "请求头太大或太多");
        m_started = steadyMs();
        m_head = true;
        HttpRequest& req = m_request;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        const size_t question = req.target.find('?');
        req.path = percentDecoded(std::string_view(req.target).substr(0, question), false);
        if (question != std::string::npos) {
            const std::string_view query = std::string_view(req.target).substr(question + 1);
            for (size_t at = 0; at <= query.size();) {
                size_t amp = query.find('&', at);
                if (amp == std::string_view::npos)
                    amp = query.size();
                const std::string_view pair = query.substr(at, amp - at);
                if (!pair.empty()) {
                    const size_t eq = pair.find('=');
                    req.params.emplace_back(percentDecoded(pair.substr(0, eq), true),
                                            eq == std::string_view::npos ? std::string()
                                                                         : percentDecoded(pair.substr(eq + 1), true));
                }
                at = amp + 1;
            }
        }
        req.headers.reserve(size_t(std::distance(head.begin(), head.end())));
        for (const auto& field : head)
            req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        req.remoteAddr = m_address;
        m_hasBody = !m_parser->is_done();
        if (!head.keep_alive())
            m_closeAfter = true;

        // From here every answer given without reading the body closes the connection (see answerUnread).
        if (m_server.screen && m_server.screen(req, m_response))
            return answerUnread();
        const bool asGet = req.method == "GET" || req.method == "HEAD";
        for (const RouteEntry& route : m_server.routes) {
            std::smatch match;
            if (route.exact.empty() ? !std::regex_match(req.path, match, route.pattern) : req.path != route.exact)
                continue;
            if (route.post ? req.method != "POST" : !asGet)
                continue;
            m_route = &route;
            if (!route.exact.empty())
                req.matches.push_back(req.path);
            for (const auto& m : match)
                req.matches.push_back(m.str());
            break;
        }
        if (!m_route) {
            m_response.status = 404;
            if (m_server.errorHandler)
                m_server.errorHandler(req, m_response);
            return answerUnread();
        }
        if (!m_route->post) {
            if (m_hasBody) {
                setError(m_response, 413, "这个接口不接受请求体");
                return answerUnread();
            }
            return dispatch();
        }
        const auto declared = m_parser->content_length();
        if (declared && *declared > uint64_t(m_route->maxBody))
            return tooLarge();
        if (m_route->precheck &&
            m_route->precheck(req, declared ? int64_t(*declared) : (m_hasBody ? -1 : 0), m_response))
            return answerUnread();
        m_parser->body_limit(uint64_t(m_route->maxBody));
        m_bodyDeadline = steadyMs() + m_limits.bodyTimeoutMs;
        if (m_hasBody && beast::iequals(head[http::field::expect], "100-continue")) {
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
            arm(m_limits.idleTimeoutMs);
            return http::async_write(m_socket, *interim, [self = shared_from_this(), interim](beast::error_code e,
                                                                                            size_t) {
                if (e)
                    return self->close();
                self->readBody();
            });
        }
        readBody();
    }

    void readBody() {
        beast::error_code ec;
        if (parseBuffered(false, ec)) {
            if (ec)
                return bodyFailed(ec);
            m_body = std::move(m_parser->get().body());
            return dispatch();
        }
        const int64_t left = m_bodyDeadline - steadyMs();
        if (left <= 0)
            return answerError(408, "请求体发送太慢，已超时", true);
        arm(std::min<int64_t>(left, m_limits.idleTimeoutMs));
        readMore([self = shared_from_this()](beast::error_code e) {
            if (e)
                return self->bodyFailed(e);
            self->readBody();
        });
    }

    void bodyFailed(beast::error_code ec) {
        if (timedOut(ec))
            return answerError(408, "请求体发送太慢，已超时", true);
        if (ec == http::error::body_limit)
            return tooLarge();
        if (ec == http::error::buffer_overflow || ec == http::error::bad_chunk ||
            ec == http::error::bad_chunk_extension)
            return answerError(400, "请求体的分块格式不对", true);
        // The client went away or broke off its body: nothing to answer.
        close();
    }

    void tooLarge() {
        setError(m_response, 413, "请求体超过这个接口的上限 " + sizeLabel(m_route->maxBody));
        answerUnread();
    }

    // An answer of the server's own to a parsed request, with the body left unread.
    void answerError(int status, const std::string& detail, bool unread) {
        m_response = HttpResponse{};
        setError(m_response, status, detail);
        if (unread)
            m_closeAfter = true;
        write();
    }

    void answerUnread() {
        if (m_hasBody)
            m_closeAfter = true;
        write();
    }

    // The route runs on a worker; its answer is written back on this connection's strand. A route that can
    // answer without waiting is first given the chance to do so here, which saves two thread hand-offs.
    void dispatch() {
        if (m_route->attempt && attemptHere())
            return write();
        bool queued = false;
        try {
            queued = m_server.workers.submit([self = shared_from_this()] {
                self->runRoute();
                net::post(self->m_socket.get_executor(), [self] { self->write(); });
            });
        } catch (const std::bad_alloc&) {
        }
        if (!queued)
            answerError(503, kNoResources, true);
    }

    // The route's attempt on this I/O thread; true when it answered. It either answers (or throws) or leaves the
    // request untouched for the worker.
    bool attemptHere() {
        bool answered = false;
        if (!guarded([this, &answered] { answered = m_route->attempt(m_request, m_body, m_response); }))
            answered = true; // what it threw is the answer
        if (answered)
            m_body = std::string();
        return answered;
    }

    void runRoute() {
        guarded([this] { m_route->handler(m_request, m_body, m_response); });
        m_body = std::string();
    }

    // Runs route code (the handler or its attempt); false when it threw: the exception became the answer (the
    // exception handler's, 500 by default; memory that cannot be had, 503 and a closed connection).
    template <typename Fn>
    bool guarded(Fn&& code) {
        try {
            try {
                code();
                return true;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (...) {
                m_response = HttpResponse{};
                if (m_server.exceptionHandler)
                    m_server.exceptionHandler(m_request, m_response, std::current_exception());
                else
                    setError(m_response, 500, "服务内部错误");
            }
        } catch (const std::bad_alloc&) {
            m_body = std::string();
            m_response = HttpResponse{};
            setError(m_response, 503, kNoResources);
            m_closeAfter = true;
        }
        return false;
    }

    void write() {
        try {
            writeResponse();
        } catch (const std::bad_alloc&) {
            close();
        }
    }

    void writeResponse() {
        HttpResponse& res = m_response;
        if (res.contentReader)
            resolveRange();
        if (++m_served >= m_limits.keepAliveMaxRequests || beast::iequals(res.header("Connection"), "close"))
            m_closeAfter = true;
        if (m_head && m_server.logger)
            m_server.logger(m_request, res, double(steadyMs() - m_started));
        const unsigned version = m_parser && m_head ? m_parser->get().version() : 11;
        const bool headOnly = m_request.method == "HEAD";
        if (res.contentReader)
            return writeFile(version, headOnly);
        // Kept in the session, made again for each answer: no allocation for the message itself.
        auto& msg = m_message.emplace(http::int_to_status(unsigned(res.status)), version);
        msg.result(unsigned(res.status));
        for (const auto& [name, value] : res.headers)
            if (!beast::iequals(name, "Connection"))
                msg.set(name, value);
        if (!res.contentType.empty())
            msg.set(http::field::content_type, res.contentType);
        msg.body() = std::move(res.body);
        msg.keep_alive(!m_closeAfter);
        msg.prepare_payload();
        if (headOnly)
            msg.body().clear();
        arm(writeTimeoutMs());
        http::async_write(m_socket, msg, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->afterWrite(ec);
        });
    }

    // A file is served whole, or the one range asked for (206); a range outside it, or several, is 416.
    void resolveRange() {
        HttpResponse& res = m_response;
        const int64_t size = int64_t(res.contentLength);
        m_fileAt = 0;
        m_fileEnd = size;
        if (m_request.hasHeader("Range")) {
            const auto ranges = parseRanges(m_request.header("Range"));
            bool satisfiable = ranges && ranges->size() == 1;
            int64_t from = 0, to = size - 1;
            if (satisfiable) {
                auto [a, b] = ranges->front();
                if (a < 0) { // the last b bytes
                    a = std::max<int64_t>(0, size - b);
                    b = size - 1;
                } else if (b < 0 || b >= size) {
                    b = size - 1;
                }
                satisfiable = a < size && a <= b;
                from = a;
                to = b;
            }
            if (!satisfiable) {
                HttpResponse refused;
                refused.setHeader("Content-Range", "bytes */" + std::to_string(size));
                setError(refused, 416, "请求的范围（Range）不在文件之内");
                res = std::move(refused);
                return;
            }
            res.status = 206;
            res.setHeader("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                               std::to_string(size));
            m_fileAt = from;
            m_fileEnd = to + 1;
        }
    }

    void writeFile(unsigned version, bool headOnly) {
        HttpResponse& res = m_response;
        const int status = res.status;
        const int64_t size = m_fileEnd - m_fileAt;
        auto msg = std::make_shared<http::response<http::buffer_body>>(http::int_to_status(unsigned(status)), version);
        msg->result(unsigned(status));
        for (const auto& [name, value] : res.headers)
            if (!beast::iequals(name, "Connection"))
                msg->set(name, value);
        if (!res.contentType.empty())
            msg->set(http::field::content_type, res.contentType);
        msg->keep_alive(!m_closeAfter);
        msg->content_length(uint64_t(std::max<int64_t>(size, 0)));
        msg->body().data = nullptr;
        msg->body().more = !headOnly && size > 0;
        auto serializer = std::make_shared<http::response_serializer<http::buffer_body>>(*msg);
        arm(writeTimeoutMs());
        http::async_write_header(m_socket, *serializer, [self = shared_from_this(), msg, serializer](
                                                             beast::error_code ec, size_t) {
            if (ec)
                return self->close();
            if (!msg->body().more)
                return self->afterWrite({});
            self->writeFilePiece(msg, serializer);
        });
    }

    void writeFilePiece(const std::shared_ptr<http::response<http::buffer_body>>& msg,
                        const std::shared_ptr<http::response_serializer<http::buffer_body>>& serializer) {
        m_piece.clear();
        const size_t want = size_t(std::min<int64_t>(m_fileEnd - m_fileAt, 65536));
        if (want == 0) {
            msg->body().data = nullptr;
            msg->body().more = false;
        } else {
            if (!m_response.contentReader(size_t(m_fileAt), want, m_piece) || m_piece.empty())
                return close();
            m_piece.resize(std::min(m_piece.size(), want));
            m_fileAt += int64_t(m_piece.size());
            msg->body().data = m_piece.data();
            msg->body().size = m_piece.size();
            msg->body().more = true;
        }
        arm(writeTimeoutMs());
        http::async_write(m_socket, *serializer, [self = shared_from_this(), msg, serializer](beast::error_code ec,
                                                                                              size_t) {
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec)
                return self->close();
            if (serializer->is_done())
                return self->afterWrite({});
            self->writeFilePiece(msg, serializer);
        });
    }

    void afterWrite(beast::error_code ec) {
        if (ec || m_closeAfter || m_server.stopped)
            return close();
        m_parser.reset();
        m_head = false;
        waitForRequest();
    }

    // An answer before a request could be parsed (its head too large, too slow, malformed): said, and closed.
    void answerRaw(int status, const std::string& detail) {
        m_head = false;
        m_closeAfter = true;
        m_request = HttpRequest{};
        m_response = HttpResponse{};
        setError(m_response, status, detail);
        write();
    }

    // The connection stops counting against the caps as its socket closes, not when the last handler holding the
    // session has run: a client that reconnects at once (a fresh connection per request) is not counted twice.
    void close() {
        beast::error_code ignored;
        m_timer.cancel();
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
        if (!m_left) {
            m_left = true;
            m_server.leave(m_key);
        }
    }

    HttpServer::Impl& m_server;
    const ConnectionLimits& m_limits;
    tcp::socket m_socket;
    net::steady_timer m_timer;
    Clock::time_point m_deadline{};  // of the operation in progress
    Clock::time_point m_waitUntil{}; // when the timer's wait in progress ends
    bool m_waiting = false;
    uint64_t m_waits = 0;
    bool m_timedOut = false;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::optional<http::response<http::string_body>> m_message; // the answer being written
    const std::string m_key;
    const std::string m_address;
    HttpRequest m_request;
    HttpResponse m_response;
    std::string m_body;
    const RouteEntry* m_route = nullptr;
    bool m_head = false;    // a request head was parsed (and is logged)
    bool m_hasBody = false; // the request has a body (and it is not read yet)
    bool m_closeAfter = false;
    bool m_left = false; // counted out of the caps
    int m_served = 0;
    int64_t m_started = 0;
    int64_t m_bodyDeadline = 0;
    int64_t m_fileAt = 0, m_fileEnd = 0;
    std::string m_piece;
};

} // namespace

void HttpServer::Impl::accept() {
    acceptArmed = true;
    try {
        armAccept();
    } catch (...) {
        acceptArmed = false;
        throw;
    }
}

void HttpServer::Impl::armAccept() {
    // The peer's address comes with the accepted socket (no system call of its own).
    acceptor.async_accept(net::make_strand(ioc), peer, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors or memory: the connections already open go on; try again shortly.
            logLine("accept failed: " + ec.message());
            try {
                acceptPause.expires_after(std::chrono::milliseconds(50));
                acceptPause.async_wait([this](beast::error_code e) {
                    if (!e)
                        accept();
                });
            } catch (...) {
                acceptArmed = false;
                throw;
            }
            return;
        }
        serveAccepted(std::move(socket));
        accept();
    });
}

void HttpServer::Impl::serveAccepted(tcp::socket socket) {
    try {
#ifndef __linux__
        // (On Linux the accepted socket has it from the listening one.)
        beast::error_code e;
        socket.set_option(tcp::no_delay(true), e);
#endif
        const std::string key = peerKey(peer.address());
        if (admit(key)) {
            try {
                std::make_shared<Session>(*this, std::move(socket), key, peer.address().to_string())->start();
            } catch (...) {
                leave(key);
                throw;
            }
        } else {
            refuse(std::move(socket));
        }
    } catch (const std::exception& e) {
        logLine(std::string("connection dropped: ") + e.what());
    }
}

void HttpServer::Impl::rearmAccept() {
    bool armed = false;
    if (!stopped && acceptor.is_open() && acceptArmed.compare_exchange_strong(armed, true)) {
        try {
            accept();
        } catch (const std::exception& e) {
            logLine(std::string("accept not armed: ") + e.what());
        }
    }
}

// Over the connection caps: a short 503 without reading anything, and closed. Far over them (the 503s themselves
// piling up), closed at once.
void HttpServer::Impl::refuse(tcp::socket socket) {
    static std::atomic<int> refusing{0};
    if (refusing.load() >= 64) {
        beast::error_code e;
        socket.close(e);
        return;
    }
    ++refusing;
    const std::string body = nlohmann::json{{"detail", kTooManyConnections}}.dump(-1, ' ', false);
    auto text = std::make_shared<std::string>("HTTP/1.1 503 Service Unavailable\r\nContent-Type: " +
                                              std::string(kJson) + "\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    auto timer = std::make_shared<net::steady_timer>(s->get_executor());
    timer->expires_after(std::chrono::seconds(2));
    timer->async_wait([s](beast::error_code e) {
        if (!e)
            s->close(e);
    });
    net::async_write(*s, net::buffer(*text), [s, text, timer](beast::error_code e, size_t) {
        timer->cancel();
        s->shutdown(tcp::socket::shutdown_both, e);
        s->close(e);
        --refusing;
    });
}

HttpServer::HttpServer(ConnectionLimits limits) : d(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() {
    stop();
    d->workers.shutdown(std::chrono::seconds(5));
}

namespace {
std::string literalPath(const std::string& pattern) {
    return pattern.find_first_of("()[]{}*+?.\\^$|") == std::string::npos ? pattern : std::string();
}
} // namespace

void HttpServer::get(const std::string& pattern, Handler handler, Attempt attempt) {
    d->routes.push_back(
        {false, literalPath(pattern), std::regex(pattern), 0, std::move(handler), {}, std::move(attempt)});
}

void HttpServer::post(const std::string& pattern, int64_t maxBodyBytes, Handler handler, Precheck precheck,
                      Attempt attempt) {
    d->routes.push_back({true, literalPath(pattern), std::regex(pattern), maxBodyBytes, std::move(handler),
                         std::move(precheck), std::move(attempt)});
}

void HttpServer::setScreen(Screen screen) {
    d->screen = std::move(screen);
}

void HttpServer::setErrorHandler(ErrorHandler handler) {
    d->errorHandler = std::move(handler);
}

void HttpServer::setExceptionHandler(ExceptionHandler handler) {
    d->exceptionHandler = std::move(handler);
}

void HttpServer::setLogger(Logger logger) {
    d->logger = std::move(logger);
}

int HttpServer::bind(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(d->ioc);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || results.empty())
        throw BindError(ec ? ec.message() : "no such address", false);
    const tcp::endpoint endpoint = results.begin()->endpoint();
    d->acceptor.open(endpoint.protocol(), ec);
    if (ec)
        throw BindError(ec.message(), false);
#ifndef _WIN32
    // A restart may bind while old connections linger. (Only this: with SO_REUSEPORT a second service on the same
    // port would start without a word and share the requests. On Windows SO_REUSEADDR means that very sharing.)
    d->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#else
    // Without it another program that asks for SO_REUSEADDR could take the port while we listen on it.
    BOOL exclusive = TRUE;
    ::setsockopt(d->acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#endif
#ifdef __linux__
    // Answers go out whole at once, and a file's head and its first piece must not wait for an acknowledgement.
    // Accepted sockets take this from the listening one, which saves a system call per connection.
    d->acceptor.set_option(tcp::no_delay(true), ec);
#endif
    d->acceptor.bind(endpoint, ec);
    if (ec)
        throw BindError(ec.message(), ec == net::error::address_in_use);
    // A long backlog: the application opens a fresh connection per call, many at once when clients are busy.
    d->acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec)
        throw BindError(ec.message(), ec == net::error::address_in_use);
    return d->acceptor.local_endpoint().port();
}

void HttpServer::run() {
    if (d->stopped)
        return;
    d->accept();
    auto serve = [this] {
        for (;;) {
            try {
                d->ioc.run();
                return;
            } catch (const std::exception& e) {
                // A handler that threw (out of memory): its connection is gone, the others go on, and new ones are
                // still accepted (the accept it may have failed to arm is armed again).
                logLine(std::string("connection dropped: ") + e.what());
                d->rearmAccept();
            }
        }
    };
    std::vector<std::thread> more;
    for (int i = 1; i < d->limits.ioThreads; ++i) {
        try {
            more.emplace_back(serve);
        } catch (const std::exception& e) {
            logLine(std::string("serving with fewer threads: ") + e.what());
            break;
        }
    }
    serve();
    for (auto& t : more)
        t.join();
}

void HttpServer::stop() {
    if (d->stopped.exchange(true))
        return;
    net::post(d->ioc, [this] {
        beast::error_code e;
        d->acceptor.close(e);
        d->acceptPause.cancel();
    });
    d->ioc.stop();
}

int HttpServer::openConnections() const {
    return d->open.load();
}
