// Forwarding a copy of a message (text and attachment files under new ids) into another
// channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/db.hpp"
#include "storage/messages.hpp"
#include "transport/connection.hpp"

namespace kestrum::ops_forward {

inline constexpr std::string_view kPollForwardRefused =
    "Umfragen können nicht weitergeleitet werden";
inline constexpr std::string_view kUploadsDisabled =
    "Dateiuploads sind auf diesem Server deaktiviert";
inline constexpr std::string_view kStorageExhausted = "Speicherplatz des Servers ist erschöpft";

// "message.forward" d: {message_id, channel_id} or both as an array.
struct ForwardReq {
    std::int64_t message_id = 0;
    std::int64_t channel_id = 0;

    static constexpr std::string_view json_name = "ForwardReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("message_id", &ForwardReq::message_id),
                          json_in::field("channel_id", &ForwardReq::channel_id)};
    }
};

// One transaction: the copy as a new message of `user` in `target` with one attachment row per
// new id (same order as the source's attachments); then the record read back. `committed`
// tells the caller whether the copied files now belong to a stored message.
Result<ChatMessage> forward_message_task(db::Sql& c, const ChatMessage& source,
                                         const std::vector<std::string>& new_ids,
                                         std::int64_t target, std::int64_t user, bool& committed);

// "message.forward": answers the new record; the target's viewers get "message.created".
boost::asio::awaitable<Result<nlohmann::json>> forward_message(ws::Connection& conn,
                                                               nlohmann::json d);

}  // namespace kestrum::ops_forward
