// Server addresses, the pinned client cache and the client networking state of the shell.
// An address (bare host, host:port, IP literal or URL of a known scheme) normalises to a base
// URL; `get_client` turns (address, fingerprint) into a cached PinnedClient.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"
#include "pin.hpp"

namespace kestrum::net {

inline constexpr std::uint16_t kDefaultPort = 7878;
inline constexpr std::size_t kMaxCachedClients = 64;

// Time and size limits of one client. Tests shorten them through NetState::limits.
struct ClientLimits {
    std::chrono::milliseconds connect{8000};
    std::chrono::milliseconds request{600000};       // a short request, start to body end
    std::chrono::milliseconds transfer_idle{60000};  // downloads and uploads: no bytes for this
    std::chrono::milliseconds ws_open{10000};        // DNS + TCP + TLS + upgrade
    std::size_t max_body = 64u << 20;                // net_http / net_bytes bodies in memory
};

struct PinnedClient {
    std::string base_url;  // "https://host:port" or "http://host:port", no trailing slash
    std::optional<std::string> pin;
    std::shared_ptr<SeenSlot> seen;
    std::shared_ptr<TlsConfig> tls_config;  // present exactly when tls
    bool tls = true;
    std::string host;  // to connect to: a name, an IPv4 or an IPv6 address without brackets
    std::string port;
    std::string authority;  // host:port as in base_url, for the Host header
    ClientLimits limits;
};

struct WsQueue;

struct NetState {
    std::mutex clients_mutex;  // held for a whole get_client; never together with sockets_mutex
    std::unordered_map<std::string, PinnedClient> clients;
    std::mutex sockets_mutex;  // one map operation and at most one non-waiting push
    std::map<std::string, std::shared_ptr<WsQueue>> sockets;

    // Test seams, set before the first client is built.
    ClientLimits limits;
    std::string extra_roots_pem;  // added to the built-in roots of every new client
};

// The result of normalising an address.
struct NormalizedAddress {
    bool tls = true;
    std::string host_port;  // "host:port" or "[v6]:port"
};
std::optional<NormalizedAddress> normalize_address(std::string_view address);
// The ASCII hex digits upper-cased; none when none are left.
std::optional<std::string> normalize_fingerprint(std::optional<std::string_view> fingerprint);
// Whether `base_url` is a valid absolute URL by the WHATWG rules this program meets:
// http(s) scheme, a host (name or bracketed IPv6) with no forbidden code point, a port ≤ 65535.
// A name that ends in a number must be a whole IPv4 address ("127.1", "0x7f.0.0.1").
bool valid_base_url(std::string_view base_url);

NetResult<PinnedClient> get_client(NetState& state, std::string_view address,
                                   std::optional<std::string_view> fingerprint);

}  // namespace kestrum::net
