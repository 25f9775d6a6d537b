// The HTTP/1.1 connection server: serves a serve::App on a bound listener, over TLS or plain
// TCP, one coroutine per connection with keep-alive, and stops gracefully. A handler can take
// over a connection for a protocol upgrade (the WebSocket endpoint does).
//
// Every request is read under the same limits: at most `header_limit` bytes of the request
// that are not yet parsed are ever held, which bounds the header, a chunk-size line and the
// trailer fields of a chunked body alike (431 beyond it); a body read whole is bounded by its
// route's limit (413); a transfer coding other than "chunked" is refused (501). A fault in one
// connection's work ends that connection only.
#pragma once

#include "transport/listener.hpp"
#include "transport/serve.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace kestrum::http_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Options {
    // A TLS handshake must complete within this.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // An idle keep-alive connection waits at most this long for the next request header.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // A body read whole may have at most this many bytes unless its route says otherwise.
    std::size_t body_limit = 2 * 1024 * 1024;
    // The most bytes of a request held unparsed: the header, a chunk-size line, the trailer.
    std::size_t header_limit = 8192;
    // Once a request's first byte is in, its header must be complete within this.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // A body read fails when no byte arrives for this long.
    std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(30)};
    // An answer's write fails, and the connection closes, when the client takes no byte of it
    // for this long (a slow reader keeps going; one that stopped reading does not stay).
    std::chrono::milliseconds write_idle_timeout{std::chrono::seconds(60)};
};

// The framing rules beyond the parser's, on a parsed header: the transfer codings must be
// exactly one "chunked". 501 for a coding the server does not implement (gzip, for one), 400
// for an empty list or "chunked" twice; none when the request may be read.
std::optional<http::status> check_framing(const serve::RequestHead& head);

// The whole request path without a connection, for probing the limits: `bytes` is read as
// the server reads one request from a connection, fed in pieces of `piece` bytes, with the
// body bound of `app`'s plan for it (no handler runs). The refusal the server would answer
// with, or 200 when the request was read whole; 400 for bytes that end before the request.
http::status read_request(std::string_view bytes, const serve::App& app, const Options& options,
                          std::size_t piece = 4096);

class Server : public std::enable_shared_from_this<Server> {
  public:
    // Takes the bound listener over (switching it to non-blocking). `tls` null serves plain
    // HTTP. Fails with the socket layer's error.
    static std::expected<std::shared_ptr<Server>, std::error_code> create(
        asio::any_io_executor ex, listener::ListenSocket listener, serve::App app,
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
    Server(asio::any_io_executor ex, serve::App app, std::shared_ptr<asio::ssl::context> tls,
           Options options);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    tcp::endpoint local_;
};

}  // namespace kestrum::http_server
