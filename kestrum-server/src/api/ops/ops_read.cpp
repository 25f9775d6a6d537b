/*
 * Searches messages, lists mentions, stores read marks and relays typing notices. A handler parses
 * its request, settles from the access cache what the caller may reach, and only then hands a task
 * to the database. The search and mention tasks trust the channel scope they are given and check
 * no permission themselves, so the scope has to be worked out first. Notices to other connections
 * go out after the database has answered, because they carry what was stored or depend on what was
 * looked up.
 */
#include "api/ops/ops_read.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include "api/forms.hpp"
#include "api/ops/ops_chat.hpp"
#include "api/ops/ops_social.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_read {

namespace {

// A letter or digit in the Unicode sense, "-" or "_".
bool term_char(char32_t c) {
    // A double quote never passes this test, which lets match_expression put a term between quotes
    // without escaping it.
    if (c == '-' || c == '_') return true;
    // The marker for undecodable bytes is turned away before the cast, so ICU is asked only about
    // decoded characters.
    if (c == utf8::kInvalid) return false;
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    // Number characters are not alphabetic, so they are admitted by category; besides plain digits
    // this takes in letter numbers such as "Ⅳ" and others such as "²".
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Counts decoded characters instead of bytes: "für" has four bytes and counts as 3. The loop moves
// on by the decoded length, so it relies on that length being at least 1.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += utf8::decode_at(s, i).len;
    return n;
}

// Runs `sql`, binding ?1 and then the scope's ids to the "?" after it.
template <class First>
Result<std::vector<ChatMessage>> run_in_scope(db::Sql& c, const std::string& sql,
                                              const First& first,
                                              const std::vector<std::int64_t>& scope) {
    auto st = TRY(c.prepare(sql));
    TRY(st.bind(1, first));
    // SQLite gives a bare "?" the number after the highest one used so far, so ?1 must stand
    // before the scope's list in the SQL text. A scope of {7, 9} then binds 7 to parameter 2 and 9
    // to parameter 3.
    for (std::size_t i = 0; i < scope.size(); ++i) {
        TRY(st.bind(static_cast<int>(i + 2), scope[i]));
    }
    return store::detail::read_message_rows(st);
}

// Runs the message SELECT with `tail`, binding ?1 and then the scope's ids to the "?" after it.
template <class First>
Result<std::vector<ChatMessage>> query_in_scope(db::Sql& c, const std::string& tail,
                                                const First& first,
                                                const std::vector<std::int64_t>& scope) {
    std::string sql(store::kMessageSelect);
    sql += tail;
    return run_in_scope(c, sql, first, scope);
}

// The caller's scope without a channel: every channel visible now.
std::vector<std::int64_t> visible_now(const ServerState& state, std::int64_t user) {
    // The ids are returned by value and the cache is let go on return, so nothing is held while
    // the caller waits for the database. The query works with what was visible at this moment.
    auto cache = state.access.read();
    return store::visible_channels(*cache, user);
}

}  // namespace

// Only white space separates words; other unwanted characters vanish without splitting. "C++ don't
// foo-bar" gives "C", "dont" and "foo-bar", and a word of punctuation alone gives nothing.
std::vector<std::string> search_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::string word;
    auto finish_word = [&] {
        if (!word.empty() && terms.size() < kMaxSearchTerms) terms.push_back(word);
        word.clear();
    };
    // The index moves at the end of the body by the length of the decoded character. The walk also
    // ends as soon as the last allowed term is stored, however long the rest of the query is.
    for (std::size_t i = 0; i < query.size() && terms.size() < kMaxSearchTerms;) {
        auto d = utf8::decode_at(query, i);
        if (d.cp != utf8::kInvalid && text::is_white_space(d.cp)) {
            finish_word();
        } else if (term_char(d.cp)) {
            word.append(query.substr(i, d.len));
        }
        i += d.len;
    }
    // Stores a last word that no white space follows. After an early stop the word is already
    // empty, so no extra term can slip in.
    finish_word();
    return terms;
}

// The terms foo and NOT become "foo"* "NOT"* with the quotes included. Quoting keeps FTS5 from
// reading a word as an operator or a hyphen as syntax, and the space between phrases means that
// both must match.
std::string match_expression(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& t : terms) {
        if (!out.empty()) out += ' ';
        out += '"';
        out += t;
        out += "\"*";
    }
    return out;
}

Result<std::vector<ChatMessage>> search_task(db::Sql& c, std::int64_t user, std::string_view query,
                                             const std::vector<std::int64_t>& scope) {
    std::vector<ChatMessage> found;
    const auto terms = search_terms(query);
    // A query like "!?" leaves no terms, and a user may see no channel at all; both give an empty
    // result without touching the index. In the statement below, CROSS JOIN stops SQLite from
    // reordering the tables, which keeps the index as the outer loop.
    if (!terms.empty() && !scope.empty()) {
        // The full-text index yields its matches newest first without sorting them, so the
        // walk stops at the 50th one in scope instead of collecting every match first.
        const std::string sql =
            std::string(store::kMessageColumns) +
            "    FROM messages_fts CROSS JOIN messages m ON m.id = messages_fts.rowid\n"
            "    LEFT JOIN messages r ON r.id = m.reply_to\n"
            "    WHERE messages_fts MATCH ?1 AND m.channel_id IN (" +
            store::sql_placeholders(scope.size()) +
            ")\n    ORDER BY messages_fts.rowid DESC LIMIT " + std::to_string(kSearchLimit);
        // The expression is bound as a value; only the placeholders and the limit are put into the
        // SQL text.
        found = TRY(run_in_scope(c, sql, match_expression(terms), scope));
        TRY(store::hydrate_messages(c, found));
    }
    std::unordered_map<std::int64_t, std::int64_t> cleared;
    auto st = TRY(c.prepare(
        "SELECT channel_id, cleared_before FROM dm_members WHERE user_id=?1 AND cleared_before > "
        "0"));
    TRY(st.bind_all(user));
    while (TRY(st.step())) cleared[TRY(st.int64(0))] = TRY(st.int64(1));
    // The mark itself counts as cleared: with a mark of 100, message 100 is dropped and 101 stays.
    // Messages of channels without a mark are untouched.
    if (!cleared.empty()) {
        std::erase_if(found, [&](const ChatMessage& m) {
            auto it = cleared.find(m.channel_id);
            return it != cleared.end() && m.id <= it->second;
        });
    }
    return found;
}

Result<std::vector<ChatMessage>> mentions_task(db::Sql& c, std::int64_t user,
                                               const std::vector<std::int64_t>& scope,
                                               std::uint64_t size) {
    if (scope.empty()) return std::vector<ChatMessage>{};
    // The size is an integer from 1 to 100, never text from the request.
    const std::string tail =
        " WHERE m.id IN (SELECT message_id FROM mentions WHERE user_id=?1) AND m.channel_id IN (" +
        store::sql_placeholders(scope.size()) + ") ORDER BY m.id DESC LIMIT " +
        std::to_string(std::clamp<std::uint64_t>(size, 1, ops_chat::kMaxPageSize));
    // The subquery tests membership, so a message appears once even if several mention rows match
    // it. The clamp in the tail turns a size of 0 into 1, so the limit is never zero.
    auto found = TRY(query_in_scope(c, tail, user, scope));
    TRY(store::hydrate_messages(c, found));
    return found;
}

Result<std::int64_t> ack_task(db::Sql& c, std::int64_t user, std::int64_t channel,
                              std::int64_t message, bool exact) {
    // An account deleted meanwhile gets no read state back, and its peer no read notice.
    TRY(ops_social::require_not_deleted(c, user));
    // With a stored mark of 90, a request for 70 leaves 90 in place and returns 90. An
    // acknowledgement that arrives late therefore cannot undo a newer one.
    constexpr std::string_view kForward =
        "INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (?1, ?2, ?3)\n"
        "         ON CONFLICT(user_id, channel_id) DO UPDATE SET last_read_id = "
        "max(last_read_id, excluded.last_read_id) RETURNING last_read_id";
    // Here the request for 70 replaces the 90, which marking messages as unread needs.
    constexpr std::string_view kExact =
        "INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (?1, ?2, ?3)\n"
        "         ON CONFLICT(user_id, channel_id) DO UPDATE SET last_read_id = "
        "excluded.last_read_id RETURNING last_read_id";
    // RETURNING yields a row for the insert and for the update alike, so a missing row is an
    // internal error and not a case of "nothing changed".
    auto row = TRY(c.query_row(exact ? kExact : kForward, user, channel, message));
    if (!row) return std::unexpected(error::internal());
    return TRY(row->int64(0));
}

Result<std::optional<std::int64_t>> read_notice_target(db::Sql& c, std::int64_t user,
                                                       std::int64_t channel) {
    std::vector<std::int64_t> members;
    auto st = TRY(c.prepare("SELECT user_id FROM dm_members WHERE channel_id=?1"));
    TRY(st.bind_all(channel));
    while (TRY(st.step())) members.push_back(TRY(st.int64(0)));
    // A channel without member rows and a group of three both end here. Having nobody to tell is a
    // normal result, not an error.
    if (members.size() != 2) return std::optional<std::int64_t>{};
    if (!TRY(store::read_receipts_enabled(c, user))) return std::optional<std::int64_t>{};
    auto peer = std::ranges::find_if(members, [&](std::int64_t m) { return m != user; });
    if (peer == members.end()) return std::optional<std::int64_t>{};
    if (!TRY(store::read_receipts_enabled(c, *peer))) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{*peer};
}

boost::asio::awaitable<Result<nlohmann::json>> search_messages(ws::Connection& conn,
                                                               nlohmann::json d) {
    auto req = CO_TRY(json_in::read<SearchReq>(d));
    // The limit is measured in characters, so 200 umlauts pass although they take 400 bytes.
    if (count_chars(req.query) > kMaxQueryChars) {
        co_return std::unexpected(error::validation("Suchbegriff ist zu lang"));
    }
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    std::vector<std::int64_t> scope;
    if (req.channel_id) {
        CO_TRY(perms::require_channel(state->access, user, *req.channel_id, perms::VIEW_CHANNEL));
        scope.push_back(*req.channel_id);
    } else {
        scope = visible_now(*state, user);
    }
    // The work owns the query and the scope. search_task sees the query only as a view, which
    // stays valid because the closure holds the string.
    auto work = [user, query = std::move(req.query), scope = std::move(scope)](db::Sql& c) {
        return search_task(c, user, query, scope);
    };
    // On the read-only connection: a long search holds up no send.
    CO_TRY_AWAIT(found, db::read_call(state->db, std::move(work)));
    co_return nlohmann::json{{"messages", forms::message_list_json(*found)}};
}

boost::asio::awaitable<Result<nlohmann::json>> list_mentions(ws::Connection& conn,
                                                             nlohmann::json d) {
    auto req = CO_TRY(json_in::read<MentionListReq>(d));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    auto scope = visible_now(*state, user);
    const auto size = ops_chat::page_size(req.limit);
    auto work = [user, size, scope = std::move(scope)](db::Sql& c) {
        return mentions_task(c, user, scope, size);
    };
    CO_TRY_AWAIT(found, db::call(state->db, std::move(work)));
    co_return nlohmann::json{{"messages", forms::message_list_json(*found)}};
}

boost::asio::awaitable<Result<nlohmann::json>> ack_channel(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<AckReq>(d));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    CO_TRY(perms::require_channel(state->access, user, req.channel_id, perms::VIEW_CHANNEL));
    // The request's unread flag becomes `exact`, the only form that can move a mark back.
    auto work = [user, req](db::Sql& c) {
        return ack_task(c, user, req.channel_id, req.message_id, req.unread);
    };
    CO_TRY_AWAIT(stored, db::call(state->db, std::move(work)));
    // The other devices learn the stored mark, which the forward-only form can keep higher
    // than the requested one, so none of them steps back.
    auto mirror = hub::event_frame(frames::ev::kReadStateUpdate,
                                   {{"channel_id", req.channel_id}, {"message_id", *stored}});
    hub::send_to_user_except(state->hub, user, conn.conn_id, mirror);
    // Setting the mark back is not reading, so the peer hears nothing of it.
    if (req.unread) co_return nlohmann::json::object();

    // The read notice is best effort: its failure is logged where it happens and the mark
    // stays acknowledged.
    const std::int64_t channel = req.channel_id;
    auto notice = [user, channel](db::Sql& c) { return read_notice_target(c, user, channel); };
    auto target = co_await db::call(state->db, std::move(notice));
    // The first test is for a failed lookup, the second for having nobody to tell; hence the
    // double dereference below.
    if (target && *target) {
        auto frame =
            hub::event_frame(frames::ev::kDmRead,
                             {{"channel_id", channel}, {"message_id", *stored}, {"user_id", user}});
        hub::send_to_user(state->hub, **target, frame);
    }
    co_return nlohmann::json::object();
}

boost::asio::awaitable<Result<nlohmann::json>> typing(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<TypingReq>(d));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    const std::int64_t channel = req.channel_id;
    CO_TRY(perms::require_channel(state->access, user, channel, perms::SEND_MESSAGES));
    // Across a block in a direct message the notice would reach only the other side.
    if (auto peer = perms::dm_peer(state->access, user, channel)) {
        CO_TRY_AWAIT(blocked, ops_social::is_blocked_task(state->db, user, *peer));
        // The answer is the same empty object as after a broadcast, so it does not give the block
        // away.
        if (*blocked) co_return nlohmann::json::object();
    }
    auto frame =
        hub::event_frame(frames::ev::kTyping, {{"channel_id", channel}, {"user_id", user}});
    hub::broadcast_to_channel_except_user(state->hub, state->access, channel, user, frame);
    co_return nlohmann::json::object();
}

}  // namespace kestrum::ops_read
