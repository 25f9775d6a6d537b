// A member's own view of a direct-message conversation: archived and pinned flags, the cleared
// history mark, and the member's read-receipt switch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "transport/connection.hpp"

namespace kestrum::ops_dms {

// dm.prefs: sets `archived` and/or `pinned` of the caller's membership.
boost::asio::awaitable<Result<nlohmann::json>> set_prefs(ws::Connection& conn, nlohmann::json d);
// dm.clear: hides the history up to the newest message for the caller; unarchives and unpins.
boost::asio::awaitable<Result<nlohmann::json>> clear_history(ws::Connection& conn,
                                                             nlohmann::json d);
// user.read_receipts: switches the caller's read receipts on or off.
boost::asio::awaitable<Result<nlohmann::json>> set_read_receipts(ws::Connection& conn,
                                                                 nlohmann::json d);

}  // namespace kestrum::ops_dms
