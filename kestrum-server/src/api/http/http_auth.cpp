// The session check, logout, login and registration routes.
#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "api/hello.hpp"
#include "api/http/http.hpp"
#include "core/json_in.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hub/state.hpp"
#include "storage/auth.hpp"
#include "storage/messages.hpp"
#include "storage/perms.hpp"

namespace kestrum::http {

namespace {

constexpr std::string_view kLoginRequired = "Anmeldung erforderlich";
constexpr std::string_view kSessionInvalid = "Sitzung ungültig oder abgelaufen";
// One text for an unknown name, a wrong password, over-long input and an account that changed
// during the login, so the answer does not tell these cases apart.
constexpr std::string_view kBadCredentials = "Benutzername oder Passwort falsch";
constexpr std::string_view kUsernameTaken = "Benutzername ist bereits vergeben";
constexpr std::int64_t kAdministrator = 1073741824;  // bit 30
// Counted in bytes on the untrimmed input. Names accepted by check_username_rules are ASCII and at
// most 32 bytes, so this leaves room for surrounding white space.
constexpr std::size_t kMaxLoginUsernameBytes = 64;
constexpr std::size_t kMaxLoginPasswordBytes = 256;

struct LoginReq {
    std::string username;
    std::string password;
    std::string device;
    static constexpr std::string_view json_name = "LoginReq";
    static constexpr bool json_array_form = true;
    // Equals the number of entries made with field() below, with the optional one placed last.
    // Keep the count and the order in step when a field is added.
    static constexpr std::size_t json_min_elements = 2;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("username", &LoginReq::username),
                          json_in::field("password", &LoginReq::password),
                          json_in::optional_field("device", &LoginReq::device)};
    }
};

struct RegisterReq {
    std::string username;
    std::string password;
    // May hold no value although it is listed with field() below, which is why json_min_elements
    // is 3 here. register_account treats a blank text like no value.
    std::optional<std::string> invite;
    std::string device;
    static constexpr std::string_view json_name = "RegisterReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 3;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("username", &RegisterReq::username),
                          json_in::field("password", &RegisterReq::password),
                          json_in::field("invite", &RegisterReq::invite),
                          json_in::optional_field("device", &RegisterReq::device)};
    }
};

std::string ip_text(const asio::ip::address& ip) {
    return ip.to_string();
}

// Everything the transaction needs, worked out beforehand so that no hashing happens inside it.
// Only the token's hash is carried; the token itself stays in register_account.
struct RegisterInput {
    std::string username;
    std::string password_hash;
    RegistrationMode mode = RegistrationMode::Closed;
    std::optional<std::string> invite;
    std::string device;
    auth::TokenHash token_hash{};
};

// What register_account needs after the commit: active decides whether the answer carries a token,
// owner whether the setup file is removed.
struct Registered {
    UserRecord user;
    bool active = false;
    bool owner = false;
};

// The whole registration as one transaction; any refusal rolls everything back.
Result<Registered> register_task(db::Sql& c, const RegisterInput& in) {
    auto tx = TRY(db::Transaction::begin(c));
    // Taken once, so the expiry check and created_at use the same instant.
    const std::int64_t now = db::now_ms();
    std::vector<std::int64_t> roles;
    bool owner = false;
    UserStatus status = UserStatus::Active;

    if (in.invite) {
        // Codes are looked up trimmed and in ASCII upper case: " ab3x " is searched as "AB3X".
        // Stored codes therefore have to be upper case to be found.
        std::string code(text::trim_white_space(*in.invite));
        for (char& ch : code) {
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        auto row = TRY(c.query_row(
            "SELECT expires_at, max_uses, uses, role_id, owner_setup FROM invites WHERE code=?1",
            code));
        if (!row) {
            return std::unexpected(error::make(ErrorKind::InvalidInvite, "Einladung ist ungültig"));
        }
        auto expires_at = TRY(row->opt_int64(0));
        auto max_uses = TRY(row->opt_int64(1));
        auto uses = TRY(row->int64(2));
        auto role_id = TRY(row->opt_int64(3));
        auto owner_setup = TRY(row->boolean(4));
        // Drops the row before the statements that write to the same table. Any further column has
        // to be read above this line.
        row.reset();
        // A missing expires_at or max_uses means no such limit. An invite is still good in the
        // very millisecond it expires, and with max_uses 1 it passes at uses 0 and is refused at
        // uses 1.
        if ((expires_at && *expires_at < now) || (max_uses && uses >= *max_uses)) {
            return std::unexpected(
                error::make(ErrorKind::InvalidInvite, "Einladung ist abgelaufen"));
        }
        // A setup invite is deleted instead of counted, so it works once. It also skips the Closed
        // check below, which lets an owner register on a closed server. Without any administrator
        // role the account still gets is_owner, just no role.
        if (owner_setup) {
            TRY(c.execute("DELETE FROM invites WHERE code=?1", code));
            if (auto id = TRY(owner_role_id(c))) roles.push_back(*id);
            owner = true;
        } else {
            TRY(c.execute("UPDATE invites SET uses = uses + 1 WHERE code=?1", code));
            // The invite's role replaces the default roles; it is not added to them.
            if (role_id) {
                roles.push_back(*role_id);
            } else {
                roles = TRY(store::default_role_ids(c));
            }
            // Comes after the validity checks, so a wrong code is reported as invalid even on a
            // closed server. The use counted above is undone, because this return leaves the
            // transaction uncommitted.
            if (in.mode == RegistrationMode::Closed) {
                return std::unexpected(
                    error::make(ErrorKind::RegistrationClosed, "Registrierung ist geschlossen"));
            }
        }
    } else if (in.mode == RegistrationMode::Approval) {
        // Only registrations without an invite wait for approval; an invited account is active at
        // once. The roles list stays empty here, so a pending account starts without roles.
        status = UserStatus::Pending;
    } else {
        // register_account has already refused Closed and Invite when there is no invite, so
        // neither mode arrives here.
        roles = TRY(store::default_role_ids(c));
    }

    {
        auto st = TRY(
            c.prepare("INSERT INTO users (username, password_hash, status, is_owner, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)"));
        TRY(st.bind_all(in.username, in.password_hash, user_status_text(status), owner, now));
        // Stepped directly: a constraint violation is an answer, not a database fault.
        int rc = sqlite3_step(st.raw());
        // SQLite keeps the primary code in the low byte of an extended one:
        // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT. The insert
        // itself decides whether the name is free, so no SELECT beforehand is needed.
        if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
            return std::unexpected(error::make(ErrorKind::UsernameTaken, kUsernameTaken));
        }
        if (rc != SQLITE_DONE) return std::unexpected(error::from_db_error(c.error_text()));
    }
    // Read before the role, session and audit writes, since a later insert on this connection can
    // change the value.
    const std::int64_t id = c.last_insert_rowid();
    TRY(store::add_user_roles(c, id, roles));
    const bool active = status == UserStatus::Active;
    if (active) TRY(auth::insert_session(c, id, in.token_hash, in.device));
    store::write_audit(c, id, owner ? "owner.setup" : "user.register", "user:" + std::to_string(id),
                       user_status_text(status));
    // Read inside the transaction, so that nothing can fail once it is committed.
    auto user = TRY(store::load_user(c, id));
    if (!user) return std::unexpected(error::internal());
    TRY(tx.commit());
    return Registered{std::move(*user), active, owner};
}

ApiError bad_credentials() {
    return error::make(ErrorKind::InvalidCredentials, kBadCredentials);
}

// The answer to a correct password of an account that may not sign in; none for an active one.
std::optional<ApiError> status_refusal(UserStatus status) {
    switch (status) {
        case UserStatus::Active:
            return std::nullopt;
        case UserStatus::Banned:
            return error::make(ErrorKind::AccountBanned, "Konto ist gesperrt");
        case UserStatus::Pending:
            return error::make(ErrorKind::AccountPending, "Konto wartet auf Freischaltung");
        // Any other status gets the same answer as a wrong password, so the account's existence is
        // not confirmed.
        default:
            return bad_credentials();
    }
}

// The session of a login, stored only while the account is as it was when the password was
// checked: a ban, kick or new password that landed meanwhile ended every session, and this
// one is not made after it.
Result<void> insert_login_session(db::Sql& c, const UserWithHash& checked,
                                  const auth::TokenHash& hash, std::string_view device) {
    auto now = TRY(store::user_by_username(c, checked.user.username));
    // The id is compared as well as the hash, because the name may by now belong to a different
    // account. A changed hash means the password that was verified is no longer the current one.
    if (!now || now->user.id != checked.user.id || now->password_hash != checked.password_hash) {
        return std::unexpected(bad_credentials());
    }
    // Uses the status just read, not the one login saw before the password check.
    if (auto refused = status_refusal(now->user.status)) return std::unexpected(*refused);
    return auth::insert_session(c, checked.user.id, hash, device);
}

}  // namespace

Result<void> check_username_rules(std::string_view name) {
    // The lower bound also guarantees that name is not empty, which name.front() at the end relies
    // on.
    auto n = utf8::count(name);
    if (n < 2 || n > 32) {
        return std::unexpected(error::validation("Benutzername muss 2 bis 32 Zeichen lang sein"));
    }
    // Bytes outside ASCII fail every range here, so a name with an umlaut is refused by this loop
    // even when its length is fine.
    for (char ch : name) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                  (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
        if (!ok) {
            return std::unexpected(error::validation(
                "Benutzername darf nur Buchstaben, Ziffern, '_', '-' und '.' enthalten"));
        }
    }
    // Only the first character is restricted this way: "a.b" and "_ab" pass, ".ab" and "-ab" do
    // not.
    if (name.front() == '.' || name.front() == '-') {
        return std::unexpected(
            error::validation("Benutzername darf nicht mit '.' oder '-' beginnen"));
    }
    return {};
}

std::optional<std::string> bearer_token(const serve::Request& request) {
    auto it = request.find(bhttp::field::authorization);
    if (it == request.end()) return std::nullopt;
    std::string_view value = it->value();
    for (unsigned char ch : value) {
        if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return std::nullopt;
    }
    constexpr std::string_view kScheme = "Bearer ";
    // The comparison is case-sensitive and needs the space: "bearer x" gives none, while "Bearer "
    // alone gives an empty token that is then looked up like any other.
    if (!value.starts_with(kScheme)) return std::nullopt;
    return std::string(value.substr(kScheme.size()));
}

asio::awaitable<Result<AuthUser>> authenticate(ServerState& state, const serve::Request& request) {
    auto token = bearer_token(request);
    if (!token) co_return std::unexpected(error::make(ErrorKind::Unauthorized, kLoginRequired));
    const auto hash = auth::hash_token(*token);
    const auto lifetime = auth::session_lifetime_ms(state.config.limits.session_days);
    // The result holds an optional: a database failure returns from this line, while an empty
    // inner value means that no live session matched.
    CO_TRY_AWAIT(found, auth::session_lookup_task(state.db, hash, lifetime));
    if (!*found) co_return std::unexpected(error::make(ErrorKind::Unauthorized, kSessionInvalid));
    co_return std::move(**found);
}

asio::awaitable<Result<nlohmann::json>> logout(ServerState& state, const serve::Request& request) {
    auto token = bearer_token(request);
    // A request without a token gets the same {} as a successful logout, so repeating a logout is
    // harmless.
    if (!token) co_return nlohmann::json::object();
    const auto hash = auth::hash_token(*token);
    // The session goes first and the connections after it, so a client that reconnects when its
    // socket closes can no longer use the token. A database failure returns here and leaves the
    // connections open.
    CO_TRY_AWAIT(deleted, auth::delete_session_task(
                              state.db, std::vector<std::uint8_t>(hash.begin(), hash.end())));
    // A signed-out device keeps no live WebSocket session.
    hub::close_token_connections(state.hub, hash, frames::closing::kSessionRevoked);
    co_return nlohmann::json::object();
}

std::string device_name(std::string_view device) {
    auto cleaned = text::clean_text(device, 64, false, "Gerät");
    // A name that does not pass becomes empty instead of an error, so a bad device text never
    // stops a login or registration.
    if (!cleaned) return {};
    return std::move(*cleaned);
}

// Three outcomes: a database error, an empty optional when no role has the bit, or the id. If
// several roles have it, the one with the largest position is taken.
Result<std::optional<std::int64_t>> owner_role_id(db::Sql& c) {
    auto row = TRY(c.query_row(
        "SELECT id FROM roles WHERE (permissions & ?1) != 0 ORDER BY position DESC LIMIT 1",
        kAdministrator));
    if (!row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{TRY(row->int64(0))};
}

asio::awaitable<Result<nlohmann::json>> login(ServerState& state, asio::ip::address ip,
                                              std::string_view body) {
    // Checked before the body is parsed, so malformed requests are limited too. register_account
    // uses the same limiter with the same address.
    if (!ratelimit::allow(state.auth_limiter, ip)) {
        log::warn(kTarget, "login rate limit hit", {{"ip", ip_text(ip)}});
        co_return std::unexpected(ratelimit::rate_limited());
    }
    LoginReq req = CO_TRY(json_in::read_text<LoginReq>(body));
    // Runs before the database lookup and the password check, so over-long input costs neither.
    if (req.username.size() > kMaxLoginUsernameBytes ||
        req.password.size() > kMaxLoginPasswordBytes) {
        co_return std::unexpected(bad_credentials());
    }
    // Only the name is trimmed; white space in a password counts.
    std::string username(text::trim_white_space(req.username));
    auto lookup = [username](db::Sql& c) { return store::user_by_username(c, username); };
    CO_TRY_AWAIT(found, db::call(state.db, std::move(lookup)));

    // Exactly one verification whether the name exists or not.
    bool match = false;
    if (*found) {
        auto check =
            auth::verify_password_task(state.runtime.pool, req.password, (*found)->password_hash);
        match = co_await std::move(check);
    } else {
        auto check = auth::verify_decoy_task(state.runtime.pool, req.password);
        co_await std::move(check);
    }
    // match can become true only in the branch where the account was found, so past this point
    // *found is known to hold a value.
    if (!match) {
        log::warn(kTarget, "failed login", {{"username", username}, {"ip", ip_text(ip)}});
        co_return std::unexpected(bad_credentials());
    }
    // Comes after the password check, so only someone who knows the password learns that an
    // account is banned or pending.
    if (auto refused = status_refusal((*found)->user.status)) co_return std::unexpected(*refused);

    std::string token = auth::new_session_token();
    // The closure owns its data: the account as checked above, which insert_login_session compares
    // with the current row, and the token's hash in place of the token.
    auto insert = [checked = **found, hash = auth::hash_token(token),
                   device = device_name(req.device)](db::Sql& c) {
        return insert_login_session(c, checked, hash, device);
    };
    CO_TRY_AWAIT(inserted, db::call(state.db, std::move(insert)));
    const UserRecord& user = (*found)->user;
    log::info(kTarget, "login", {{"user", user.username}, {"ip", ip_text(ip)}});
    nlohmann::json answer = nlohmann::json::object();
    answer["token"] = std::move(token);
    answer["user"] = hello::user_json(user);
    co_return answer;
}

asio::awaitable<Result<nlohmann::json>> register_account(ServerState& state, asio::ip::address ip,
                                                         std::string_view body) {
    if (!ratelimit::allow(state.auth_limiter, ip)) {
        co_return std::unexpected(ratelimit::rate_limited());
    }
    RegisterReq req = CO_TRY(json_in::read_text<RegisterReq>(body));

    std::string username(text::trim_white_space(req.username));
    CO_TRY(check_username_rules(username));
    // Deleted accounts are renamed "geloescht-<id>"; a look-alike would block that for ever.
    if (text::starts_with_ignoring_ascii_case(username, "geloescht-")) {
        co_return std::unexpected(error::make(ErrorKind::UsernameTaken, kUsernameTaken));
    }
    CO_TRY(auth::check_password_rules(req.password));
    // Read once and passed on to register_task, so both checks use the same mode even if the
    // setting changes while the password is hashed.
    const RegistrationMode mode = lib::settings_snapshot(state).registration_mode;
    std::optional<std::string> invite;
    if (req.invite) {
        auto trimmed = text::trim_white_space(*req.invite);
        // A blank invite such as "  " stays unset. register_task looks up any value it is given
        // and would answer such a text with an invalid invite.
        if (!trimmed.empty()) invite = std::string(trimmed);
    }
    // Refuses early, before the password is hashed. Closed with an invite goes on, because only
    // register_task can tell whether it is a setup invite.
    if (!invite && (mode == RegistrationMode::Closed || mode == RegistrationMode::Invite)) {
        co_return std::unexpected(
            error::make(ErrorKind::RegistrationClosed, "Registrierung nur mit Einladung möglich"));
    }
    // Hashed before the transaction starts, so the slow work does not hold up the database.
    auto hashing = auth::hash_password_task(state.runtime.pool, req.password);
    CO_TRY_AWAIT(hashed, std::move(hashing));

    std::string token = auth::new_session_token();
    // The values are matched to the fields of RegisterInput by position, so the order here has to
    // follow the struct.
    RegisterInput input{username,          std::move(*hashed),      mode,
                        std::move(invite), device_name(req.device), auth::hash_token(token)};
    auto work = [input = std::move(input)](db::Sql& c) { return register_task(c, input); };
    CO_TRY_AWAIT(registered, db::call(state.db, std::move(work)));
    const Registered& r = *registered;

    // The account is stored: nothing below turns it into an error answer.
    log::info(
        kTarget, "account registered",
        {{"user", r.user.username}, {"ip", ip_text(ip)}, {"owner", r.owner}, {"active", r.active}});
    if (r.owner) {
        std::error_code ec;
        // The error_code overload does not throw, and a file that is already gone is not an error.
        std::filesystem::remove(state.data_dir / "setup-code.txt", ec);
        if (ec) {
            log::warn(kTarget, "could not remove setup-code.txt", {{"error", ec.message()}});
        }
    }
    nlohmann::json answer = nlohmann::json::object();
    answer["user"] = hello::user_json(r.user);
    // register_task stored no session for a pending account, so its token would be useless and is
    // left out. The cache reload and the member event are skipped as well.
    if (!r.active) {
        answer["pending"] = true;
        co_return answer;
    }
    bool reloaded = false;
    // Tries at most twice. If both attempts fail, no event is sent, since it would be built from a
    // cache that was not refreshed; the caller still gets the token.
    for (int attempt = 0; attempt < 2 && !reloaded; ++attempt) {
        auto reload = lib::reload_access_cache(state);
        auto done = co_await std::move(reload);
        if (done) {
            reloaded = true;
        } else {
            log::warn(kTarget, "access cache reload after registration failed",
                      {{"error", error::to_text(done.error())}, {"attempt", attempt + 1}});
        }
    }
    if (reloaded) {
        // cache is held until the end of this block, so no co_await belongs in it.
        auto cache = state.access.read();  // lock order: access cache, then hub
        auto frame = hub::event_frame("member.updated", hello::member_json(state, *cache, r.user));
        hub::broadcast_all(state.hub, frame);
    }
    answer["token"] = std::move(token);
    co_return answer;
}

}  // namespace kestrum::http
