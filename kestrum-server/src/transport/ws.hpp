// The WebSocket side of the server: the endpoint that admits a client (upgrade checks,
// connection limits, size limits) and the session that serves one upgraded connection (auth,
// hello, request loop, writer, end). What the session needs from the layers above the
// transport (the request reader, the token lookup, the hello, the operations) it gets through
// an Api that the server start fills in.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "transport/serve.hpp"

namespace kestrum {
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

// A live session found by its token: the token's hash, the user's id, name and stored
// presence, and the full user record of the layer that looked it up, handed back unchanged to
// that layer's hello builder.
struct SignedIn {
    hub::TokenHash token_hash{};
    std::int64_t user_id = 0;
    std::string username;
    std::string presence;
    std::any user;
};

// What the session needs from the layers above the transport.
struct Api {
    // Reads one request frame; the error is a description for the log.
    std::function<std::expected<frames::Req, std::string>(std::string_view text)> read_request;
    // The session token inside the "auth" request's d, or the error answered to the request;
    // d_fault is the request's note of a key repeated inside d.
    std::function<Result<std::string>(const nlohmann::json& d, std::string_view d_fault)>
        read_token;
    // The live session of a token; none for an unknown, expired or inactive one. Fails when
    // the lookup could not be made (a busy or closing database).
    std::function<boost::asio::awaitable<Result<std::optional<SignedIn>>>(ServerState& state,
                                                                          std::string token)>
        sign_in;
    // The hello answered to "auth" on the registered connection `conn_id`.
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(
        ServerState& state, const SignedIn& user, std::uint64_t conn_id)>
        hello;
    // Runs one operation for the connection and yields its result; a d_fault refuses it.
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(
        Connection& conn, std::string_view op, nlohmann::json d, std::string_view d_fault)>
        dispatch;
    // After the hello of a user's first connection was queued, after the user's last
    // connection went, and when any connection of the user ends.
    std::function<void(ServerState& state, std::int64_t user_id)> first_connection;
    std::function<void(ServerState& state, std::int64_t user_id)> last_disconnect;
    std::function<void(ServerState& state, std::int64_t user_id, std::uint64_t conn_id)>
        connection_ended;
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
                                                      std::shared_ptr<const Api> api,
                                                      serve::Request& request,
                                                      boost::asio::ip::tcp::endpoint peer);

// Runs one session on an upgraded connection until it is done (used by handle_websocket).
// Returns only once none of the session's tasks uses the connection any more.
boost::asio::awaitable<void> handle_session(std::shared_ptr<ServerState> state,
                                            std::shared_ptr<const Api> api,
                                            serve::Upgraded upgraded);

}  // namespace kestrum::ws
