// JSON forms of the shared records as they travel to clients (generic values: keys sorted).
#pragma once

#include <nlohmann/json.hpp>

#include "storage/settings.hpp"
#include "storage/store.hpp"

namespace kestrum::types {

// {"color","id","is_default","name","permissions","position"}; permissions unsigned.
nlohmann::json serialize_role(const Role& role);
// {"category_id","id","kind","last_message_id","name","position","slowmode","topic",
// "user_limit"}; the optional ids are null when absent.
nlohmann::json serialize_channel(const Channel& channel);
// The mode's JSON text: "closed", "invite", "approval" or "open".
nlohmann::json registration_mode_value(RegistrationMode mode);

}  // namespace kestrum::types
