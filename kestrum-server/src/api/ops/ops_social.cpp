#include "api/ops/ops_social.hpp"

namespace kestrum::ops_social {

Result<bool> is_blocked(db::Sql& c, std::int64_t a, std::int64_t b) {
    auto row = TRY(
        c.query_row("SELECT count(*) FROM relationships WHERE kind='blocked' AND ((user_id=?1 AND "
                    "target_id=?2) OR (user_id=?2 AND target_id=?1))",
                    a, b));
    if (!row) return std::unexpected(error::from_db_error("count(*) returned no row"));
    return TRY(row->int64(0)) != 0;
}

boost::asio::awaitable<Result<bool>> is_blocked_task(const db::Db& db, std::int64_t a,
                                                     std::int64_t b) {
    auto work = [a, b](db::Sql& c) -> Result<bool> { return is_blocked(c, a, b); };
    auto r = co_await db::call(db, std::move(work));
    co_return r;
}

}  // namespace kestrum::ops_social
