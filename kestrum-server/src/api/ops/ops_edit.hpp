// Changing messages after they were sent: editing one's own text and deleting a message with
// its attachment rows and files.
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

namespace kestrum::ops_edit {

inline constexpr std::string_view kEditOthersDenied =
    "Nur eigene Nachrichten können bearbeitet werden";

// "message.edit" d: {message_id, content} or both as an array.
struct EditReq {
    std::int64_t message_id = 0;
    std::string content;

    static constexpr std::string_view json_name = "EditReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("message_id", &EditReq::message_id),
                          json_in::field("content", &EditReq::content)};
    }
};

// "message.delete" d: {message_id} or [message_id].
struct IdReq {
    std::int64_t message_id = 0;

    static constexpr std::string_view json_name = "IdReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("message_id", &IdReq::message_id)};
    }
};

// One transaction: the new text, the edit time and the mention rows replaced; then the record
// read back. A message gone meanwhile gives NOT_FOUND "Nachricht nicht gefunden".
Result<ChatMessage> edit_message_task(db::Sql& c, std::int64_t message, const std::string& text,
                                      const std::vector<std::int64_t>& mentions);

// One transaction: the attachment rows, then the message (mentions, reactions, poll and votes
// go by the cascades, the search entry by the trigger). Answers the removed attachment ids.
Result<std::vector<std::string>> delete_message_task(db::Sql& c, std::int64_t message);

// "message.edit": answers the changed record; the channel's viewers get "message.updated".
boost::asio::awaitable<Result<nlohmann::json>> edit_message(ws::Connection& conn, nlohmann::json d);
// "message.delete": answers {}; the channel's viewers get "message.deleted".
boost::asio::awaitable<Result<nlohmann::json>> delete_message(ws::Connection& conn,
                                                              nlohmann::json d);

}  // namespace kestrum::ops_edit
