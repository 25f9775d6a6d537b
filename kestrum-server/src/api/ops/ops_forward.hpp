// Forwarding a copy of a message (text and attachment files under new ids) into another
// channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/db.hpp"
#include "storage/messages.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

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

// Copies the stored files of `source_ids` to fresh ids, in order: each copy created 0600 and
// exclusively, written, synced; then the folder synced. Answers the new ids. On any failure
// the copies made so far are removed: a missing source gives NOT_FOUND "Anhang nicht
// gefunden", any other file-system failure the answer of error::from_io_error. Blocks; call it
// on the blocking pool.
Result<std::vector<std::string>> copy_attachment_files(const ServerState& state,
                                                       const std::vector<std::string>& source_ids);

// Tests: called with the index of each copy once its new file exists; a returned error makes
// that copy fail with it. An empty function removes the hook.
void set_copy_hook_for_testing(std::function<std::error_code(std::size_t)> hook);

// "message.forward": answers the new record; the target's viewers get "message.created".
boost::asio::awaitable<Result<nlohmann::json>> forward_message(ws::Connection& conn,
                                                               nlohmann::json d);

}  // namespace kestrum::ops_forward
