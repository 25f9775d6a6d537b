// The voice media services beside the HTTP server: a STUN responder or a TURN relay on one UDP
// port (TURN also over TCP on the same port number). For now the tasks only hold their bound
// sockets and answer nothing; the STUN and TURN protocols are added on top of them.
#pragma once

#include "core/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace kestrum::media {

namespace asio = boost::asio;

// The fields of the configuration's media section that the start reads.
struct MediaSettings {
    bool stun_enabled = true;
    bool turn_enabled = false;
    std::uint16_t udp_port = 3478;
    std::string relay_ip;
    std::uint16_t relay_port_min = 49160;
    std::uint16_t relay_port_max = 49200;

    // From any section with these field names (the configuration's media section).
    template <class M>
    static MediaSettings from(const M& m) {
        return {m.stun_enabled, m.turn_enabled,   m.udp_port,
                m.relay_ip,     m.relay_port_min, m.relay_port_max};
    }
};

// What the TURN-over-TCP listener serves with.
struct TurnRelayConfig {
    std::string secret;
    std::uint16_t relay_port_min = 0;
    std::uint16_t relay_port_max = 0;
    asio::ip::address relay_ip;
    asio::ip::address bind_ip;
};

struct StunService {
    task::Handle responder;
};

struct TurnService {
    task::Handle server;              // holds the UDP socket
    std::optional<task::Handle> tcp;  // the TCP listener, when it could be bound
    asio::ip::address relay_ip;       // the address announced to clients
    TurnRelayConfig relay;
};

using MediaServices = std::variant<StunService, TurnService>;

// A failure of the start: the socket layer's error, or a message of its own.
struct MediaError {
    std::string message;
    std::error_code code;
};

// Starts what the settings ask for: nothing when STUN and TURN are both off; TURN (never
// together with STUN) when it is on; else STUN. Binds the UDP socket on (bind_ip, udp_port)
// and, for TURN, a TCP listener on the same port (its failure only logs a WARN).
std::expected<std::optional<MediaServices>, MediaError> start(asio::any_io_executor ex,
                                                              const MediaSettings& media,
                                                              std::string turn_secret,
                                                              const asio::ip::address& bind_ip);

// Cancels the tasks and waits until their sockets are closed.
asio::awaitable<void> stop(MediaServices services);

}  // namespace kestrum::media
