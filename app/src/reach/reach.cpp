/*
 * Makes a running server reachable from outside and takes that back again. Reach::start spawns up
 * to three background tasks, one for port mapping and two for tunnels, whose results land in the
 * Reach, the server state or a shared relay slot; snapshot only copies what is there. The
 * callbacks hold weak pointers and so do not keep the Reach alive. The destructor merely cancels
 * the tasks; removing the mappings and withdrawing the address takes an awaited stop.
 */
#include "reach/reach.hpp"

#include <boost/asio/ip/address.hpp>

#include "server.hpp"

namespace quendra::reach {

std::string forward_host(std::string_view bind) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(bind, ec);
    if (ec) return std::string(bind);
    if (addr.is_unspecified()) return addr.is_v6() ? "::1" : "127.0.0.1";
    return addr.to_string();
}

std::shared_ptr<Reach> Reach::start(kestrum::Runtime runtime, ReachConfig config, RelayStore store,
                                    std::shared_ptr<kestrum::ServerState> server, ReachEnv env) {
    std::shared_ptr<Reach> r(new Reach());
    r->config_ = config;
    r->env_ = env;
    r->server_ = std::move(server);
    r->exposed_ = !kestrum::lib::is_loopback_bind(config.bind);
    std::weak_ptr<Reach> weak = r;

    if (r->exposed_) {
        std::optional<std::uint16_t> udp;
        if (config.udp_wanted) udp = config.udp_port;
        // A status that arrives after the Reach is gone is dropped.
        auto store_upnp = [weak](UpnpStatus s) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->upnp_mu_);
                self->upnp_ = std::move(s);
            }
        };
        r->upnp_task_ = kestrum::task::spawn(
            runtime.executor,
            run_upnp_task(env.upnp, config.port, udp, std::move(store_upnp), env.upnp_sleep));
    }

    // A loopback bind is not reachable from outside: neither mapping nor tunnels.
    if (config.relay && r->exposed_) {
        TunnelArgs base;
        base.slot = r->relay_;
        base.store = store;
        base.target.relay_host = env.relay_host;
        base.target.control_port = env.relay_control_port;
        base.target.local_host = forward_host(config.bind);
        base.sleep = env.tunnel_sleep;
        base.timeouts = env.tunnel_timeouts;

        if (config.tls) {
            auto server_args = base;
            server_args.kind = TunnelKind::Server;
            server_args.target.local_port = config.port;
            r->server_tunnel_ =
                kestrum::task::spawn(runtime.executor, run_tunnel(std::move(server_args)));
        } else {
            // Logins and tokens would cross the relay in clear: the server tunnel stays off.
            RelayStatus s;
            s.error = std::string(kRelayNeedsTls);
            r->relay_->set(s);
        }

        // Runs with or without TLS; both tunnels are handed the same relay slot.
        auto turn_args = base;
        turn_args.kind = TunnelKind::Turn;
        turn_args.target.local_port = config.udp_port;
        turn_args.set_turn_public = [weak](std::optional<std::string> address) {
            if (auto self = weak.lock()) self->set_turn_public(std::move(address));
        };
        r->turn_tunnel_ = kestrum::task::spawn(runtime.executor, run_tunnel(std::move(turn_args)));
    }
    return r;
}

Reach::~Reach() {
    upnp_task_.cancel();
    server_tunnel_.cancel();
    turn_tunnel_.cancel();
}

void Reach::set_turn_public(std::optional<std::string> address) {
    if (!server_) return;
    std::unique_lock lock(server_->turn_public_mu);
    server_->turn_public = std::move(address);
}

ReachSnapshot Reach::snapshot() const {
    ReachSnapshot s;
    {
        std::lock_guard lock(upnp_mu_);
        s.upnp = upnp_;
    }
    s.relay = relay_->get();
    return s;
}

asio::awaitable<void> Reach::stop() {
    // A second call returns at once, even while the first still waits for its tasks.
    if (stopped_) co_return;
    stopped_ = true;
    server_tunnel_.cancel();
    turn_tunnel_.cancel();
    // Both tunnels must have ended before the address and status are cleared: one still running
    // could write them again.
    co_await server_tunnel_.join();
    co_await turn_tunnel_.join();
    set_turn_public(std::nullopt);
    relay_->set(std::nullopt);

    if (exposed_) {
        upnp_task_.cancel();
        // An attempt still in progress could map the ports anew after they were removed.
        co_await upnp_task_.join();
        std::optional<std::uint16_t> udp;
        if (config_.udp_wanted) udp = config_.udp_port;
        co_await unmap_ports(env_.upnp, config_.port, udp);
        // Taken after the last co_await, so the mutex is not held across a suspension.
        std::lock_guard lock(upnp_mu_);
        upnp_.reset();
    }
    server_.reset();
}

}  // namespace quendra::reach
