/*
 * Builds the JSON values for roles, channels and the registration mode from the stored records.
 * Each function makes a new value from its argument and keeps no state.
 */
#include "api/types.hpp"

#include <string>

namespace kestrum::types {

namespace {

// An absent id becomes JSON null, so the key stays present in the object instead of being left
// out.
nlohmann::json optional_id(const std::optional<std::int64_t>& v) {
    if (v) return *v;
    return nullptr;
}

}  // namespace

// The cast of permissions makes the JSON number an unsigned 64-bit integer, so a set top bit does
// not turn it negative.
nlohmann::json serialize_role(const Role& role) {
    return nlohmann::json{
        {"id", role.id},
        {"name", role.name},
        {"permissions", static_cast<std::uint64_t>(role.permissions)},
        {"position", role.position},
        {"color", role.color},
        {"is_default", role.is_default},
    };
}

nlohmann::json serialize_channel(const Channel& channel) {
    return nlohmann::json{
        {"id", channel.id},
        {"kind", channel.kind},
        {"name", channel.name},
        {"topic", channel.topic},
        {"category_id", optional_id(channel.category_id)},
        {"position", channel.position},
        {"last_message_id", optional_id(channel.last_message_id)},
        {"slowmode", channel.slowmode},
        {"user_limit", channel.user_limit},
    };
}

nlohmann::json registration_mode_value(RegistrationMode mode) {
    return std::string(settings::registration_mode_text(mode));
}

}  // namespace kestrum::types
