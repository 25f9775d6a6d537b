/*
 * Accepts chat messages, stores them and announces them to their channel, and reads history back
 * page by page. A send first passes the checks that need no database, then the block rule and the
 * mention lookup, and last one transaction that joins a grouped commit. After that commit a
 * callback renders the stored record once and uses the text for both the event and the reply.
 * Slow-mode times live in a mutex-guarded map of the server state, so they count across a user's
 * connections. History runs on the read-only connection and leaves out what the user cleared.
 */
#include "api/ops/ops_chat.hpp"

#include <algorithm>
#include <limits>

#include "api/forms.hpp"
#include "api/ops/ops_social.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/mentions.hpp"
#include "storage/messages.hpp"
#include "storage/perms.hpp"
#include "storage/store.hpp"

namespace kestrum::ops_chat {

frames::Frame message_updated_frame(const ChatMessage& message) {
    // The ordered type keeps keys in insertion order, where plain nlohmann::json would sort them
    // and put "d" before "ev". The replace handler below turns invalid UTF-8 into the replacement
    // character; the default would throw.
    nlohmann::ordered_json frame;
    frame["ev"] = frames::ev::kMessageUpdated;
    frame["d"] = forms::message_form<nlohmann::ordered_json>(message);
    return std::make_shared<const std::string>(
        frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<void> check_slowmode(const AccessCacheCell& access, SlowModeMap& slow_mode,
                            std::int64_t user, std::int64_t channel) {
    std::int64_t seconds = 0;
    {
        // The cache handle lives only in this block, so it is released before the slow-mode mutex
        // is taken and the two are not held together.
        auto cache = access.read();
        auto it = cache->channels.find(channel);
        if (it == cache->channels.end() || it->second.slowmode <= 0) return {};
        if (perms::channel_perms(*cache, user, channel) & perms::MANAGE_MESSAGES) return {};
        seconds = it->second.slowmode;
    }
    const std::int64_t now = db::now_ms();
    // The check and the new entry happen under one lock; otherwise two sends by the same user at
    // the same moment could both pass.
    std::lock_guard lock(slow_mode.mu);
    auto& users = slow_mode.last[channel];
    if (auto it = users.find(user); it != users.end()) {
        // Milliseconds until the next send is allowed. With 10 s slow mode, a last send at 1000000
        // and now at 1003500, 6500 remain, and the message rounds up to 7 s. Exactly 0 passes.
        const std::int64_t remaining = seconds * 1000 + it->second - now;
        if (remaining > 0) {
            return std::unexpected(error::make(
                ErrorKind::RateLimited,
                "Slow-Mode: bitte noch " + std::to_string((remaining + 999) / 1000) + " s warten"));
        }
    }
    // Entries are (user, channel) pairs; only channels with slow mode have any, so the count
    // walks a handful of maps.
    std::size_t entries = 0;
    for (const auto& [id, per_channel] : slow_mode.last) entries += per_channel.size();
    // Bounds the memory by forgetting the times of every channel at once, which at worst lets
    // users send again early.
    if (entries > kSlowModeMapLimit) slow_mode.last.clear();
    // Looked up again on purpose: after the clear, the reference users no longer points to a
    // living map.
    slow_mode.last[channel][user] = now;
    return {};
}

// Takes both parts from the server state; the other overload works on a cache and a map alone.
Result<void> check_slowmode(ServerState& state, std::int64_t user, std::int64_t channel) {
    return check_slowmode(state.access, state.slow_mode, user, channel);
}

boost::asio::awaitable<Result<std::vector<std::int64_t>>> resolve_mentions(ws::Connection& conn,
                                                                           std::int64_t channel,
                                                                           std::string text) {
    auto names = mentions::find_candidates(text);
    // Most of the cost is the lookup that follows, so a text without candidates returns before it.
    if (names.empty()) co_return std::vector<std::int64_t>{};
    auto state = conn.state;
    auto work = [names = std::move(names)](db::Sql& c) {
        return mentions::lookup_active_ids(c, names);
    };
    CO_TRY_AWAIT(ids, db::call(state->db, std::move(work)));
    // Read only after the database call, so the handle is not held across a suspension and the
    // view right is judged by the cache as it is then.
    auto cache = state->access.read();
    co_return mentions::keep_viewers(*cache, channel, *ids);
}

Result<ChatMessage> send_message_task(db::Sql& c, const NewMessage& m) {
    // Message, mentions and attachment bindings stand or fall together; an unusable attachment
    // found last must not leave a message behind.
    auto tx = TRY(db::Transaction::begin(c));
    std::optional<std::int64_t> reply_to;
    if (m.reply_to) {
        // A reply target that is missing or lies in another channel is dropped silently, and the
        // message is stored as an ordinary one.
        auto row = TRY(c.query_row("SELECT id FROM messages WHERE id=?1 AND channel_id=?2",
                                   *m.reply_to, m.channel_id));
        if (row) reply_to = m.reply_to;
    }
    const std::int64_t now = db::now_ms();
    // Assembled once, on the first call. The new id comes from an SQL expression inside the insert
    // and not from a bound value.
    static const std::string kInsert =
        "INSERT INTO messages (id, channel_id, author_id, content, reply_to, created_at) VALUES (" +
        std::string(store::kNextMessageId) + ", ?1, ?2, ?3, ?4, ?5)";
    TRY(c.execute(kInsert, m.channel_id, m.author_id, m.content, reply_to, now));
    // Must be read before the mention inserts, which would move the last rowid on.
    const std::int64_t id = c.last_insert_rowid();
    for (auto user : m.mentions) {
        // OR IGNORE lets a user listed twice count once and does not fail the send.
        TRY(c.execute(
            "INSERT OR IGNORE INTO mentions (message_id, user_id, channel_id) VALUES (?1, ?2, ?3)",
            id, user, m.channel_id));
    }
    for (const auto& attachment : m.attachments) {
        // Binds an attachment only if this author uploaded it for this channel and no message
        // holds it yet. The same id twice in one request therefore fails: the first update claims
        // it and the second changes 0 rows.
        auto changed =
            TRY(c.execute("UPDATE attachments SET message_id=?1 WHERE id=?2 AND uploader_id=?3 AND "
                          "channel_id=?4 AND message_id IS NULL",
                          id, attachment, m.author_id, m.channel_id));
        if (changed == 0) {
            return std::unexpected(error::validation("Anhang ist ungültig oder bereits verwendet"));
        }
    }
    TRY(tx.commit());
    auto stored = TRY(store::load_message(c, id));
    if (!stored) return std::unexpected(error::internal());
    return std::move(*stored);
}

namespace {

// A request that passed every check that needs no database.
struct CheckedSend {
    // Its mentions are still empty at this stage; send_message fills them in after the lookup.
    NewMessage message;
    // Echoed in the event so the sender can match it, and not passed to the transaction.
    std::optional<std::string> nonce;
};

// Steps before the first unit of work: the request, the message token, the permissions, the
// slow-mode gate (which records its pass here), the attachment count, the text and the nonce.
Result<CheckedSend> check_send(ws::Connection& conn, const nlohmann::json& d) {
    auto req = TRY(json_in::read<SendReq>(d));
    // Taken after parsing, so a malformed request costs no token, while one refused by a later
    // check does.
    TRY(ws::take_message_token(conn));
    auto& state = *conn.state;
    const std::int64_t user = conn.user_id;
    const std::int64_t channel = req.channel_id;
    TRY(perms::require_channel(state.access, user, channel, perms::SEND_MESSAGES));
    TRY(check_slowmode(state, user, channel));
    if (!req.attachments.empty()) {
        TRY(perms::require_channel(state.access, user, channel, perms::ATTACH_FILES));
        if (req.attachments.size() > kMaxAttachments) {
            return std::unexpected(error::validation(
                "Höchstens " + std::to_string(kMaxAttachments) + " Anhänge pro Nachricht"));
        }
    }
    auto content = TRY(text::clean_text(req.content, kMaxContentChars, true, "Nachricht"));
    // Tested on the cleaned text, so input that cleans down to nothing counts as empty.
    // Attachments alone are enough for a message.
    if (content.empty() && req.attachments.empty()) {
        return std::unexpected(error::validation("Nachricht ist leer"));
    }
    CheckedSend out;
    // A long nonce is cut, not refused: of 70 characters the first 64 come back in the event.
    if (req.nonce) out.nonce = std::string(utf8::prefix(*req.nonce, kMaxNonceChars));
    // Filled by position, so the order must match NewMessage; the empty braces stand for the
    // mentions. The attachments are moved out here, after their last check.
    out.message =
        NewMessage{channel, user, std::move(content), req.reply_to, {}, std::move(req.attachments)};
    return out;
}

}  // namespace

boost::asio::awaitable<Result<void>> check_block(std::shared_ptr<ServerState> state,
                                                 std::int64_t user, std::int64_t channel) {
    // No peer means there is nobody whose block could matter, and the database is left alone.
    auto peer = perms::dm_peer(state->access, user, channel);
    if (!peer) co_return Result<void>{};
    CO_TRY_AWAIT(blocked, ops_social::is_blocked_task(state->db, user, *peer));
    if (*blocked) co_return std::unexpected(error::make(ErrorKind::Blocked, kBlockedMessage));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<ChatMessage>> load_message_or_not_found(const db::Db& db,
                                                                      std::int64_t id) {
    // The result is nested: an outer error is a failed read, an empty optional is a missing
    // message, and only the inner value is the record.
    auto work = [id](db::Sql& c) { return store::load_message(c, id); };
    CO_TRY_AWAIT(found, db::call(db, std::move(work)));
    if (!*found) co_return std::unexpected(error::not_found("Nachricht"));
    co_return std::move(**found);
}

boost::asio::awaitable<Result<nlohmann::json>> send_message(ws::Connection& conn,
                                                            nlohmann::json d) {
    auto checked = CO_TRY(check_send(conn, d));
    auto state = conn.state;
    // Kept separately because the message is moved into the unit of work before the event needs
    // the channel.
    const std::int64_t channel = checked.message.channel_id;

    CO_TRY_AWAIT(block, check_block(state, conn.user_id, channel));
    std::string text = checked.message.content;
    CO_TRY_AWAIT(mentioned, resolve_mentions(conn, channel, std::move(text)));
    checked.message.mentions = std::move(*mentioned);

    // Sends wait for the next grouped commit; the event goes out right after it, in commit
    // order. The answer reuses the record rendered for the event and, for a request with an
    // id, is queued right behind the group's events, so it leaves in the same write.
    struct Answer {
        // Shared between this coroutine and the announce callback, which fills it in before the
        // coroutine reads it.
        nlohmann::json record;
        std::optional<std::uint64_t> re;
        hub::OutboxSender to;  // empty: the session queues the answer
        bool queued = false;
    };
    auto answer = std::make_shared<Answer>();
    if (conn.request_id && conn.answers) {
        answer->re = conn.request_id;
        answer->to = *conn.answers;
    }
    auto work = [m = std::move(checked.message)](db::Sql& c) { return send_message_task(c, m); };
    auto announce = [state, channel, answer, nonce = std::move(checked.nonce)](
                        const ChatMessage& stored, db::GroupScope& group) {
        // Runs with the record as stored, so event and reply agree. The payload is joined as text
        // to avoid rendering the record twice: a record {"id":5} with nonce "a" becomes
        // {"message":{"id":5},"nonce":"a"}, and without a nonce the value is null.
        answer->record = forms::serialize_message(stored);
        const std::string record = frames::render(answer->record);
        std::string payload = "{\"message\":" + record + ",\"nonce\":";
        payload += nonce ? frames::render(*nonce) : std::string("null");
        payload += '}';
        auto frame = frames::event_frame_rendered(frames::ev::kMessageCreated, payload);
        // The group's events go out together once all are rendered, and the writers are
        // woken once for all of them.
        auto& wakes = group.shared<hub::WakeList>();
        auto& batch = group.shared<hub::ChannelBatch>();
        batch.to_channel(state->hub, state->access, channel, std::move(frame), wakes);
        if (answer->to) {
            batch.answer(
                std::move(answer->to), frames::reply_frame_rendered(answer->re, record), wakes,
                [answer](hub::PutResult put) { answer->queued = put == hub::PutResult::Queued; });
        }
    };
    CO_TRY_AWAIT(stored, db::call_grouped(state->db, std::move(work), std::move(announce)));
    // Set only when the reply really got into the outbox, so the session does not answer again;
    // otherwise the returned record is still to be sent.
    if (answer->queued) conn.answered = true;
    co_return std::move(answer->record);
}

std::uint64_t page_size(std::optional<std::uint64_t> limit) {
    if (!limit) return kDefaultPageSize;
    // The lower bound matters to history_page too: with size 0 an empty page would count as full
    // and report more.
    return std::clamp<std::uint64_t>(*limit, 1, kMaxPageSize);
}

Result<HistoryPage> history_page(db::Sql& c, std::int64_t user, std::int64_t channel,
                                 std::optional<std::int64_t> before,
                                 std::optional<std::int64_t> after, std::uint64_t size) {
    // Stays 0 when the user has no dm_members row for the channel, as in ordinary channels.
    std::int64_t cleared = 0;
    if (auto row = TRY(
            c.query_row("SELECT cleared_before FROM dm_members WHERE user_id=?1 AND channel_id=?2",
                        user, channel))) {
        cleared = TRY(row->int64(0));
    }
    const auto limit = static_cast<std::int64_t>(size);
    HistoryPage page;
    // If both bounds are given, after wins and before is ignored. With after 10 and a clear mark
    // of 40, the page starts at ids above 40.
    if (after) {
        // A forward page starts past the cleared part, so it never comes back empty while
        // reporting more.
        page.messages = TRY(store::query_messages(
            c, " WHERE m.channel_id=?1 AND m.id > ?2 ORDER BY m.id ASC LIMIT ?3", channel,
            std::max(*after, cleared), limit));
    } else {
        // Descending order makes the limit keep the messages nearest to before; the reverse then
        // restores ascending order. Without before, the largest id bound yields the newest page.
        page.messages = TRY(store::query_messages(
            c, " WHERE m.channel_id=?1 AND m.id < ?2 ORDER BY m.id DESC LIMIT ?3", channel,
            before.value_or(std::numeric_limits<std::int64_t>::max()), limit));
        std::reverse(page.messages.begin(), page.messages.end());
    }
    const std::size_t fetched = page.messages.size();
    // Needed for backward pages, whose query knows nothing of the clear mark. It comes after
    // fetched is counted and before hydration, so no work goes into hidden messages.
    std::erase_if(page.messages, [&](const ChatMessage& m) { return m.id <= cleared; });
    const std::size_t kept = page.messages.size();
    TRY(store::hydrate_messages(c, page.messages));
    // A short page means the end. A full backward page that lost messages to the clear mark also
    // ends there, since older ones are hidden too: 50 fetched and 20 kept gives false, 50 and 50
    // gives true.
    page.has_more = fetched == size && (kept == fetched || after.has_value());
    return page;
}

boost::asio::awaitable<Result<nlohmann::json>> message_history(ws::Connection& conn,
                                                               nlohmann::json d) {
    auto req = CO_TRY(json_in::read<HistoryReq>(d));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    // Checked before any database work, so a user who may not view the channel causes no read.
    CO_TRY(perms::require_channel(state->access, user, req.channel_id, perms::VIEW_CHANNEL));
    const auto size = page_size(req.limit);
    auto work = [user, req, size](db::Sql& c) {
        return history_page(c, user, req.channel_id, req.before, req.after, size);
    };
    // A page only reads: on the read-only connection, beside the sends.
    CO_TRY_AWAIT(page, db::read_call(state->db, std::move(work)));
    co_return nlohmann::json{{"has_more", page->has_more},
                             {"messages", forms::message_list_json(page->messages)}};
}

}  // namespace kestrum::ops_chat
