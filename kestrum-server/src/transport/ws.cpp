#include "transport/ws.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"
#include "transport/connection.hpp"

namespace kestrum::ws {

namespace asio = boost::asio;

namespace {

serve::Response error_response(const ApiError& e) {
    return serve::make_response(static_cast<serve::http::status>(error::http_status(e.kind)),
                                error::http_body(e), "application/json");
}

asio::awaitable<void> write_audit_row(db::Db db, std::int64_t actor, std::string action,
                                      std::string target, std::string detail) {
    auto work = [&](db::Sql& c) -> Result<void> {
        store::write_audit(c, actor, action, target, detail);
        return {};
    };
    // write_audit logs its own failures; a closed database loses the entry silently.
    auto done = co_await db::call(db, std::move(work));
    (void)done;
}

}  // namespace

bool is_loopback(const asio::ip::address& ip) {
    if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
    return ip.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<serve::Response> check_limits(const Hub& hub, const config::LimitsConfig& limits,
                                            const asio::ip::address& ip) {
    if (hub::connection_count(hub) >= limits.max_connections) {
        return error_response(error::make(ErrorKind::ServerFull, "Server ist ausgelastet"));
    }
    if (!is_loopback(ip) && hub::ip_count(hub, ip) >= limits.max_connections_per_ip) {
        return error_response(ratelimit::rate_limited());
    }
    return std::nullopt;
}

asio::awaitable<serve::Reply> handle_websocket(std::shared_ptr<ServerState> state,
                                               serve::Request& request,
                                               asio::ip::tcp::endpoint peer) {
    if (auto refusal = serve::check_upgrade(request)) co_return std::move(*refusal);
    if (auto refusal = check_limits(state->hub, state->config.limits, peer.address())) {
        co_return std::move(*refusal);
    }
    co_return serve::Upgrade{[state](serve::Upgraded up) { return handle_session(state, up); }};
}

void add_routes(http::RouteTable& table) {
    table.add(http::bhttp::verb::get, std::string(kPath), http::Body::Ignored,
              [](http::RouteRequest r) {
                  return handle_websocket(std::move(r.state), r.request, r.peer);
              });
    table.refuse_other_methods(std::string(kPath), std::string(serve::kUpgradeMethodRefusal));
}

void audit(const Connection& conn, std::string_view action, std::string target,
           std::string detail) {
    // An invite code admits new accounts, so the log line names only the kind of target.
    std::string_view logged = target;
    if (logged.starts_with("invite:")) logged = "invite";
    log::info(hub::kLogTarget, "audit",
              {{"actor", conn.username}, {"action", action}, {"target", logged}});
    if (!conn.state) return;
    asio::co_spawn(conn.state->runtime.executor,
                   write_audit_row(conn.state->db, conn.user_id, std::string(action),
                                   std::move(target), std::move(detail)),
                   asio::detached);
}

}  // namespace kestrum::ws
