/*
 * Admits or refuses a WebSocket client before any session exists. A request passes the upgrade
 * checks first and the connection limits second, and the first refusal is sent as a plain HTTP
 * response. Only a request that passes both yields an upgrade, whose callback starts the session.
 */
#include "transport/ws.hpp"

#include "core/ratelimit.hpp"
#include "hub/state.hpp"

namespace kestrum::ws {

namespace asio = boost::asio;

namespace {

serve::Response error_response(const ApiError& e) {
    return serve::make_response(static_cast<serve::http::status>(error::http_status(e.kind)),
                                error::http_body(e), "application/json");
}

}  // namespace

bool is_loopback(const asio::ip::address& ip) {
    if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
    return ip.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<serve::Response> check_limits(const Hub& hub, const config::LimitsConfig& limits,
                                            const asio::ip::address& ip) {
    // The count leaves out the client now asking, so `>=` is right: with a limit of 100, the
    // client arriving at 99 gets in and the next is refused.
    if (hub::connection_count(hub) >= limits.max_connections) {
        return error_response(error::make(ErrorKind::ServerFull, "Server ist ausgelastet"));
    }
    if (!is_loopback(ip) && hub::ip_count(hub, ip) >= limits.max_connections_per_ip) {
        return error_response(ratelimit::rate_limited());
    }
    return std::nullopt;
}

asio::awaitable<serve::Reply> handle_websocket(std::shared_ptr<ServerState> state,
                                               std::shared_ptr<const Api> api,
                                               serve::Request& request,
                                               asio::ip::tcp::endpoint peer) {
    if (auto refusal = serve::check_upgrade(request)) co_return std::move(*refusal);
    if (auto refusal = check_limits(state->hub, state->config.limits, peer.address())) {
        co_return std::move(*refusal);
    }
    // The callback holds its own shared pointers because it can run after this coroutine's frame
    // is gone.
    co_return serve::Upgrade{
        [state, api](serve::Upgraded up) { return handle_session(state, api, up); }};
}

}  // namespace kestrum::ws
