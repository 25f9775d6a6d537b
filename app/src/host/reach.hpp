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

namespace kestrum {
struct ServerState;
}

namespace quendra::host {

class RelayFile;

// What the router did with the port forwarding.
struct UpnpStatus {
    bool mapped = false;
    std::optional<std::string> external_ip;
    bool cgnat = false;  // the external address cannot be reached from the internet
    std::optional<std::string> error;
};

// The relay tunnels' state.
struct RelayStatus {
    std::optional<std::string> address;  // public host:port of the server tunnel
    bool connecting = false;
    std::optional<std::string> error;
    std::optional<std::string> turn_address;  // public host:port of the TURN tunnel
};

// One run of a hosted server, as the reachability tasks need it.
struct ReachRequest {
    std::string host_id;
    std::filesystem::path dir;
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

}  // namespace quendra::host
