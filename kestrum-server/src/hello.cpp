/*
 * Builds the JSON objects that describe the server and its users. The hello nests the user object
 * and the server information, so a field added to either builder also shows up there.
 */
#include "hello.hpp"

#include "lib.hpp"

namespace kestrum::ws {

// Minimal forms until the initial state and presence are built.

asio::awaitable<Result<nlohmann::json>> build_hello(ServerState& state, const UserRecord& user,
                                                    std::uint64_t conn_id) {
    (void)conn_id;
    // `state` and `user` are references and the body runs only once awaited, so both must live
    // until then.
    nlohmann::json hello = nlohmann::json::object();
    hello["me"] = user_json(user);
    // server_info carries the same number; change both together.
    hello["protocol"] = 1;
    hello["server"] = server_info(state);
    co_return hello;
}

nlohmann::json server_info(const ServerState& state) {
    // Name and description come from one snapshot.
    auto settings = lib::settings_snapshot(state);
    return {{"name", settings.name}, {"description", settings.description}, {"protocol", 1},
            {"version", std::string(kServerVersion)}};
}

nlohmann::json user_json(const UserRecord& user) {
    return {{"id", user.id}, {"username", user.username}};
}

nlohmann::json member_json(const ServerState&, const AccessCache&, const UserRecord& user) {
    return {{"id", user.id}, {"username", user.username}};
}

void on_first_connection(ServerState&, std::int64_t) {}
void on_last_disconnect(ServerState&, std::int64_t) {}
void detach_voice_seat(ServerState&, std::int64_t, std::uint64_t) {}

}  // namespace kestrum::ws
