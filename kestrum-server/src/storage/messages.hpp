// The message record as clients see it, with its sub-records; the shared message SELECT and
// the loaders that turn its rows into records and fill in mentions, attachments, reactions and
// polls; the user lookup by name; and the visible channel list.
// Everything on a connection runs inside the caller's unit of work.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/access.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"

namespace kestrum {

struct ReplyPreview {
    std::int64_t id = 0;
    std::int64_t author_id = 0;
    std::string content;  // whole for end-to-end content, else the first 160 characters

    friend bool operator==(const ReplyPreview&, const ReplyPreview&) = default;
};

struct MessageAttachment {
    std::string id;
    std::string filename;
    std::int64_t size = 0;
    std::string mime;

    friend bool operator==(const MessageAttachment&, const MessageAttachment&) = default;
};

struct ReactionGroup {
    std::string emoji;
    std::vector<std::int64_t> users;

    friend bool operator==(const ReactionGroup&, const ReactionGroup&) = default;
};

struct PollOption {
    std::string text;
    std::vector<std::int64_t> voters;

    friend bool operator==(const PollOption&, const PollOption&) = default;
};

struct Poll {
    std::string question;
    std::vector<PollOption> options;
    bool multi = false;
    std::optional<std::int64_t> ends_at;

    friend bool operator==(const Poll&, const Poll&) = default;
};

// Fields in the order of the event form (forms::message_form).
struct ChatMessage {
    std::int64_t id = 0;
    std::int64_t channel_id = 0;
    std::int64_t author_id = 0;
    std::string content;
    std::optional<std::int64_t> reply_to;
    std::optional<ReplyPreview> reply_preview;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> edited_at;
    std::vector<std::int64_t> mentions;
    std::vector<MessageAttachment> attachments;
    std::vector<ReactionGroup> reactions;
    std::optional<std::int64_t> pinned_at;
    std::optional<std::int64_t> forwarded_from;
    std::optional<Poll> poll;

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// A user row with its password hash (login needs the hash, mentions only the record).
struct UserWithHash {
    UserRecord user;
    std::string password_hash;
};

namespace store {

// The message joined with the message it replies to: twelve columns in the order
// read_message_row expects. Callers append a tail that begins with a blank.
#define KESTRUM_MESSAGE_COLUMNS                                                                   \
    "SELECT m.id, m.channel_id, m.author_id, m.content, m.reply_to, m.created_at, m.edited_at,\n" \
    "    r.id, r.author_id, CASE WHEN r.content LIKE 'kqe1.%' THEN r.content ELSE "               \
    "substr(r.content, 1, 160) END, m.pinned_at, m.forwarded_from\n"
inline constexpr std::string_view kMessageSelect =
    KESTRUM_MESSAGE_COLUMNS "    FROM messages m LEFT JOIN messages r ON r.id = m.reply_to";
// The same columns for a statement with a FROM of its own (tables named m and r as above).
inline constexpr std::string_view kMessageColumns = KESTRUM_MESSAGE_COLUMNS;
#undef KESTRUM_MESSAGE_COLUMNS

// The id of a new message: above every id present and above the highest id deleted while it
// was the newest (kept as the 'message_id_floor' setting by the writer connection's trigger),
// so an id once handed out is never given again. Two index lookups; use it as the VALUES
// expression for the id column.
inline constexpr std::string_view kNextMessageId =
    "(max(coalesce((SELECT max(id) FROM messages), 0), coalesce((SELECT CAST(value AS INTEGER) "
    "FROM settings WHERE key='message_id_floor'), 0)) + 1)";

// One row of the message SELECT as a record with empty lists and no poll.
Result<ChatMessage> read_message_row(const db::Stmt& row);

// The message SELECT followed by `tail`, the parameters bound to ?1..?n; the records in row
// order, not hydrated.
template <class... A>
Result<std::vector<ChatMessage>> query_messages(db::Sql& c, std::string_view tail,
                                                const A&... params);

// n question marks joined by ",".
std::string sql_placeholders(std::size_t n);

// Fills mentions, attachments, reactions and polls of every record: one statement per table
// for the whole list (five at most, four without polls), none for an empty list.
Result<void> hydrate_messages(db::Sql& c, std::vector<ChatMessage>& messages);

// The hydrated message, or none when no message has the id.
Result<std::optional<ChatMessage>> load_message(db::Sql& c, std::int64_t id);

// The account of this name (compared without regard to ASCII case) unless it is deleted.
Result<std::optional<UserWithHash>> user_by_username(db::Sql& c, std::string_view username);

// The ids of every cached channel (text, voice, DM) the user may view; the caller holds the
// cache's read lock. The order carries no meaning.
std::vector<std::int64_t> visible_channels(const AccessCache& cache, std::int64_t user);

// ------------------------------------------------------------------------------------------

namespace detail {
Result<std::vector<ChatMessage>> read_message_rows(db::Stmt& st);
}

template <class... A>
Result<std::vector<ChatMessage>> query_messages(db::Sql& c, std::string_view tail,
                                                const A&... params) {
    std::string sql(kMessageSelect);
    sql += tail;
    auto st = TRY(c.prepare(sql));
    TRY(st.bind_all(params...));
    return detail::read_message_rows(st);
}

}  // namespace store

}  // namespace kestrum
