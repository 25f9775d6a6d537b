// Reachability of one running hosted server from the internet: the UPnP task for an exposed
// bind, and with the relay switched on the two relay tunnels. The hosted-server task starts a
// Reach after each successful start, reads its snapshot for the host status, and stops it
// first when the server stops or restarts.
//
//   auto reach = reach::Reach::start(runtime, {cfg.bind, cfg.port, cfg.media.udp_port,
//                                              cfg.media.stun_enabled || cfg.media.turn_enabled,
//                                              cfg.tls.enabled, relay_switch},
//                                    relay_store, running.state);
//   ... status: reach->snapshot().upnp / .relay, written with reach::to_json ...
//   co_await reach->stop();   // before the server's own shutdown
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hub/state.hpp"
#include "reach/relay_client.hpp"
#include "reach/tunnel.hpp"
#include "reach/upnp.hpp"

namespace quendra::reach {

// What the hosted-server task knows of the run.
struct ReachConfig {
    std::string bind;            // configuration "bind"
    std::uint16_t port = 0;      // configuration "port"
    std::uint16_t udp_port = 0;  // media.udp_port
    bool udp_wanted = false;     // media.stun_enabled or media.turn_enabled
    bool tls = false;            // tls.enabled
    bool relay = false;          // the relay switch of this run
};

// What tests replace; the defaults are the real network.
struct ReachEnv {
    UpnpEnv upnp;
    std::string relay_host{kRelayHost};
    std::uint16_t relay_control_port = kRelayControlPort;
    Sleep upnp_sleep;    // empty: a steady timer
    Sleep tunnel_sleep;  // empty: a steady timer
    TunnelTimeouts tunnel_timeouts;
};

// What the host status shows of reachability.
struct ReachSnapshot {
    std::optional<UpnpStatus> upnp;    // none until the first attempt has ended
    std::optional<RelayStatus> relay;  // none while no tunnel runs
};

// Why the server tunnel stays off while TLS is off.
inline constexpr std::string_view kRelayNeedsTls =
    "Internet-Relay für den Server nur mit TLS: ohne TLS liefen Anmeldungen und Tokens "
    "unverschlüsselt über den fremden Relay-Server";

// Where a tunnel forwards to: the bind address itself, loopback for an unspecified bind.
std::string forward_host(std::string_view bind);

class Reach {
  public:
    // Starts what the run needs: the UPnP task unless the bind is a loopback address; with
    // the relay on, the TURN tunnel and (only with TLS) the server tunnel. `server` is the
    // running server whose public TURN address the TURN tunnel writes (may be null).
    static std::shared_ptr<Reach> start(kestrum::Runtime runtime, ReachConfig config,
                                        RelayStore store,
                                        std::shared_ptr<kestrum::ServerState> server,
                                        ReachEnv env = {});
    ~Reach();

    ReachSnapshot snapshot() const;

    // Aborts both tunnels, withdraws the public TURN address and empties the relay status;
    // aborts the UPnP task and, when a gateway answers a new search, removes the TCP and then
    // the UDP mapping (whatever the last attempt said); then clears the UPnP part.
    asio::awaitable<void> stop();

  private:
    Reach() = default;
    void set_turn_public(std::optional<std::string> address);

    ReachConfig config_;
    ReachEnv env_;
    std::shared_ptr<RelaySlot> relay_ = std::make_shared<RelaySlot>();
    std::shared_ptr<kestrum::ServerState> server_;
    mutable std::mutex upnp_mu_;
    std::optional<UpnpStatus> upnp_;  // guarded by upnp_mu_
    kestrum::task::Handle upnp_task_;
    kestrum::task::Handle server_tunnel_;
    kestrum::task::Handle turn_tunnel_;
    bool exposed_ = false;
    bool stopped_ = false;
};

}  // namespace quendra::reach
