/*
 * Changes what one member stores about a direct-message conversation, plus that user's
 * read-receipt switch. The three handlers share one path: parse the request, run an update keyed
 * by the caller's user id, then send the same JSON as an event to the user's connections and as
 * the answer. Nothing is sent when the update fails, and the other members of the conversation get
 * no event.
 */
#include "api/ops/ops_dms.hpp"

#include <optional>

#include "core/json_in.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"

namespace kestrum::ops_dms {

namespace {

using nlohmann::json;

// A flag that is left out stays empty, which is different from false: empty keeps the stored
// value, false clears it.
struct PrefsReq {
    std::int64_t channel_id = 0;
    std::optional<bool> archived;
    std::optional<bool> pinned;
    static constexpr std::string_view json_name = "PrefsReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &PrefsReq::channel_id),
                          json_in::field("archived", &PrefsReq::archived),
                          json_in::field("pinned", &PrefsReq::pinned)};
    }
};

struct ChannelReq {
    std::int64_t channel_id = 0;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &ChannelReq::channel_id)};
    }
};

struct ReceiptsReq {
    bool enabled = false;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("enabled", &ReceiptsReq::enabled)};
    }
};

// Turns an empty flag into SQL NULL, which the coalesce in set_prefs replaces with the column's
// present value.
std::optional<std::int64_t> as_flag(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

ApiError no_conversation() {
    return error::not_found("Unterhaltung");
}

}  // namespace

// With archived=false and no pinned, ?3 is 0 and ?4 is NULL: archived becomes 0 and pinned keeps
// its value. A request with neither flag is refused, as it would change nothing.
boost::asio::awaitable<Result<json>> set_prefs(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<PrefsReq>(d));
    if (!req.archived && !req.pinned)
        co_return std::unexpected(error::validation("Nichts zu ändern"));
    auto work = [user = conn.user_id, req](db::Sql& c) -> Result<void> {
        const auto matched = TRY(c.execute(
            "UPDATE dm_members SET archived = coalesce(?3, archived), pinned = coalesce(?4, "
            "pinned) WHERE user_id=?1 AND channel_id=?2",
            user, req.channel_id, as_flag(req.archived), as_flag(req.pinned)));
        // The WHERE clause doubles as the membership check. Rows count as matched even if their
        // values stay the same, so repeating a request is no error.
        if (matched == 0) return std::unexpected(no_conversation());
        return {};
    };
    CO_TRY_AWAIT(stored, db::call(conn.state->db, std::move(work)));
    // Carries just the flags that were sent; a receiver must leave a missing one as it is.
    json out{{"channel_id", req.channel_id}};
    if (req.archived) out["archived"] = *req.archived;
    if (req.pinned) out["pinned"] = *req.pinned;
    hub::send_to_user(conn.state->hub, conn.user_id, hub::event_frame(frames::ev::kDmPrefs, out));
    co_return out;
}

// No message is deleted: only the caller's mark moves, so the others keep their history. If the
// newest id is 57, cleared_before becomes 57.
boost::asio::awaitable<Result<json>> clear_history(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ChannelReq>(d));
    auto work = [user = conn.user_id,
                 channel = req.channel_id](db::Sql& c) -> Result<std::int64_t> {
        // An aggregate yields a row even for a channel without messages; coalesce then makes the
        // mark 0 instead of NULL.
        auto row = TRY(
            c.query_row("SELECT coalesce(max(id), 0) FROM messages WHERE channel_id=?1", channel));
        const std::int64_t newest = row ? TRY(row->int64(0)) : 0;
        row.reset();
        const auto matched = TRY(
            c.execute("UPDATE dm_members SET cleared_before = ?3, archived = 0, pinned = 0 WHERE "
                      "user_id=?1 AND channel_id=?2",
                      user, channel, newest));
        // A caller who is not a member ends here, before the newest id is given away.
        if (matched == 0) return std::unexpected(no_conversation());
        return newest;
    };
    CO_TRY_AWAIT(cleared, db::call(conn.state->db, std::move(work)));
    json out{{"channel_id", req.channel_id}, {"cleared_before", *cleared}};
    hub::send_to_user(conn.state->hub, conn.user_id, hub::event_frame(frames::ev::kDmCleared, out));
    co_return out;
}

// Acts on the whole account, not on one conversation, so no channel is involved and no membership
// is checked.
boost::asio::awaitable<Result<json>> set_read_receipts(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ReceiptsReq>(d));
    auto work = [user = conn.user_id, on = req.enabled](db::Sql& c) -> Result<void> {
        TRY(c.execute("UPDATE users SET read_receipts=?2 WHERE id=?1", user, on ? 1 : 0));
        return {};
    };
    CO_TRY_AWAIT(stored, db::call(conn.state->db, std::move(work)));
    json out{{"enabled", req.enabled}};
    hub::send_to_user(conn.state->hub, conn.user_id,
                      hub::event_frame(frames::ev::kUserReadReceipts, out));
    co_return out;
}

}  // namespace kestrum::ops_dms
