// Running a server: reading and changing its settings, reading its own log events and its
// statistics.
//
// The settings change works on a copy taken under the settings writers' lock, stores it and
// only then swaps it in, so the database and the in-memory copy agree after every change and
// a concurrent icon change cannot be undone by it. The log events come from the process's
// log buffer, restricted to this server's instance tag.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_server {

inline constexpr std::size_t kMaxServerName = 64;
inline constexpr std::size_t kMaxDescription = 500;
inline constexpr std::uint32_t kMaxUploadMb = 2048;
inline constexpr std::uint32_t kMaxStorageMb = 1000000;
inline constexpr std::uint32_t kMaxRetentionDays = 36500;
inline constexpr std::string_view kUploadLimitMessage = "Upload-Limit: 1 bis 2048 MB";
inline constexpr std::string_view kStorageLimitMessage = "Speicherlimit ungültig";
inline constexpr std::string_view kRetentionMessage = "Aufbewahrung: höchstens 36500 Tage";

inline constexpr std::uint64_t kDefaultLogLimit = 300;
inline constexpr std::uint64_t kMaxLogLimit = 1000;

// The settings as answers carry them (keys sorted).
nlohmann::json server_settings_json(const ServerSettings& s);

// "server.update" d: every field optional, null meaning absent; the array form holds all
// seven. The mode is kept as sent and read by read_update.
struct ServerUpdate {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<nlohmann::json> registration_mode;
    std::optional<bool> uploads_enabled;
    std::optional<std::uint32_t> max_upload_mb;
    std::optional<std::uint32_t> max_storage_mb;
    std::optional<std::uint32_t> retention_days;

    static constexpr std::string_view json_name = "ServerUpdate";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("name", &ServerUpdate::name),
                          json_in::field("description", &ServerUpdate::description),
                          json_in::field("registration_mode", &ServerUpdate::registration_mode),
                          json_in::field("uploads_enabled", &ServerUpdate::uploads_enabled),
                          json_in::field("max_upload_mb", &ServerUpdate::max_upload_mb),
                          json_in::field("max_storage_mb", &ServerUpdate::max_storage_mb),
                          json_in::field("retention_days", &ServerUpdate::retention_days)};
    }
};

// A checked update: the cleaned texts and the values to set.
struct SettingsEdit {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<RegistrationMode> registration_mode;
    std::optional<bool> uploads_enabled;
    std::optional<std::uint32_t> max_upload_mb;
    std::optional<std::uint32_t> max_storage_mb;
    std::optional<std::uint32_t> retention_days;

    void apply(ServerSettings& s) const;
};

// Reads d as ServerUpdate (a mode that is no mode is a reading failure: BAD_REQUEST).
Result<std::pair<ServerUpdate, std::optional<RegistrationMode>>> read_update(
    const nlohmann::json& d);
// The checks in their order: name, description, upload limit, storage limit, retention.
Result<SettingsEdit> check_update(const ServerUpdate& req, std::optional<RegistrationMode> mode);

// "server.logs" d: {limit?, level?} or [limit, level].
struct LogsReq {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> level;

    static constexpr std::string_view json_name = "LogsReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("limit", &LogsReq::limit),
                          json_in::field("level", &LogsReq::level)};
    }
};

// The processor use between two samples: used / wall / processors × 100, to one decimal
// (halves away from zero); nothing unless `now` lies after `before`. Processor time that
// went backwards counts as none used.
std::optional<double> cpu_percent(std::chrono::steady_clock::time_point before, double cpu_before,
                                  std::chrono::steady_clock::time_point now, double cpu_now,
                                  unsigned processors);

// The process's resident memory in bytes (/proc/self/statm), its processor time in seconds
// and the processors it may run on (1 when unknown).
std::optional<std::uint64_t> resident_bytes();
std::optional<double> process_cpu_seconds();
unsigned available_processors();

// The statistics unit of work: attachment bytes and message count.
Result<std::pair<std::int64_t, std::int64_t>> stats_task(db::Sql& c);

// MANAGE_SERVER; answers {config, settings}. d is not read.
boost::asio::awaitable<Result<nlohmann::json>> server_settings(ws::Connection& conn,
                                                               nlohmann::json d);
// MANAGE_SERVER; stores, swaps, audits, sends "server.updated" to all, answers the settings.
boost::asio::awaitable<Result<nlohmann::json>> update_server(ws::Connection& conn,
                                                             nlohmann::json d);
// MANAGE_SERVER (the request is read first); this server's newest matching log entries,
// oldest first.
boost::asio::awaitable<Result<nlohmann::json>> server_logs(ws::Connection& conn, nlohmann::json d);
// MANAGE_SERVER or VIEW_AUDIT_LOG; the statistics object. d is not read.
boost::asio::awaitable<Result<nlohmann::json>> server_stats(ws::Connection& conn, nlohmann::json d);

}  // namespace kestrum::ops_server
