// One outgoing TCP or TLS connection through a pinned client, with the time rule of its
// request (a fixed deadline, or an idle limit for transfers) armed on the stream before every
// step. Shared by requests, transfers and WebSocket opening.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "client.hpp"
#include "error.hpp"

namespace kestrum::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Timing {
    std::chrono::steady_clock::time_point deadline;
    std::optional<std::chrono::milliseconds> idle;  // set: each step gets this long instead

    mutable std::chrono::steady_clock::time_point armed_at;  // the last arm, for idle limits

    static Timing fixed(std::chrono::milliseconds limit);
    static Timing idle_limit(std::chrono::milliseconds limit);
    void arm(beast::tcp_stream& s) const;
    // Whether the limit armed last has run out: a failure now is our own timeout, whatever
    // error the layers above the TCP stream made of it.
    bool expired() const;
    // The failure, marked as a deadline when the limit has run out.
    Failure fail(Failure f) const;
};

struct Connection {
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    Verdict verdict;  // written by the verifier during this connection's handshake

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

// Runs `steps` on a new strand of `ex`; awaiting it resumes on the caller's executor. A
// connection's operations and the handlers of its stream's timer run on the executor of the
// coroutine that awaits them, so they must not run on several threads at once. Not a
// coroutine itself, so `steps` is never a coroutine parameter.
template <class T>
asio::awaitable<T> on_own_strand(const asio::any_io_executor& ex, asio::awaitable<T> steps) {
    return asio::co_spawn(asio::make_strand(ex), std::move(steps), asio::use_awaitable);
}

// Resolves, connects (within the client's connect limit and the timing) and, for TLS, runs
// the handshake through the client's verifier.
asio::awaitable<std::expected<std::unique_ptr<Connection>, Failure>> open_connection(
    const PinnedClient& client, Timing timing, std::string url);

}  // namespace kestrum::net
