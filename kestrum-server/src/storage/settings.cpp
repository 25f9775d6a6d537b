/*
 * Converts the server settings between a ServerSettings record and the JSON text in the settings
 * table, and keeps the TURN secret in a row of its own. Reading goes from load_settings through
 * from_stored_json to read_settings, which gives up at the first violation, so one bad value puts
 * the whole record back to its defaults. Writing goes from save_settings through to_stored_json to
 * an upsert. Both directions share kModeTexts for the registration mode.
 */
#include "storage/settings.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace kestrum {

namespace {

// Indexed by the numeric value of RegistrationMode in both directions: "approval" is at index 2
// and Approval is 2. Reordering one side alone would map stored texts to other modes.
constexpr std::array<std::string_view, 4> kModeTexts = {"closed", "invite", "approval", "open"};
constexpr std::uint64_t kMaxU32 = 4294967295ULL;

using nlohmann::json;

// Parses `text`, flagging a key repeated inside the top-level object or inside the object
// form of registration_mode (the values of unknown keys are skipped whatever they hold).
std::optional<json> parse_checked(std::string_view text) {
    struct Frame {
        std::set<std::string> keys;
        bool checked;
    };
    // One frame per object currently open. The parsed value holds a repeated key just once, so the
    // repeat has to be caught during parsing: {"name":"a","name":"b"} is rejected, while a repeat
    // inside an unknown key's object passes.
    std::vector<Frame> stack;
    std::string top_key;
    bool repeated = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                // Checked when no other object is open, or when this one opens inside the
                // outermost object while the key read last there is registration_mode.
                stack.push_back(
                    {{}, stack.empty() || (stack.size() == 1 && top_key == "registration_mode")});
                break;
            case json::parse_event_t::object_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                // At depth 1 the key belongs to the outermost object; object_start needs it to
                // tell whose value is opening.
                if (depth == 1) top_key = key;
                auto& frame = stack.back();
                if (frame.checked && !frame.keys.insert(key).second) repeated = true;
                break;
            }
            default:
                break;
        }
        return true;
    };
    json value;
    try {
        // With exceptions off, malformed text, trailing characters included, comes back as a
        // discarded value, which is tested below.
        value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (value.is_discarded() || repeated) return std::nullopt;
    return value;
}

// The parser stores non-negative integers as unsigned and negative ones as signed, hence two
// branches. 4294967295 passes; 4294967296, -1 and 25.0 give nothing, the last because it is a
// floating-point number.
std::optional<std::uint32_t> read_limit(const json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= kMaxU32) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= kMaxU32)
            return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

std::optional<ServerSettings> read_settings(std::string_view text) {
    auto parsed = parse_checked(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    ServerSettings s;
    for (const auto& [key, v] : parsed->items()) {
        if (key == "name" || key == "description") {
            if (!v.is_string()) return std::nullopt;
            (key == "name" ? s.name : s.description) = v.get<std::string>();
        } else if (key == "registration_mode") {
            auto mode = settings::registration_mode_from_json(v);
            if (!mode) return std::nullopt;
            s.registration_mode = *mode;
        } else if (key == "uploads_enabled") {
            if (!v.is_boolean()) return std::nullopt;
            s.uploads_enabled = v.get<bool>();
        } else if (key == "max_upload_mb" || key == "max_storage_mb" || key == "retention_days") {
            auto n = read_limit(v);
            if (!n) return std::nullopt;
            (key == "max_upload_mb"    ? s.max_upload_mb
             : key == "max_storage_mb" ? s.max_storage_mb
                                       : s.retention_days) = *n;
        } else if (key == "icon") {
            if (v.is_null()) {
                s.icon.reset();
            } else if (v.is_string()) {
                s.icon = v.get<std::string>();
            } else {
                return std::nullopt;
            }
        }
    }
    return s;
}

constexpr std::string_view kSettingsUpsert =
    "INSERT INTO settings (key, value) VALUES ('server', ?1) ON CONFLICT(key) DO UPDATE SET "
    "value = excluded.value";
constexpr std::string_view kKeyedUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

}  // namespace

namespace settings {

std::optional<RegistrationMode> registration_mode_from_json(const nlohmann::json& v) {
    if (v.is_string())
        return settings::registration_mode_from_text(v.get_ref<const std::string&>());
    // Accepts {"invite":null} like "invite". The size test cannot notice a repeated key; for
    // stored text parse_checked has already rejected that.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        return settings::registration_mode_from_text(v.begin().key());
    }
    return std::nullopt;
}

// Indexes without a range check, so the mode must be one of the four enumerators.
std::string_view registration_mode_text(RegistrationMode mode) {
    return kModeTexts[static_cast<std::size_t>(mode)];
}

std::string_view registration_mode_name(RegistrationMode mode) {
    switch (mode) {
        case RegistrationMode::Closed:
            return "Closed";
        case RegistrationMode::Invite:
            return "Invite";
        case RegistrationMode::Approval:
            return "Approval";
        case RegistrationMode::Open:
            return "Open";
    }
    return "Invite";
}

std::optional<RegistrationMode> registration_mode_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kModeTexts.size(); ++i) {
        if (kModeTexts[i] == text) return static_cast<RegistrationMode>(i);
    }
    return std::nullopt;
}

Result<std::string> to_stored_json(const ServerSettings& s) {
    // ordered_json writes keys in the order they are inserted here; plain json would sort them by
    // name.
    nlohmann::ordered_json j;
    j["name"] = s.name;
    j["description"] = s.description;
    j["registration_mode"] = registration_mode_text(s.registration_mode);
    j["uploads_enabled"] = s.uploads_enabled;
    j["max_upload_mb"] = s.max_upload_mb;
    j["max_storage_mb"] = s.max_storage_mb;
    j["retention_days"] = s.retention_days;
    if (s.icon) {
        j["icon"] = *s.icon;
    } else {
        j["icon"] = nullptr;
    }
    try {
        // The strict handler throws on invalid UTF-8, which the catch turns into an error result.
        // Valid non-ASCII text is written unescaped.
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::unexpected(error::internal());
    }
}

ServerSettings from_stored_json(std::string_view text) {
    return read_settings(text).value_or(ServerSettings{});
}

ServerSettings default_settings() {
    return ServerSettings{};
}

Result<ServerSettings> load_settings(db::Sql& c) {
    auto row = TRY(c.query_row("SELECT value FROM settings WHERE key='server'"));
    if (!row) return default_settings();
    // A value of another storage class is unreadable like bad JSON: the defaults.
    if (sqlite3_column_type(row->raw(), 0) != SQLITE_TEXT) return default_settings();
    return settings::from_stored_json(TRY(row->text(0)));
}

Result<void> save_settings(db::Sql& c, const ServerSettings& s) {
    // Converted before the statement runs, so a text that cannot be encoded leaves the stored row
    // as it was.
    auto text = TRY(settings::to_stored_json(s));
    TRY(c.execute(kSettingsUpsert, text));
    return {};
}

Result<void> save_turn_secret(db::Sql& c, std::string_view secret) {
    TRY(c.execute(kKeyedUpsert, std::string_view("turn_secret"), secret));
    return {};
}

Result<std::string> load_or_create_turn_secret(db::Sql& c) {
    auto row = TRY(
        c.query_row("SELECT value FROM settings WHERE key=?1", std::string_view("turn_secret")));
    if (row) return row->text(0);
    auto secret = db::random_hex(32);
    // Stored before it is returned: if the write fails, the caller gets the error and not a secret
    // that the next start would not find.
    TRY(save_turn_secret(c, secret));
    return secret;
}

}  // namespace settings
}  // namespace kestrum
