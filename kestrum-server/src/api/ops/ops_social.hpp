// Relationships between users. For now: the block check that messaging and the social
// operations share (a block row by either user counts).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "core/error.hpp"
#include "storage/db.hpp"

namespace kestrum::ops_social {

// Inside an open unit of work: whether a or b has blocked the other.
Result<bool> is_blocked(db::Sql& c, std::int64_t a, std::int64_t b);
// The same as a unit of work of its own.
boost::asio::awaitable<Result<bool>> is_blocked_task(const db::Db& db, std::int64_t a,
                                                     std::int64_t b);

}  // namespace kestrum::ops_social
