// The HTTP/1.1 server: serves an App on a bound listener, over TLS or plain TCP, one
// coroutine per connection with keep-alive, and stops gracefully. A handler can take over a
// connection for a protocol upgrade (the WebSocket endpoint does).
#pragma once

#include "listener.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// A connection's transport, TLS or plain.
using Stream = std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>>;

// What an upgrade handler works with. The server keeps owning the stream, the request and the
// buffer (bytes already read past the request); they stay valid until the handler's
// awaitable ends, after which the server closes the connection. Build a
// websocket::stream<beast::tcp_stream&> (or <ssl_stream<...>&>) on top of `stream`.
struct Upgraded {
    Stream& stream;
    Request& request;
    beast::flat_buffer& buffer;
    tcp::endpoint peer;
};
using UpgradeHandler = std::function<asio::awaitable<void>(Upgraded)>;

// A reply that takes the connection over instead of answering on it: the server writes
// nothing itself (the handler writes its own 101 answer), stops its HTTP timeouts and keeps
// tracking the connection so that the shutdown can close it.
struct Upgrade {
    UpgradeHandler run;
};

using Reply = std::variant<Response, Upgrade>;

// The application: one call per request, with the TCP peer address of the connection. The
// request is owned by the connection and stays alive until the reply is done; a handler may
// move the body out (but not for an Upgrade, whose handler reads the request). The server
// sets the response's version, keep-alive and payload size.
using App = std::function<asio::awaitable<Reply>(Request& request, const tcp::endpoint& peer)>;
using Handler = App;

// A plain response with a body and its content type (none when the body is empty).
Response make_response(http::status status, std::string body = {},
                       std::string_view content_type = {});

// The router: exact paths (query ignored), optionally per method, and a fallback (404 with an
// empty body unless replaced). Later route tables add to it; a second route for the same
// method and path replaces the first.
class Router {
  public:
    Router();
    Router& route(std::string path, Handler handler);  // any method
    Router& route(http::verb method, std::string path, Handler handler);
    Router& fallback(Handler handler);
    // The router as an App (shares its tables; the router object may go away).
    App app() const;

  private:
    struct Entry {
        std::optional<http::verb> method;
        std::string path;
        Handler handler;
    };
    struct Tables {
        std::vector<Entry> entries;
        Handler fallback;
    };
    std::shared_ptr<Tables> tables_;
};

// The checks of a WebSocket upgrade request, in order; the refusal (405/400/426, plain text)
// of the first that fails, none for a request that can be upgraded.
std::optional<Response> check_upgrade(const Request& request);

// The routes served until the WebSocket layer and the API routes land: /api/v1/ws refuses
// what is not a valid upgrade request (a valid one gets 404 for now), every other path 404.
Router base_router();

// The TLS server configuration from PEM texts: every CERTIFICATE block is the chain, in order;
// exactly one private key among the PKCS#1, PKCS#8 and SEC1 blocks of the key text; ALPN
// selects only "http/1.1". The error is the text the start-up reports.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    std::string_view cert_pem, std::string_view key_pem);

struct Options {
    // A TLS handshake must complete within this.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // An idle keep-alive connection waits at most this long for the next request header.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    std::size_t body_limit = 2 * 1024 * 1024;
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    // Takes the bound listener over (switching it to non-blocking). `tls` null serves plain
    // HTTP. Fails with the socket layer's error.
    static std::expected<std::shared_ptr<Server>, std::error_code> create(
        asio::any_io_executor ex, lib::ListenSocket listener, App app,
        std::shared_ptr<asio::ssl::context> tls, Options options = {});
    ~Server();

    tcp::endpoint local_endpoint() const { return local_; }

    // Accepts and serves until the shutdown; ends once every connection has gone.
    asio::awaitable<void> run();

    // Stops accepting, closes idle connections, lets requests in progress finish within
    // `grace` (their connections close after the answer), then closes what is left, upgraded
    // connections included. Completes when nothing of the server is open any more.
    asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

    // Open connections (for tests and statistics).
    std::size_t connection_count() const;

    struct Conn;

  private:
    Server(asio::any_io_executor ex, App app, std::shared_ptr<asio::ssl::context> tls,
           Options options);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    tcp::endpoint local_;
};

}  // namespace kestrum::serve
