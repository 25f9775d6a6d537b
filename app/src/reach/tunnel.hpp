// Relay tunnels of one hosted server: the task that keeps a tunnel to the public relay server
// connected (reconnecting with a growing delay), the relay part of the host status it writes,
// and the public port it remembers in the host's "relay.json" through the host's own store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "reach/relay_client.hpp"
#include "reach/upnp.hpp"

namespace quendra::reach {

// Server: the server's TCP port. Turn: the TURN-over-TCP port (media.udp_port).
enum class TunnelKind { Server, Turn };
// "Server" or "Turn", the log field `slot`.
std::string_view kind_name(TunnelKind kind);

// The relay part of the host status.
struct RelayStatus {
    std::optional<std::string> address;  // the server tunnel's public host:port
    bool connecting = false;
    std::optional<std::string> error;
    std::optional<std::string> turn_address;  // the TURN tunnel's public host:port
    bool operator==(const RelayStatus&) const = default;
};
// {"address","connecting","error","turn_address"} in that order, absent values as null.
nlohmann::ordered_json to_json(const RelayStatus& s);

// One host's relay status, written by both tunnels under one plain lock held for one change.
class RelaySlot {
  public:
    // The moments at which a tunnel changes the status.
    enum class Moment { BeforeAttempt, Failed, Connected, Ended };
    // Server kind: the change of `moment` (with `text`: the failure, the public address or the
    // end text). Turn kind: only turn_address, set at Connected and cleared otherwise. An
    // empty slot first gets the empty status.
    void update(TunnelKind kind, Moment moment, const std::string& text = {});
    // Replaces the whole status (or empties the slot).
    void set(std::optional<RelayStatus> status);
    std::optional<RelayStatus> get() const;

  private:
    mutable std::mutex mu_;
    std::optional<RelayStatus> status_;  // guarded by mu_
};

// The tunnels' access to the host's "relay.json". Both are called on the runtime and must be
// short; the host module serialises them with its other writers of the file.
struct RelayStore {
    // The kind's stored public port, read from the file afresh (none when absent).
    std::function<std::optional<std::uint16_t>(TunnelKind)> stored_port;
    // Reads the file again, sets only the kind's port (none: removes it) and writes it; false
    // when the write failed.
    std::function<bool(TunnelKind, std::optional<std::uint16_t>)> store_port;
};

inline constexpr std::string_view kTargetTunnel = "ombrisa_lib::tunnel";
inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kMaxDelay{60};

struct TunnelArgs {
    TunnelKind kind = TunnelKind::Server;
    std::shared_ptr<RelaySlot> slot;
    RelayStore store;
    TunnelTarget target;  // relay server and the local address to forward to
    // Turn kind: publishes the tunnel's address in the running server (none: withdraws it).
    std::function<void(std::optional<std::string>)> set_turn_public;
    Sleep sleep;  // empty: a steady timer
    TunnelTimeouts timeouts;
};

// The tunnel task: connect, publish, serve, and after each failure or end wait 2, 4, 8, 16,
// 32, 60, 60 ... seconds (2 again after a connection that worked). A stored port the relay
// refuses as "already in use" is dropped from "relay.json" and any port is asked for at once.
// Ends only when cancelled (or when `sleep` reports a cancelled wait).
asio::awaitable<void> run_tunnel(TunnelArgs args);

}  // namespace quendra::reach
