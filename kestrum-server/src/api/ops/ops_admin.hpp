// Administration operations: the name check that channel, category, role and server names
// pass; the step every structure change ends with; the role lookup in the access cache; and
// the invites (create, list, delete) with the link object that tells a client how to reach
// this server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/access.hpp"
#include "storage/db.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_admin {

// The name cleaned by text::clean_text without line breaks (its errors pass unchanged); an
// empty result fails with VALIDATION "{field}: darf nicht leer sein".
Result<std::string> check_name(std::string_view name, std::size_t max_chars,
                               std::string_view field);

// After a change of channels, categories, overrides, roles, member roles or timeouts: reloads
// the access cache, then sends every connected user its guild object; the first error wins.
boost::asio::awaitable<Result<void>> after_structure_change(ServerState& state);

// The role's bits and position from the cache (the caller holds its read lock), or NOT_FOUND
// "Rolle nicht gefunden".
Result<RoleAccess> find_role(const AccessCache& cache, std::int64_t role_id);

// ---------------------------------------------------------------------------------------
// Invites

inline constexpr std::size_t kInviteCodeLength = 8;
inline constexpr std::int64_t kMaxInviteUses = 10000;
inline constexpr std::int64_t kDefaultInviteHours = 168;
inline constexpr std::int64_t kMaxInviteHours = 8760;
// How often a drawn code that already exists is drawn again before giving up.
inline constexpr int kInviteCodeRedraws = 5;
inline constexpr std::string_view kMaxUsesMessage = "Maximal 10000 Nutzungen";
inline constexpr std::string_view kValidityMessage = "Gültigkeit: 1 Stunde bis 1 Jahr";

// An invite as listed; the owner set-up invite never is one.
struct Invite {
    std::string code;
    std::optional<std::int64_t> created_by;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> max_uses;
    std::int64_t uses = 0;
    std::optional<std::int64_t> role_id;

    friend bool operator==(const Invite&, const Invite&) = default;
};

// How a client reaches this server, as the configuration and certificate say now.
struct InviteLink {
    std::string host;  // the configured public host; may be empty
    std::uint16_t port = 0;
    bool tls = false;
    std::optional<std::string> fingerprint;  // upper-case hex SHA-256 of the certificate
};

InviteLink invite_link(const ServerState& state);
// {"fingerprint", "host", "port", "tls"}; a missing fingerprint is null.
nlohmann::json to_json(const InviteLink& link);
// {"code", "created_at", "created_by", "expires_at", "max_uses", "role_id", "uses"}.
nlohmann::json to_json(const Invite& invite);

// Every invite except the owner set-up invite, newest first.
Result<std::vector<Invite>> load_invites(db::Sql& c);

// Inserts a new invite under a code from `draw`; a code that already exists is drawn again
// up to kInviteCodeRedraws times, then the insert fails with INTERNAL. Returns the code.
Result<std::string> insert_new_invite(db::Sql& c, const std::function<std::string()>& draw,
                                      std::int64_t created_by,
                                      std::optional<std::int64_t> expires_at,
                                      std::optional<std::int64_t> max_uses,
                                      std::optional<std::int64_t> role_id);

// An invite code as a user may type it: white space trimmed at both ends, a-z upper-cased.
std::string normalise_invite_code(std::string_view code);

// "invite.create" d: {max_uses?, expires_hours?, role_id?} or all three as an array.
struct InviteCreate {
    std::optional<std::int64_t> max_uses;
    std::optional<std::int64_t> expires_hours;
    std::optional<std::int64_t> role_id;

    static constexpr std::string_view json_name = "InviteCreate";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("max_uses", &InviteCreate::max_uses),
                          json_in::field("expires_hours", &InviteCreate::expires_hours),
                          json_in::field("role_id", &InviteCreate::role_id)};
    }
};

// "invite.delete" d: {code} or [code].
struct InviteDelete {
    std::string code;

    static constexpr std::string_view json_name = "InviteDelete";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("code", &InviteDelete::code)};
    }
};

// CREATE_INVITES; a never-expiring invite also MANAGE_SERVER; a role also MANAGE_ROLES and,
// for non-owners, a rank above the role and every bit of the role among the caller's own.
// Answers {code, expires_at, link, max_uses, role_id}.
boost::asio::awaitable<Result<nlohmann::json>> create_invite(ws::Connection& conn,
                                                             nlohmann::json d);
// CREATE_INVITES; answers {invites, link}. d is not read.
boost::asio::awaitable<Result<nlohmann::json>> list_invites(ws::Connection& conn, nlohmann::json d);
// CREATE_INVITES; another user's invite or one without creator also MANAGE_SERVER.
// Answers {}.
boost::asio::awaitable<Result<nlohmann::json>> delete_invite(ws::Connection& conn,
                                                             nlohmann::json d);

}  // namespace kestrum::ops_admin
