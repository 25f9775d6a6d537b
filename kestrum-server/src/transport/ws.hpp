// The WebSocket side of the server: the endpoint that admits a client (upgrade checks,
// connection limits, size limits), the session that serves one upgraded connection (auth,
// hello, request loop, writer, end), and the audit helper the op handlers call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "core/config.hpp"
#include "transport/serve.hpp"

namespace kestrum {
class Hub;
struct ServerState;
}  // namespace kestrum

namespace kestrum::ws {

struct Connection;

inline constexpr std::string_view kPath = "/api/v1/ws";
// Largest message and largest frame read from a client, in payload bytes.
inline constexpr std::size_t kMaxMessage = 131072;
// Rejected frames that end a session: after an unparsable frame, after a refused request.
inline constexpr std::uint32_t kParseViolationLimit = 20;
inline constexpr std::uint32_t kFloodViolationLimit = 50;

// The session's time limits; the server state holds one set (tests shorten them).
struct Timings {
    std::chrono::milliseconds auth_wait{std::chrono::seconds(10)};   // first frame
    std::chrono::milliseconds idle_limit{std::chrono::seconds(75)};  // between inbound frames
    std::chrono::milliseconds writer_wait{std::chrono::seconds(2)};  // writer at the end
};

// 127.0.0.0/8 and ::1 only; an IPv4-mapped IPv6 address never counts as loopback.
bool is_loopback(const boost::asio::ip::address& ip);

// The connection limits over registered connections: 503 SERVER_FULL when `max_connections`
// are registered (loopback clients too), else 429 RATE_LIMITED when a non-loopback address
// holds `max_connections_per_ip`; none when the client may connect.
std::optional<serve::Response> check_limits(const Hub& hub, const config::LimitsConfig& limits,
                                            const boost::asio::ip::address& ip);

// GET /api/v1/ws: the upgrade checks, the limits, then the upgrade, after which the session
// runs on the connection. The client address is the TCP peer's.
boost::asio::awaitable<serve::Reply> handle_websocket(std::shared_ptr<ServerState> state,
                                                      serve::Request& request,
                                                      boost::asio::ip::tcp::endpoint peer);

// Mounts GET /api/v1/ws in the route table; other methods get its 405 with the upgrade
// checks' text.
void add_routes(http::RouteTable& table);

// Runs one session on an upgraded connection until it is done (used by handle_websocket).
boost::asio::awaitable<void> handle_session(std::shared_ptr<ServerState> state,
                                            serve::Upgraded upgraded);

// Records an administrative action: INFO "audit" {actor, action, target} now (the detail is
// not logged), the audit row in the background. Never fails and never waits.
void audit(const Connection& conn, std::string_view action, std::string target, std::string detail);

}  // namespace kestrum::ws
