// The voice media services beside the HTTP server: the STUN responder or the TURN relay on one
// UDP port, TURN also over TCP on the same port number (stun.hpp, turn.hpp, turn_tcp.hpp).
#pragma once

#include "core/task.hpp"
#include "media/turn.hpp"
#include "media/turn_tcp.hpp"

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

struct StunService {
    task::Handle responder;
};

struct TurnService {
    task::Handle server;              // the UDP TURN server, owning the media socket
    std::optional<task::Handle> tcp;  // the TCP listener, when it could be bound
    std::shared_ptr<TurnTcpConnections> tcp_connections;  // closed by stop()
    asio::ip::address relay_ip;                           // the address announced to clients
    TurnRelayConfig relay;
};

using MediaServices = std::variant<StunService, TurnService>;

// What runs, as the ICE information describes it.
struct MediaRunning {
    bool udp = false;  // STUN responder or UDP TURN on udp_port
    bool turn = false;
    bool turn_tcp = false;  // TURN also over TCP on udp_port
};
MediaRunning running(const std::optional<MediaServices>& services);

// A failure of the start: the socket layer's error, or a message of its own.
struct MediaError {
    std::string message;
    std::error_code code;
};

// Starts what the settings ask for: nothing when STUN and TURN are both off; TURN (never
// together with STUN) when it is on; else STUN. Binds the UDP socket on (bind_ip, udp_port)
// and, for TURN, a TCP listener on the same port (its failure only logs a WARN). TURN does not
// start without a usable relay address ("TURN-Server konnte nicht starten: ...").
std::expected<std::optional<MediaServices>, MediaError> start(asio::any_io_executor ex,
                                                              const MediaSettings& media,
                                                              std::string turn_secret,
                                                              const asio::ip::address& bind_ip);

// Cancels the tasks, closes every TURN-over-TCP connection and waits until all their sockets,
// relay sockets included, are closed.
asio::awaitable<void> stop(MediaServices services);

}  // namespace kestrum::media
