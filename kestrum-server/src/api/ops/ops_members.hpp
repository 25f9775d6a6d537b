// Members as moderators and role managers handle them: the role set of a member, the lists of
// pending and banned accounts, the moves between account states (approve, reject, ban, kick,
// unban) and timeouts with the task that announces their end.
//
// Every change is stored first; what follows (cache reload, events, disconnects) never turns a
// stored change into a failure: a failing reload is logged and tried once more.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_members {

inline constexpr std::string_view kLogTarget = "kestrum_server::ops_admin";

inline constexpr std::string_view kManageDenied =
    "Du kannst nur Benutzer unterhalb deiner Rolle verwalten";
inline constexpr std::string_view kBanDenied =
    "Du kannst nur Benutzer unterhalb deiner Rolle sperren";
inline constexpr std::string_view kStatusMessage = "Status muss 'pending' oder 'banned' sein";
inline constexpr std::string_view kTimeoutBoundMessage = "Auszeit: höchstens 28 Tage";

// 28 days of 1440 minutes.
inline constexpr std::uint64_t kMaxTimeoutMinutes = 40320;
// A moderation reason: at most 256 characters on one line.
inline constexpr std::size_t kMaxReason = 256;
// How long after a timeout's end its end is announced, so that the permission check (which
// compares with the current time) already sees it ended.
inline constexpr std::chrono::milliseconds kTimeoutEndSlack{500};

// ---------------------------------------------------------------------------------------
// Requests

// "member.set_roles" d: {user_id, role_ids} or [user_id, role_ids].
struct SetRoles {
    std::int64_t user_id = 0;
    std::vector<std::int64_t> role_ids;

    static constexpr std::string_view json_name = "SetRoles";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("user_id", &SetRoles::user_id),
                          json_in::field("role_ids", &SetRoles::role_ids)};
    }
};

// "member.list_status" d: {status} or [status].
struct StatusReq {
    std::string status;

    static constexpr std::string_view json_name = "StatusReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("status", &StatusReq::status)};
    }
};

// The moderation operations' d: {user_id, reason?} or [user_id] or [user_id, reason].
struct UserReq {
    std::int64_t user_id = 0;
    std::string reason;

    static constexpr std::string_view json_name = "UserReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 1;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("user_id", &UserReq::user_id),
                          json_in::optional_field("reason", &UserReq::reason)};
    }
};

// "member.timeout" d: {user_id, minutes, reason?} or [user_id, minutes] or with the reason.
struct TimeoutReq {
    std::int64_t user_id = 0;
    std::int64_t minutes = 0;
    std::string reason;

    static constexpr std::string_view json_name = "TimeoutReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 2;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("user_id", &TimeoutReq::user_id),
                          json_in::field("minutes", &TimeoutReq::minutes),
                          json_in::optional_field("reason", &TimeoutReq::reason)};
    }
};

// ---------------------------------------------------------------------------------------
// Shared pieces

// The ids sorted ascending without repeats.
std::vector<std::int64_t> normalise_role_ids(std::vector<std::int64_t> ids);
// "[2, 5]": the ids in decimal between brackets, separated by a comma and a blank.
std::string role_list_text(const std::vector<std::int64_t>& ids);
// The reason as text::clean_text leaves it (256 characters, one line); empty when refused.
std::string clean_reason(std::string_view reason);

// The user, when its status is exactly `status`; NOT_FOUND "Benutzer nicht gefunden" when
// missing or in another state.
boost::asio::awaitable<Result<UserRecord>> load_target(ServerState& state, std::int64_t user_id,
                                                       UserStatus status);

// The highest position among the roles the user holds in the database (0 without any).
Result<std::int64_t> stored_top_position(db::Sql& c, std::int64_t user_id);

// After a stored change: reloads the access cache, once more when that fails (each failure
// logged WARN with the op). Never fails.
boost::asio::awaitable<void> reload_after_change(ServerState& state, std::string_view op);

// Re-checks the user's voice seat against the current access cache: without SPEAK the seat is
// suppressed and muted, with it the suppression is lifted (the mute stays). A seat found is
// announced with "voice.state" (not leaving).
void recheck_voice_seat(ServerState& state, std::int64_t user_id);

// ---------------------------------------------------------------------------------------
// Timeout ends

// Sleeps until `end_ms` plus kTimeoutEndSlack; then, unless a later timeout runs by now, sends
// "guild.sync", re-checks the member's voice seat and sends "member.updated". Reports nothing.
boost::asio::awaitable<void> end_timeout_later(std::shared_ptr<ServerState> state,
                                               std::int64_t end_ms, std::int64_t user_id);
// Starts the member's end task, replacing (cancelling) an earlier one; none after shutdown.
void schedule_timeout_end(ServerState& state, std::int64_t user_id, std::int64_t end_ms);
// Cancels the member's end task, if any (a cleared timeout).
void cancel_timeout_end(ServerState& state, std::int64_t user_id);
// The start's step: an end task for every active member whose stored timeout still runs.
// A database failure is logged and leaves the timeouts unannounced.
boost::asio::awaitable<void> restore_timeout_ends(ServerState& state);
// The shutdown's step: no end task starts any more and the pending ones are cancelled; returns
// once they have ended.
boost::asio::awaitable<void> cancel_timeout_ends(ServerState& state);

// ---------------------------------------------------------------------------------------
// Operations

// MANAGE_ROLES; non-owners only for members they outrank, only with changed roles below their
// own top role, and only adding roles whose bits they hold. Answers {}.
boost::asio::awaitable<Result<nlohmann::json>> set_roles(ws::Connection& conn, nlohmann::json d);
// BAN_MEMBERS; the "pending" or "banned" accounts as user objects, by user name.
boost::asio::awaitable<Result<nlohmann::json>> list_status(ws::Connection& conn, nlohmann::json d);
// BAN_MEMBERS, a rank above every role the account holds; pending becomes active with the
// default roles. Answers {}.
boost::asio::awaitable<Result<nlohmann::json>> approve(ws::Connection& conn, nlohmann::json d);
// BAN_MEMBERS; a pending account is deleted with its messages and files. Answers {}.
boost::asio::awaitable<Result<nlohmann::json>> reject(ws::Connection& conn, nlohmann::json d);
// BAN_MEMBERS and rank; the member is banned, signed out and disconnected. Answers {}.
boost::asio::awaitable<Result<nlohmann::json>> ban(ws::Connection& conn, nlohmann::json d);
// KICK_MEMBERS and rank; the member goes back to pending, signed out and disconnected.
boost::asio::awaitable<Result<nlohmann::json>> kick(ws::Connection& conn, nlohmann::json d);
// BAN_MEMBERS, a rank above every role the account holds; banned becomes active. Answers {}.
boost::asio::awaitable<Result<nlohmann::json>> unban(ws::Connection& conn, nlohmann::json d);
// MODERATE_MEMBERS and rank; sets (1..40320 minutes) or clears (0) the member's timeout.
// Answers {timeout_until}.
boost::asio::awaitable<Result<nlohmann::json>> timeout(ws::Connection& conn, nlohmann::json d);

}  // namespace kestrum::ops_members
