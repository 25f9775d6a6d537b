// One benchmark client connection: TLS (certificate not checked, loopback only), the WebSocket
// upgrade to /api/v1/ws and the authentication with a session token; a cheap reader of the
// server's frames that never builds a JSON tree.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// A client's TCP stream that notes when the kernel received the bytes its reads return
// (SO_TIMESTAMPNS): a frame's arrival, without the time its client thread took to get to it.
// Writes, the connect and its timeouts are the tcp_stream's; reads use the socket itself.
class ArrivalStream {
  public:
    using next_layer_type = beast::tcp_stream;
    using lowest_layer_type = next_layer_type::socket_type;
    using executor_type = next_layer_type::executor_type;

    explicit ArrivalStream(asio::any_io_executor ex) : next_(std::move(ex)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }

    // Asks the kernel to stamp what arrives; once the socket is open.
    void stamp_arrivals();
    // now_ns() at which the kernel received the bytes of the last read that returned any; 0
    // when they bore no stamp.
    std::int64_t last_arrival_ns() const noexcept { return arrival_ns_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<Buffers>(*this, buffers), token, next_.socket());
    }

  private:
    // Reads what is there without waiting (would_block when nothing is), noting its arrival.
    std::size_t read_now(const asio::mutable_buffer* first, std::size_t count,
                         boost::system::error_code& ec);

    template <class Buffers>
    struct ReadOp {
        ReadOp(ArrivalStream& stream, const Buffers& b) : s(stream), buffers(b) {}

        ArrivalStream& s;
        Buffers buffers;
        enum { start, waiting, done } state = start;
        boost::system::error_code result;
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (state == done) return self.complete(result, n);
            if (state == waiting && ec) return self.complete(ec, 0);
            asio::mutable_buffer parts[16];
            std::size_t count = 0;
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers) && count < std::size(parts); ++it) {
                asio::mutable_buffer b(*it);
                if (b.size() > 0) parts[count++] = b;
            }
            if (count > 0) n = s.read_now(parts, count, result);
            if (result == asio::error::would_block) {
                result = {};
                state = waiting;
                return s.next_.socket().async_wait(tcp::socket::wait_read, std::move(self));
            }
            if (state == waiting) return self.complete(result, n);
            // A read that needs no wait still completes through the executor, as a socket's
            // own does: the TLS layer relies on that for its empty reads.
            state = done;
            asio::post(std::move(self));
        }
    };

    beast::tcp_stream next_;
    std::int64_t arrival_ns_ = 0;
};

// The closing of a WebSocket over TLS over an ArrivalStream: the tcp_stream's own.
void teardown(beast::role_type role, ArrivalStream& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, ArrivalStream& s, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using WsStream = beast::websocket::stream<asio::ssl::stream<ArrivalStream>>;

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
