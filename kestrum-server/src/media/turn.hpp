// The TURN relay (RFC 8656): allocations, permissions, channel bindings and their lifetimes,
// the long-term credential check with time-limited user names made from the server's TURN
// secret, and relaying between one client transport and UDP relay sockets.
//
// A TurnServer serves over exactly one transport: the media UDP socket (all UDP clients) or one
// framed TCP connection (turn_tcp.hpp). Everything of one server runs on the strand of the task
// that runs `run()`: its receive loop, one loop per relay socket and the sweeper, so its maps
// need no locks.
#pragma once

#include "media/stun_msg.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrum::media {

namespace asio = boost::asio;

// What every TURN server of one running server is set up with.
struct TurnRelayConfig {
    std::string secret;  // the TURN secret, used as text
    std::uint16_t relay_port_min = 0;
    std::uint16_t relay_port_max = 0;
    asio::ip::address relay_ip;  // announced in XOR-RELAYED-ADDRESS
    asio::ip::address bind_ip;   // relay sockets are opened on it
};

inline constexpr std::string_view kRealm = "ombrisa";
inline constexpr int kRelayPortAttempts = 20;
inline constexpr std::size_t kReceiveSize = 1500;
inline constexpr std::chrono::seconds kDefaultLifetime{600};
inline constexpr std::chrono::seconds kMaxLifetime{3600};
inline constexpr std::chrono::seconds kPermissionLifetime{300};
inline constexpr std::chrono::seconds kChannelLifetime{600};
inline constexpr std::chrono::seconds kNonceLifetime{3600};

// The relay's clocks: Unix seconds for credential and nonce expiry, a monotonic time for
// lifetimes. Tests move both forward at once.
std::int64_t unix_now();
std::chrono::steady_clock::time_point mono_now();
void advance_clock_for_testing(std::chrono::seconds by);

// Whether a peer may be reached through the relay. Refused: this host (0.0.0.0/8, 127/8, ::,
// ::1 and their IPv4-mapped forms), link-local (169.254/16, fe80::/10) and multicast.
// Private LAN ranges are allowed.
bool peer_allowed(const asio::ip::address& ip);

// The password of a time-limited user name: standard base64 (padded) of HMAC-SHA1 keyed with
// the secret's characters. None when the name is not a decimal Unix time or that time has
// passed at `now`.
std::optional<std::string> turn_password(std::string_view secret, std::string_view username,
                                         std::int64_t now);

// The settings a TURN server refuses: an unusable relay address (unspecified), an empty port
// range, a relay address of another family than the bind address.
std::expected<void, std::string> check_relay_config(const TurnRelayConfig& cfg);

inline constexpr std::chrono::seconds kReservationLifetime{30};

// Relay ports held back for a later Allocate that names their RESERVATION-TOKEN: the odd port
// above an even allocation asked for with EVEN-PORT's R bit (RTP and RTCP). Shared by the UDP
// server and every TCP connection of one relay, since the second Allocate may come on another
// transport; each held port is an open socket, closed when it runs out or by clear().
class RelayReservations {
  public:
    using Token = std::array<std::uint8_t, 8>;
    RelayReservations() = default;
    RelayReservations(const RelayReservations&) = delete;
    RelayReservations& operator=(const RelayReservations&) = delete;
    ~RelayReservations() { clear(); }

    Token put(int fd, std::chrono::steady_clock::time_point expires);
    // The held socket's descriptor, once; none when unknown or run out.
    std::optional<int> take(const Token& token, std::chrono::steady_clock::time_point now);
    void expire(std::chrono::steady_clock::time_point now);
    void clear();
    std::size_t size() const;

  private:
    struct Held {
        int fd = -1;
        std::chrono::steady_clock::time_point expires;
    };
    mutable std::mutex mu_;
    std::map<Token, Held> held_;  // guarded by mu_
};

struct Received {
    std::size_t size = 0;
    stun::Endpoint from;
};

// How a TURN server talks to its clients. Failures carry a text.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual asio::awaitable<std::expected<Received, std::string>> recv_from(
        std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<std::expected<std::size_t, std::string>> send_to(
        std::span<const std::uint8_t> bytes, const stun::Endpoint& target) = 0;
    virtual asio::awaitable<void> close() = 0;
    // A byte stream: ChannelData is padded to a multiple of 4, and a failed receive ends the
    // server (on UDP it is retried).
    virtual bool stream() const = 0;
};

// The media UDP socket as a transport.
class UdpTransport final : public Transport {
  public:
    explicit UdpTransport(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
    asio::awaitable<std::expected<Received, std::string>> recv_from(
        std::span<std::uint8_t> buf) override;
    asio::awaitable<std::expected<std::size_t, std::string>> send_to(
        std::span<const std::uint8_t> bytes, const stun::Endpoint& target) override;
    asio::awaitable<void> close() override;
    bool stream() const override { return false; }

  private:
    asio::ip::udp::socket socket_;
};

class TurnServer : public std::enable_shared_from_this<TurnServer> {
  public:
    // Refuses settings that check_relay_config refuses. Without `reservations` the server
    // keeps its own.
    static std::expected<std::shared_ptr<TurnServer>, std::string> create(
        TurnRelayConfig cfg, std::shared_ptr<Transport> transport,
        std::shared_ptr<RelayReservations> reservations = nullptr);

    // Receives with a 1500-byte buffer and handles each message until cancelled or, on a
    // stream, until a receive fails. Then closes every allocation and the transport and
    // returns once all relay sockets are closed.
    asio::awaitable<void> run();

    // For a stream: once the server has held no allocation for `limit` in a row (counted from
    // run() and again from the end of its last allocation), `on_idle` is called on the
    // server's strand to end the connection. Set before run(); without it nothing is watched.
    void set_idle_limit(std::chrono::milliseconds limit, std::function<void()> on_idle);

    TurnServer(TurnRelayConfig cfg, std::shared_ptr<Transport> transport,
               std::shared_ptr<RelayReservations> reservations);

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Channel {
        stun::Endpoint peer;
        TimePoint expires;
    };
    struct Allocation {
        explicit Allocation(asio::ip::udp::socket s) : relay(std::move(s)) {}
        stun::Endpoint client;
        asio::ip::udp::socket relay;
        stun::Endpoint relayed;  // as announced
        std::string username;
        TimePoint expires;
        stun::TxId txid{};  // of the Allocate, for its retransmissions
        std::vector<std::uint8_t> response;
        std::map<asio::ip::address, TimePoint> permissions;
        std::map<std::uint16_t, Channel> channels;
        std::map<stun::Endpoint, std::uint16_t> channel_of;
        bool closed = false;
    };
    struct Auth {
        std::string username;
        stun::Key key{};
    };
    using Reply = std::vector<std::uint8_t>;

    asio::awaitable<void> handle(std::span<const std::uint8_t> data, const stun::Endpoint& from);
    asio::awaitable<void> on_channel_data(std::span<const std::uint8_t> data,
                                          const stun::Endpoint& from);
    asio::awaitable<void> on_send(const stun::Message& m, const stun::Endpoint& from);
    asio::awaitable<void> relay_loop(std::shared_ptr<Allocation> a);
    asio::awaitable<void> sweeper();
    asio::awaitable<void> idle_watch();
    // Wakes the idle watch after an allocation was added or removed.
    void allocations_changed();

    std::variant<Auth, Reply> authenticate(const stun::Message& m, const stun::Endpoint& from);
    Reply on_allocate(const stun::Message& m, const stun::Endpoint& from, const Auth& auth);
    Reply on_refresh(const stun::Message& m, const stun::Endpoint& from, const Auth& auth);
    Reply on_create_permission(const stun::Message& m, const stun::Endpoint& from,
                               const Auth& auth);
    Reply on_channel_bind(const stun::Message& m, const stun::Endpoint& from, const Auth& auth);

    Reply error(const stun::Message& m, int code, std::string_view reason,
                const stun::Key* key = nullptr);
    Reply challenge(const stun::Message& m, int code, std::string_view reason,
                    const stun::Endpoint& from);
    Reply finish(stun::Builder& b, const stun::Message& m, const stun::Key* key);
    std::string make_nonce(const stun::Endpoint& from, std::int64_t expires);
    bool nonce_fresh(std::string_view nonce, const stun::Endpoint& from);
    // A relay socket on a free port of the range (20 tries): any port, an even one, or an even
    // one whose odd neighbour is free too (held in `pair`).
    std::optional<asio::ip::udp::socket> open_relay_socket(
        bool even, std::optional<asio::ip::udp::socket>* pair = nullptr);
    // The peer of a request (its first XOR-PEER-ADDRESS), with the reply when it is refused.
    std::variant<stun::Endpoint, Reply> peer_of(const stun::Message& m, const stun::Key* key);
    std::shared_ptr<Allocation> allocation_of(const stun::Endpoint& client);
    void remove_allocation(const stun::Endpoint& client);
    void expire(TimePoint now);
    stun::Endpoint to_socket_form(const stun::Endpoint& peer) const;
    void loop_ended();

    TurnRelayConfig cfg_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<RelayReservations> reservations_;
    std::map<stun::Endpoint, std::shared_ptr<Allocation>> allocations_;
    std::array<std::uint8_t, 20> nonce_key_{};
    std::mt19937 rng_;
    std::optional<asio::steady_timer> loops_done_;
    std::optional<asio::steady_timer> sweep_timer_;
    std::chrono::milliseconds idle_limit_{0};
    std::function<void()> on_idle_;
    std::optional<asio::steady_timer> idle_timer_;
    int loops_ = 0;  // relay loops, the sweeper and the idle watch still running
    bool closing_ = false;
};

// run() of a server that the coroutine keeps alive (for spawning it as a task).
asio::awaitable<void> run_turn_server(std::shared_ptr<TurnServer> server);

}  // namespace kestrum::media
