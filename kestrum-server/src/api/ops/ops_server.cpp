// server.settings, server.update, server.logs and server.stats.
#include "api/ops/ops_server.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "api/forms.hpp"
#include "api/hello.hpp"
#include "api/ops/ops_admin.hpp"
#include "core/config.hpp"
#include "core/log_buffer.hpp"
#include "core/text.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "hub/voice.hpp"
#include "storage/audit.hpp"
#include "storage/perms.hpp"
#include "storage/store.hpp"

namespace kestrum::ops_server {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

json optional_text(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

// The error_code overload reports a failure instead of throwing, so a file that does not exist
// simply adds 0 to the sum in server_stats.
std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Moves the server's processor sample to now and gives the use since the previous one.
json sample_cpu(ServerState& state) {
    auto now = std::chrono::steady_clock::now();
    auto cpu = process_cpu_seconds();
    // A failed reading leaves the stored sample as it was, so the next successful call measures
    // from that older one.
    if (!cpu) return nullptr;
    std::optional<double> value;
    {
        std::lock_guard lock(state.cpu_sample_mu);
        // The first call has nothing to compare with: it stores its sample and answers null, and a
        // percentage can come from the second call on.
        if (state.cpu_sample) {
            value = cpu_percent(state.cpu_sample->first, state.cpu_sample->second, now, *cpu,
                                available_processors());
        }
        // Replaced under the same lock that read the old sample, so no two calls measure from the
        // same one. The sample is shared by all callers, so each successful call also shortens the
        // interval the next caller sees.
        state.cpu_sample = std::pair{now, *cpu};
    }
    return value ? json(*value) : json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Values

json server_settings_json(const ServerSettings& s) {
    return json{
        {"description", s.description},
        {"icon", optional_text(s.icon)},
        {"max_storage_mb", s.max_storage_mb},
        {"max_upload_mb", s.max_upload_mb},
        {"name", s.name},
        {"registration_mode", forms::registration_mode_value(s.registration_mode)},
        {"retention_days", s.retention_days},
        {"uploads_enabled", s.uploads_enabled},
    };
}

void SettingsEdit::apply(ServerSettings& s) const {
    if (name) s.name = *name;
    if (description) s.description = *description;
    if (registration_mode) s.registration_mode = *registration_mode;
    // This tests presence and not the value: an update carrying false does switch uploads off, and
    // only an absent field leaves the setting alone.
    if (uploads_enabled) s.uploads_enabled = *uploads_enabled;
    if (max_upload_mb) s.max_upload_mb = *max_upload_mb;
    if (max_storage_mb) s.max_storage_mb = *max_storage_mb;
    if (retention_days) s.retention_days = *retention_days;
}

Result<std::pair<ServerUpdate, std::optional<RegistrationMode>>> read_update(const json& d) {
    auto req = TRY(json_in::read<ServerUpdate>(d));
    std::optional<RegistrationMode> mode;
    // The request keeps the mode as raw JSON so that a wrong one can be quoted back exactly as
    // sent. An absent mode skips this block and leaves `mode` empty, which later means no change.
    if (req.registration_mode) {
        mode = settings::registration_mode_from_json(*req.registration_mode);
        if (!mode) {
            return std::unexpected(
                error::bad_request(std::string(json_in::kBadRequestPrefix) + "unknown variant " +
                                   req.registration_mode->dump() +
                                   ", expected one of `closed`, `invite`, `approval`, `open` at "
                                   "`registration_mode`"));
        }
    }
    return std::pair{std::move(req), mode};
}

// Stops at the first value that fails, and the edit is local until returned, so a caller never
// gets a partly checked one. Absent fields pass through as absent.
Result<SettingsEdit> check_update(const ServerUpdate& req, std::optional<RegistrationMode> mode) {
    SettingsEdit edit;
    if (req.name) edit.name = TRY(ops_admin::check_name(*req.name, kMaxServerName, "Servername"));
    if (req.description) {
        edit.description = TRY(text::clean_text(*req.description, kMaxDescription,
                                                /*allow_newlines=*/true, "Beschreibung"));
    }
    edit.registration_mode = mode;
    edit.uploads_enabled = req.uploads_enabled;
    // Both ends are allowed: 1 and 2048 pass, 0 and 2049 are refused.
    if (req.max_upload_mb && (*req.max_upload_mb < 1 || *req.max_upload_mb > kMaxUploadMb)) {
        return std::unexpected(error::validation(kUploadLimitMessage));
    }
    edit.max_upload_mb = req.max_upload_mb;
    if (req.max_storage_mb && (*req.max_storage_mb < 1 || *req.max_storage_mb > kMaxStorageMb)) {
        return std::unexpected(error::validation(kStorageLimitMessage));
    }
    edit.max_storage_mb = req.max_storage_mb;
    // Only the upper end needs a test: the type is unsigned and 0 is an accepted value.
    if (req.retention_days && *req.retention_days > kMaxRetentionDays) {
        return std::unexpected(error::validation(kRetentionMessage));
    }
    edit.retention_days = req.retention_days;
    return edit;
}

// For example, processor time going from 2.0 to 5.0 seconds over 10 seconds on 4 processors gives
// 3 / 10 / 4 * 100 = 7.5. One fully busy thread on that machine shows as 25, not 100.
std::optional<double> cpu_percent(std::chrono::steady_clock::time_point before, double cpu_before,
                                  std::chrono::steady_clock::time_point now, double cpu_now,
                                  unsigned processors) {
    // Also keeps the division below from meeting a zero interval when both samples carry the same
    // time.
    if (!(now > before)) return std::nullopt;
    const double wall = std::chrono::duration<double>(now - before).count();
    const double used = cpu_now > cpu_before ? cpu_now - cpu_before : 0.0;
    const double value = used / wall / (processors == 0 ? 1 : processors) * 100.0;
    // Scaling by ten around the rounding keeps one decimal: 12.34 becomes 123.4, then 123, then
    // 12.3.
    return std::round(value * 10.0) / 10.0;
}

std::optional<std::uint64_t> resident_bytes() {
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the descriptor.
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return std::nullopt;
    unsigned long long size = 0, resident = 0;
    // statm counts in pages, total size first and resident second; the size is read only to get
    // past it. With 4096-byte pages, 2560 resident pages give 10485760 bytes.
    const int read = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (read != 2 || page <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

std::optional<double> process_cpu_seconds() {
    // This clock adds up the time of all threads in the process, so it can run faster than wall
    // time. That is why cpu_percent divides by the number of processors.
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Asks for the affinity mask and not for the installed processors: a process pinned to 2 of 16
    // gets 2, and its percentage is measured against those 2. The fallback of 1 keeps the result
    // usable as a divisor.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

Result<std::pair<std::int64_t, std::int64_t>> stats_task(db::Sql& c) {
    const std::int64_t bytes = TRY(store::attachment_storage_bytes(c));
    auto row = TRY(c.query_row("SELECT count(*) FROM messages"));
    // A count(*) query yields a row even for an empty table, so a missing row is an internal
    // failure and not a count of zero.
    if (!row) return std::unexpected(error::internal());
    const std::int64_t messages = TRY(row->int64(0));
    return std::pair{bytes, messages};
}

// ---------------------------------------------------------------------------------------
// Operations

asio::awaitable<Result<json>> server_settings(ws::Connection& conn, json) {
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_SERVER));
    const auto& cfg = state.config;
    json config{
        {"bind", cfg.bind},
        {"exposed", !config::is_loopback_bind(cfg.bind)},
        {"fingerprint", optional_text(state.fingerprint)},
        {"port", cfg.port},
        {"public_host", cfg.public_host},
        {"stun", cfg.media.stun_enabled},
        {"tls", cfg.tls.enabled},
        {"turn", cfg.media.turn_enabled},
        {"udp_port", cfg.media.udp_port},
    };
    // The settings half is a snapshot because update_server can swap the settings while this
    // answer is being built.
    co_return json{{"config", std::move(config)},
                   {"settings", server_settings_json(lib::settings_snapshot(state))}};
}

asio::awaitable<Result<json>> update_server(ws::Connection& conn, json d) {
    // Reading comes before the permission check, so a malformed request is answered as such
    // whoever sends it; the length and range checks in check_update run only for those who may
    // change settings.
    auto [req, mode] = CO_TRY(read_update(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_SERVER));
    const SettingsEdit edit = CO_TRY(check_update(req, mode));

    // Copy, store and swap under the settings writers' lock; the icon stays as copied.
    std::function<void(ServerSettings&)> change = [edit](ServerSettings& s) { edit.apply(s); };
    // The change touches only the fields that were sent, so two overlapping updates, one to the
    // name and one to the retention, both survive.
    auto changed = co_await lib::update_settings(state, std::move(change));
    // A failed update returns here, before the audit entry and the broadcast, so neither reports a
    // change that was not made. The values come from this update's own result and not from a fresh
    // read that could already include a later one.
    const ServerSettings after = CO_TRY(std::move(changed)).after;

    // The detail text gives the mode and the upload switch as they stand after the change, even
    // when the request touched neither.
    audit::record(
        state.db, state.runtime.executor, {conn.user_id, conn.username}, "server.update", "server",
        "registration:" + std::string(settings::registration_mode_name(after.registration_mode)) +
            " uploads:" + (after.uploads_enabled ? "true" : "false"));
    // server_info is built from the shared state, so this has to follow the swap for clients to
    // receive the new values.
    hub::broadcast_all(state.hub,
                       hub::event_frame(frames::ev::kServerUpdated, hello::server_info(state)));
    co_return server_settings_json(after);
}

asio::awaitable<Result<json>> server_logs(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<LogsReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_SERVER));
    const std::optional<int> rank = req.level ? logbuf::level_rank(*req.level) : std::nullopt;
    // An absent limit becomes 300 and 5000 is cut to 1000 without an error; a sent 0 stays 0.
    const std::uint64_t limit = std::min(req.limit.value_or(kDefaultLogLimit), kMaxLogLimit);
    auto entries = logbuf::init_buffer()->collect_entries(state.log_tag, rank,
                                                          static_cast<std::size_t>(limit));
    json out = json::array();
    for (auto& e : entries) {
        out.push_back(json{{"level", std::move(e.level)},
                           {"message", std::move(e.message)},
                           {"target", std::move(e.target)},
                           {"ts", e.ts}});
    }
    co_return out;
}

asio::awaitable<Result<json>> server_stats(ws::Connection& conn, json) {
    ServerState& state = *conn.state;
    {
        // Either permission bit is enough. The block ends the cache handle before the co_await
        // below, so it is not held while the coroutine is suspended.
        auto cache = state.access.read();
        if (!(perms::server_perms(*cache, conn.user_id) &
              (perms::MANAGE_SERVER | perms::VIEW_AUDIT_LOG))) {
            co_return std::unexpected(error::permission_denied());
        }
    }
    auto counted = co_await db::call(state.db, [](db::Sql& c) { return stats_task(c); });
    // A failed count fails the whole answer, while an unreadable memory or processor figure only
    // turns into null.
    const auto [uploads_bytes, messages] = CO_TRY(std::move(counted));

    const auto db_path = state.data_dir / "kestrum.db";
    // With SQLite's write-ahead log, recent commits can sit in the -wal file until a checkpoint
    // moves them, so the main file alone would understate the size.
    const std::uint64_t db_bytes =
        file_size_or_zero(db_path) + file_size_or_zero(db_path.string() + "-wal");
    json cpu = sample_cpu(state);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - state.started_at)
                            .count();
    const std::size_t connections = hub::connection_count(state.hub);
    std::size_t online = 0;
    {
        // This counts users and not connections, so someone connected twice adds one here. The hub
        // handle is released before the voice lock is taken, and as each figure is read at its own
        // moment, they need not agree exactly.
        auto maps = state.hub.read();
        online = maps->users.size();
    }
    std::size_t seated = 0;
    {
        std::lock_guard lock(state.voice->mu);
        seated = state.voice->participants.size();
    }
    auto memory = resident_bytes();
    // A negative uptime is set to 0 before the cast, which would otherwise wrap it to a huge
    // number.
    co_return json{
        {"connections", connections},
        {"cpu_percent", std::move(cpu)},
        {"db_bytes", db_bytes},
        {"memory_bytes", memory ? json(*memory) : json(nullptr)},
        {"messages", messages},
        {"online_users", online},
        {"uploads_bytes", uploads_bytes},
        {"uptime_secs", static_cast<std::uint64_t>(uptime < 0 ? 0 : uptime)},
        {"version", std::string(kServerVersion)},
        {"voice_participants", seated},
    };
}

}  // namespace kestrum::ops_server
