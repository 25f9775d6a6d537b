// member.set_roles, member.list_status, the account moves (approve, reject, ban, kick, unban)
// and member.timeout with the tasks that announce a timeout's end.
#include "api/ops/ops_members.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <span>
#include <unordered_map>

#include "api/hello.hpp"
#include "api/ops/ops_guild.hpp"
#include "api/ops/ops_social.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "hub/voice.hpp"
#include "storage/audit.hpp"
#include "storage/files.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_members {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::string user_target(std::int64_t id) {
    return "user:" + std::to_string(id);
}

void record(ws::Connection& conn, std::string_view action, std::int64_t target,
            std::string detail) {
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  action, user_target(target), std::move(detail));
}

ApiError moderation_denied() {
    return error::make(ErrorKind::PermissionDenied, perms::kModerationDenied);
}

// The caller's side of the rank checks of member.set_roles, and whether the caller outranks
// the member.
struct RankFacts {
    bool owner = false;
    std::int64_t top = 0;
    Perms held = 0;
    bool outranks = false;
};

// The caller as the access cache holds them; the member's rank is `member_top`.
RankFacts caller_facts(const AccessCache& cache, std::int64_t actor, std::int64_t member,
                       std::int64_t member_top) {
    RankFacts f;
    f.owner = perms::is_owner(cache, actor);
    f.top = perms::top_role_position(cache, actor);
    f.held = perms::server_perms(cache, actor);
    f.outranks = actor != member && f.top > member_top;
    return f;
}

// The rank checks of member.set_roles over one view of the member's roles and of the roles
// that exist: added roles in ascending order, then removed ones in the order of `present`.
Result<void> check_changed_roles(const RankFacts& f, std::span<const std::int64_t> present,
                                 const std::unordered_map<std::int64_t, RoleAccess>& roles,
                                 const std::vector<std::int64_t>& next) {
    if (!f.owner && !f.outranks) {
        return std::unexpected(error::make(ErrorKind::PermissionDenied, kManageDenied));
    }
    auto check = [&](std::int64_t id, bool added) -> Result<void> {
        auto role = roles.find(id);
        if (role == roles.end()) return std::unexpected(error::not_found("Rolle"));
        if (f.owner) return {};
        if (role->second.position >= f.top) {
            return std::unexpected(
                error::make(ErrorKind::PermissionDenied, ops_guild::kRoleAboveMessage));
        }
        // Rank alone would let a role manager hand out rights they do not hold themselves.
        if (added && (role->second.permissions & ~f.held) != 0) {
            return std::unexpected(
                error::make(ErrorKind::PermissionDenied, ops_guild::kGrantMessage));
        }
        return {};
    };
    for (auto id : next) {
        if (std::find(present.begin(), present.end(), id) == present.end()) TRY(check(id, true));
    }
    for (auto id : present) {
        if (!std::binary_search(next.begin(), next.end(), id)) TRY(check(id, false));
    }
    return {};
}

// The rank checks of member.set_roles, under one hold of the cache's read lock.
Result<void> check_role_change(const ServerState& state, std::int64_t actor, std::int64_t member,
                               const std::vector<std::int64_t>& next) {
    auto cache = state.access.read();
    const RankFacts f =
        caller_facts(*cache, actor, member, perms::top_role_position(*cache, member));
    return check_changed_roles(f, perms::member_roles(*cache, member), cache->roles, next);
}

// The same checks against the member's roles and the roles as stored, on the database thread
// right before the write: a change stored by someone else whose cache reload has not run yet
// (the member raised above the caller, a role moved up or given more bits) is not overwritten
// on the strength of the older cache.
Result<void> check_stored_role_change(db::Sql& c, const ServerState& state, std::int64_t actor,
                                      const UserRecord& member,
                                      const std::vector<std::int64_t>& next) {
    std::unordered_map<std::int64_t, RoleAccess> roles;
    for (const auto& r : TRY(store::load_roles(c))) {
        roles[r.id] = RoleAccess{static_cast<Perms>(r.permissions), r.position};
    }
    std::vector<std::int64_t> present;
    {
        auto st =
            TRY(c.prepare("SELECT role_id FROM user_roles WHERE user_id=?1 ORDER BY role_id"));
        TRY(st.bind_all(member.id));
        while (TRY(st.step())) present.push_back(TRY(st.int64(0)));
    }
    std::optional<std::int64_t> best;
    for (auto id : present) {
        auto role = roles.find(id);
        if (role != roles.end() && (!best || role->second.position > *best)) {
            best = role->second.position;
        }
    }
    const std::int64_t member_top = member.is_owner ? perms::kOwnerRank : best.value_or(0);
    RankFacts f;
    {
        auto cache = state.access.read();
        f = caller_facts(*cache, actor, member.id, member_top);
    }
    return check_changed_roles(f, present, roles, next);
}

// Restoring an account (approve, unban) needs a rank above every role it still holds, and
// never an owner: otherwise a moderator could bring back an administrator the owner banned.
asio::awaitable<Result<void>> check_restore_rank(ServerState& state, std::int64_t actor,
                                                 const UserRecord& target) {
    if (target.is_owner) co_return std::unexpected(moderation_denied());
    auto work = [id = target.id](db::Sql& c) { return stored_top_position(c, id); };
    CO_TRY_AWAIT(held, db::call(state.db, std::move(work)));
    auto cache = state.access.read();
    if (actor == target.id || perms::top_role_position(*cache, actor) <= *held) {
        co_return std::unexpected(moderation_denied());
    }
    co_return Result<void>{};
}

// Moves the account from status `from` to `to`. Another moderator's move that landed since
// the caller looked at the account (a ban, a rejection) wins: the account is no longer found.
Result<void> move_status(db::Sql& c, std::int64_t id, UserStatus from, UserStatus to) {
    const auto changed = TRY(c.execute("UPDATE users SET status=?2 WHERE id=?1 AND status=?3", id,
                                       user_status_text(to), user_status_text(from)));
    if (changed == 0) return std::unexpected(error::not_found("Benutzer"));
    return {};
}

// Writes the status, then loads the account again (gone: INTERNAL); with `defaults` the
// default roles are added between the two. One transaction: a failed step keeps the old status.
Result<UserRecord> set_status_task(db::Sql& c, std::int64_t id, UserStatus from, UserStatus status,
                                   bool defaults) {
    auto tx = TRY(db::Transaction::begin(c));
    TRY(move_status(c, id, from, status));
    if (defaults) {
        const auto roles = TRY(store::default_role_ids(c));
        TRY(store::add_user_roles(c, id, roles));
    }
    auto user = TRY(store::load_user(c, id));
    if (!user) return std::unexpected(error::internal());
    TRY(tx.commit());
    return std::move(*user);
}

// The end of approve and unban: audit, reload, "member.updated".
asio::awaitable<json> announce_restored(ws::Connection& conn, std::string_view action,
                                        const UserRecord& user) {
    ServerState& state = *conn.state;
    record(conn, action, user.id, user.username);
    co_await reload_after_change(state, action);
    ops_social::broadcast_member_updated(state, user);
    co_return json::object();
}

// Ban and kick: the new status with every session gone, then the member leaves voice, loses
// its connections and everyone is told "member.removed".
asio::awaitable<Result<json>> remove_member(ws::Connection& conn, const UserRecord& target,
                                            UserStatus status, std::string_view action,
                                            std::string_view close_reason,
                                            std::string_view reason) {
    ServerState& state = *conn.state;
    // Both or neither: a new status with the sessions left alive would not remove anybody.
    auto work = [id = target.id, status](db::Sql& c) -> Result<void> {
        auto tx = TRY(db::Transaction::begin(c));
        TRY(move_status(c, id, UserStatus::Active, status));
        TRY(c.execute("DELETE FROM sessions WHERE user_id=?1", id));
        return tx.commit();
    };
    CO_TRY_AWAIT(stored, db::call(state.db, std::move(work)));
    record(conn, action, target.id, target.username + " " + clean_reason(reason));
    co_await reload_after_change(state, action);
    voice::force_leave(state, target.id);
    hub::disconnect_user(state.hub, target.id, close_reason);
    hub::broadcast_all(state.hub,
                       hub::event_frame(frames::ev::kMemberRemoved, {{"user_id", target.id}}));
    co_return json::object();
}

asio::awaitable<bool> steady_sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared pieces

std::vector<std::int64_t> normalise_role_ids(std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string role_list_text(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

std::string clean_reason(std::string_view reason) {
    auto cleaned = text::clean_text(reason, kMaxReason, false, "Grund");
    return cleaned ? std::move(*cleaned) : std::string();
}

asio::awaitable<Result<UserRecord>> load_target(ServerState& state, std::int64_t user_id,
                                                UserStatus status) {
    CO_TRY_AWAIT(loaded, store::load_user_task(state.db, user_id));
    if (!*loaded || (*loaded)->status != status) {
        co_return std::unexpected(error::not_found("Benutzer"));
    }
    co_return std::move(**loaded);
}

Result<std::int64_t> stored_top_position(db::Sql& c, std::int64_t user_id) {
    auto row = TRY(
        c.query_row("SELECT coalesce(max(r.position), 0) FROM user_roles ur JOIN roles r ON r.id = "
                    "ur.role_id WHERE ur.user_id=?1",
                    user_id));
    if (!row) return std::int64_t{0};
    return TRY(row->int64(0));
}

asio::awaitable<void> reload_after_change(ServerState& state, std::string_view op) {
    auto first = co_await lib::reload_access_cache(state);
    if (first) co_return;
    log::warn(kLogTarget, "access cache reload after a change failed, retrying",
              {{"op", op}, {"error", error::to_text(first.error())}});
    auto second = co_await lib::reload_access_cache(state);
    if (second) co_return;
    log::warn(kLogTarget, "access cache reload after a change failed again",
              {{"op", op}, {"error", error::to_text(second.error())}});
}

void recheck_voice_seat(ServerState& state, std::int64_t user_id) {
    std::optional<VoiceState> seat;
    {
        auto cache = state.access.read();
        std::lock_guard lock(state.voice->mu);
        auto it = state.voice->participants.find(user_id);
        if (it == state.voice->participants.end()) return;
        const bool speak =
            (perms::channel_perms(*cache, user_id, it->second.channel_id) & perms::SPEAK) != 0;
        it->second.suppressed = !speak;
        if (!speak) it->second.muted = true;
        seat = it->second;
    }
    voice::broadcast_voice_state(state, *seat, false);
}

// ---------------------------------------------------------------------------------------
// Timeout ends

asio::awaitable<void> end_timeout_later(std::shared_ptr<ServerState> state, std::int64_t end_ms,
                                        std::int64_t user_id) {
    TimerSleep sleep;
    {
        std::lock_guard lock(state->timeout_timers.mu);
        sleep = state->timeout_timers.sleep;
    }
    const std::int64_t left = std::max<std::int64_t>(end_ms - db::now_ms(), 0);
    const auto wait = std::chrono::milliseconds(left) + kTimeoutEndSlack;
    // A cancelled wait (a newer timeout, a clear or the shutdown) announces nothing.
    bool waited = false;
    try {
        if (sleep) {
            auto sleeping = sleep(wait);
            waited = co_await std::move(sleeping);
        } else {
            waited = co_await steady_sleep(wait);
        }
    } catch (const std::exception&) {
        waited = false;
    }
    if (!waited) co_return;

    if (!co_await lib::reload_access_cache(*state)) co_return;
    {
        auto cache = state->access.read();
        if (perms::timeout_active(*cache, user_id)) co_return;
    }
    (void)co_await hello::broadcast_guild_sync(*state);
    recheck_voice_seat(*state, user_id);
    auto loaded = co_await store::load_user_task(state->db, user_id);
    if (loaded && *loaded) ops_social::broadcast_member_updated(*state, **loaded);
}

void schedule_timeout_end(ServerState& state, std::int64_t user_id, std::int64_t end_ms) {
    // The task keeps the state alive while it sleeps; every live state is shared-owned.
    auto shared = state.weak_from_this().lock();
    if (!shared) return;
    auto& timers = state.timeout_timers;
    {
        std::lock_guard lock(timers.mu);
        if (timers.closed) return;
    }
    auto next =
        task::spawn(state.runtime.executor, end_timeout_later(std::move(shared), end_ms, user_id));
    task::Handle earlier;
    {
        std::lock_guard lock(timers.mu);
        if (timers.closed) {
            next.cancel();  // the shutdown passed in between
            return;
        }
        std::erase_if(timers.tasks, [](const auto& entry) { return entry.second.done(); });
        auto& slot = timers.tasks[user_id];
        earlier = std::move(slot);
        slot = std::move(next);
    }
    if (earlier.valid()) earlier.cancel();
}

void cancel_timeout_end(ServerState& state, std::int64_t user_id) {
    task::Handle earlier;
    {
        std::lock_guard lock(state.timeout_timers.mu);
        auto it = state.timeout_timers.tasks.find(user_id);
        if (it == state.timeout_timers.tasks.end()) return;
        earlier = std::move(it->second);
        state.timeout_timers.tasks.erase(it);
    }
    earlier.cancel();
}

asio::awaitable<void> restore_timeout_ends(ServerState& state) {
    using Running = std::vector<std::pair<std::int64_t, std::int64_t>>;
    auto work = [now = db::now_ms()](db::Sql& c) -> Result<Running> {
        auto st = TRY(c.prepare(
            "SELECT id, timeout_until FROM users WHERE status='active' AND timeout_until > ?1"));
        TRY(st.bind_all(now));
        Running out;
        while (TRY(st.step())) out.emplace_back(TRY(st.int64(0)), TRY(st.int64(1)));
        return out;
    };
    auto running = co_await db::call(state.db, std::move(work));
    if (!running) {
        log::warn(kLogTarget, "running timeouts could not be loaded",
                  {{"error", error::to_text(running.error())}});
        co_return;
    }
    for (const auto& [user, end] : *running) schedule_timeout_end(state, user, end);
}

asio::awaitable<void> cancel_timeout_ends(ServerState& state) {
    std::vector<task::Handle> pending;
    {
        std::lock_guard lock(state.timeout_timers.mu);
        state.timeout_timers.closed = true;
        for (auto& [user, h] : state.timeout_timers.tasks) pending.push_back(std::move(h));
        state.timeout_timers.tasks.clear();
    }
    for (const auto& h : pending) h.cancel();
    for (const auto& h : pending) {
        auto joining = h.join();
        co_await std::move(joining);
    }
}

// ---------------------------------------------------------------------------------------
// Member roles and lists

asio::awaitable<Result<json>> set_roles(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<SetRoles>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_ROLES));
    const auto next = normalise_role_ids(std::move(req.role_ids));
    CO_TRY(check_role_change(state, conn.user_id, req.user_id, next));

    auto work = [&state, actor = conn.user_id, id = req.user_id,
                 next](db::Sql& c) -> Result<UserRecord> {
        auto user = TRY(store::load_user(c, id));
        if (!user || user->status != UserStatus::Active) {
            return std::unexpected(error::not_found("Benutzer"));
        }
        TRY(check_stored_role_change(c, state, actor, *user, next));
        auto tx = TRY(db::Transaction::begin(c));
        TRY(c.execute("DELETE FROM user_roles WHERE user_id=?1", id));
        for (auto role : next) {
            TRY(c.execute("INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES (?1, ?2)", id,
                          role));
        }
        TRY(tx.commit());
        return std::move(*user);
    };
    CO_TRY_AWAIT(user, db::call(state.db, std::move(work)));
    record(conn, "member.roles", req.user_id, role_list_text(next));
    co_await ops_guild::finish_structure_change(state, "member.set_roles");
    ops_social::broadcast_member_updated(state, *user);
    co_return json::object();
}

asio::awaitable<Result<json>> list_status(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<StatusReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::BAN_MEMBERS));
    if (req.status != "pending" && req.status != "banned") {
        co_return std::unexpected(error::validation(kStatusMessage));
    }
    auto work = [status = req.status](db::Sql& c) {
        return store::list_users_by_status(c, status);
    };
    CO_TRY_AWAIT(users, db::call(state.db, std::move(work)));
    json out = json::array();
    for (const auto& u : *users) out.push_back(hello::user_json(u));
    co_return out;
}

// ---------------------------------------------------------------------------------------
// Account moves

namespace {

// Approve and unban: a member of status `from` becomes active again (with the default roles
// when `default_roles`), if the caller outranks every role the member still holds.
asio::awaitable<Result<json>> restore_member(ws::Connection& conn, json d, UserStatus from,
                                             bool default_roles, std::string_view action) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::BAN_MEMBERS));
    CO_TRY_AWAIT(target, load_target(state, req.user_id, from));
    CO_TRY_AWAIT(ranked, check_restore_rank(state, conn.user_id, *target));
    auto work = [id = req.user_id, from, default_roles](db::Sql& c) {
        return set_status_task(c, id, from, UserStatus::Active, default_roles);
    };
    CO_TRY_AWAIT(user, db::call(state.db, std::move(work)));
    co_return co_await announce_restored(conn, action, *user);
}

}  // namespace

asio::awaitable<Result<json>> approve(ws::Connection& conn, json d) {
    auto restoring =
        restore_member(conn, std::move(d), UserStatus::Pending, true, "member.approve");
    co_return co_await std::move(restoring);
}

asio::awaitable<Result<json>> reject(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::BAN_MEMBERS));
    CO_TRY_AWAIT(target, load_target(state, req.user_id, UserStatus::Pending));
    // Looked at again on the database thread: an approve that landed meanwhile keeps the account.
    auto work = [id = req.user_id](db::Sql& c) -> Result<store::DeletedAccount> {
        auto user = TRY(store::load_user(c, id));
        if (!user || user->status != UserStatus::Pending) {
            return std::unexpected(error::not_found("Benutzer"));
        }
        return store::delete_account(c, id, true);
    };
    CO_TRY_AWAIT(deleted, db::call(state.db, std::move(work)));
    if (deleted->avatar) co_await files::remove_image_file(state.uploads(), *deleted->avatar);
    co_await files::remove_attachment_files(state.uploads(), std::move(deleted->attachments));
    record(conn, "member.reject", target->id, target->username);
    co_return json::object();
}

asio::awaitable<Result<json>> ban(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::BAN_MEMBERS));
    {
        auto cache = state.access.read();
        if (!perms::outranks(*cache, conn.user_id, req.user_id)) {
            co_return std::unexpected(error::make(ErrorKind::PermissionDenied, kBanDenied));
        }
    }
    CO_TRY_AWAIT(target, load_target(state, req.user_id, UserStatus::Active));
    if (target->is_owner) co_return std::unexpected(error::permission_denied());
    co_return co_await remove_member(conn, *target, UserStatus::Banned, "member.ban", "banned",
                                     req.reason);
}

asio::awaitable<Result<json>> kick(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_moderation(state.access, conn.user_id, req.user_id, perms::KICK_MEMBERS));
    CO_TRY_AWAIT(target, load_target(state, req.user_id, UserStatus::Active));
    co_return co_await remove_member(conn, *target, UserStatus::Pending, "member.kick", "kicked",
                                     req.reason);
}

asio::awaitable<Result<json>> unban(ws::Connection& conn, json d) {
    auto restoring = restore_member(conn, std::move(d), UserStatus::Banned, false, "member.unban");
    co_return co_await std::move(restoring);
}

// ---------------------------------------------------------------------------------------
// Timeouts

asio::awaitable<Result<json>> timeout(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<TimeoutReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_moderation(state.access, conn.user_id, req.user_id,
                                     perms::MODERATE_MEMBERS));
    // Taken as unsigned, so a negative length fails the bound too.
    if (static_cast<std::uint64_t>(req.minutes) > kMaxTimeoutMinutes) {
        co_return std::unexpected(error::validation(kTimeoutBoundMessage));
    }
    CO_TRY_AWAIT(target, load_target(state, req.user_id, UserStatus::Active));
    std::optional<std::int64_t> end;
    if (req.minutes > 0) end = db::now_ms() + req.minutes * 60000;

    auto work = [&state, id = target->id, end](db::Sql& c) -> Result<UserRecord> {
        TRY(c.execute("UPDATE users SET timeout_until=?2 WHERE id=?1", id, end));
        auto user = TRY(store::load_user(c, id));
        if (!user) return std::unexpected(error::internal());
        // Replaced while the database is held, so end tasks change in the order the writes
        // land: of two timeouts at once, the task left is the one of the stored end.
        if (end) {
            schedule_timeout_end(state, id, *end);
        } else {
            cancel_timeout_end(state, id);
        }
        return std::move(*user);
    };
    CO_TRY_AWAIT(user, db::call(state.db, std::move(work)));
    record(conn, "member.timeout", target->id,
           std::to_string(req.minutes) + " min " + clean_reason(req.reason));
    co_await ops_guild::finish_structure_change(state, "member.timeout");
    recheck_voice_seat(state, target->id);
    ops_social::broadcast_member_updated(state, *user);
    co_return json{{"timeout_until", end ? json(*end) : json(nullptr)}};
}

}  // namespace kestrum::ops_members
