// TURN over TCP on the media port number: the accept loop with its 64 connection slots, one
// TurnServer per connection over the framed stream (TurnTcpConn), and the register of open
// connections that the media stop closes.
#pragma once

#include "core/sync.hpp"
#include "core/task.hpp"
#include "media/turn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrum::media {

inline constexpr int kTurnTcpSlots = 64;
// How long a connection may go without an allocation before the server closes it.
inline constexpr std::chrono::milliseconds kTurnTcpIdleLimit{60000};

// The transport of one accepted connection. Messages are framed by their first byte:
// 0-63 STUN (20 + length), 64-127 ChannelData (4 + length, padded to 4 on the wire, handed on
// without the padding), 128-255 invalid.
class TurnTcpConn final : public Transport {
  public:
    TurnTcpConn(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint local,
                asio::ip::tcp::endpoint peer);

    // Relays are only made to UDP peers.
    asio::awaitable<std::expected<void, std::string>> connect(const stun::Endpoint&);
    // One framed message into `buf`, under the reader lock. Fails "early eof" when the stream
    // ends inside a message, "invalid TURN frame", "TURN frame too large" (larger than buf).
    asio::awaitable<std::expected<Received, std::string>> recv_from(
        std::span<std::uint8_t> buf) override;
    asio::awaitable<std::expected<std::size_t, std::string>> recv(std::span<std::uint8_t> buf);
    // Writes the bytes whole under the writer lock; the target is ignored.
    asio::awaitable<std::expected<std::size_t, std::string>> send_to(
        std::span<const std::uint8_t> bytes, const stun::Endpoint& target) override;
    asio::awaitable<std::expected<std::size_t, std::string>> send(
        std::span<const std::uint8_t> bytes);
    // Shuts the sending direction down (a write in progress fails), waits for the writer lock
    // and signals `closed`; never fails.
    asio::awaitable<void> close() override;
    // Ends the connection from this side at once: a pending read or write fails, and so does
    // every later one. Runs on the connection's strand; close() still follows.
    void abort();
    bool stream() const override { return true; }

    stun::Endpoint local_addr() const { return local_; }
    stun::Endpoint remote_addr() const { return peer_; }
    // Completes once close() ran, also when it ran before the wait.
    asio::awaitable<void> wait_closed();

  private:
    asio::ip::tcp::socket stream_;
    stun::Endpoint local_;
    stun::Endpoint peer_;
    AsyncMutex reader_;
    AsyncMutex writer_;
    std::mutex closed_mu_;
    bool closed_ = false;  // guarded by closed_mu_
    std::atomic<bool> aborted_{false};
    asio::steady_timer closed_wake_;
};

// The open TURN-over-TCP connections of one listener: their slots and their tasks.
class TurnTcpConnections {
  public:
    explicit TurnTcpConnections(asio::any_io_executor ex,
                                std::shared_ptr<RelayReservations> reservations,
                                int slots = kTurnTcpSlots)
        : ex_(std::move(ex)), reservations_(std::move(reservations)), slots_(slots) {}

    // The relay's reserved ports, shared with its UDP server.
    const std::shared_ptr<RelayReservations>& reservations() const { return reservations_; }

    // A held connection slot; released when destroyed.
    class Permit {
      public:
        explicit Permit(std::shared_ptr<TurnTcpConnections> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) = default;
        Permit& operator=(Permit&&) = default;
        ~Permit();

      private:
        std::shared_ptr<TurnTcpConnections> owner_;
    };

    // A slot without waiting, or none when all are taken.
    static std::optional<Permit> try_acquire(const std::shared_ptr<TurnTcpConnections>& self);
    // Runs one connection as a task of its own, remembered until the stop.
    void spawn(asio::awaitable<void> body);
    // Ends every connection and waits until their tasks are over.
    asio::awaitable<void> close_all();
    int in_use() const;
    // The idle limit handed to each connection accepted from now on.
    void set_idle_limit(std::chrono::milliseconds limit);
    std::chrono::milliseconds idle_limit() const;

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<RelayReservations> reservations_;
    mutable std::mutex mu_;
    int slots_;
    std::chrono::milliseconds idle_limit_ = kTurnTcpIdleLimit;  // guarded by mu_
    int used_ = 0;                                              // guarded by mu_
    std::vector<task::Handle> tasks_;                           // guarded by mu_
};

// The task of one accepted connection: TCP_NODELAY, the transport, a TurnServer over it until
// the stream ends, the task is cancelled or the connection held no allocation for
// `idle_limit` in a row; the permit is released at the very end.
asio::awaitable<void> serve_turn_tcp(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer,
                                     TurnTcpConnections::Permit permit, TurnRelayConfig cfg,
                                     std::shared_ptr<RelayReservations> reservations,
                                     std::chrono::milliseconds idle_limit);

// The accept loop; ends only when cancelled (closing the listener).
asio::awaitable<void> turn_tcp_listener(asio::ip::tcp::acceptor listener, TurnRelayConfig cfg,
                                        std::shared_ptr<TurnTcpConnections> connections);

// Starts turn_tcp_listener as a task.
task::Handle spawn_turn_tcp_listener(asio::ip::tcp::acceptor listener, TurnRelayConfig cfg,
                                     std::shared_ptr<TurnTcpConnections> connections);

}  // namespace kestrum::media
