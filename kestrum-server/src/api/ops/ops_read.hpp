// The read side of messaging: full-text search, the list of one's mentions, read marks with
// their mirror to the user's other devices and the read notice in direct messages, and typing
// notices.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/db.hpp"
#include "storage/messages.hpp"
#include "transport/connection.hpp"

namespace kestrum::ops_read {

inline constexpr std::size_t kMaxQueryChars = 200;
inline constexpr std::size_t kMaxSearchTerms = 8;
inline constexpr std::int64_t kSearchLimit = 50;

// "message.search" d: {query, channel_id?} or [query, channel_id|null].
struct SearchReq {
    std::string query;
    std::optional<std::int64_t> channel_id;

    static constexpr std::string_view json_name = "SearchReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("query", &SearchReq::query),
                          json_in::field("channel_id", &SearchReq::channel_id)};
    }
};

// "mention.list" d: {limit?} or [] / [limit].
struct MentionListReq {
    std::optional<std::uint64_t> limit;

    static constexpr std::string_view json_name = "MentionListReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 0;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("limit", &MentionListReq::limit)};
    }
};

// "channel.ack" d: {channel_id, message_id, unread?} or two or three elements.
struct AckReq {
    std::int64_t channel_id = 0;
    std::int64_t message_id = 0;
    bool unread = false;

    static constexpr std::string_view json_name = "AckReq";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 2;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &AckReq::channel_id),
                          json_in::field("message_id", &AckReq::message_id),
                          json_in::optional_field("unread", &AckReq::unread)};
    }
};

// "typing" d: {channel_id} or [channel_id].
struct TypingReq {
    std::int64_t channel_id = 0;

    static constexpr std::string_view json_name = "TypingReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &TypingReq::channel_id)};
    }
};

// The query's words reduced to letters, digits, "-" and "_" (words left empty dropped), the
// first eight of them.
std::vector<std::string> search_terms(std::string_view query);
// The terms as an FTS5 expression: each one a quoted prefix phrase, all of them required.
std::string match_expression(const std::vector<std::string>& terms);

// The 50 newest messages of the scope matching the query, newest first, without those the
// user cleared from direct-message views (the gap is not refilled).
Result<std::vector<ChatMessage>> search_task(db::Sql& c, std::int64_t user, std::string_view query,
                                             const std::vector<std::int64_t>& scope);
// The newest messages of the scope that mention the user, at most `size`, newest first.
Result<std::vector<ChatMessage>> mentions_task(db::Sql& c, std::int64_t user,
                                               const std::vector<std::int64_t>& scope,
                                               std::uint64_t size);
// Stores the read mark (forward-only, or exactly with `exact`) and returns the stored mark.
Result<std::int64_t> ack_task(db::Sql& c, std::int64_t user, std::int64_t channel,
                              std::int64_t message, bool exact);
// The member of a two-person conversation to tell about the user's read mark: only when both
// have read receipts on.
Result<std::optional<std::int64_t>> read_notice_target(db::Sql& c, std::int64_t user,
                                                       std::int64_t channel);

// "message.search": answers {"messages"}.
boost::asio::awaitable<Result<nlohmann::json>> search_messages(ws::Connection& conn,
                                                               nlohmann::json d);
// "mention.list": answers {"messages"}.
boost::asio::awaitable<Result<nlohmann::json>> list_mentions(ws::Connection& conn,
                                                             nlohmann::json d);
// "channel.ack": answers {}; the user's other connections get "read_state.update" with the
// stored mark, the peer of a direct message "dm.read" when both allow read receipts.
boost::asio::awaitable<Result<nlohmann::json>> ack_channel(ws::Connection& conn, nlohmann::json d);
// "typing": answers {}; every other user who can view the channel gets "typing", except a
// direct-message peer across a block.
boost::asio::awaitable<Result<nlohmann::json>> typing(ws::Connection& conn, nlohmann::json d);

}  // namespace kestrum::ops_read
