// The HTTP/1.1 server: serves an App on a bound listener, over TLS or plain TCP, one
// coroutine per connection with keep-alive, and stops gracefully. A handler can take over a
// connection for a protocol upgrade (the WebSocket endpoint does).
#pragma once

#include "transport/listener.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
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

// A reply whose body is produced piece by piece after the header went out (file downloads).
// The server sends `head` (its body is ignored) with content-length `length`, then calls
// `next` for chunks until `length` bytes are out; it never sends more than `length`. An empty
// chunk before that, or an error, aborts the connection (the client sees a short body).
struct StreamedReply {
    using Next = std::function<asio::awaitable<std::expected<std::string, std::error_code>>()>;
    Response head;
    std::uint64_t length = 0;
    Next next;
};

using Reply = std::variant<Response, Upgrade, StreamedReply>;

// The response whose header fields a reply sends (for adding headers on the way out); null
// for an Upgrade.
Response* head_of(Reply& reply);

using Handler = std::function<asio::awaitable<Reply>(Request& request, const tcp::endpoint& peer)>;

// ---- Header-first requests (uploads) ----

// The request line and header fields of a request whose body has not been read yet.
using RequestHead = http::request<http::empty_body>;

// The body of a header-first request, read in chunks by its handler. Before the first read
// the server answers "100 Continue" when the client asked for it, so a handler that refuses
// without reading makes the client skip sending the body.
class BodyReader {
  public:
    // The next piece of the body; an empty view at the end. Fails when the connection breaks,
    // the framing is malformed or no byte arrived within the server's body idle limit. The
    // view stays valid until the next call.
    virtual asio::awaitable<std::expected<std::string_view, std::error_code>> next() = 0;

  protected:
    ~BodyReader() = default;
};

// What a header-first handler gets. All three references stay valid until its awaitable ends.
// When the handler answers before the body's end, the server closes the connection after
// the answer (draining what the client still sends for a moment, so the answer arrives).
struct StreamRequest {
    RequestHead& head;
    BodyReader& body;
    tcp::endpoint peer;
};
using StreamHandler = std::function<asio::awaitable<Reply>(StreamRequest request)>;

// The application: one call per request, with the TCP peer address of the connection. The
// request is owned by the connection and stays alive until the reply is done; a handler may
// move the body out (but not for an Upgrade, whose handler reads the request). The server
// sets the response's version, keep-alive and payload size.
//
// An App may also name header-first handlers: after reading a request's header the server
// asks `streamed(head)`; a handler given there gets the request with its body unread instead
// of the whole request going to the plain call. Any callable of the plain form converts to an
// App without header-first routes. A wrapper around an App (headers added to every answer)
// should build its result with App(wrapped_call, wrapped_lookup) so that both kinds pass it.
class App {
  public:
    using Call = Handler;
    using Lookup = std::function<StreamHandler(const RequestHead& head)>;

    App() = default;
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, App> && std::is_constructible_v<Call, F>)
        App(F call)
        : call_(std::move(call)) {}
    App(Call call, Lookup lookup) : call_(std::move(call)), lookup_(std::move(lookup)) {}

    asio::awaitable<Reply> operator()(Request& request, const tcp::endpoint& peer) const {
        return call_(request, peer);
    }
    // The header-first handler for this request; empty when the body is read whole.
    StreamHandler streamed(const RequestHead& head) const {
        return lookup_ ? lookup_(head) : StreamHandler{};
    }
    const Call& call() const { return call_; }
    const Lookup& lookup() const { return lookup_; }
    explicit operator bool() const { return static_cast<bool>(call_); }

  private:
    Call call_;
    Lookup lookup_;
};

// A plain response with a body and its content type (none when the body is empty).
Response make_response(http::status status, std::string body = {},
                       std::string_view content_type = {});

// The router: exact paths (query ignored), optionally per method, and a fallback (404 with an
// empty body unless replaced). A path segment written "{name}" matches any one non-empty
// segment; handlers read it from the target (path_segment). Later route tables add to it; a
// second route for the same method and path replaces the first.
class Router {
  public:
    Router();
    Router& route(std::string path, Handler handler);  // any method
    Router& route(http::verb method, std::string path, Handler handler);
    // A header-first route: the handler reads the body itself (uploads). Checked before the
    // plain routes.
    Router& stream_route(http::verb method, std::string path, StreamHandler handler);
    Router& fallback(Handler handler);
    // The router as an App (shares its tables; the router object may go away).
    App app() const;

  private:
    struct Entry {
        std::optional<http::verb> method;
        std::string path;
        Handler handler;
    };
    struct StreamEntry {
        http::verb method;
        std::string path;
        StreamHandler handler;
    };
    struct Tables {
        std::vector<Entry> entries;
        std::vector<StreamEntry> streams;
        Handler fallback;
    };
    std::shared_ptr<Tables> tables_;
};

// Whether a request path matches a route pattern ("{name}" segments match one segment).
bool path_matches(std::string_view pattern, std::string_view path);
// The segment at `index` (0 is the one after the first '/') of a target's path, query
// dropped; none when the path has fewer segments.
std::optional<std::string_view> path_segment(std::string_view target, std::size_t index);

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
    // Once a request's first byte is in, its header must be complete within this.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
    // A header-first body read fails when no byte arrives for this long.
    std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(30)};
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    // Takes the bound listener over (switching it to non-blocking). `tls` null serves plain
    // HTTP. Fails with the socket layer's error.
    static std::expected<std::shared_ptr<Server>, std::error_code> create(
        asio::any_io_executor ex, listener::ListenSocket listener, App app,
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
