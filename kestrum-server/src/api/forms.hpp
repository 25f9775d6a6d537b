// JSON forms of the shared records as they travel to clients, each built in one place. A
// form built as nlohmann::json comes out with its keys sorted (answers and generic payloads);
// the same form built as nlohmann::ordered_json keeps the record's field order (events).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "storage/messages.hpp"
#include "storage/settings.hpp"
#include "storage/store.hpp"

namespace kestrum::forms {

// {"color","id","is_default","name","permissions","position"}; permissions unsigned.
nlohmann::json serialize_role(const Role& role);
// {"category_id","id","kind","last_message_id","name","position","slowmode","topic",
// "user_limit"}; the optional ids are null when absent.
nlohmann::json serialize_channel(const Channel& channel);
// The mode's JSON text: "closed", "invite", "approval" or "open".
nlohmann::json registration_mode_value(RegistrationMode mode);

// The message record in the field order of ChatMessage; "poll" only when the message has one.
// Built for nlohmann::json and nlohmann::ordered_json.
template <class Json>
Json message_form(const ChatMessage& message);

// The answer form: keys in ascending order.
inline nlohmann::json serialize_message(const ChatMessage& message) {
    return message_form<nlohmann::json>(message);
}
// The records' answer forms as one array, in list order.
nlohmann::json message_list_json(const std::vector<ChatMessage>& messages);

}  // namespace kestrum::forms
