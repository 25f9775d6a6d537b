// The light operations on messages: reactions, pins and polls. Each tells the channel's
// viewers what changed; in a direct message across a block they refuse to reach the other side.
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

namespace kestrum::ops_react {

inline constexpr std::int64_t kMaxDistinctReactions = 20;
inline constexpr std::int64_t kPinListLimit = 50;
inline constexpr std::size_t kMaxQuestionChars = 300;
inline constexpr std::size_t kMaxAnswerChars = 80;
inline constexpr std::size_t kMinPollAnswers = 2;
inline constexpr std::size_t kMaxPollAnswers = 10;
inline constexpr std::int64_t kMaxPollHours = 336;
inline constexpr std::int64_t kHourMs = 3'600'000;

// "reaction.add" / "reaction.remove" d: {message_id, emoji} or both as an array.
struct ReactionReq {
    std::int64_t message_id = 0;
    std::string emoji;

    static constexpr std::string_view json_name = "ReactionReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("message_id", &ReactionReq::message_id),
                          json_in::field("emoji", &ReactionReq::emoji)};
    }
};

// "message.pin" d: {message_id, pinned} or both as an array.
struct PinReq {
    std::int64_t message_id = 0;
    bool pinned = false;

    static constexpr std::string_view json_name = "PinReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("message_id", &PinReq::message_id),
                          json_in::field("pinned", &PinReq::pinned)};
    }
};

// "message.pins" d: {channel_id} or [channel_id].
struct PinsReq {
    std::int64_t channel_id = 0;

    static constexpr std::string_view json_name = "PinsReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &PinsReq::channel_id)};
    }
};

// "poll.create" d: {channel_id, question, options, multi?, hours?}; the array form may leave
// out the last two.
struct PollCreate {
    std::int64_t channel_id = 0;
    std::string question;
    std::vector<std::string> options;
    bool multi = false;
    std::int64_t hours = 0;

    static constexpr std::string_view json_name = "PollCreate";
    static constexpr bool json_array_form = true;
    static constexpr std::size_t json_min_elements = 3;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("channel_id", &PollCreate::channel_id),
                          json_in::field("question", &PollCreate::question),
                          json_in::field("options", &PollCreate::options),
                          json_in::optional_field("multi", &PollCreate::multi),
                          json_in::optional_field("hours", &PollCreate::hours)};
    }
};

// "poll.vote" d: {message_id, options: answer indexes} or both as an array.
struct PollVote {
    std::int64_t message_id = 0;
    std::vector<std::uint64_t> options;

    static constexpr std::string_view json_name = "PollVote";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("message_id", &PollVote::message_id),
                          json_in::field("options", &PollVote::options)};
    }
};

// "poll.end" d: {message_id} or [message_id].
struct IdOnly {
    std::int64_t message_id = 0;

    static constexpr std::string_view json_name = "IdOnly";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("message_id", &IdOnly::message_id)};
    }
};

// Adds (count check, then insert-or-ignore) or removes the user's reaction; true when a row
// changed.
Result<bool> reaction_task(db::Sql& c, std::int64_t message, std::int64_t user,
                           const std::string& emoji, bool added);
// Sets or clears the pin time; the reloaded message, none when it is gone.
Result<std::optional<ChatMessage>> pin_message_task(db::Sql& c, std::int64_t message, bool pinned);
// The 50 most recently pinned messages of the channel, newest pin first.
Result<std::vector<ChatMessage>> list_pins_task(db::Sql& c, std::int64_t channel);

// A poll that passed every check, ready to be stored.
struct NewPoll {
    std::int64_t channel_id = 0;
    std::int64_t author_id = 0;
    std::string question;
    std::vector<std::string> options;
    bool multi = false;
    std::optional<std::int64_t> ends_at;
};
// The question and answers cleaned and counted, the end time settled from now_ms.
Result<NewPoll> check_poll(const PollCreate& req, std::int64_t author, std::int64_t now_ms);
// One transaction: the message and its poll row; then the stored message.
Result<std::optional<ChatMessage>> create_poll_task(db::Sql& c, const NewPoll& poll);
// One transaction replacing the user's votes; then the stored message.
Result<std::optional<ChatMessage>> vote_poll_task(db::Sql& c, std::int64_t message,
                                                  std::int64_t user,
                                                  const std::vector<std::uint64_t>& options);
// Sets the end to now unless the poll has ended already; then the stored message.
Result<std::optional<ChatMessage>> end_poll_task(db::Sql& c, std::int64_t message);

// The operations; each answers as its request type describes, events go to every viewer.
boost::asio::awaitable<Result<nlohmann::json>> toggle_reaction(ws::Connection& conn,
                                                               nlohmann::json d, bool added);
boost::asio::awaitable<Result<nlohmann::json>> add_reaction(ws::Connection& conn, nlohmann::json d);
boost::asio::awaitable<Result<nlohmann::json>> remove_reaction(ws::Connection& conn,
                                                               nlohmann::json d);
boost::asio::awaitable<Result<nlohmann::json>> pin_message(ws::Connection& conn, nlohmann::json d);
boost::asio::awaitable<Result<nlohmann::json>> list_pins(ws::Connection& conn, nlohmann::json d);
boost::asio::awaitable<Result<nlohmann::json>> create_poll(ws::Connection& conn, nlohmann::json d);
boost::asio::awaitable<Result<nlohmann::json>> vote_poll(ws::Connection& conn, nlohmann::json d);
boost::asio::awaitable<Result<nlohmann::json>> end_poll(ws::Connection& conn, nlohmann::json d);

}  // namespace kestrum::ops_react
