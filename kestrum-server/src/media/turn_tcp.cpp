/*
 * Serves TURN over accepted TCP connections, one task and one TurnServer for each. The accept loop
 * takes a slot from the shared pool before it spawns a connection, and the slot travels with that
 * task until its socket is gone. The connection object cuts the byte stream into whole messages
 * for the server and puts its replies on the wire one at a time. Two ways lead to the end: an
 * abort makes the pending read fail, which ends the server's run, and that run then closes the
 * transport, which the task waits for before it lets go of everything.
 */
#include "media/turn_tcp.hpp"

#include "core/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

namespace kestrum::media {

using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestrum_server::media";

stun::Endpoint as_endpoint(const tcp::endpoint& ep) {
    return {ep.address(), ep.port()};
}

std::string read_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "early eof";
    return ec.message();
}

bool cancelled(asio::cancellation_state cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// ---- the framed stream --------------------------------------------------------------------

TurnTcpConn::TurnTcpConn(tcp::socket stream, tcp::endpoint local, tcp::endpoint peer)
    : stream_(std::move(stream)),
      local_(as_endpoint(local)),
      peer_(as_endpoint(peer)),
      closed_wake_(stream_.get_executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<std::expected<void, std::string>> TurnTcpConn::connect(const stun::Endpoint&) {
    co_return std::unexpected(std::string("not supported"));
}

// Reads exactly one frame: 4 header bytes that give its length, then the rest. The reader lock
// spans both reads, since a second reader in between would take payload for a header.
asio::awaitable<std::expected<Received, std::string>> TurnTcpConn::recv_from(
    std::span<std::uint8_t> buf) {
    AsyncMutex::Guard guard;
    try {
        guard = co_await reader_.lock();
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    // Checked after the lock, because abort() may have run while this call waited for it.
    if (aborted_) co_return std::unexpected(std::string("closed"));
    if (buf.size() < 4) co_return std::unexpected(std::string("TURN frame too large"));
    auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(buf.data(), 4),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(read_error(ec));
    std::uint8_t first = buf[0];
    std::size_t length = stun::be16(buf.data() + 2);
    std::size_t total = 0;  // on the wire
    std::size_t handed = 0;
    // The first byte tells the kinds apart: 0 to 63 is a STUN message, 64 to 127 ChannelData.
    // Anything else leaves no known length, so the start of the next frame cannot be found and the
    // stream is given up.
    if (first >= 128) {
        co_return std::unexpected(std::string("invalid TURN frame"));
    } else if (first >= 64) {
        // ChannelData is padded on the wire to a multiple of 4, but its length field leaves out
        // header and padding. Length 5 gives total (5 + 7) & ~3 = 12 and handed 9; length 0 gives
        // total 4, so total - 4 below never wraps.
        total = (length + 7) & ~std::size_t{3};
        handed = 4 + length;
    } else {
        total = handed = stun::kHeaderSize + length;
    }
    // With the server's 1500-byte buffer, ChannelData of length 1496 just fits (total 1500), while
    // 1497 needs 1504 and is refused. The body is then still unread, so the connection cannot go
    // on after this error.
    if (total > buf.size()) co_return std::unexpected(std::string("TURN frame too large"));
    if (aborted_) co_return std::unexpected(std::string("closed"));
    auto [ec2, n2] = co_await asio::async_read(stream_, asio::buffer(buf.data() + 4, total - 4),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return std::unexpected(read_error(ec2));
    // The size leaves out the padding, which stays in the buffer behind the message.
    co_return Received{handed, peer_};
}

asio::awaitable<std::expected<std::size_t, std::string>> TurnTcpConn::recv(
    std::span<std::uint8_t> buf) {
    auto got = co_await recv_from(buf);
    if (!got) co_return std::unexpected(got.error());
    co_return got->size;
}

// The target is ignored, as a stream has one peer. The writer lock keeps frames whole: async_write
// may need several partial writes, and a second sender could slip its bytes in between. No padding
// is added here.
asio::awaitable<std::expected<std::size_t, std::string>> TurnTcpConn::send_to(
    std::span<const std::uint8_t> bytes, const stun::Endpoint&) {
    AsyncMutex::Guard guard;
    try {
        guard = co_await writer_.lock();
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    if (aborted_) co_return std::unexpected(std::string("closed"));
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return bytes.size();
}

asio::awaitable<std::expected<std::size_t, std::string>> TurnTcpConn::send(
    std::span<const std::uint8_t> bytes) {
    co_return co_await send_to(bytes, peer_);
}

asio::awaitable<void> TurnTcpConn::close() {
    // A write stuck on a client that reads nothing would keep the writer lock for ever: the
    // shutdown makes it fail, so the lock below only waits for a write that can end.
    boost::system::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    try {
        auto guard = co_await writer_.lock();
    } catch (const std::exception&) {
        // Cancelled while waiting for the writer: the stream goes with the connection anyway.
    }
    {
        // The flag is set before the wake. The other way round, a waiter could find closed_ still
        // false and return to a timer that never expires by itself.
        std::lock_guard lock(closed_mu_);
        closed_ = true;
    }
    closed_wake_.cancel();
}

// Does not wait and does not set closed_, so it fits a plain callback; wait_closed() still needs a
// later close().
void TurnTcpConn::abort() {
    // The shutdown of both directions fails later operations too; the cancel ends the pending
    // ones, so a peer that never sends cannot keep the read waiting.
    aborted_ = true;
    boost::system::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.cancel(ignored);
}

asio::awaitable<void> TurnTcpConn::wait_closed() {
    for (;;) {
        {
            std::lock_guard lock(closed_mu_);
            if (closed_) co_return;
        }
        co_await closed_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// ---- slots and tasks ----------------------------------------------------------------------

TurnTcpConnections::Permit::~Permit() {
    // A permit without an owner holds no slot. Counting down for it would make used_ too low and
    // admit more than slots_ connections.
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    --owner_->used_;
}

// Test and increment share one lock, so two callers cannot both take the last slot. The permit
// gets the shared pointer because its destructor needs the pool.
std::optional<TurnTcpConnections::Permit> TurnTcpConnections::try_acquire(
    const std::shared_ptr<TurnTcpConnections>& self) {
    std::lock_guard lock(self->mu_);
    if (self->used_ >= self->slots_) return std::nullopt;
    ++self->used_;
    return Permit(self);
}

void TurnTcpConnections::spawn(asio::awaitable<void> body) {
    std::lock_guard lock(mu_);
    // Finished tasks are dropped at each spawn, or the list would grow with every connection ever
    // served.
    std::erase_if(tasks_, [](const task::Handle& h) { return h.done(); });
    tasks_.push_back(task::spawn(ex_, std::move(body)));
}

asio::awaitable<void> TurnTcpConnections::close_all() {
    std::vector<task::Handle> tasks;
    {
        // The list is swapped out because the lock must not be held while joining: an ending
        // connection's permit takes the same mutex. Tasks spawned after the swap are missed, so
        // stop the listener first.
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
    }
    // All are cancelled before the first join, so they wind down side by side.
    for (const auto& t : tasks) t.cancel();
    for (const auto& t : tasks) co_await t.join();
}

int TurnTcpConnections::in_use() const {
    std::lock_guard lock(mu_);
    return used_;
}

// Affects only connections accepted later, as the listener reads the limit at each spawn.
void TurnTcpConnections::set_idle_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    idle_limit_ = limit;
}

std::chrono::milliseconds TurnTcpConnections::idle_limit() const {
    std::lock_guard lock(mu_);
    return idle_limit_;
}

// ---- one connection and the accept loop ---------------------------------------------------

asio::awaitable<void> serve_turn_tcp(tcp::socket stream, tcp::endpoint peer,
                                     TurnTcpConnections::Permit permit, TurnRelayConfig cfg,
                                     std::shared_ptr<RelayReservations> reservations,
                                     std::chrono::milliseconds idle_limit) {
    boost::system::error_code ec;
    // A failure here is ignored, as the next call overwrites ec. Without no_delay, small relayed
    // packets could be held back to be merged.
    stream.set_option(tcp::no_delay(true), ec);
    auto local = stream.local_endpoint(ec);
    if (ec) {
        stream.close(ec);
        co_return;
    }
    auto conn = std::make_shared<TurnTcpConn>(std::move(stream), local, peer);
    auto server = TurnServer::create(std::move(cfg), conn, std::move(reservations));
    if (!server) {
        log::warn(kTarget, "TURN über TCP: Verbindung abgelehnt", {{"error", server.error()}});
        co_await conn->close();
        co_return;
    }
    // A connection without an allocation would otherwise hold its slot for as long as the
    // peer keeps it open.
    (*server)->set_idle_limit(idle_limit, [conn] {
        log::debug(kTarget, "TURN over TCP: connection without allocation closed",
                   {{"peer", conn->remote_addr().address().to_string()}});
        conn->abort();
    });
    co_await (*server)->run();  // closes the transport when it ends
    co_await conn->wait_closed();
    // The server holds conn as its transport and again in the idle callback. It must go first, or
    // the reset below would not drop the last reference and the slot could be freed with the
    // socket still open.
    server->reset();
    conn.reset();  // closes the stream; the permit goes last
    (void)permit;
}

asio::awaitable<void> turn_tcp_listener(tcp::acceptor listener, TurnRelayConfig cfg,
                                        std::shared_ptr<TurnTcpConnections> connections) {
    // A cancelled co_await now returns instead of throwing, so the loop checks for cancellation
    // itself and the close after it is reached.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) break;
        tcp::endpoint peer;
        auto [ec, stream] =
            co_await listener.async_accept(peer, asio::as_tuple(asio::use_awaitable));
        // Comes before the look at ec, since a cancelled accept also reports an error and would
        // otherwise go into the pause.
        if (cancelled(co_await asio::this_coro::cancellation_state)) break;
        if (ec) {
            // An error that persists, such as running out of descriptors, would make the loop
            // spin; this holds it to about 20 tries a second.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto permit = TurnTcpConnections::try_acquire(connections);
        if (!permit) {
            boost::system::error_code ignored;
            stream.close(ignored);  // over the limit: closed at once, nothing sent
            continue;
        }
        connections->spawn(serve_turn_tcp(std::move(stream), peer, std::move(*permit), cfg,
                                          connections->reservations(), connections->idle_limit()));
    }
    boost::system::error_code ignored;
    listener.close(ignored);
}

task::Handle spawn_turn_tcp_listener(tcp::acceptor listener, TurnRelayConfig cfg,
                                     std::shared_ptr<TurnTcpConnections> connections) {
    // Fetched in its own statement: within the call's arguments, the move of listener might be
    // evaluated first.
    auto ex = listener.get_executor();
    return task::spawn(
        ex, turn_tcp_listener(std::move(listener), std::move(cfg), std::move(connections)));
}

}  // namespace kestrum::media
