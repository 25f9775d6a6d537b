// user.update, user.presence, user.get, user.password and the member.updated broadcast.
#include <array>

#include "api/hello.hpp"
#include "api/ops/ops_devices.hpp"
#include "api/ops/ops_social.hpp"
#include "core/json_in.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/auth.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_social {

namespace {

using nlohmann::json;

// The three text limits go to text::clean_text as its max_chars, while kMaxUsersPerGet shortens a
// list instead of refusing it.
constexpr std::size_t kMaxDisplayName = 32;
constexpr std::size_t kMaxStatusText = 128;
constexpr std::size_t kMaxBio = 190;
constexpr std::size_t kMaxUsersPerGet = 100;
constexpr std::string_view kBannerMessage = "Banner: ungültige Farbe";

struct ProfileReq {
    std::optional<std::string> display_name;
    std::optional<std::string> status_text;
    std::optional<std::string> bio;
    std::optional<std::string> banner;
    static constexpr std::string_view json_name = "ProfileReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("display_name", &ProfileReq::display_name),
                          json_in::field("status_text", &ProfileReq::status_text),
                          json_in::field("bio", &ProfileReq::bio),
                          json_in::field("banner", &ProfileReq::banner)};
    }
};

struct PresenceReq {
    std::string presence;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("presence", &PresenceReq::presence)};
    }
};

struct UsersReq {
    std::vector<std::int64_t> ids;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("ids", &UsersReq::ids)};
    }
};

struct PasswordReq {
    std::string old_password;
    std::string new_password;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("old_password", &PasswordReq::old_password),
                          json_in::field("new_password", &PasswordReq::new_password)};
    }
};

// The presence choices in table order.
constexpr std::array<std::string_view, 4> kPresences = {"online", "idle", "dnd", "invisible"};

// Both cases pass here; update_profile lowers the banner before it is stored.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes exactly seven characters: "#a1B2c3" passes, "#abc" and "a1b2c3" do not. The size is tested
// first, so part[0] is never read from an empty part.
bool valid_colour(std::string_view part) {
    if (part.size() != 7 || part[0] != '#') return false;
    for (char c : part.substr(1)) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// Touches only A to Z, whatever the locale, so "#A1B2C3,#FFFFFF" becomes "#a1b2c3,#ffffff".
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The profile fields a request sets, cleaned; an absent field keeps the stored value.
struct ProfileEdit {
    std::optional<std::string> display_name;
    std::optional<std::string> status_text;
    std::optional<std::string> bio;
    // A banner that is present but empty clears the stored one, since valid_banner accepts the
    // empty text.
    std::optional<std::string> banner;
};

// Two layers tell three cases apart: an error is a refused text, an empty optional a field that
// was not sent, a filled one the cleaned text. CO_TRY at the call takes off only the outer layer.
Result<std::optional<std::string>> profile_text(const std::optional<std::string>& given,
                                                std::size_t max_chars, bool newlines,
                                                std::string_view label) {
    if (!given) return std::optional<std::string>{};
    return std::optional<std::string>{TRY(text::clean_text(*given, max_chars, newlines, label))};
}

// The edit laid over the account as it is when the unit runs, both profile statements in one
// transaction, then the record as stored. A deleted account gets no profile back.
Result<UserRecord> update_profile_unit(db::Sql& c, std::int64_t user_id, const ProfileEdit& edit) {
    auto current = TRY(store::load_user(c, user_id));
    // A deletion leaves the row behind as a tombstone, so no row at all is an internal error and
    // not the NOT_FOUND given below.
    if (!current) return std::unexpected(error::internal());
    if (current->status == UserStatus::Deleted) {
        return std::unexpected(error::not_found("Benutzer"));
    }
    // The edit is laid over the record read just above, so the two statements can write all four
    // columns: a field that was not sent gets its own value back.
    UserRecord next = std::move(*current);
    if (edit.display_name) next.display_name = *edit.display_name;
    if (edit.status_text) next.status_text = *edit.status_text;
    if (edit.bio) next.bio = *edit.bio;
    if (edit.banner) next.banner = *edit.banner;
    auto tx = TRY(db::Transaction::begin(c));
    TRY(c.execute("UPDATE users SET display_name=?2, status_text=?3 WHERE id=?1", user_id,
                  next.display_name, next.status_text));
    TRY(c.execute("UPDATE users SET bio=?2, banner=?3 WHERE id=?1", user_id, next.bio,
                  next.banner));
    TRY(tx.commit());
    // Read again after the commit, so that the answer and the broadcast show what the database
    // holds and not what was meant to be written.
    auto stored = TRY(store::load_user(c, user_id));
    if (!stored) return std::unexpected(error::internal());
    return std::move(*stored);
}

}  // namespace

// Splits at the first comma, and both halves must be full colours. "#112233,#445566" passes;
// "#112233," fails on its empty second half, and a third colour fails because the second half is
// then longer than seven characters.
bool valid_banner(std::string_view banner) {
    if (banner.empty()) return true;
    const auto comma = banner.find(',');
    if (comma == std::string_view::npos) return valid_colour(banner);
    return valid_colour(banner.substr(0, comma)) && valid_colour(banner.substr(comma + 1));
}

// The cache guard lives until the function returns, so the hub is used while the cache is held. A
// caller that already holds the hub would turn that order round.
void broadcast_member_updated(ServerState& state, const UserRecord& user) {
    auto cache = state.access.read();  // lock order: access cache, then the hub
    auto frame =
        hub::event_frame(frames::ev::kMemberUpdated, hello::member_json(state, *cache, user));
    hub::broadcast_all(state.hub, frame);
}

// Every field is judged before the writing unit starts, so one refused text leaves the whole
// profile as it was.
Answer update_profile(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ProfileReq>(d));
    ServerState& state = *conn.state;
    // The caller's record first: a failed load is answered before any text is judged. The
    // writing unit below looks at it again.
    CO_TRY_AWAIT(loaded, store::load_user_task(state.db, conn.user_id));
    if (!*loaded) co_return std::unexpected(error::internal());
    ProfileEdit edit;
    edit.display_name =
        CO_TRY(profile_text(req.display_name, kMaxDisplayName, false, "Anzeigename"));
    edit.status_text =
        CO_TRY(profile_text(req.status_text, kMaxStatusText, false, "Statusmeldung"));
    edit.bio = CO_TRY(profile_text(req.bio, kMaxBio, true, "Über mich"));
    // The check comes before the lowering, so a refused banner never reaches the edit.
    if (req.banner) {
        if (!valid_banner(*req.banner))
            co_return std::unexpected(error::validation(kBannerMessage));
        edit.banner = ascii_lower(*req.banner);
    }

    auto work = [id = conn.user_id, edit](db::Sql& c) { return update_profile_unit(c, id, edit); };
    CO_TRY_AWAIT(stored, db::call(state.db, std::move(work)));
    // Sent only once the unit has succeeded, and built from the record it returned.
    broadcast_member_updated(state, *stored);
    co_return hello::user_json(*stored);
}

Answer set_presence(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<PresenceReq>(d));
    // The comparison is exact: "Online" or an empty text is refused.
    if (std::find(kPresences.begin(), kPresences.end(), req.presence) == kPresences.end()) {
        co_return std::unexpected(error::validation("Unbekannter Status"));
    }
    ServerState& state = *conn.state;
    // "idle" changes the hub alone. With "dnd" stored, going idle leaves "dnd" in the row as the
    // user's lasting choice.
    if (req.presence != "idle") {
        auto work = [id = conn.user_id, p = req.presence](db::Sql& c) -> Result<void> {
            TRY(c.execute("UPDATE users SET presence=?2 WHERE id=?1", id, p));
            return {};
        };
        CO_TRY_AWAIT(r3, db::call(state.db, std::move(work)));
    }
    // broadcast_presence is given no value, so the hub has to hold the new one first. A failed
    // write above returns before the hub changes.
    hub::set_presence(state.hub, conn.user_id, req.presence);
    hub::broadcast_presence(state.hub, conn.user_id);
    // The user's other connections are told the chosen word itself; the calling one already has
    // its answer.
    hub::send_to_user_except(
        state.hub, conn.user_id, conn.conn_id,
        hub::event_frame(frames::ev::kSelfPresence, json{{"presence", req.presence}}));
    co_return json::object();
}

// Ids without a row are skipped, so the answer can be shorter than the request, and an id given
// twice appears twice. Clients should match the records by id, not by position.
Answer get_users(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UsersReq>(d));
    if (req.ids.size() > kMaxUsersPerGet) req.ids.resize(kMaxUsersPerGet);
    auto work = [ids = std::move(req.ids)](db::Sql& c) -> Result<std::vector<UserRecord>> {
        std::vector<UserRecord> out;
        for (std::int64_t id : ids) {
            if (auto u = TRY(store::load_user(c, id))) out.push_back(std::move(*u));
        }
        return out;
    };
    ServerState& state = *conn.state;
    CO_TRY_AWAIT(users_r, db::call(state.db, std::move(work)));
    auto users = std::move(*users_r);
    json out = json::array();
    // Taken after the last co_await, so the guard is held only while the records are turned into
    // JSON.
    auto cache = state.access.read();
    for (const auto& u : users) out.push_back(hello::member_json(state, *cache, u));
    co_return out;
}

// delete_account and change_password both keep the returned text after checking the password, and
// compare it with the row again in their writing unit.
asio::awaitable<Result<std::string>> load_password_hash_task(const db::Db& db,
                                                             std::int64_t user_id) {
    auto work = [user_id](db::Sql& c) -> Result<std::string> {
        auto row = TRY(c.query_row("SELECT password_hash FROM users WHERE id=?1", user_id));
        if (!row) return std::unexpected(error::from_db_error("no users row for the caller"));
        return TRY(row->text(0));
    };
    co_return co_await db::call(db, std::move(work));
}

Answer change_password(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<PasswordReq>(d));
    // The rules come first because they need neither database nor pool. The token is taken next,
    // before the hash is loaded and checked, so a refused token costs neither.
    CO_TRY(auth::check_password_rules(req.new_password));
    CO_TRY(ws::take_message_token(conn));
    ServerState& state = *conn.state;
    CO_TRY_AWAIT(stored_r, load_password_hash_task(state.db, conn.user_id));
    const std::string stored = std::move(*stored_r);
    const bool matches =
        co_await auth::verify_password_task(state.runtime.pool, req.old_password, stored);
    if (!matches) {
        co_return std::unexpected(
            error::make(ErrorKind::InvalidCredentials, "Aktuelles Passwort ist falsch"));
    }
    // Hashing runs on the pool before the writing unit starts, so no transaction is open while it
    // works.
    CO_TRY_AWAIT(hashed, auth::hash_password_task(state.runtime.pool, req.new_password));
    const std::string hash = std::move(*hashed);

    // The new hash and the end of the other sessions in one transaction: a password change that
    // leaves an intruder's session alive would not be one. Written only over the hash the old
    // password was checked against: a change made meanwhile (that ended this session) stays.
    auto work = [id = conn.user_id, hash, stored,
                 keep = conn.token_hash](db::Sql& c) -> Result<void> {
        auto tx = TRY(db::Transaction::begin(c));
        // The WHERE clause compares and writes in one step. If two requests both proved the same
        // old hash, the first replaces it; the second then matches 0 rows and is refused. A
        // missing row ends the same way.
        const auto changed =
            TRY(c.execute("UPDATE users SET password_hash=?2 WHERE id=?1 AND password_hash=?3", id,
                          hash, stored));
        if (changed == 0) {
            return std::unexpected(
                error::make(ErrorKind::InvalidCredentials, "Aktuelles Passwort ist falsch"));
        }
        // The session holding the caller's token hash is the one that stays. The blob points into
        // keep, which the lambda owns, so the bytes last as long as the statement needs them.
        TRY(c.execute("DELETE FROM sessions WHERE user_id=?1 AND token_hash != ?2", id,
                      db::Blob{keep.data(), keep.size()}));
        TRY(tx.commit());
        // Comes after the commit, so a refused or failed change leaves no audit entry.
        store::write_audit(c, id, "user.password", "user:" + std::to_string(id), "");
        return {};
    };
    CO_TRY_AWAIT(r7, db::call(state.db, std::move(work)));
    // A code made on one of the sessions just ended would sign that device in again.
    ops_devices::forget_link_codes(state, conn.user_id);
    // The sessions are already deleted here, so a closed client cannot come back on its old token.
    // Connections that share the caller's token stay open.
    hub::close_user_connections_except(state.hub, conn.user_id, conn.token_hash,
                                       frames::closing::kSessionRevoked);
    co_return json::object();
}

}  // namespace kestrum::ops_social
