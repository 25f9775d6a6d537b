/*
 * Owner-only operations for restarting the server and for creating, listing and restoring backups.
 * Writing a backup runs as database work, while listing, pruning and staging go to the pool, so
 * blocking file access stays off the coroutine's thread. A restore only stages the named backup
 * here and then, like a plain restart, signals through the shared restart member. Operations that
 * change something leave an audit entry once their work has succeeded.
 */
#include "api/ops/ops_backup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/pool.hpp"
#include "hub/state.hpp"
#include "storage/audit.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_backup {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

Result<void> require_owner(const ws::Connection& conn) {
    return perms::require_owner(conn.state->access, conn.user_id);
}

void record(const ws::Connection& conn, std::string_view action, std::string target) {
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  action, std::move(target), "");
}

// Runs blocking file work on the server's pool; a throw answers INTERNAL.
template <class T, class F>
asio::awaitable<Result<T>> on_pool(const ws::Connection& conn, F work) {
    Result<T> on_throw = std::unexpected(error::internal());
    auto running = pool::run(conn.state->runtime.pool, std::move(work), std::move(on_throw),
                             backup::kTarget, "backup file work failed");
    co_return co_await std::move(running);
}

}  // namespace

json to_json(const backup::BackupEntry& e) {
    return json{{"created_at", e.created_at}, {"name", e.name}, {"size", e.size}};
}

asio::awaitable<Result<json>> restart_server(ws::Connection& conn, json) {
    CO_TRY(require_owner(conn));
    // Recorded ahead of the signal, because the call is not awaited and the shutdown may follow at
    // once.
    record(conn, "server.restart", "server");
    conn.state->restart->send(true);
    co_return json::object();
}

asio::awaitable<Result<json>> create_backup(ws::Connection& conn, json) {
    CO_TRY(require_owner(conn));
    // Copied into both closures below, so neither refers back to the connection.
    const auto data_dir = conn.state->data_dir;
    // One unit of work: every other database operation waits until the copy is complete.
    auto write = [data_dir](db::Sql& c) { return backup::write_backup(c, data_dir, db::now_ms()); };
    CO_TRY_AWAIT(written, db::call(conn.state->db, std::move(write)));
    backup::BackupEntry entry = std::move(*written);

    // Starts only after the new backup is written; if writing fails, the older ones are left
    // alone.
    auto prune = [data_dir, name = entry.name]() -> Result<void> {
        auto listed = TRY(backup::list_backups(data_dir));
        backup::prune_backups(data_dir, listed, name);
        return {};
    };
    CO_TRY_AWAIT(pruned, on_pool<void>(conn, std::move(prune)));

    log::info(backup::kTarget, "backup created", {{"name", entry.name}, {"size", entry.size}});
    // The answer carries the time at which writing and pruning were done, not the earlier one
    // handed to write_backup.
    entry.created_at = db::now_ms();
    record(conn, "backup.create", entry.name);
    co_return to_json(entry);
}

asio::awaitable<Result<json>> list_backups(ws::Connection& conn, json) {
    CO_TRY(require_owner(conn));
    auto list = [data_dir = conn.state->data_dir] { return backup::list_backups(data_dir); };
    CO_TRY_AWAIT(listed, on_pool<std::vector<backup::BackupEntry>>(conn, std::move(list)));
    json out = json::array();
    for (const auto& e : *listed) out.push_back(to_json(e));
    co_return out;
}

asio::awaitable<Result<json>> restore_backup(ws::Connection& conn, json d) {
    // The request is read before the guard: a malformed one is BAD_REQUEST for everybody.
    auto req = CO_TRY(json_in::read<RestoreReq>(d));
    CO_TRY(require_owner(conn));
    // Must succeed before anything else happens: if staging fails, the error is returned, nothing
    // is recorded and the server keeps running.
    auto stage = [data_dir = conn.state->data_dir, name = req.name] {
        return backup::stage_restore(data_dir, name);
    };
    CO_TRY_AWAIT(staged, on_pool<void>(conn, std::move(stage)));
    record(conn, "backup.restore", req.name);
    // Gives the audit row its moment to land before the shutdown closes the database.
    asio::steady_timer pause(co_await asio::this_coro::executor, kRestoreDelay);
    // as_tuple delivers a timer error as a value instead of throwing, so an aborted wait still
    // reaches the restart signal.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    conn.state->restart->send(true);
    co_return json{{"restarting", true}};
}

}  // namespace kestrum::ops_backup
