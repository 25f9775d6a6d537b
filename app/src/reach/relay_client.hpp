// The relay-tunnel client: a control connection to the public relay server, which grants a
// public port and announces each connection that arrives there; every announced connection
// is taken up over a new connection to the relay and forwarded to a local address.
//
// Wire form: JSON messages, each ended by a NUL byte, at most 256 bytes. The client sends
// {"Hello":port} (0: any port) and, on a new connection for an announced id, {"Accept":id};
// the server answers {"Hello":port} or {"Error":text}, asks for a secret with
// {"Challenge":uuid}, announces with {"Connection":id} and keeps the line alive with
// "Heartbeat".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quendra::reach {

namespace asio = boost::asio;

// The public relay server of the tunnel service and its control port.
inline constexpr std::string_view kRelayHost = "bore.pub";
inline constexpr std::uint16_t kRelayControlPort = 7835;

struct TunnelTarget {
    std::string relay_host{kRelayHost};
    std::uint16_t control_port = kRelayControlPort;
    std::string local_host = "127.0.0.1";
    std::uint16_t local_port = 0;
};

// Announced connections forwarded at once by one tunnel; further announcements are left
// unanswered while that many are open (the relay drops them). Each takes two sockets here and
// one in the server, and every visitor reaches the server from the same local address, so
// neither the server's per-address limit nor the relay bounds them.
inline constexpr std::size_t kMaxForwarded = 128;

// Limits of the control connection.
struct TunnelTimeouts {
    std::chrono::milliseconds network{3000};  // each connect and the first answer
    std::chrono::milliseconds idle{30000};    // no message at all (heartbeats come twice a second)
};

class TunnelClient {
  public:
    // Opens the control connection and asks for `requested` (0: any port). The failure is
    // the client's English text (for example "server error: port already in use").
    static asio::awaitable<std::expected<std::unique_ptr<TunnelClient>, std::string>> connect(
        TunnelTarget target, std::uint16_t requested, TunnelTimeouts timeouts = {});

    ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // The public port the relay server granted.
    std::uint16_t remote_port() const { return remote_port_; }

    // Forwards every announced connection until the control connection ends: the text of the
    // error it ended with, none for a clean end. Forwarded connections close when it returns.
    asio::awaitable<std::optional<std::string>> serve();

    struct Impl;

  private:
    explicit TunnelClient(std::unique_ptr<Impl> impl, std::uint16_t port);
    std::unique_ptr<Impl> impl_;
    std::uint16_t remote_port_;
};

}  // namespace quendra::reach
