// The client's starting view and the JSON builders shared by the WebSocket session, the HTTP
// routes and the operation handlers: the hello answered to "auth", the server information,
// the user and member objects, and the presence and voice-seat hooks of the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "access.hpp"
#include "error.hpp"
#include "store.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ws {

namespace asio = boost::asio;

// The hello: the whole starting view of `user` on connection `conn_id`.
asio::awaitable<Result<nlohmann::json>> build_hello(ServerState& state, const UserRecord& user,
                                                    std::uint64_t conn_id);

// The server information object (also GET /api/v1/info and "server.updated").
nlohmann::json server_info(const ServerState& state);
// The user object (login, registration, profile changes).
nlohmann::json user_json(const UserRecord& user);
// The member object; the caller holds the access cache's read lock (`cache` is its view).
nlohmann::json member_json(const ServerState& state, const AccessCache& cache,
                           const UserRecord& user);

// Session hooks: after the hello of a user's first connection was queued, after the last
// connection of a user went, and when a connection ends (frees its voice seat for the grace).
void on_first_connection(ServerState& state, std::int64_t user_id);
void on_last_disconnect(ServerState& state, std::int64_t user_id);
void detach_voice_seat(ServerState& state, std::int64_t user_id, std::uint64_t conn_id);

}  // namespace kestrum::ws
