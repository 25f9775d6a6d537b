// The audit trail of administrative actions: a log line at once and the stored row written in
// the background, so that recording an action never delays or fails the action itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace kestrum::audit {

// Administrative actions arrive over the WebSocket, so their log lines go out under its target.
inline constexpr std::string_view kLogTarget = "kestrum_server::ws";

// Who performed an action: the user's id (stored in the row) and name (logged).
struct Actor {
    std::int64_t id = 0;
    std::string_view name;
};

// Records an administrative action: INFO "audit" {actor, action, target} now (the detail is
// not logged), the audit row through `db` in a task on `ex`. Never fails and never waits.
void record(const db::Db& db, boost::asio::any_io_executor ex, Actor actor, std::string_view action,
            std::string target, std::string detail);

}  // namespace kestrum::audit
