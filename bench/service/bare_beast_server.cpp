// The floor for the service's HTTP layer: a server on Boost.Beast and Asio with nothing but what any server
// needs (two I/O threads, keep-alive, a body limit), doing the same work per request as the service's polish
// route with the rules polisher: parse the JSON, polish, answer JSON. GET /health answers a fixed object. It
// prints "listening on http://127.0.0.1:PORT" first, like the service, so the benchmark starts both alike.
#include "engines/polisher.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::post && req.target() == "/v1/polish") {
        const auto body = nlohmann::json::parse(req.body(), nullptr, false);
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) {
            res.result(http::status::unprocessable_entity);
            res.body() = R"({"detail":"text"})";
        } else {
            const std::string text = body["text"].get<std::string>();
            PolishOutcome out = polishDictation(text);
            res.body() = nlohmann::json{{"original", text},
                                        {"polished", out.polished},
                                        {"changes", out.changes},
                                        {"provider", "rules"}}
                             .dump();
        }
    } else if (req.method() == http::verb::get && req.target() == "/health") {
        res.body() = R"({"status":"ok"})";
    } else {
        res.result(http::status::not_found);
        res.body() = R"({"detail":"not found"})";
    }
    res.prepare_payload();
    return res;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket) : m_socket(std::move(socket)) {}
    void read() {
        m_parser.emplace();
        m_parser->body_limit(1 << 20);
        http::async_read(m_socket, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec)
                return self->close();
            self->m_res = answer(self->m_parser->get());
            http::async_write(self->m_socket, self->m_res, [self](beast::error_code ec, size_t) {
                if (ec || !self->m_res.keep_alive())
                    return self->close();
                self->read();
            });
        });
    }

private:
    void close() {
        beast::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    http::response<http::string_body> m_res;
};

void accept(tcp::acceptor& acceptor, asio::io_context& io) {
    acceptor.async_accept(asio::make_strand(io), [&acceptor, &io](beast::error_code ec, tcp::socket socket) {
        if (!ec)
            std::make_shared<Session>(std::move(socket))->read();
        accept(acceptor, io);
    });
}

} // namespace

int main() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("bare beast listening on http://127.0.0.1:%d\n", int(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    accept(acceptor, io);
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
}
