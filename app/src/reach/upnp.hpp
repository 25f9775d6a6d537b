// Port forwarding on the home router by UPnP IGD: our own SSDP search (fixed targets and time
// limits), the gateway's description and SOAP actions over our own bounded HTTP exchange (read
// with libminiupnpc's parsers), the carrier-grade NAT rule, and the task that renews the
// mappings of one exposed host.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quendra::reach {

namespace asio = boost::asio;

// The outcome of one mapping attempt; shown in the host status under "upnp".
struct UpnpStatus {
    bool mapped = false;  // the router accepted the TCP mapping
    std::optional<std::string> external_ip;
    bool cgnat = false;                // the external address is not reachable from the internet
    std::optional<std::string> error;  // why the TCP port is not mapped
    bool operator==(const UpnpStatus&) const = default;
};
// {"mapped","external_ip","cgnat","error"} in that order, absent values as null.
nlohmann::ordered_json to_json(const UpnpStatus& s);

// True for 0.0.0.0, 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10; false for
// every other IPv4 address and for IPv6.
bool is_cgnat(const asio::ip::address& addr);

// Waits the given time: true when it has passed, false when the wait was cancelled.
using Sleep = std::function<asio::awaitable<bool>(std::chrono::seconds)>;
// A steady timer on the calling coroutine's executor.
asio::awaitable<bool> steady_sleep(std::chrono::seconds d);

// Where the search is sent and how long it waits. Tests point `target` at a fake responder.
struct SearchOptions {
    asio::ip::udp::endpoint local{asio::ip::address_v4::any(), 0};
    asio::ip::udp::endpoint target{asio::ip::make_address_v4("239.255.255.250"), 1900};
    std::chrono::milliseconds whole{4000};      // the whole search
    std::chrono::milliseconds each_wait{2000};  // each wait for an answer
};

// What the UPnP side needs from its surroundings.
struct UpnpEnv {
    SearchOptions search;
    // The LAN address towards the internet; empty: listener::detect_lan_ip.
    std::function<std::optional<asio::ip::address>()> lan_ip;
};

// A gateway found by the search: its WAN connection service.
struct Gateway {
    std::string control_url;
    std::string service_type;
};

// The search targets, sent once each.
inline constexpr std::string_view kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
inline constexpr std::uint32_t kLeaseSeconds = 3600;
inline constexpr std::chrono::seconds kRenewInterval{3300};
inline constexpr std::string_view kTargetHost = "ombrisa_lib::host";

// The M-SEARCH request for one target, addressed to `to`.
std::string msearch_request(const asio::ip::udp::endpoint& to, std::string_view target);

// The client's text for an AddPortMapping result other than success (a UPnP error code or
// one of libminiupnpc's negative codes).
std::string refusal_text(int code);

// Searches for a gateway; the failure is "Kein UPnP-fähiger Router gefunden ({})".
asio::awaitable<std::expected<Gateway, std::string>> search_gateway(const UpnpEnv& env);

// One attempt: TCP mapping for `port`, UDP mapping for `udp` when given. Never fails; every
// failure is told inside the result.
asio::awaitable<UpnpStatus> map_ports(const UpnpEnv& env, std::uint16_t port,
                                      std::optional<std::uint16_t> udp);

// A new search, then DeletePortMapping TCP and, when `udp` is given, UDP; errors are ignored.
asio::awaitable<void> unmap_ports(const UpnpEnv& env, std::uint16_t port,
                                  std::optional<std::uint16_t> udp);

// The UPnP task of one host: map, log, hand the result to `store`, sleep 3300 s, again.
// Ends only when cancelled (or when `sleep` reports a cancelled wait).
asio::awaitable<void> run_upnp_task(UpnpEnv env, std::uint16_t port,
                                    std::optional<std::uint16_t> udp,
                                    std::function<void(UpnpStatus)> store, Sleep sleep);

}  // namespace quendra::reach
