// Reaching a hosted server from outside this computer: the UPnP port mapping on the home
// router and the relay tunnels through a public relay server. The hosted-server task starts
// one session per run of an exposed server and stops it before the server shuts down; the
// host status shows the session's snapshot while the server runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/state.hpp"
#include "reach/tunnel.hpp"
#include "reach/upnp.hpp"

namespace kestrum {
struct ServerState;
}

namespace quendra::host {

class RelayFile;

// What the router did with the port forwarding, and the relay tunnels' state.
using UpnpStatus = reach::UpnpStatus;
using RelayStatus = reach::RelayStatus;

// One run of a hosted server, as the reachability tasks need it.
struct ReachRequest {
    std::string host_id;
    std::filesystem::path dir;
    std::string bind;    // configuration "bind": tunnels forward to it unless it is unspecified
    bool tls = false;    // the server tunnel runs only with TLS
    bool upnp = false;   // the server is exposed: map its ports on the router
    bool relay = false;  // open the relay tunnels (server port and TURN-over-TCP port)
    std::uint16_t tcp_port = 0;
    bool udp_wanted = false;  // STUN or TURN on: map the UDP port too
    std::uint16_t udp_port = 0;
    // relay.json of the host: the tunnels remember their public ports in it.
    std::shared_ptr<RelayFile> relay_file;
    // The running server: the TURN tunnel publishes its public address in it.
    std::shared_ptr<kestrum::ServerState> server;
};

// The tasks of one run. Snapshots may be taken from any thread at any time; the host status
// takes them while it holds the host's status lock, so a session never calls back into the
// host (it keeps its own state under its own lock).
class ReachSession {
  public:
    virtual ~ReachSession() = default;
    // Ends the tunnels, then the UPnP task, removing a mapping the router accepted. Called
    // once, before the server shuts down; never fails.
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual std::optional<UpnpStatus> upnp() const = 0;
    virtual std::optional<RelayStatus> relay() const = 0;
};

class Reachability {
  public:
    virtual ~Reachability() = default;
    // Starts the session's tasks on the runtime and returns at once.
    virtual std::shared_ptr<ReachSession> start(ReachRequest request) = 0;
};

// Starts nothing: no mapping, no tunnel; the status shows neither as running.
std::shared_ptr<Reachability> no_reachability();

// The router mapping and the relay tunnels over the network (reach/reach.hpp).
std::shared_ptr<Reachability> network_reachability(kestrum::Runtime runtime);

}  // namespace quendra::host
