/*
 * Starts and stops the media service next to the HTTP server: a STUN responder, or a TURN relay
 * that also listens on TCP. The UDP socket is bound first and then handed to whichever service the
 * settings select, so a bind failure ends the start before any task exists. A TCP failure leaves
 * the relay running on UDP alone. Stopping cancels each task and waits for it to end.
 */
#include "media/media.hpp"

#include "core/log.hpp"
#include "media/stun.hpp"
#include "transport/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kestrum::media {

namespace {

constexpr std::string_view kTarget = "kestrum_server::media";

using asio::ip::tcp;
using asio::ip::udp;

// Keeps the numeric value and places it in the standard system category, since MediaError carries
// a std::error_code.
std::error_code to_std(const boost::system::error_code& ec) {
    return {ec.value(), std::system_category()};
}

}  // namespace

std::expected<std::optional<MediaServices>, MediaError> start(asio::any_io_executor ex,
                                                              const MediaSettings& media,
                                                              std::string turn_secret,
                                                              const asio::ip::address& bind_ip) {
    // Both services off is a success with an empty value, not an error.
    if (!media.stun_enabled && !media.turn_enabled) return std::optional<MediaServices>{};

    udp::socket sock(ex);
    boost::system::error_code ec;
    udp::endpoint ep(bind_ip, media.udp_port);
    // The protocol comes from the bind address, so an IPv6 address opens an IPv6 socket.
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) return std::unexpected(MediaError{ec.message(), to_std(ec)});

    if (media.turn_enabled) {
        asio::ip::address relay_ip = bind_ip;
        if (!media.relay_ip.empty()) {
            auto parsed = asio::ip::make_address(media.relay_ip, ec);
            if (ec) {
                return std::unexpected(MediaError{
                    "relay_ip ungültig", std::make_error_code(std::errc::invalid_argument)});
            }
            relay_ip = parsed;
        } else if (bind_ip.is_unspecified()) {
            relay_ip = listener::detect_lan_ip().value_or(bind_ip);
        }
        TurnRelayConfig relay{std::move(turn_secret), media.relay_port_min, media.relay_port_max,
                              relay_ip, bind_ip};
        // One reservation table is shared by the UDP server and the TCP connections, and stop()
        // reaches it through the latter.
        auto reservations = std::make_shared<RelayReservations>();
        // relay is passed without a move because the TCP listener and the returned TurnService
        // still need it.
        auto server = TurnServer::create(relay, std::make_shared<UdpTransport>(std::move(sock)),
                                         reservations);
        if (!server) {
            return std::unexpected(MediaError{"TURN-Server konnte nicht starten: " + server.error(),
                                              std::make_error_code(std::errc::invalid_argument)});
        }
        auto udp_task = task::spawn(ex, run_turn_server(std::move(*server)));
        auto connections = std::make_shared<TurnTcpConnections>(ex, reservations);

        std::optional<task::Handle> tcp_task;
        tcp::acceptor acceptor(ex);
        tcp::endpoint tep(bind_ip, media.udp_port);
        acceptor.open(tep.protocol(), ec);
        // Each step runs only if the one before succeeded, so ec keeps the first failure for the
        // warning below.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tep, ec);
        if (!ec) acceptor.listen(1024, ec);
        if (ec) {
            log::warn(kTarget, "TURN über TCP nicht verfügbar",
                      {{"error", ec.message()}, {"port", media.udp_port}});
        } else {
            tcp_task = spawn_turn_tcp_listener(std::move(acceptor), relay, connections);
        }
        log::info(kTarget, "TURN relay listening (UDP + TCP)",
                  {{"port", media.udp_port},
                   {"relay_ip", relay_ip.to_string()},
                   {"tcp", tcp_task.has_value()}});
        TurnService turn{std::move(udp_task), std::move(tcp_task), std::move(connections), relay_ip,
                         std::move(relay)};
        return std::optional<MediaServices>(std::move(turn));
    }

    log::info(kTarget, "STUN responder listening (UDP)", {{"port", media.udp_port}});
    return std::optional<MediaServices>(StunService{spawn_stun_responder(std::move(sock))});
}

MediaRunning running(const std::optional<MediaServices>& services) {
    if (!services) return {};
    if (const auto* turn = std::get_if<TurnService>(&*services)) {
        // The TCP handle is set only if the listener was bound at the start, so a relay without it
        // reports {true, true, false}.
        return {true, true, turn->tcp.has_value()};
    }
    return {true, false, false};
}

asio::awaitable<void> stop(MediaServices services) {
    if (auto* stun = std::get_if<StunService>(&services)) {
        stun->responder.cancel();
        co_await stun->responder.join();
        co_return;
    }
    auto& turn = std::get<TurnService>(services);
    // The listener ends first, so it cannot accept a new connection while close_all() is closing
    // the existing ones. The UDP server follows, and the reservations are cleared last, after the
    // tasks that share them have been stopped.
    if (turn.tcp) {
        turn.tcp->cancel();
        co_await turn.tcp->join();
    }
    if (turn.tcp_connections) co_await turn.tcp_connections->close_all();
    turn.server.cancel();
    co_await turn.server.join();
    // Ports held for a second allocation are open sockets as well.
    if (turn.tcp_connections) turn.tcp_connections->reservations()->clear();
}

}  // namespace kestrum::media
