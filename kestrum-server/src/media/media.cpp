#include "media/media.hpp"

#include "core/log.hpp"
#include "transport/listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::media {

namespace {

constexpr std::string_view kTarget = "kestrum_server::media";

using asio::ip::tcp;
using asio::ip::udp;

std::error_code to_std(const boost::system::error_code& ec) {
    return {ec.value(), std::system_category()};
}

// Keeps the sockets open until the task is cancelled.
template <class... Sockets>
asio::awaitable<void> hold(Sockets... sockets) {
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    (sockets.close(ec), ...);
}

}  // namespace

std::expected<std::optional<MediaServices>, MediaError> start(asio::any_io_executor ex,
                                                              const MediaSettings& media,
                                                              std::string turn_secret,
                                                              const asio::ip::address& bind_ip) {
    if (!media.stun_enabled && !media.turn_enabled) return std::optional<MediaServices>{};

    udp::socket sock(ex);
    boost::system::error_code ec;
    udp::endpoint ep(bind_ip, media.udp_port);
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

        std::optional<task::Handle> tcp_task;
        tcp::acceptor acceptor(ex);
        tcp::endpoint tep(bind_ip, media.udp_port);
        acceptor.open(tep.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tep, ec);
        if (!ec) acceptor.listen(1024, ec);
        if (ec) {
            log::warn(kTarget, "TURN über TCP nicht verfügbar",
                      {{"error", ec.message()}, {"port", media.udp_port}});
        } else {
            tcp_task = task::spawn(ex, hold(std::move(acceptor)));
        }
        log::info(kTarget, "TURN relay listening (UDP + TCP)",
                  {{"port", media.udp_port},
                   {"relay_ip", relay_ip.to_string()},
                   {"tcp", tcp_task.has_value()}});
        TurnService turn{task::spawn(ex, hold(std::move(sock))), std::move(tcp_task), relay_ip,
                         std::move(relay)};
        return std::optional<MediaServices>(std::move(turn));
    }

    log::info(kTarget, "STUN responder listening (UDP)", {{"port", media.udp_port}});
    return std::optional<MediaServices>(StunService{task::spawn(ex, hold(std::move(sock)))});
}

asio::awaitable<void> stop(MediaServices services) {
    if (auto* stun = std::get_if<StunService>(&services)) {
        stun->responder.cancel();
        co_await stun->responder.join();
        co_return;
    }
    auto& turn = std::get<TurnService>(services);
    if (turn.tcp) {
        turn.tcp->cancel();
        co_await turn.tcp->join();
    }
    turn.server.cancel();
    co_await turn.server.join();
}

}  // namespace kestrum::media
