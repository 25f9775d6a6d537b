// e2e.publish and e2e.keys: the directory of public end-to-end keys, opaque texts of a checked
// form, at most 20 per user.
#include "api/ops/ops_social.hpp"
#include "core/json_in.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"

namespace kestrum::ops_social {

namespace {

using nlohmann::json;

// The sizes are bytes, which equal characters here because both checks accept ASCII only. A key of
// 80 or 200 passes, one of 79 or 201 does not.
constexpr std::size_t kKidLength = 16;
constexpr std::size_t kMinKey = 80;
constexpr std::size_t kMaxKey = 200;
constexpr std::int64_t kKeysPerUser = 20;
// The refusal text in get_e2e_keys names this number too, so both have to change together.
constexpr std::size_t kMaxKeyUsers = 50;

struct E2ePublishReq {
    std::string kid;
    std::string key;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("kid", &E2ePublishReq::kid),
                          json_in::field("key", &E2ePublishReq::key)};
    }
};

struct E2eKeysReq {
    std::vector<std::int64_t> user_ids;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("user_ids", &E2eKeysReq::user_ids)};
    }
};

// Upper-case digits are refused, which leaves each id a single spelling: "00ff00ff00ff00ff"
// passes, "00FF00FF00FF00FF" does not.
bool valid_kid(std::string_view kid) {
    if (kid.size() != kKidLength) return false;
    for (char c : kid) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Accepts the characters of both common base64 alphabets and "=". Only length and characters are
// judged; the text is not decoded.
bool valid_key(std::string_view key) {
    if (key.size() < kMinKey || key.size() > kMaxKey) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '/' || c == '=' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Answer publish_e2e_key(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<E2ePublishReq>(d));
    if (!valid_kid(req.kid) || !valid_key(req.key)) {
        co_return std::unexpected(error::validation("Ungültiger Schlüssel"));
    }
    // Insert and prune in one transaction: a key kept after a failure would never be announced.
    auto work = [user = conn.user_id, req](db::Sql& c) -> Result<bool> {
        auto tx = TRY(db::Transaction::begin(c));
        // An account deleted since the request came gets no key back.
        TRY(ops_social::require_not_deleted(c, user));
        // For an id already held the insert changes 0 rows: the stored text and its created_at
        // stay, so publishing again does not make a key newer.
        const auto added = TRY(c.execute(
            "INSERT OR IGNORE INTO e2e_keys (user_id, kid, public_key, created_at) VALUES (?1, "
            "?2, ?3, ?4)",
            user, req.kid, req.key, db::now_ms()));
        // With 21 rows the last one in this order goes. Equal times are settled by kid, the
        // smaller one first, in the same order that get_e2e_keys lists them.
        TRY(
            c.execute("DELETE FROM e2e_keys WHERE user_id=?1 AND kid NOT IN (SELECT kid FROM "
                      "e2e_keys WHERE user_id=?1 ORDER BY created_at DESC, kid LIMIT ?2)",
                      user, kKeysPerUser));
        TRY(tx.commit());
        return added > 0;
    };
    CO_TRY_AWAIT(added, db::call(conn.state->db, std::move(work)));
    // Runs after the commit. The event names the key without its text, which clients fetch through
    // get_e2e_keys.
    if (*added) {
        hub::broadcast_all(conn.state->hub,
                           hub::event_frame(frames::ev::kE2eKey,
                                            json{{"kid", req.kid}, {"user_id", conn.user_id}}));
    }
    co_return json{{"added", *added}};
}

Answer get_e2e_keys(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<E2eKeysReq>(d));
    // A list that is too long is refused here, not shortened as in get_users.
    if (req.user_ids.empty() || req.user_ids.size() > kMaxKeyUsers) {
        co_return std::unexpected(error::validation("user_ids: 1 bis 50 Einträge"));
    }
    auto work = [ids = std::move(req.user_ids)](db::Sql& c) -> Result<json> {
        auto st = TRY(
            c.prepare("SELECT kid, public_key, created_at FROM e2e_keys WHERE user_id=?1 ORDER BY "
                      "created_at DESC, kid"));
        json keys = json::array();
        for (std::int64_t id : ids) {
            // One prepared statement serves all ids; it must be reset before it takes the next
            // binding.
            TRY(st.reset());
            TRY(st.bind_all(id));
            // A user without keys adds nothing to the list, and an id given twice has its keys
            // listed twice.
            while (TRY(st.step())) {
                keys.push_back(json{{"created_at", TRY(st.int64(2))},
                                    {"key", TRY(st.text(1))},
                                    {"kid", TRY(st.text(0))},
                                    {"user_id", id}});
            }
        }
        return keys;
    };
    CO_TRY_AWAIT(keys, db::call(conn.state->db, std::move(work)));
    co_return json{{"keys", std::move(*keys)}};
}

}  // namespace kestrum::ops_social
