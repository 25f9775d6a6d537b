/*
 * Manages an account's sessions as devices and signs a new device in through a one-time code.
 * Clients know a session by the hex of its token hash, so listing and revoking read the same query
 * and compare the same text. Codes sit in a map in the server state, guarded by its mutex:
 * create_link_code adds one, link_device takes it out, and forget_link_codes drops it once a
 * session is revoked. A redeemed code becomes a session row, and the token for that row goes out
 * in the same answer.
 */
#include "api/ops/ops_devices.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "api/hello.hpp"
#include "api/http/http.hpp"
#include "core/json_in.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "core/text.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/auth.hpp"
#include "storage/store.hpp"

namespace kestrum::ops_devices {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "kestrum_server::ops_devices";
constexpr std::string_view kBadCode = "Der Code ist ungültig oder abgelaufen";
// Limit on the raw input in bytes, applied before trimming: a 20-character code may carry up to 44
// bytes of white space around it, while 65 bytes in all are refused without a lookup.
constexpr std::size_t kMaxPresentedCode = 64;

struct SessionRecord {
    std::vector<std::uint8_t> token_hash;
    std::string device;
    std::int64_t created_at = 0;
    std::int64_t last_seen = 0;
};

// The id is compared as text and not decoded, so a malformed one simply matches no session.
struct RevokeReq {
    std::string id;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() { return std::tuple{json_in::field("id", &RevokeReq::id)}; }
};

struct LinkReq {
    std::string code;
    std::string device;
    static constexpr std::string_view json_name = "LinkReq";
    static constexpr std::size_t json_min_elements = 1;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("code", &LinkReq::code),
                          json_in::optional_field("device", &LinkReq::device)};
    }
};

// No rows give an empty vector, not an error. The user_id filter is also what keeps revoke_device
// within the caller's own account, since it looks for its target in this list alone.
asio::awaitable<Result<std::vector<SessionRecord>>> list_sessions(const db::Db& db,
                                                                  std::int64_t user_id) {
    auto work = [user_id](db::Sql& c) -> Result<std::vector<SessionRecord>> {
        auto st = TRY(c.prepare(
            "SELECT token_hash, device, created_at, last_seen FROM sessions WHERE user_id=?1 "
            "ORDER BY last_seen DESC"));
        TRY(st.bind_all(user_id));
        std::vector<SessionRecord> out;
        while (TRY(st.step())) {
            SessionRecord r;
            r.token_hash = TRY(st.blob(0));
            r.device = TRY(st.text(1));
            r.created_at = TRY(st.int64(2));
            r.last_seen = TRY(st.int64(3));
            out.push_back(std::move(r));
        }
        return out;
    };
    co_return co_await db::call(db, std::move(work));
}

// One answer for codes that are too long, unknown, already used or expired, so the reply does not
// tell these cases apart.
ApiError bad_code() {
    return error::make(ErrorKind::InvalidCredentials, kBadCode);
}

}  // namespace

// Writes two digits for each byte, high half first: 0xaf gives "af", and a 32-byte hash gives 64
// characters.
std::string hex_id(std::span<const std::uint8_t> token_hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(token_hash.size() * 2);
    for (std::uint8_t b : token_hash) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

asio::awaitable<Result<json>> list_devices(ws::Connection& conn, json) {
    const std::string mine = hex_id(conn.token_hash);
    CO_TRY_AWAIT(sessions, list_sessions(conn.state->db, conn.user_id));
    json devices = json::array();
    for (const auto& s : *sessions) {
        std::string id = hex_id(s.token_hash);
        // Both sides are in hex form, so the session marked here is the one whose id revoke_device
        // refuses.
        const bool current = id == mine;
        devices.push_back(json{{"created_at", s.created_at},
                               {"current", current},
                               {"device", s.device},
                               {"id", std::move(id)},
                               {"last_seen", s.last_seen}});
    }
    co_return json{{"devices", std::move(devices)}};
}

asio::awaitable<Result<json>> revoke_device(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<RevokeReq>(d));
    // Refused before the database is asked. An upper-case spelling of the caller's own id gets
    // past this test, but the loop below compares the same way and finds nothing.
    if (req.id == hex_id(conn.token_hash)) {
        co_return std::unexpected(error::validation("Dieses Gerät meldest du über „Abmelden“ ab"));
    }
    ServerState& state = *conn.state;
    CO_TRY_AWAIT(sessions, list_sessions(state.db, conn.user_id));
    // Points into *sessions, which stays unchanged in the coroutine frame, so the pointer holds
    // across the awaits below.
    const SessionRecord* found = nullptr;
    for (const auto& s : *sessions) {
        if (hex_id(s.token_hash) == req.id) found = &s;
    }
    if (!found) co_return std::unexpected(error::not_found("Gerät"));

    // The row goes first: if the deletion fails, the method returns with link codes and
    // connections untouched. Closing the sockets first would let the client come back with a token
    // whose row still exists.
    CO_TRY_AWAIT(removed, auth::delete_session_task(state.db, found->token_hash));
    // The user's link code may have been made on the revoked session: it goes with it.
    forget_link_codes(state, conn.user_id);
    // Connections carry a 32-byte hash; a stored hash of another length matches none of them.
    auth::TokenHash hash{};
    if (found->token_hash.size() == hash.size()) {
        std::copy(found->token_hash.begin(), found->token_hash.end(), hash.begin());
        hub::close_token_connections(state.hub, hash, frames::closing::kSessionRevoked);
    }
    // The session is gone and its sockets are closed: a failed audit entry does not undo that.
    auto audit = [user = conn.user_id, device = found->device](db::Sql& c) -> Result<void> {
        store::write_audit(c, user, "session.revoke", "user:" + std::to_string(user), device);
        return {};
    };
    auto audited = co_await db::call(state.db, std::move(audit));
    if (!audited) {
        log::warn(kLogTarget, "revocation audit entry not written",
                  {{"user", conn.user_id}, {"error", error::to_text(audited.error())}});
    }
    co_return json::object();
}

// The map is keyed by code, not by user, so every entry is looked at. Takes the mutex itself: do
// not call it with link_codes.mu held. A user without a code is no error.
void forget_link_codes(ServerState& state, std::int64_t user_id) {
    std::lock_guard lock(state.link_codes.mu);
    std::erase_if(state.link_codes.codes,
                  [&](const auto& entry) { return entry.second.user_id == user_id; });
}

// Replaces the user's code in one locked step, so two calls at the same time still leave a single
// valid code, the later one.
asio::awaitable<Result<json>> create_link_code(ws::Connection& conn, json) {
    ServerState& state = *conn.state;
    const std::int64_t now = db::now_ms();
    const std::int64_t expires = now + kLinkCodeLifetimeMs;
    std::string code;
    {
        std::lock_guard lock(state.link_codes.mu);
        // Expired codes of all users are swept here too, which keeps abandoned ones from piling
        // up. A code made at 1000000 expires at 1180000: it still works at 1179999 and is dead at
        // 1180000, here and in link_device alike.
        std::erase_if(state.link_codes.codes, [&](const auto& entry) {
            return entry.second.user_id == conn.user_id || entry.second.expires_at <= now;
        });
        code = db::random_code(kLinkCodeLength);
        state.link_codes.codes[code] = LinkCodes::Entry{conn.user_id, expires};
    }
    // Never the code itself: it signs a device in.
    log::info(kLogTarget, "device link code created", {{"user", conn.user_id}});
    co_return json{{"code", std::move(code)}, {"expires_at", expires}};
}

asio::awaitable<Result<json>> link_device(ServerState& state, asio::ip::address ip,
                                          std::string_view body) {
    // Comes before the body is parsed, so malformed requests are held to the limit as well.
    if (!ratelimit::allow(state.auth_limiter, ip)) {
        co_return std::unexpected(ratelimit::rate_limited());
    }
    auto req = CO_TRY(json_in::read_text<LinkReq>(body));
    if (req.code.size() > kMaxPresentedCode) co_return std::unexpected(bad_code());
    const std::string device = http::device_name(req.device);

    // The entry is copied out so that the lock is released before the first co_await. Finding and
    // erasing under one lock means that of two requests with the same code only one gets the
    // entry.
    std::optional<LinkCodes::Entry> entry;
    std::int64_t now = 0;
    {
        std::lock_guard lock(state.link_codes.mu);
        auto it = state.link_codes.codes.find(std::string(text::trim_white_space(req.code)));
        if (it != state.link_codes.codes.end()) {
            entry = it->second;
            state.link_codes.codes.erase(it);  // consumed whatever follows
            now = db::now_ms();
        }
    }
    // For an unknown code now is still 0, but the missing entry is tested first.
    if (!entry || entry->expires_at <= now) co_return std::unexpected(bad_code());

    auto load = [id = entry->user_id](db::Sql& c) { return store::load_user(c, id); };
    CO_TRY_AWAIT(user, db::call(state.db, std::move(load)));
    // A database error has already left above; this is a user row that no longer exists. The code
    // is spent by now, so another try needs a new one.
    if (!*user) {
        co_return std::unexpected(
            error::make(ErrorKind::InvalidCredentials, "Konto nicht gefunden"));
    }
    if ((*user)->status != UserStatus::Active) {
        co_return std::unexpected(
            error::make(ErrorKind::InvalidCredentials, "Konto ist nicht aktiv"));
    }

    // Only the hash goes to the database; the token itself appears in the answer and must stay out
    // of the log lines.
    std::string token = auth::new_session_token();
    const auto hash = auth::hash_token(token);
    // Looked at again with the insert: a ban or kick that landed meanwhile ended every session,
    // and this one is not made after it.
    auto insert = [id = entry->user_id, hash, device](db::Sql& c) -> Result<void> {
        auto row = TRY(c.query_row("SELECT status FROM users WHERE id=?1", id));
        if (!row || TRY(row->text(0)) != user_status_text(UserStatus::Active)) {
            return std::unexpected(
                error::make(ErrorKind::InvalidCredentials, "Konto ist nicht aktiv"));
        }
        // Lets go of the finished query before the insert runs on the same connection.
        row.reset();
        return auth::insert_session(c, id, hash, device);
    };
    CO_TRY_AWAIT(inserted, db::call(state.db, std::move(insert)));
    // Sent after the insert has succeeded, so the user's open connections hear only of devices
    // that have a session.
    hub::send_to_user(state.hub, entry->user_id,
                      hub::event_frame(frames::ev::kDeviceLinked, json{{"device", device}}));
    log::info(kLogTarget, "device linked", {{"user", entry->user_id}, {"device", device}});
    co_return json{{"token", std::move(token)}, {"user", hello::user_json(**user)}};
}

}  // namespace kestrum::ops_devices
