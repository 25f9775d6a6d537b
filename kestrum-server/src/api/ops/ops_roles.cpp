// role.create, role.update, role.delete, channel.overrides and channel.set_override.
#include "api/forms.hpp"
#include "api/ops/ops_admin.hpp"
#include "api/ops/ops_guild.hpp"
#include "hub/state.hpp"
#include "storage/audit.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_guild {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::string role_target(std::int64_t id) {
    return "role:" + std::to_string(id);
}

// The mask is kept as a signed number; the cast makes it print as an unsigned one, so a set top
// bit would not show up as a minus sign.
std::string role_detail(const Role& role) {
    return role.name + " perms:" + std::to_string(static_cast<std::uint64_t>(role.permissions));
}

// Takes its own hold of the access cache on every call, so two calls in a row may see different
// states. Passing 0 as bits asks about the rank alone.
bool may_manage_role(const ServerState& state, std::int64_t user, std::int64_t position,
                     Perms bits) {
    auto cache = state.access.read();
    return perms::can_manage_role(*cache, user, position, bits);
}

// Refuses an override on a role at or above the caller's highest one (owners excepted).
Result<void> check_role_below(const AccessCache& cache, std::int64_t user, std::int64_t position) {
    // Equal rank is refused too: with a highest role at position 5, a role at 5 is out of reach
    // and one at 4 is not. The caller must hold the cache while this runs.
    if (!perms::is_owner(cache, user) && position >= perms::top_role_position(cache, user)) {
        return std::unexpected(error::make(ErrorKind::PermissionDenied, kRoleAboveMessage));
    }
    return {};
}

// Owners and administrators act on every channel; anybody else only on channels they view.
bool acts_on_every_channel(const AccessCache& cache, std::int64_t user) {
    return (perms::server_perms(cache, user) & perms::ADMINISTRATOR) != 0;
}

json override_json(std::int64_t role_id, Perms allow, Perms deny) {
    return json{{"allow", allow}, {"deny", deny}, {"role_id", role_id}};
}

// Keeps two outcomes apart: a failed query passes its own error on, while a missing row becomes
// "not found". The state is taken by reference and must outlive the wait.
asio::awaitable<Result<Role>> load_existing_role(ServerState& state, std::int64_t id) {
    auto loaded = co_await db::call(state.db, [id](db::Sql& c) { return store::load_role(c, id); });
    auto role = CO_TRY(std::move(loaded));
    if (!role) co_return std::unexpected(error::not_found("Rolle"));
    co_return std::move(*role);
}

// The checks of channel.set_override that read the access cache, under one hold of its lock.
Result<void> check_override(const ServerState& state, std::int64_t user, const SetOverride& req) {
    auto cache = state.access.read();
    auto ch = cache->channels.find(req.channel_id);
    if (ch == cache->channels.end()) return std::unexpected(error::not_found("Kanal"));
    // Direct messages take no role overrides, whatever rights the caller has.
    if (ch->second.is_dm) return std::unexpected(error::permission_denied());
    const bool everywhere = acts_on_every_channel(*cache, user);
    // Somebody shut out of a channel must not open it, not even for others.
    if (!everywhere &&
        !(perms::channel_perms(*cache, user, req.channel_id) & perms::VIEW_CHANNEL)) {
        // The same error as for an unknown channel, so the answer does not reveal that a hidden
        // one exists.
        return std::unexpected(error::not_found("Kanal"));
    }
    const RoleAccess role = TRY(ops_admin::find_role(*cache, req.role_id));
    TRY(check_role_below(*cache, user, role.position));
    Perms held = perms::server_perms(*cache, user);
    // Somebody who lacks a right in this very channel cannot grant it there, even if they hold it
    // on the server. Those who act on every channel are measured by their server rights alone.
    if (!everywhere) held &= perms::channel_perms(*cache, user, req.channel_id);
    // Leaves the bits asked for but not held: allow 0b0110 with held 0b0010 gives 0b0100, which is
    // not zero, so the whole request is refused instead of being trimmed.
    if ((req.allow & ~held) != 0) {
        return std::unexpected(error::make(ErrorKind::PermissionDenied, kGrantMessage));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Units of work

Result<std::vector<OverrideRow>> load_overrides_task(db::Sql& c, std::int64_t channel_id) {
    // The rows come in no promised order, and a channel without overrides gives an empty list, not
    // an error.
    auto st =
        TRY(c.prepare("SELECT role_id, allow, deny FROM channel_overrides WHERE channel_id=?1"));
    TRY(st.bind_all(channel_id));
    std::vector<OverrideRow> out;
    while (TRY(st.step())) {
        OverrideRow r;
        r.role_id = TRY(st.int64(0));
        // SQLite integers are signed 64-bit values; the cast undoes the one made in
        // set_override_task.
        r.allow = static_cast<Perms>(TRY(st.int64(1)));
        r.deny = static_cast<Perms>(TRY(st.int64(2)));
        out.push_back(r);
    }
    return out;
}

Result<void> set_override_task(db::Sql& c, std::int64_t channel_id, std::int64_t role_id,
                               OverrideBits bits) {
    // An override with no bits says nothing, so its row is removed instead of being stored with
    // zeros. Removing one that does not exist succeeds as well.
    if (bits.allow == 0 && bits.deny == 0) {
        TRY(c.execute("DELETE FROM channel_overrides WHERE channel_id=?1 AND role_id=?2",
                      channel_id, role_id));
        return {};
    }
    // Both masks are replaced as a whole, never merged: a stored allow of 4 followed by a request
    // for 1 leaves 1. The conflict clause needs a unique key over channel and role.
    TRY(c.execute(
        "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (?1, ?2, ?3, ?4)\n"
        "             ON CONFLICT(channel_id, role_id) DO UPDATE SET allow=excluded.allow, "
        "deny=excluded.deny",
        channel_id, role_id, static_cast<std::int64_t>(bits.allow),
        static_cast<std::int64_t>(bits.deny)));
    return {};
}

// ---------------------------------------------------------------------------------------
// Roles

asio::awaitable<Result<json>> create_role(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<RoleCreate>(d));
    ServerState& state = *conn.state;
    Role role;
    role.name = CO_TRY(ops_admin::check_name(req.name, kMaxRoleName, "Rollenname"));
    role.color = CO_TRY(check_color(req.color));
    // Bits outside the known set are dropped silently instead of failing the request.
    role.permissions = static_cast<std::int64_t>(req.permissions & perms::ALL_PERMS);
    role.position = req.position ? clamp_role_position(*req.position) : kDefaultRolePosition;
    role.is_default = req.is_default;
    // Asked only after the position is clamped and the bits are masked, so the values judged are
    // the ones that will be stored.
    if (!may_manage_role(state, conn.user_id, role.position,
                         static_cast<Perms>(role.permissions))) {
        co_return std::unexpected(error::permission_denied());
    }

    auto work = [role](db::Sql& c) -> Result<std::int64_t> {
        TRY(c.execute(
            "INSERT INTO roles (name, permissions, position, color, is_default) VALUES (?1, ?2, "
            "?3, ?4, ?5)",
            role.name, role.permissions, role.position, role.color, role.is_default));
        // The last row id belongs to the database connection, so it is read within the same unit
        // of work, before another insert can replace it.
        return c.last_insert_rowid();
    };
    auto inserted = co_await db::call(state.db, std::move(work));
    // A failed insert leaves here, so neither the audit entry nor the structure change happens for
    // a role that was not stored.
    role.id = CO_TRY(std::move(inserted));
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "role.create", role_target(role.id), role_detail(role));
    co_await finish_structure_change(state, "role.create");
    co_return json{{"id", role.id}};
}

namespace {

// The role as the request leaves it, if the caller may manage it both as it is and as it will
// be: neither moved to the caller's rank nor left with bits they lack.
Result<Role> updated_role(const ServerState& state, std::int64_t user, Role role,
                          const RoleUpdate& req) {
    // Only the rank counts at this point. The role's present bits are left out, so a caller may
    // take away rights they do not hold themselves; the check at the end judges what remains.
    if (!may_manage_role(state, user, role.position, 0)) {
        return std::unexpected(error::permission_denied());
    }
    // A field missing from the request keeps its value from the role passed in. That role is a
    // copy, so a refusal halfway through leaves the caller's one unchanged.
    if (req.name) role.name = TRY(ops_admin::check_name(*req.name, kMaxRoleName, "Rollenname"));
    if (req.color) role.color = TRY(check_color(*req.color));
    if (req.permissions) {
        role.permissions = static_cast<std::int64_t>(*req.permissions & perms::ALL_PERMS);
    }
    if (req.position) role.position = clamp_role_position(*req.position);
    if (req.is_default) role.is_default = *req.is_default;
    // Catches what the first check cannot: a non-owner whose highest role is at 5 may touch a role
    // at 3, but not move it to 5. Bits that were not part of the request are judged here too.
    if (!may_manage_role(state, user, role.position, static_cast<Perms>(role.permissions))) {
        return std::unexpected(error::permission_denied());
    }
    return role;
}

}  // namespace

asio::awaitable<Result<json>> update_role(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<RoleUpdate>(d));
    ServerState& state = *conn.state;
    auto loaded = co_await load_existing_role(state, req.role_id);
    const Role before = CO_TRY(std::move(loaded));
    // The resulting role is thrown away. This call only turns down a bad name, colour or rank
    // before any write is queued.
    CO_TRY(updated_role(state, conn.user_id, before, req));

    // Looked at again on the database thread: a change made meanwhile (a raise above the
    // caller, other rights) is checked as it is now, and the fields not asked for keep it.
    auto work = [&state, user = conn.user_id, req](db::Sql& c) -> Result<Role> {
        auto current = TRY(store::load_role(c, req.role_id));
        if (!current) return std::unexpected(error::not_found("Rolle"));
        // The request is laid over the row as it is now, not over `before`. If someone else
        // changed the colour in the meantime and this request only sets the name, both changes
        // survive.
        const Role role = TRY(updated_role(state, user, std::move(*current), req));
        const auto changed = TRY(c.execute(
            "UPDATE roles SET name=?2, permissions=?3, position=?4, color=?5, is_default=?6 WHERE "
            "id=?1",
            role.id, role.name, role.permissions, role.position, role.color, role.is_default));
        // SQLite counts matched rows even when their values stay the same, so zero means that the
        // role is gone.
        if (changed == 0) return std::unexpected(error::not_found("Rolle"));
        return role;
    };
    auto updated = co_await db::call(state.db, std::move(work));
    // The work returns the role it wrote, so the audit entry and the answer show the stored values
    // and not those of the first look.
    const Role role = CO_TRY(std::move(updated));
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "role.update", role_target(role.id), role_detail(role));
    co_await finish_structure_change(state, "role.update");
    co_return forms::serialize_role(role);
}

asio::awaitable<Result<json>> delete_role(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<RoleId>(d));
    ServerState& state = *conn.state;
    auto loaded = co_await load_existing_role(state, req.role_id);
    const Role role = CO_TRY(std::move(loaded));
    // Unlike the first check of an update, this one includes the role's bits: a role with rights
    // the caller lacks cannot be deleted, even from a higher rank.
    if (!may_manage_role(state, conn.user_id, role.position,
                         static_cast<Perms>(role.permissions))) {
        co_return std::unexpected(error::permission_denied());
    }

    // Looked at again on the database thread: a role raised above the caller or given rights
    // they lack since the look above is judged as it is now.
    auto work = [&state, user = conn.user_id, id = role.id](db::Sql& c) -> Result<void> {
        auto current = TRY(store::load_role(c, id));
        // A role that has vanished in the meantime is no error: the delete below then matches
        // nothing and the request still succeeds.
        if (current && !may_manage_role(state, user, current->position,
                                        static_cast<Perms>(current->permissions))) {
            return std::unexpected(error::permission_denied());
        }
        TRY(c.execute("DELETE FROM roles WHERE id=?1", id));
        return {};
    };
    auto deleted = co_await db::call(state.db, std::move(work));
    CO_TRY(std::move(deleted));
    // The row no longer exists, so the name for the audit entry comes from the first load.
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "role.delete", role_target(role.id), role.name);
    co_await finish_structure_change(state, "role.delete");
    co_return json::object();
}

// ---------------------------------------------------------------------------------------
// Channel overrides

asio::awaitable<Result<json>> list_channel_overrides(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ChannelId>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_ROLES));
    {
        // The block ends the hold on the cache before the coroutine waits for the database. Held
        // across that wait, the lock could keep others out for as long as the query takes.
        auto cache = state.access.read();
        if (!acts_on_every_channel(*cache, conn.user_id) &&
            !(perms::channel_perms(*cache, conn.user_id, req.channel_id) & perms::VIEW_CHANNEL)) {
            co_return std::unexpected(error::not_found("Kanal"));
        }
    }

    auto work = [id = req.channel_id](db::Sql& c) { return load_overrides_task(c, id); };
    auto loaded = co_await db::call(state.db, std::move(work));
    const auto rows = CO_TRY(std::move(loaded));
    json out = json::array();
    for (const auto& r : rows) out.push_back(override_json(r.role_id, r.allow, r.deny));
    co_return out;
}

asio::awaitable<Result<json>> set_channel_override(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<SetOverride>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_ROLES));
    CO_TRY(check_override(state, conn.user_id, req));
    // From here on the masked bits count: they are stored, written to the audit log and returned,
    // so the answer can differ from the request.
    const OverrideBits bits = mask_override(req.allow, req.deny);

    // Looked at again on the database thread: a role moved to or above the caller since the
    // cache was loaded (its reload still to come) is judged as it is now.
    auto work = [&state, user = conn.user_id, channel = req.channel_id, role = req.role_id,
                 bits](db::Sql& c) -> Result<void> {
        // The role's position comes from the database and the caller's rank from the cache. The
        // cache is held only for that one comparison and is free again before the write.
        auto current = TRY(store::load_role(c, role));
        if (current) TRY(check_role_below(*state.access.read(), user, current->position));
        // A role deleted meanwhile is left to the schema, which refuses an override for it.
        return set_override_task(c, channel, role, bits);
    };
    auto stored = co_await db::call(state.db, std::move(work));
    CO_TRY(std::move(stored));
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "channel.override", "channel:" + std::to_string(req.channel_id),
                  "role:" + std::to_string(req.role_id) + " allow:" + std::to_string(bits.allow) +
                      " deny:" + std::to_string(bits.deny));
    co_await finish_structure_change(state, "channel.set_override");
    co_return override_json(req.role_id, bits.allow, bits.deny);
}

}  // namespace kestrum::ops_guild
