// The messaging operations of the WebSocket protocol: sending and history so far, with the
// gates and helpers the later message operations share (slow mode, mention resolution, the
// message.updated frame).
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
#include "hub/frames.hpp"
#include "storage/db.hpp"
#include "storage/messages.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct SlowModeMap;
struct ServerState;
}  // namespace kestrum

namespace kestrum::ops_chat {

inline constexpr std::size_t kMaxAttachments = 10;
inline constexpr std::size_t kMaxContentChars = 4000;
inline constexpr std::size_t kMaxNonceChars = 64;
inline constexpr std::size_t kSlowModeMapLimit = 50000;
inline constexpr std::uint64_t kDefaultPageSize = 50;
inline constexpr std::uint64_t kMaxPageSize = 100;
inline constexpr std::string_view kBlockedMessage = "Nachricht kann nicht zugestellt werden";

// "message.send" d: {channel_id, content?, reply_to?, attachments?, nonce?} or all five as an
// array.
struct SendReq {
    std::int64_t channel_id = 0;
    std::string content;
    std::optional<std::int64_t> reply_to;
    std::vector<std::string> attachments;
    std::optional<std::string> nonce;

    static constexpr std::string_view json_name = "SendReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &SendReq::channel_id),
                          json_in::optional_field("content", &SendReq::content),
                          json_in::field("reply_to", &SendReq::reply_to),
                          json_in::optional_field("attachments", &SendReq::attachments),
                          json_in::field("nonce", &SendReq::nonce)};
    }
};

// "message.history" d: {channel_id, before?, after?, limit?} or all four as an array.
struct HistoryReq {
    std::int64_t channel_id = 0;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
    std::optional<std::uint64_t> limit;

    static constexpr std::string_view json_name = "HistoryReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &HistoryReq::channel_id),
                          json_in::field("before", &HistoryReq::before),
                          json_in::field("after", &HistoryReq::after),
                          json_in::field("limit", &HistoryReq::limit)};
    }
};

// The slow-mode gate: passes without recording for an unknown channel, a channel without slow
// mode and holders of MANAGE_MESSAGES; otherwise refuses with the seconds left (rounded up)
// or records the pass now.
Result<void> check_slowmode(const AccessCacheCell& access, SlowModeMap& slow_mode,
                            std::int64_t user, std::int64_t channel);
Result<void> check_slowmode(ServerState& state, std::int64_t user, std::int64_t channel);

// The ids of the active accounts mentioned in the text that may view the channel, in order
// of first appearance; no database access for a text without candidates.
boost::asio::awaitable<Result<std::vector<std::int64_t>>> resolve_mentions(ws::Connection& conn,
                                                                           std::int64_t channel,
                                                                           std::string text);

// What the send transaction writes.
struct NewMessage {
    std::int64_t channel_id = 0;
    std::int64_t author_id = 0;
    std::string content;
    std::optional<std::int64_t> reply_to;
    std::vector<std::int64_t> mentions;
    std::vector<std::string> attachments;
};
// One transaction: the reply check, the message, its mentions and attachment bindings; then
// the stored message read back.
Result<ChatMessage> send_message_task(db::Sql& c, const NewMessage& m);

// One history page in ascending id order.
struct HistoryPage {
    std::vector<ChatMessage> messages;
    bool has_more = false;
};
// The page size for a requested limit: absent 50, 0 gives 1, above 100 gives 100.
std::uint64_t page_size(std::optional<std::uint64_t> limit);
// The page of the channel as `user` sees it (direct-message clear marks applied).
Result<HistoryPage> history_page(db::Sql& c, std::int64_t user, std::int64_t channel,
                                 std::optional<std::int64_t> before,
                                 std::optional<std::int64_t> after, std::uint64_t size);

// The block rule: in a direct-message channel with another member, a block by either of the
// two refuses with BLOCKED kBlockedMessage. Checks nothing in other channels.
boost::asio::awaitable<Result<void>> check_block(std::shared_ptr<ServerState> state,
                                                 std::int64_t user, std::int64_t channel);

// The message, read in one unit of work of its own, or NOT_FOUND "Nachricht".
boost::asio::awaitable<Result<ChatMessage>> load_message_or_not_found(const db::Db& db,
                                                                      std::int64_t id);

// {"ev":"message.updated","d":record in field order}, compact, rendered once for all receivers.
frames::Frame message_updated_frame(const ChatMessage& message);

// "message.send": answers the stored message; every viewer gets "message.created" first.
boost::asio::awaitable<Result<nlohmann::json>> send_message(ws::Connection& conn, nlohmann::json d);
// "message.history": answers {"has_more", "messages"}.
boost::asio::awaitable<Result<nlohmann::json>> message_history(ws::Connection& conn,
                                                               nlohmann::json d);

}  // namespace kestrum::ops_chat
