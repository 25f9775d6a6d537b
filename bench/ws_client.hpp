// One benchmark client connection: TLS (certificate not checked, loopback only), the WebSocket
// upgrade to /api/v1/ws and the authentication with a session token; a cheap reader of the
// server's frames that never builds a JSON tree.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

using WsStream = beast::websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

struct Client {
    Client(asio::any_io_executor strand, asio::ssl::context& tls)
        : ws(strand, tls), pacer(strand) {}
    WsStream ws;
    beast::flat_buffer buffer;
    std::string error;         // the first failure, empty while all is well
    asio::steady_timer pacer;  // a sender's wait for its next slot
    bool dropped = false;      // set by drop_client; read and written on the strand only
};

// How the upgrade failed when the server has no WebSocket endpoint yet.
inline constexpr std::string_view kNoEndpoint = "kein WebSocket-Endpunkt";

// Connects, upgrades, authenticates; events that arrive before the answer are dropped.
// Returns an empty text on success, else what failed (starting with kNoEndpoint when the
// server declined the upgrade). A client already dropped is not opened.
asio::awaitable<std::string> open_client(Client& c, tcp::endpoint server, std::string token);

// Closes the TCP connection at once (no closing handshake) and cancels the pacer, so every
// operation of the client ends soon; the client is never opened again. Safe from any thread.
void drop_client(Client& c);

// What a server frame is, read from its first and last bytes.
struct FrameInfo {
    enum class Kind { Event, Reply, Other } kind = Kind::Other;
    std::string_view event;  // the event name
    std::uint64_t re = 0;    // a reply's id
    bool has_re = false;     // false for a reply with "re": null
    bool ok = false;         // a reply's "ok"
};
FrameInfo classify(std::string_view frame);

// The nonce text of a "message.created" frame, nullopt when it has none.
std::optional<std::string_view> nonce_of(std::string_view frame);

// A client-side clock: nanoseconds since the loadgen started.
std::int64_t now_ns();

}  // namespace kestrum::bench
