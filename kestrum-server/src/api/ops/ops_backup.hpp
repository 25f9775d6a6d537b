// The owner's operations on the server as a whole: restarting it, and backups of its database
// (create, list, restore). A restore stages the checked backup as restore-pending.db and
// restarts the server; the next start swaps it in before anything opens the database.
// Only active owners may call them; no permission bit replaces ownership.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/backup.hpp"
#include "transport/connection.hpp"

namespace kestrum::ops_backup {

// How long a restore waits after its audit entry before it asks for the restart.
inline constexpr std::chrono::milliseconds kRestoreDelay{200};

// "backup.restore" d: {name} or [name].
struct RestoreReq {
    std::string name;

    static constexpr std::string_view json_name = "RestoreReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("name", &RestoreReq::name)};
    }
};

// {"created_at", "name", "size"}.
nlohmann::json to_json(const backup::BackupEntry& entry);

// Audits and asks for a restart; answers {}. d is not read.
boost::asio::awaitable<Result<nlohmann::json>> restart_server(ws::Connection& conn,
                                                              nlohmann::json d);
// Writes a new backup, prunes to the newest backup::kKeptBackups and answers its entry.
boost::asio::awaitable<Result<nlohmann::json>> create_backup(ws::Connection& conn,
                                                             nlohmann::json d);
// The backups, newest first.
boost::asio::awaitable<Result<nlohmann::json>> list_backups(ws::Connection& conn, nlohmann::json d);
// Checks and stages the named backup, then restarts; answers {"restarting": true}.
boost::asio::awaitable<Result<nlohmann::json>> restore_backup(ws::Connection& conn,
                                                              nlohmann::json d);

}  // namespace kestrum::ops_backup
