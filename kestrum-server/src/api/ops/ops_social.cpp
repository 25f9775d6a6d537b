// Relationships and blocks: relationship.request, .remove, .block and .unblock, the target-user
// check and the block check the other people operations and messaging share.
#include "api/ops/ops_social.hpp"

#include "api/hello.hpp"
#include "core/json_in.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"

namespace kestrum::ops_social {

namespace {

using nlohmann::json;

struct UserReq {
    // Read from an object such as {"user_id": 5} or from the array form [5].
    std::int64_t user_id = 0;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("user_id", &UserReq::user_id)};
    }
};

using Kind = std::optional<std::string>;

// A block and a missing row both give false, which is what lets drop_request_or_friend leave
// blocks alone.
bool is_request_or_friend(const Kind& k) {
    return k && (*k == "incoming" || *k == "outgoing" || *k == "friend");
}

json kind_json(const Kind& k) {
    return k ? json(*k) : json(nullptr);
}

// What a unit of work leaves for the events: the caller's kind after it, and the other side's
// when that changed.
struct PairChange {
    Kind mine;
    bool theirs_changed = false;
    // Filled in by request_relationship only. In the remove and block paths a change on the other
    // side means their row is gone, so apply_pair_change sends an empty kind without looking here.
    Kind theirs;
};

}  // namespace

// Relationships are stored as one row per direction, so both are searched. The result is the same
// whichever side set the block, and callers do not learn which one it was.
Result<bool> is_blocked(db::Sql& c, std::int64_t a, std::int64_t b) {
    auto row = TRY(
        c.query_row("SELECT count(*) FROM relationships WHERE kind='blocked' AND ((user_id=?1 AND "
                    "target_id=?2) OR (user_id=?2 AND target_id=?1))",
                    a, b));
    if (!row) return std::unexpected(error::from_db_error("count(*) returned no row"));
    return TRY(row->int64(0)) != 0;
}

asio::awaitable<Result<bool>> is_blocked_task(const db::Db& db, std::int64_t a, std::int64_t b) {
    auto work = [a, b](db::Sql& c) -> Result<bool> { return is_blocked(c, a, b); };
    co_return co_await db::call(db, std::move(work));
}

// Reads one direction only: how `user` stands to `target`. A missing row is a successful result
// holding an empty kind, so only a database failure comes back as an error.
Result<Kind> relationship_kind(db::Sql& c, std::int64_t user, std::int64_t target) {
    auto row = TRY(c.query_row("SELECT kind FROM relationships WHERE user_id=?1 AND target_id=?2",
                               user, target));
    if (!row) return Kind{};
    return Kind{TRY(row->text(0))};
}

// Writes one direction and replaces whatever stood there, a block included, so callers that must
// keep a block have to look first. Deleting a row that does not exist succeeds. The conflict
// clause relies on (user_id, target_id) being unique.
Result<void> set_relationship(db::Sql& c, std::int64_t user, std::int64_t target,
                              const Kind& kind) {
    if (kind) {
        TRY(
            c.execute("INSERT INTO relationships (user_id, target_id, kind) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(user_id, target_id) DO UPDATE SET kind = excluded.kind",
                      user, target, *kind));
    } else {
        TRY(c.execute("DELETE FROM relationships WHERE user_id=?1 AND target_id=?2", user, target));
    }
    return {};
}

void send_relationship_update(ServerState& state, std::int64_t recipient, std::int64_t other,
                              const Kind& kind) {
    // The frame is written from the recipient's side: user_id names the other person, and kind is
    // how the recipient now stands to them, null for no relationship.
    hub::send_to_user(state.hub, recipient,
                      hub::event_frame(frames::ev::kRelationshipUpdate,
                                       json{{"kind", kind_json(kind)}, {"user_id", other}}));
}

namespace {

// Deletes the user's request or friendship row towards the target (a block stays); true when
// a row went.
Result<bool> drop_request_or_friend(db::Sql& c, std::int64_t user, std::int64_t target) {
    // False also covers a block the user holds against the target; nothing changes for them then,
    // and no event goes out.
    if (!is_request_or_friend(TRY(relationship_kind(c, user, target)))) return false;
    TRY(set_relationship(c, user, target, std::nullopt));
    return true;
}

// Runs a remove or block unit of work, then tells the caller the kind that remains and the
// other user when their row went. Answers {}.
template <class Work>
asio::awaitable<Result<json>> apply_pair_change(ws::Connection& conn, std::int64_t other,
                                                Work work) {
    // A failed unit of work returns here, so no event announces a change that was not stored.
    CO_TRY_AWAIT(change, db::call(conn.state->db, std::move(work)));
    // Sent even when nothing changed, which brings a client with an outdated view back in line.
    send_relationship_update(*conn.state, conn.user_id, other, change->mine);
    if (change->theirs_changed) {
        send_relationship_update(*conn.state, other, conn.user_id, std::nullopt);
    }
    co_return json::object();
}

}  // namespace

asio::awaitable<Result<UserRecord>> load_target_user(const ws::Connection& conn,
                                                     std::int64_t user_id) {
    // Refused before the database is asked. Operations that allow oneself as target, such as
    // open_dm, must skip this function in that case.
    if (user_id == conn.user_id) co_return std::unexpected(error::validation("Das bist du selbst"));
    auto work = [user_id](db::Sql& c) { return store::load_user(c, user_id); };
    CO_TRY_AWAIT(loaded, db::call(conn.state->db, std::move(work)));
    // An unknown id and an account that is not active get the same answer, so the caller cannot
    // tell them apart.
    if (!*loaded || (*loaded)->status != UserStatus::Active) {
        co_return std::unexpected(error::not_found("Benutzer"));
    }
    co_return std::move(**loaded);
}

Answer request_relationship(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    // The token is taken before the lookup, so requests naming unknown users use up the allowance
    // too.
    CO_TRY(ws::take_message_token(conn));
    // Only the check matters here; the loaded record is not used further.
    CO_TRY_AWAIT(target, load_target_user(conn, req.user_id));
    const std::int64_t a = conn.user_id, b = req.user_id;

    auto work = [a, b](db::Sql& c) -> Result<PairChange> {
        TRY(require_not_deleted(c, a));
        // Looked at again here: an account deleted since the look above gets no rows.
        auto account = TRY(store::load_user(c, b));
        if (!account || account->status != UserStatus::Active) {
            return std::unexpected(error::not_found("Benutzer"));
        }
        // This has to come before the writes: set_relationship would overwrite the caller's or the
        // other side's block with a request.
        if (TRY(is_blocked(c, a, b))) {
            return std::unexpected(error::make(ErrorKind::Blocked, "Anfrage nicht möglich"));
        }
        const Kind mine = TRY(relationship_kind(c, a, b));
        // Nothing is written for existing friends, yet both sides are still told "friend" by the
        // sends below.
        if (mine == "friend") return PairChange{"friend", true, "friend"};
        // An "incoming" row means the other side asked first, so asking back accepts. If 7 asks 9,
        // the rows are 7 to 9 "outgoing" and 9 to 7 "incoming"; when 9 then asks 7, both become
        // "friend". If 7 merely asks again, the same two rows are written once more.
        const bool accept = mine == "incoming";
        PairChange out{accept ? "friend" : "outgoing", true, accept ? "friend" : "incoming"};
        // Both rows or neither: a half-written pair would be in none of the seven states.
        auto tx = TRY(db::Transaction::begin(c));
        TRY(set_relationship(c, a, b, out.mine));
        TRY(set_relationship(c, b, a, out.theirs));
        TRY(tx.commit());
        return out;
    };
    CO_TRY_AWAIT(change, db::call(conn.state->db, std::move(work)));
    // Both sends follow the commit, and each side gets its own kind: for a new request the caller
    // sees "outgoing" and the target "incoming".
    send_relationship_update(*conn.state, a, b, change->mine);
    send_relationship_update(*conn.state, b, a, change->theirs);
    co_return json{{"kind", kind_json(change->mine)}};
}

// Covers ending a friendship, withdrawing a request and declining one, since all three delete the
// rows in both directions. The target account is not loaded, so ties to an account that is no
// longer active can still be removed.
Answer remove_relationship(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    const std::int64_t a = conn.user_id, b = req.user_id;
    auto work = [a, b](db::Sql& c) -> Result<PairChange> {
        PairChange out;
        auto tx = TRY(db::Transaction::begin(c));
        out.mine = TRY(relationship_kind(c, a, b));
        // Removing never lifts the caller's own block.
        if (out.mine != "blocked") {
            TRY(set_relationship(c, a, b, std::nullopt));
            // Cleared so that the caller is told null; when the caller holds a block, the kind
            // stays "blocked" and that is what is sent.
            out.mine.reset();
        }
        // With oneself as target both directions are the same row, already dealt with above. A
        // block held by the other side stays in place.
        if (a != b) out.theirs_changed = TRY(drop_request_or_friend(c, b, a));
        TRY(tx.commit());
        return out;
    };
    co_return co_await apply_pair_change(conn, b, std::move(work));
}

Answer block_user(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    const std::int64_t a = conn.user_id, b = req.user_id;
    if (a == b) co_return std::unexpected(error::validation("Das bist du selbst"));
    auto work = [a, b](db::Sql& c) -> Result<PairChange> {
        PairChange out{"blocked", false, {}};
        auto tx = TRY(db::Transaction::begin(c));
        TRY(require_not_deleted(c, a));
        // Overwrites a friendship or request in the caller's row, so a later unblock leaves no
        // relationship instead of restoring the old one.
        TRY(set_relationship(c, a, b, out.mine));
        // If the other side has blocked the caller as well, their row stays: a mutual block is two
        // rows, and each side can lift only its own.
        out.theirs_changed = TRY(drop_request_or_friend(c, b, a));
        TRY(tx.commit());
        return out;
    };
    co_return co_await apply_pair_change(conn, b, std::move(work));
}

// Changes the caller's row alone and sends an event to the caller alone. If the other side holds a
// block too, is_blocked keeps answering true afterwards.
Answer unblock_user(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    const std::int64_t a = conn.user_id, b = req.user_id;
    auto work = [a, b](db::Sql& c) -> Result<Kind> {
        Kind mine = TRY(relationship_kind(c, a, b));
        if (mine != "blocked") return mine;  // a friendship or request stays, and is told
        TRY(set_relationship(c, a, b, std::nullopt));
        return Kind{};
    };
    CO_TRY_AWAIT(remaining, db::call(conn.state->db, std::move(work)));
    send_relationship_update(*conn.state, a, b, *remaining);
    co_return json::object();
}

}  // namespace kestrum::ops_social

namespace kestrum::ops_social {

namespace {

// Measured in bytes of the dumped JSON, quotes and braces included: a plain string of 65534 ASCII
// letters comes to exactly 65536 and still passes.
constexpr std::size_t kMaxSignal = 65536;

struct P2pReq {
    std::int64_t to = 0;
    // Passed on as received; beyond its size, the server does not look at what it contains.
    nlohmann::json data;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("to", &P2pReq::to), json_in::field("data", &P2pReq::data)};
    }
};

}  // namespace

Answer p2p_signal(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<P2pReq>(d));
    // nlohmann::json keeps object keys sorted, so dump() is the compact form with sorted keys.
    if (req.data.dump().size() > kMaxSignal) {
        co_return std::unexpected(error::validation("Signal ist zu groß"));
    }
    // The lookup also refuses the caller's own id, so a user cannot signal to themselves.
    CO_TRY_AWAIT(target, load_target_user(conn, req.to));
    CO_TRY_AWAIT(blocked, is_blocked_task(conn.state->db, conn.user_id, req.to));
    if (*blocked) {
        co_return std::unexpected(error::make(
            ErrorKind::Blocked, "Direktübertragung mit diesem Benutzer ist nicht möglich"));
    }
    // The hub handle lasts only for this statement and is released before send_to_user runs. The
    // target may still disconnect in between, so the check gives the sender a useful error but
    // does not guarantee delivery.
    const bool online = conn.state->hub.read()->users.contains(req.to);
    if (!online) {
        co_return std::unexpected(error::make(ErrorKind::NotFound, "Benutzer ist nicht online"));
    }
    // The sender's id comes from the connection and not from the request, so the receiver can rely
    // on it naming the user who sent the signal.
    hub::send_to_user(
        conn.state->hub, req.to,
        hub::event_frame(frames::ev::kP2pSignal,
                         nlohmann::json{{"data", std::move(req.data)}, {"from", conn.user_id}}));
    co_return nlohmann::json::object();
}

}  // namespace kestrum::ops_social

namespace kestrum::ops_social {

namespace {

struct DmOpen {
    std::int64_t channel_id = 0;
    // Tells open_dm whether the access cache must be reloaded and both sides notified; an existing
    // conversation needs neither.
    bool created = false;
};

Result<DmOpen> open_dm_unit(db::Sql& c, std::int64_t a, std::int64_t b) {
    TRY(require_not_deleted(c, a));
    // Looked at again here: an account deleted since open_dm's look gets no conversation.
    if (a != b) {
        auto other = TRY(store::load_user(c, b));
        if (!other || other->status != UserStatus::Active) {
            return std::unexpected(error::not_found("Benutzer"));
        }
    }
    // The block check comes first, so a blocked pair cannot reach an existing conversation.
    if (TRY(is_blocked(c, a, b))) {
        return std::unexpected(error::make(
            ErrorKind::Blocked, "Direktnachrichten mit diesem Benutzer sind nicht möglich"));
    }
    // A conversation with oneself is a channel with a single member row, so the first query keeps
    // groups of one whose only user is the caller. With channel 12 holding 7 and 9 and channel 15
    // holding just 7, user 7 alone finds 15. The join finds 12 for 7 and 9 in either order, and
    // would match any shared channel if dm_members ever held more than two people.
    auto found =
        a == b ? TRY(c.query_row("SELECT channel_id FROM dm_members GROUP BY channel_id HAVING "
                                 "count(*) = 1 AND max(user_id) = ?1",
                                 a))
               : TRY(c.query_row("SELECT x.channel_id FROM dm_members x JOIN dm_members y ON "
                                 "x.channel_id = y.channel_id WHERE x.user_id = ?1 AND y.user_id "
                                 "= ?2",
                                 a, b));
    if (found) return DmOpen{TRY(found->int64(0)), false};
    found.reset();

    // The channel and its member rows are committed together, since a channel without members
    // would be found by neither query above.
    auto tx = TRY(db::Transaction::begin(c));
    TRY(c.execute("INSERT INTO channels (kind, name, created_at) VALUES ('dm', '', ?1)",
                  db::now_ms()));
    // Has to be read before the member rows go in, because the next insert into a rowid table
    // replaces this value.
    const std::int64_t id = c.last_insert_rowid();
    if (a == b) {
        TRY(c.execute("INSERT INTO dm_members (channel_id, user_id) VALUES (?1, ?2)", id, a));
    } else {
        TRY(c.execute("INSERT INTO dm_members (channel_id, user_id) VALUES (?1, ?2), (?1, ?3)", id,
                      a, b));
    }
    TRY(tx.commit());
    return DmOpen{id, true};
}

}  // namespace

Answer open_dm(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<UserReq>(d));
    const std::int64_t a = conn.user_id, b = req.user_id;
    ServerState& state = *conn.state;
    // Oneself is a valid partner here, but load_target_user would refuse it.
    if (b != a) {
        CO_TRY_AWAIT(target, load_target_user(conn, b));
    }
    auto work = [a, b](db::Sql& c) { return open_dm_unit(c, a, b); };
    CO_TRY_AWAIT(opened, db::call(state.db, std::move(work)));
    if (opened->created) {
        // The cache is reloaded before anyone hears of the channel, so a client that reacts to the
        // event at once meets access data that already includes it.
        CO_TRY_AWAIT(reloaded, lib::reload_access_cache(state));
        // Each side is told about its partner: when 7 opens a conversation with 9, user 7 receives
        // 9 as user_id and user 9 receives 7.
        auto created = [&](std::int64_t other) {
            return hub::event_frame(frames::ev::kDmCreated, {{"channel_id", opened->channel_id},
                                                             {"last_message_id", nullptr},
                                                             {"user_id", other}});
        };
        hub::send_to_user(state.hub, a, created(b));
        hub::send_to_user(state.hub, b, created(a));
    }
    co_return nlohmann::json{{"channel_id", opened->channel_id}, {"user_id", b}};
}

// Meant for the acting user, whose account may be deleted while the connection is still open. It
// is looser than the check on targets: any status other than Deleted passes, while a target must
// be Active.
Result<void> require_not_deleted(db::Sql& c, std::int64_t user) {
    auto account = TRY(store::load_user(c, user));
    if (!account || account->status == UserStatus::Deleted) {
        return std::unexpected(error::not_found("Benutzer"));
    }
    return {};
}

}  // namespace kestrum::ops_social
