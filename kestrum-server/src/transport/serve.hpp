// What an HTTP application is to the connection server (transport/http_server): requests,
// the kinds of reply (a response, a streamed body, a protocol upgrade), header-first handlers
// that read the body themselves, and the App that joins them; plus the plain-response and
// WebSocket-upgrade helpers that handlers share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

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

#include "transport/tls_stream.hpp"

namespace kestrum::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// A connection's transport, TLS or plain.
using Stream = std::variant<beast::tcp_stream, tls::TlsStream>;

// What an upgrade handler works with. The server keeps owning the stream, the request and the
// buffer (bytes already read past the request); they stay valid until the handler's
// awaitable ends, after which the server closes the connection. Build a
// websocket::stream<beast::tcp_stream&> (or <tls::TlsStream&>) on top of `stream`.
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
// `recycle`, when set, gets each chunk back once it is sent, so that the source can reuse its
// storage for a later one.
struct StreamedReply {
    using Next = std::function<asio::awaitable<std::expected<std::string, std::error_code>>()>;
    Response head;
    std::uint64_t length = 0;
    Next next;
    std::function<void(std::string)> recycle;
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

// How the server reads one request's body, decided from its header before any of the body
// is read.
struct BodyPlan {
    // Set: this header-first handler gets the request with its body unread.
    StreamHandler streamed;
    // A body read whole may have at most this many bytes (the server's own limit when none);
    // a larger one is refused before it is read.
    std::optional<std::size_t> limit;
    // The answer to a body above the limit; an empty 413 when none.
    std::function<Response()> too_large;
};

// The application: one call per request, with the TCP peer address of the connection. The
// request is owned by the connection and stays alive until the reply is done; a handler may
// move the body out (but not for an Upgrade, whose handler reads the request). The server
// sets the response's version, keep-alive and payload size.
//
// An App may also plan bodies: after reading a request's header the server asks
// `plan(head)`, which names a header-first handler (the request then goes there with its body
// unread instead of to the plain call) or the limit of a body read whole. Any callable of the
// plain form converts to an App with the server's default plan.
class App {
  public:
    using Call = Handler;
    using Planner = std::function<BodyPlan(const RequestHead& head)>;

    App() = default;
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, App> && std::is_constructible_v<Call, F>)
        App(F call)
        : call_(std::move(call)) {}
    App(Call call, Planner planner) : call_(std::move(call)), planner_(std::move(planner)) {}

    asio::awaitable<Reply> operator()(Request& request, const tcp::endpoint& peer) const {
        return call_(request, peer);
    }
    BodyPlan plan(const RequestHead& head) const { return planner_ ? planner_(head) : BodyPlan{}; }
    explicit operator bool() const { return static_cast<bool>(call_); }

  private:
    Call call_;
    Planner planner_;
};

// A plain response with a body and its content type (none when the body is empty).
Response make_response(http::status status, std::string body = {},
                       std::string_view content_type = {});

// The refusal text (405, plain text) of an upgrade request whose method is not GET.
inline constexpr std::string_view kUpgradeMethodRefusal = "Request method must be `GET`";

// The checks of a WebSocket upgrade request, in order; the refusal (405/400/426, plain text)
// of the first that fails, none for a request that can be upgraded.
std::optional<Response> check_upgrade(const Request& request);

}  // namespace kestrum::serve
