// The server settings the owner edits at run time, stored as one compact JSON text under the
// settings key 'server', and the TURN secret row 'turn_secret'.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "storage/db.hpp"

namespace kestrum {

// How new accounts are admitted.
enum class RegistrationMode : std::uint8_t { Closed = 0, Invite = 1, Approval = 2, Open = 3 };

struct ServerSettings {
    std::string name = "Quendra-Server";
    std::string description;
    RegistrationMode registration_mode = RegistrationMode::Invite;
    bool uploads_enabled = true;
    std::uint32_t max_upload_mb = 25;
    std::uint32_t max_storage_mb = 2048;
    std::uint32_t retention_days = 0;  // 0 keeps messages without limit
    std::optional<std::string> icon;

    friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

namespace settings {

// "closed", "invite", "approval", "open".
std::string_view registration_mode_text(RegistrationMode mode);
std::optional<RegistrationMode> registration_mode_from_text(std::string_view text);
// "Closed", "Invite", "Approval", "Open": the mode as the log and audit rows name it.
std::string_view registration_mode_name(RegistrationMode mode);
// The mode from its text or from an object whose one key is that text and whose value is
// null; nothing for any other value.
std::optional<RegistrationMode> registration_mode_from_json(const nlohmann::json& v);

// The stored form: compact JSON with the keys in field order. Fails (INTERNAL) only when a
// text is not valid UTF-8.
Result<std::string> to_stored_json(const ServerSettings& s);
// Reads a stored value. Absent keys take their defaults, unknown keys are skipped; any
// violation (not JSON, wrong type, out of range, unknown mode, a repeated key, trailing
// junk) gives all defaults.
ServerSettings from_stored_json(std::string_view text);

ServerSettings default_settings();
// Reads the 'server' row; no row or an unreadable value gives the defaults (nothing written).
Result<ServerSettings> load_settings(db::Sql& c);
// Stores the record as the 'server' row, replacing any earlier value.
Result<void> save_settings(db::Sql& c, const ServerSettings& s);

// Stores the TURN secret row, replacing any earlier value.
Result<void> save_turn_secret(db::Sql& c, std::string_view secret);
// The stored TURN secret as it is; when the row is missing, a new one of 64 hex digits is
// drawn and stored first.
Result<std::string> load_or_create_turn_secret(db::Sql& c);

}  // namespace settings
}  // namespace kestrum
