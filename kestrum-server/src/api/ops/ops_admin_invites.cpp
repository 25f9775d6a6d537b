// invite.create, invite.list and invite.delete with the invite link and the invite loader.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "api/ops/ops_admin.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hub/state.hpp"
#include "storage/audit.hpp"
#include "storage/perms.hpp"
#include "storage/store.hpp"

namespace kestrum::ops_admin {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// One hour in the milliseconds of db::now_ms; the default of 168 hours makes 604,800,000.
constexpr std::int64_t kHourMs = 3'600'000;

// Turns an absent value into JSON null, so the key stays in the answer instead of vanishing.
json opt(const std::optional<std::int64_t>& v) {
    return v ? json(*v) : json(nullptr);
}

// Steps of invite.create before the database: the request, the rights, the limits and the
// role. Yields the values to store.
struct CheckedCreate {
    // Empty when the invite has no limit on its uses.
    std::optional<std::int64_t> max_uses;
    // Absolute time in milliseconds; empty for an invite that never expires.
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> role_id;
};

// The request is parsed before the rights are checked, so a malformed one fails as such even for a
// user without CREATE_INVITES. Nothing is written here: a failure at any step leaves the database
// untouched.
Result<CheckedCreate> check_create(const ws::Connection& conn, const json& d) {
    auto req = TRY(json_in::read<InviteCreate>(d));
    const ServerState& state = *conn.state;
    const std::int64_t user = conn.user_id;
    TRY(perms::require_server(state.access, user, perms::CREATE_INVITES));

    CheckedCreate out;
    if (req.max_uses) {
        if (*req.max_uses > kMaxInviteUses) {
            return std::unexpected(error::validation(kMaxUsesMessage));
        }
        // Only a positive count is stored; 0 leaves the field empty, the same as leaving it out.
        // 10000 still passes, 10001 was refused above.
        if (*req.max_uses > 0) out.max_uses = req.max_uses;
    }

    // An absent value means 168 hours, not endless validity; that has to be asked for with an
    // explicit 0. Past the checks below, hours lies between 0 and 8760.
    const std::int64_t hours = req.expires_hours.value_or(kDefaultInviteHours);
    if (hours == 0) {
        TRY(perms::require_server(state.access, user, perms::MANAGE_SERVER));
    } else if (static_cast<std::uint64_t>(hours) > static_cast<std::uint64_t>(kMaxInviteHours)) {
        // Compared unsigned, so a negative count fails here too.
        return std::unexpected(error::validation(kValidityMessage));
    }

    if (req.role_id) {
        // One read guard covers the role, the caller's rights and both ranks, so they are judged
        // on the same state of the cache. It ends with this block, and as this function is no
        // coroutine, the guard is never held across a suspension.
        auto cache = state.access.read();
        const RoleAccess role = TRY(find_role(*cache, *req.role_id));
        const Perms own = perms::server_perms(*cache, user);
        if ((own & perms::MANAGE_ROLES) == 0) return std::unexpected(error::permission_denied());
        if (!perms::is_owner(*cache, user)) {
            // The caller's top role must stand strictly higher: for a role at position 5 a top
            // position of 5 is refused, 6 passes.
            if (role.position >= perms::top_role_position(*cache, user)) {
                return std::unexpected(error::permission_denied());
            }
            // Nobody but an owner hands out bits they do not hold themselves.
            if ((role.permissions & ~own) != 0) {
                // Looking at three bits only: a caller holding 0b011 who names a role with 0b110
                // leaves 0b100 over and ends here.
                return std::unexpected(error::permission_denied());
            }
        }
        out.role_id = req.role_id;
    }

    // Zero hours leaves expires_at empty. The largest span, 8760 hours, is 31,536,000,000 ms,
    // which needs the 64-bit arithmetic used here.
    if (hours >= 1) out.expires_at = db::now_ms() + hours * kHourMs;
    return out;
}

}  // namespace

// Built anew from the state at each call, so answers don't carry a link saved with the invite.
InviteLink invite_link(const ServerState& state) {
    return InviteLink{state.config.public_host, state.config.port, state.config.tls.enabled,
                      state.fingerprint};
}

json to_json(const InviteLink& link) {
    return json{{"fingerprint", link.fingerprint ? json(*link.fingerprint) : json(nullptr)},
                {"host", link.host},
                {"port", link.port},
                {"tls", link.tls}};
}

json to_json(const Invite& i) {
    return json{{"code", i.code},
                {"created_at", i.created_at},
                {"created_by", opt(i.created_by)},
                {"expires_at", opt(i.expires_at)},
                {"max_uses", opt(i.max_uses)},
                {"role_id", opt(i.role_id)},
                {"uses", i.uses}};
}

// Serves both the listing and the search in delete_invite, so the owner_setup filter holds for
// both. An error while stepping or reading a column drops the rows collected so far and returns
// the error; an empty table gives an empty vector.
Result<std::vector<Invite>> load_invites(db::Sql& c) {
    auto st =
        TRY(c.prepare("SELECT code, created_by, created_at, expires_at, max_uses, uses, role_id "
                      "FROM invites\n"
                      "WHERE owner_setup = 0 ORDER BY created_at DESC"));
    std::vector<Invite> out;
    while (TRY(st.step())) {
        Invite i;
        // The indexes 0 to 6 follow the order of the SELECT list and must change together with it.
        i.code = TRY(st.text(0));
        i.created_by = TRY(st.opt_int64(1));
        i.created_at = TRY(st.int64(2));
        i.expires_at = TRY(st.opt_int64(3));
        i.max_uses = TRY(st.opt_int64(4));
        i.uses = TRY(st.int64(5));
        i.role_id = TRY(st.opt_int64(6));
        out.push_back(std::move(i));
    }
    return out;
}

Result<std::string> insert_new_invite(db::Sql& c, const std::function<std::string()>& draw,
                                      std::int64_t created_by,
                                      std::optional<std::int64_t> expires_at,
                                      std::optional<std::int64_t> max_uses,
                                      std::optional<std::int64_t> role_id) {
    // Units of work never interleave, so a code found free here is still free at the insert.
    for (int attempt = 0; attempt <= kInviteCodeRedraws; ++attempt) {
        // Runs at most six times: the first draw and five redraws.
        std::string code = draw();
        auto taken = TRY(c.query_row("SELECT 1 FROM invites WHERE code=?1", code));
        if (taken) continue;
        // Only a taken code leads to another draw; a failing query or insert returns its error at
        // once.
        TRY(store::insert_invite(c, code, created_by, expires_at, max_uses, role_id, false));
        return code;
    }
    log::error("kestrum_server::ops_admin", "no free invite code drawn",
               {{"attempts", kInviteCodeRedraws + 1}});
    return std::unexpected(error::internal());
}

// Only ASCII letters change, other bytes stay as they are: " ab1c " becomes "AB1C". delete_invite
// compares the result exactly with the stored codes.
std::string normalise_invite_code(std::string_view code) {
    std::string out(text::trim_white_space(code));
    for (char& ch : out) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return out;
}

asio::awaitable<Result<json>> create_invite(ws::Connection& conn, json d) {
    auto checked = CO_TRY(check_create(conn, d));
    const std::int64_t user = conn.user_id;
    // Captures copies, so the work owns its values wherever it runs. The lookup of the code and
    // its insert share this one unit of work, which insert_new_invite relies on to keep a free
    // code free.
    auto work = [user, checked](db::Sql& c) -> Result<std::string> {
        auto draw = [] { return db::random_code(kInviteCodeLength); };
        return insert_new_invite(c, draw, user, checked.expires_at, checked.max_uses,
                                 checked.role_id);
    };
    auto inserted = co_await db::call(conn.state->db, std::move(work));
    const std::string code = CO_TRY(std::move(inserted));
    // Reached only once the insert has succeeded, so a failed creation leaves no audit entry.
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "invite.create", "invite:" + code, "");
    co_return json{{"code", code},
                   {"expires_at", opt(checked.expires_at)},
                   {"link", to_json(invite_link(*conn.state))},
                   {"max_uses", opt(checked.max_uses)},
                   {"role_id", opt(checked.role_id)}};
}

asio::awaitable<Result<json>> list_invites(ws::Connection& conn, json) {
    // The right is checked before the database is asked, so a refused caller costs no query.
    CO_TRY(perms::require_server(conn.state->access, conn.user_id, perms::CREATE_INVITES));
    auto work = [](db::Sql& c) { return load_invites(c); };
    auto loaded = co_await db::call(conn.state->db, std::move(work));
    auto invites = CO_TRY(std::move(loaded));
    json list = json::array();
    for (const Invite& i : invites) list.push_back(to_json(i));
    co_return json{{"invites", std::move(list)}, {"link", to_json(invite_link(*conn.state))}};
}

asio::awaitable<Result<json>> delete_invite(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<InviteDelete>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::CREATE_INVITES));
    const std::string code = normalise_invite_code(req.code);

    // Searching through load_invites instead of by a direct query keeps the owner set-up invite
    // out of reach: its code is answered like an unknown one.
    auto find = [code](db::Sql& c) -> Result<std::optional<Invite>> {
        auto invites = TRY(load_invites(c));
        for (auto& i : invites) {
            if (i.code == code) return std::optional<Invite>(std::move(i));
        }
        return std::optional<Invite>{};
    };
    auto found = co_await db::call(state.db, std::move(find));
    auto invite = CO_TRY(std::move(found));
    if (!invite) co_return std::unexpected(error::not_found("Einladung"));
    // An empty optional differs from every user id, so an invite without creator takes this branch
    // as well.
    if (invite->created_by != conn.user_id) {
        CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_SERVER));
    }

    // A second unit of work, since the rights check needs the invite found by the first. Other
    // operations may run in between; if the row has gone by then, the DELETE matches nothing and
    // the request still succeeds.
    auto remove = [code](db::Sql& c) -> Result<void> {
        TRY(c.execute("DELETE FROM invites WHERE code=?1", code));
        return {};
    };
    auto removed = co_await db::call(state.db, std::move(remove));
    CO_TRY(std::move(removed));
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "invite.delete", "invite:" + invite->code, "");
    co_return json::object();
}

}  // namespace kestrum::ops_admin
