/*
 * Handles reactions, pinned messages and polls for a websocket connection. Handlers that take a
 * connection read the JSON request, check permissions against the shared access cache and pass a
 * small task to the database through db::call; the tasks work on the connection they are given and
 * check no permissions themselves. For a request that names a message, the stored record is loaded
 * first, because its channel decides which permissions apply. Pins, votes and ended polls are read
 * back after the write, and that record is both broadcast to the channel and returned, while
 * reactions send a small event only when a row changed.
 */
#include "api/ops/ops_react.hpp"

#include <algorithm>

#include "api/forms.hpp"
#include "api/ops/ops_chat.hpp"
#include "api/ops/ops_voice.hpp"
#include "core/text.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/messages.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_react {

namespace {

// Used by both the handler's early check and the check inside vote_poll_task, so a late vote gets
// the same answer whichever one catches it.
constexpr std::string_view kPollEnded = "Die Umfrage ist beendet";

// The record read back after a write; a message deleted in between is not found.
Result<ChatMessage> reloaded(std::optional<ChatMessage> message) {
    if (!message) return std::unexpected(error::not_found("Nachricht"));
    return std::move(*message);
}

// Whether the channel is a direct-message conversation of the user with nobody else.
bool own_notes(const AccessCacheCell& access, std::int64_t user, std::int64_t channel) {
    // The iterator and the member list below point into this cache object, so it has to stay alive
    // until the function returns.
    auto cache = access.read();
    auto it = cache->channels.find(channel);
    if (it == cache->channels.end() || !it->second.is_dm) return false;
    const auto& members = it->second.dm_members;
    // all_of is true for an empty list, hence the separate check for emptiness. For user 7,
    // members [7] or [7, 7] count as own notes; [7, 9] and an empty list do not.
    return !members.empty() && std::ranges::all_of(members, [&](auto m) { return m == user; });
}

// Sends the stored record as "message.updated" to the viewers and answers its answer form.
nlohmann::json tell_updated(ServerState& state, const ChatMessage& m) {
    hub::broadcast_to_channel(state.hub, state.access, m.channel_id,
                              ops_chat::message_updated_frame(m));
    return forms::serialize_message(m);
}

}  // namespace

// Adds or removes one user's reaction and returns whether a row was really written or deleted.
// toggle_reaction relies on that flag to decide whether to announce anything, so repeating a
// request must give false and not an error.
Result<bool> reaction_task(db::Sql& c, std::int64_t message, std::int64_t user,
                           const std::string& emoji, bool added) {
    if (!added) {
        auto n =
            TRY(c.execute("DELETE FROM reactions WHERE message_id=?1 AND user_id=?2 AND emoji=?3",
                          message, user, emoji));
        return n > 0;
    }
    // The emoji being added is left out of the count, so further users may still join one of
    // twenty existing emoji. The single connection keeps count and insert together.
    auto row = TRY(c.query_row(
        "SELECT count(DISTINCT emoji) FROM reactions WHERE message_id=?1 AND emoji != ?2", message,
        emoji));
    const std::int64_t others = row ? TRY(row->int64(0)) : 0;
    // With twenty different emoji on the message, adding one of them counts 19 others and passes,
    // while a new emoji counts 20 and is refused.
    if (others >= kMaxDistinctReactions) {
        return std::unexpected(error::validation("Höchstens " +
                                                 std::to_string(kMaxDistinctReactions) +
                                                 " verschiedene Reaktionen pro Nachricht"));
    }
    auto n = TRY(c.execute(
        "INSERT OR IGNORE INTO reactions (message_id, user_id, emoji, created_at) VALUES (?1, ?2, "
        "?3, ?4)",
        message, user, emoji, db::now_ms()));
    // An ignored insert changes no row, so n is 0 and the caller sees that nothing changed.
    return n > 0;
}

// Sets or clears the pin time and reads the message back. The update does not check whether a row
// matched: a message that is gone shows up as an empty result, which the handler turns into not
// found. Pinning an already pinned message renews its time and so moves it to the front of
// list_pins_task.
Result<std::optional<ChatMessage>> pin_message_task(db::Sql& c, std::int64_t message, bool pinned) {
    std::optional<std::int64_t> at;
    if (pinned) at = db::now_ms();
    TRY(c.execute("UPDATE messages SET pinned_at = ?2 WHERE id=?1", message, at));
    return store::load_message(c, message);
}

// Newest pins come first. Once more than 50 exist, the oldest drop out of the answer although
// their pinned_at stays set.
Result<std::vector<ChatMessage>> list_pins_task(db::Sql& c, std::int64_t channel) {
    auto found = TRY(store::query_messages(
        c,
        " WHERE m.channel_id=?1 AND m.pinned_at IS NOT NULL ORDER BY m.pinned_at DESC LIMIT "
        "50",
        channel));
    TRY(store::hydrate_messages(c, found));
    return found;
}

// Turns a request into a poll ready for storing, or a validation error. It touches no database;
// the current time is passed in and serves as the base for the end time.
Result<NewPoll> check_poll(const PollCreate& req, std::int64_t author, std::int64_t now_ms) {
    NewPoll poll;
    poll.channel_id = req.channel_id;
    poll.author_id = author;
    poll.multi = req.multi;
    poll.question = TRY(text::clean_text(req.question, kMaxQuestionChars, false, "Frage"));
    if (poll.question.empty()) {
        return std::unexpected(error::validation("Frage darf nicht leer sein"));
    }
    for (const auto& option : req.options) {
        auto answer = TRY(text::clean_text(option, kMaxAnswerChars, false, "Antwort"));
        // Answers that are empty after cleaning are dropped, not refused, and the count below sees
        // only the rest: three options of which one cleans to nothing leave two. Votes refer to
        // positions in this shortened list, not in the request.
        if (!answer.empty()) poll.options.push_back(std::move(answer));
    }
    if (poll.options.size() < kMinPollAnswers || poll.options.size() > kMaxPollAnswers) {
        return std::unexpected(error::validation("Eine Umfrage braucht 2 bis " +
                                                 std::to_string(kMaxPollAnswers) + " Antworten"));
    }
    if (req.hours < 0 || req.hours > kMaxPollHours) {
        return std::unexpected(error::validation("Laufzeit: höchstens 14 Tage"));
    }
    // The range check above keeps this product small. Zero hours leaves ends_at unset, which the
    // vote checks treat as a poll without an end.
    if (req.hours > 0) poll.ends_at = now_ms + req.hours * kHourMs;
    return poll;
}

// Stores a poll as two rows, a message whose content is the question and a polls row tied to it by
// id. Both are committed together, so no reader finds the message without its poll.
Result<std::optional<ChatMessage>> create_poll_task(db::Sql& c, const NewPoll& poll) {
    auto tx = TRY(db::Transaction::begin(c));
    static const std::string kInsert =
        "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (" +
        std::string(store::kNextMessageId) + ", ?1, ?2, ?3, ?4)";
    TRY(c.execute(kInsert, poll.channel_id, poll.author_id, poll.question, db::now_ms()));
    // Read before the polls insert, which may change the connection's last row id.
    const std::int64_t id = c.last_insert_rowid();
    // The replace handler makes dump substitute invalid UTF-8 instead of throwing an exception.
    const std::string options =
        nlohmann::json(poll.options).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    TRY(c.execute(
        "INSERT INTO polls (message_id, question, options, multi, ends_at) VALUES (?1, ?2, ?3, "
        "?4, ?5)",
        id, poll.question, options, poll.multi, poll.ends_at));
    TRY(tx.commit());
    return store::load_message(c, id);
}

// Replaces the user's whole vote with the given options, which the caller has already checked and
// made unique. An empty list therefore just withdraws the vote. The end check, the delete and the
// inserts share one transaction, so nobody sees the old vote gone and the new one missing.
Result<std::optional<ChatMessage>> vote_poll_task(db::Sql& c, std::int64_t message,
                                                  std::int64_t user,
                                                  const std::vector<std::uint64_t>& options) {
    auto tx = TRY(db::Transaction::begin(c));
    // Looked at again here: a poll ended or deleted since the handler read it takes no vote.
    auto row = TRY(c.query_row("SELECT ends_at FROM polls WHERE message_id=?1", message));
    // An empty result means the poll no longer exists; the handler reports it as a message not
    // found.
    if (!row) return std::optional<ChatMessage>{};
    const auto ends_at = TRY(row->opt_int64(0));
    row.reset();
    if (ends_at && *ends_at <= db::now_ms()) {
        return std::unexpected(error::validation(kPollEnded));
    }
    TRY(c.execute("DELETE FROM poll_votes WHERE message_id=?1 AND user_id=?2", message, user));
    // The handler has limited each option to the number of answers, so the cast to a signed
    // integer cannot overflow.
    for (auto option : options) {
        TRY(c.execute(
            "INSERT OR IGNORE INTO poll_votes (message_id, user_id, option) VALUES (?1, ?2, ?3)",
            message, user, static_cast<std::int64_t>(option)));
    }
    TRY(tx.commit());
    return store::load_message(c, message);
}

// Sets the end to the current time if the poll is open. At time 2000, an end of 3000 or none
// becomes 2000, while an end of 1000 stays. Since voting refuses ends_at <= now, the poll is
// closed from that very millisecond.
Result<std::optional<ChatMessage>> end_poll_task(db::Sql& c, std::int64_t message) {
    // An ended poll keeps the end it has.
    TRY(c.execute(
        "UPDATE polls SET ends_at=?2 WHERE message_id=?1 AND (ends_at IS NULL OR ends_at > ?2)",
        message, db::now_ms()));
    return store::load_message(c, message);
}

// Shared body of add_reaction and remove_reaction, which differ only in the flag. The emoji is
// validated before a message token is taken, so a malformed request costs none.
boost::asio::awaitable<Result<nlohmann::json>> toggle_reaction(ws::Connection& conn,
                                                               nlohmann::json d, bool added) {
    auto req = CO_TRY(json_in::read<ReactionReq>(d));
    if (!ops_voice::valid_emoji(req.emoji)) {
        co_return std::unexpected(error::validation("Ungültiges Emoji"));
    }
    CO_TRY(ws::take_message_token(conn));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    // The request names only the message; the channel comes from the stored record, so a client
    // cannot choose which channel its permissions are checked in.
    CO_TRY_AWAIT(message, ops_chat::load_message_or_not_found(state->db, req.message_id));
    const std::int64_t channel = message->channel_id;
    CO_TRY(perms::require_channel(state->access, user, channel, perms::SEND_MESSAGES));
    // Taking one's own reaction off reaches nobody new, so only adding checks the block.
    if (added) {
        CO_TRY_AWAIT(block, ops_chat::check_block(state, user, channel));
    }
    auto work = [id = req.message_id, user, emoji = req.emoji, added](db::Sql& c) {
        return reaction_task(c, id, user, emoji, added);
    };
    CO_TRY_AWAIT(changed, db::call(state->db, std::move(work)));
    // Adding a reaction that exists or removing one that does not is answered with changed false
    // and sends no event.
    if (*changed) {
        auto frame = hub::event_frame(frames::ev::kReactionUpdate, {{"added", added},
                                                                    {"channel_id", channel},
                                                                    {"emoji", req.emoji},
                                                                    {"message_id", req.message_id},
                                                                    {"user_id", user}});
        hub::broadcast_to_channel(state->hub, state->access, channel, frame);
    }
    co_return nlohmann::json{{"changed", *changed}};
}

boost::asio::awaitable<Result<nlohmann::json>> add_reaction(ws::Connection& conn,
                                                            nlohmann::json d) {
    return toggle_reaction(conn, std::move(d), true);
}

boost::asio::awaitable<Result<nlohmann::json>> remove_reaction(ws::Connection& conn,
                                                               nlohmann::json d) {
    return toggle_reaction(conn, std::move(d), false);
}

boost::asio::awaitable<Result<nlohmann::json>> pin_message(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<PinReq>(d));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    CO_TRY_AWAIT(message, ops_chat::load_message_or_not_found(state->db, req.message_id));
    const std::int64_t channel = message->channel_id;
    // Members of a conversation pin there freely, one's own notes included; elsewhere pinning
    // is moderation.
    const bool conversation =
        perms::dm_peer(state->access, user, channel) || own_notes(state->access, user, channel);
    // Both kinds of channel pass through the same check and differ only in the bit required:
    // seeing a conversation is enough to pin there.
    CO_TRY(perms::require_channel(state->access, user, channel,
                                  conversation ? perms::VIEW_CHANNEL : perms::MANAGE_MESSAGES));
    CO_TRY_AWAIT(block, ops_chat::check_block(state, user, channel));
    auto work = [id = req.message_id, pinned = req.pinned](db::Sql& c) {
        return pin_message_task(c, id, pinned);
    };
    CO_TRY_AWAIT(stored, db::call(state->db, std::move(work)));
    // The message may have been deleted between the first load and the update, in which case
    // nothing is broadcast.
    auto record = CO_TRY(reloaded(std::move(*stored)));
    co_return tell_updated(*state, record);
}

boost::asio::awaitable<Result<nlohmann::json>> list_pins(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<PinsReq>(d));
    auto state = conn.state;
    CO_TRY(
        perms::require_channel(state->access, conn.user_id, req.channel_id, perms::VIEW_CHANNEL));
    auto work = [channel = req.channel_id](db::Sql& c) { return list_pins_task(c, channel); };
    CO_TRY_AWAIT(found, db::call(state->db, std::move(work)));
    co_return nlohmann::json{{"messages", forms::message_list_json(*found)}};
}

// A poll is a new message, so it passes the token, send permission, slow mode and block checks
// before anything is stored. The token is taken before the content is checked, so a poll refused
// for its text still costs one.
boost::asio::awaitable<Result<nlohmann::json>> create_poll(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<PollCreate>(d));
    CO_TRY(ws::take_message_token(conn));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    const std::int64_t channel = req.channel_id;
    CO_TRY(perms::require_channel(state->access, user, channel, perms::SEND_MESSAGES));
    CO_TRY(ops_chat::check_slowmode(*state, user, channel));
    auto poll = CO_TRY(check_poll(req, user, db::now_ms()));
    CO_TRY_AWAIT(block, ops_chat::check_block(state, user, channel));
    auto work = [poll = std::move(poll)](db::Sql& c) { return create_poll_task(c, poll); };
    CO_TRY_AWAIT(stored, db::call(state->db, std::move(work)));
    auto record = CO_TRY(reloaded(std::move(*stored)));
    auto answer = forms::serialize_message(record);
    // Announced as a created message, not an updated one, with the same JSON the creator gets as
    // the answer.
    auto frame =
        hub::event_frame(frames::ev::kMessageCreated, {{"message", answer}, {"nonce", nullptr}});
    hub::broadcast_to_channel(state->hub, state->access, channel, frame);
    co_return answer;
}

boost::asio::awaitable<Result<nlohmann::json>> vote_poll(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<PollVote>(d));
    CO_TRY(ws::take_message_token(conn));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    CO_TRY_AWAIT(message, ops_chat::load_message_or_not_found(state->db, req.message_id));
    const std::int64_t channel = message->channel_id;
    CO_TRY(perms::require_channel(state->access, user, channel, perms::VIEW_CHANNEL));
    CO_TRY_AWAIT(block, ops_chat::check_block(state, user, channel));
    if (!message->poll) co_return std::unexpected(error::not_found("Umfrage"));
    // A reference into message, which must therefore stay untouched until the last use of poll
    // below.
    const Poll& poll = *message->poll;
    if (poll.ends_at && *poll.ends_at <= db::now_ms()) {
        co_return std::unexpected(error::validation(kPollEnded));
    }
    auto options = std::move(req.options);
    // Sorting brings duplicates together for unique and puts the largest index last, so one
    // comparison checks the range. With three answers, [2, 0, 2] becomes [0, 2] and is in range,
    // while [3] is refused. In a single-choice poll [1, 1] shrinks to [1] and is accepted, but [0,
    // 2] is not.
    std::ranges::sort(options);
    options.erase(std::unique(options.begin(), options.end()), options.end());
    const bool out_of_range = !options.empty() && options.back() >= poll.options.size();
    if (out_of_range || (!poll.multi && options.size() > 1)) {
        co_return std::unexpected(error::validation("Ungültige Auswahl"));
    }
    auto work = [id = req.message_id, user, options = std::move(options)](db::Sql& c) {
        return vote_poll_task(c, id, user, options);
    };
    CO_TRY_AWAIT(stored, db::call(state->db, std::move(work)));
    auto record = CO_TRY(reloaded(std::move(*stored)));
    co_return tell_updated(*state, record);
}

boost::asio::awaitable<Result<nlohmann::json>> end_poll(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<IdOnly>(d));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    CO_TRY_AWAIT(message, ops_chat::load_message_or_not_found(state->db, req.message_id));
    const std::int64_t channel = message->channel_id;
    CO_TRY(perms::require_channel(state->access, user, channel, perms::VIEW_CHANNEL));
    if (!message->poll) co_return std::unexpected(error::not_found("Umfrage"));
    // The author may end the poll with view permission alone; anyone else also needs
    // MANAGE_MESSAGES.
    if (message->author_id != user) {
        CO_TRY(perms::require_channel(state->access, user, channel, perms::MANAGE_MESSAGES));
    }
    auto work = [id = req.message_id](db::Sql& c) { return end_poll_task(c, id); };
    CO_TRY_AWAIT(stored, db::call(state->db, std::move(work)));
    auto record = CO_TRY(reloaded(std::move(*stored)));
    co_return tell_updated(*state, record);
}

}  // namespace kestrum::ops_react
