/*
 * Turns a JSON object into the settings records, one reader per section. Each section reader
 * starts from a record with its defaults and overwrites the fields whose keys are present, handing
 * every value to a small typed reader. Those return an error text, which TRY passes up through the
 * callers, so the first failure in reading order ends the whole read and no half-filled record
 * gets out. read_config ties the sections together.
 */
#include "core/config_json.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.hpp"

namespace kestrum::config_json {

using config::Config;
using config::IceServer;
using config::LimitsConfig;
using config::LogConfig;
using config::MediaConfig;
using config::TlsConfig;
using nlohmann::json;

namespace {

using Step = std::expected<void, std::string>;

// What was found, as the JSON reader names it.
std::string unexpected_text(const json& v) {
    // Signed and unsigned integers have separate cases because each must be fetched in its own
    // width: a value above 2^63-1 would come out wrong as int64.
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + config::format_double(v.get<double>()) + "`";
        case json::value_t::string:
            // dump quotes and escapes the text. The replace handler matters because the default
            // one throws on invalid UTF-8, and building an error message must not fail.
            return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "bytes";
        default:
            return "unit value";
    }
}

// For a value of the wrong kind, such as a string where a number belongs.
std::unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
    return std::unexpected("invalid type: " + unexpected_text(v) + ", expected " +
                           std::string(expected));
}

// For a value of the right kind outside its range: 70000 for a port gives "invalid value: integer
// `70000`, expected u16".
std::unexpected<std::string> invalid_value(const json& v, std::string_view expected) {
    return std::unexpected("invalid value: " + unexpected_text(v) + ", expected " +
                           std::string(expected));
}

// The member `key` of an object, or null when it is missing.
const json* member(const json& obj, std::string_view key) {
    // The pointer refers into obj, so it is valid only as long as obj lives unchanged. A key whose
    // value is null is found and is not the same as a missing key.
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

Step read_text(const json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

Step read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}

// Integers only (no fraction or exponent, not even 9000.0), within [0, max].
template <class T>
Step read_uint(const json& v, T& out, std::string_view expected,
               std::uint64_t max = std::numeric_limits<T>::max()) {
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        // Compared in 64 bits before the narrowing cast; casting first would turn 70000 into 4464
        // for a 16-bit port and let it through.
        if (x > max) return invalid_value(v, expected);
        out = static_cast<T>(x);
        return {};
    }
    if (v.is_number_integer()) {  // signed: only negatives land here
        const auto x = v.get<std::int64_t>();
        // The sign is tested before the cast to unsigned, which would make a huge number of -1. A
        // negative integer is reported as a bad value, not as a bad type.
        if (x < 0 || static_cast<std::uint64_t>(x) > max) return invalid_value(v, expected);
        out = static_cast<T>(x);
        return {};
    }
    return invalid_type(v, expected);
}

// The file stores TOML integers, which end at 2^63-1; a larger value would be saved into a
// server.toml that no longer reads back, so the intake refuses it.
constexpr std::uint64_t kTomlIntMax =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Shown to the user as the expected range, so it has to name the same limit as kTomlIntMax.
constexpr std::string_view kU64 = "u64 up to 9223372036854775807";

Step read_u64(const json& v, std::uint64_t& out) {
    return read_uint(v, out, kU64, kTomlIntMax);
}

// Takes integers as well as fractions, so 10 is read as 10.0. The range is left to the later value
// checks.
Step read_double(const json& v, double& out) {
    if (!v.is_number()) return invalid_type(v, "f64");
    out = v.get<double>();
    return {};
}

// Null means the same as a missing key here, unlike in read_text, which refuses it.
Step read_optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // emplace creates an empty string inside the optional and read_text fills it in place. If that
    // fails, the optional stays set, but the caller drops the whole record with the error.
    return read_text(v, out.emplace());
}

// Runs the reader only when the key is present; a missing key counts as success and leaves the
// target at its default. A present null still reaches the reader, so "port": null is an error and
// not a way to ask for the default.
template <class F>
Step field(const json& obj, std::string_view key, F&& read) {
    if (const json* v = member(obj, key)) return read(*v);
    return {};
}

// urls is the one key that must be present, so it is looked up directly instead of through field,
// which would accept its absence. An empty array passes here.
std::expected<IceServer, std::string> read_ice_server(const json& v) {
    if (!v.is_object()) return invalid_type(v, "struct IceServer");
    IceServer out;
    const json* urls = member(v, "urls");
    if (!urls) return std::unexpected(std::string("missing field `urls`"));
    if (!urls->is_array()) return invalid_type(*urls, "a sequence");
    for (const auto& u : *urls) {
        std::string s;
        TRY(read_text(u, s));
        out.urls.push_back(std::move(s));
    }
    TRY(field(v, "username", [&](const json& x) { return read_optional_text(x, out.username); }));
    TRY(field(v, "credential",
              [&](const json& x) { return read_optional_text(x, out.credential); }));
    return out;
}

}  // namespace

std::expected<TlsConfig, std::string> read_tls_config(const json& v) {
    if (!v.is_object()) return invalid_type(v, "struct TlsConfig");
    TlsConfig out;
    TRY(field(v, "enabled", [&](const json& x) { return read_bool(x, out.enabled); }));
    TRY(field(v, "cert_path", [&](const json& x) { return read_text(x, out.cert_path); }));
    TRY(field(v, "key_path", [&](const json& x) { return read_text(x, out.key_path); }));
    return out;
}

// One bad element fails the whole list. The order of the servers is kept.
std::expected<std::vector<IceServer>, std::string> read_ice_servers(const json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<IceServer> out;
    for (const auto& e : v) out.push_back(TRY(read_ice_server(e)));
    return out;
}

std::expected<MediaConfig, std::string> read_media_config(const json& v) {
    if (!v.is_object()) return invalid_type(v, "struct MediaConfig");
    MediaConfig out;
    TRY(field(v, "stun_enabled", [&](const json& x) { return read_bool(x, out.stun_enabled); }));
    TRY(field(v, "turn_enabled", [&](const json& x) { return read_bool(x, out.turn_enabled); }));
    // The limit comes from the type of the target field, here 65535. The text "u16" is just for
    // the message and must be changed along with the field's type.
    TRY(field(v, "udp_port", [&](const json& x) { return read_uint(x, out.udp_port, "u16"); }));
    TRY(field(v, "relay_ip", [&](const json& x) { return read_text(x, out.relay_ip); }));
    TRY(field(v, "relay_port_min",
              [&](const json& x) { return read_uint(x, out.relay_port_min, "u16"); }));
    TRY(field(v, "relay_port_max",
              [&](const json& x) { return read_uint(x, out.relay_port_max, "u16"); }));
    // The return type is spelled out because the lambda returns both an error, through TRY, and an
    // empty success, from which the compiler could not deduce one type.
    TRY(field(v, "ice_servers", [&](const json& x) -> Step {
        out.ice_servers = TRY(read_ice_servers(x));
        return {};
    }));
    TRY(field(v, "max_voice_participants",
              [&](const json& x) { return read_u64(x, out.max_voice_participants); }));
    return out;
}

// The rates and bursts may be fractions, while the connection counts and session_days must be
// integers. The counts go through read_u64 for the TOML limit; session_days is 32 bits wide and
// cannot reach it.
std::expected<LimitsConfig, std::string> read_limits_config(const json& v) {
    if (!v.is_object()) return invalid_type(v, "struct LimitsConfig");
    LimitsConfig out;
    TRY(field(v, "max_connections",
              [&](const json& x) { return read_u64(x, out.max_connections); }));
    TRY(field(v, "max_connections_per_ip",
              [&](const json& x) { return read_u64(x, out.max_connections_per_ip); }));
    TRY(field(v, "ops_per_sec", [&](const json& x) { return read_double(x, out.ops_per_sec); }));
    TRY(field(v, "ops_burst", [&](const json& x) { return read_double(x, out.ops_burst); }));
    TRY(field(v, "messages_per_sec",
              [&](const json& x) { return read_double(x, out.messages_per_sec); }));
    TRY(field(v, "messages_burst",
              [&](const json& x) { return read_double(x, out.messages_burst); }));
    TRY(field(v, "auth_per_min", [&](const json& x) { return read_double(x, out.auth_per_min); }));
    TRY(field(v, "auth_burst", [&](const json& x) { return read_double(x, out.auth_burst); }));
    TRY(field(v, "session_days",
              [&](const json& x) { return read_uint(x, out.session_days, "u32"); }));
    return out;
}

// The level is taken as free text; whether it names a known level is not tested here.
std::expected<LogConfig, std::string> read_log_config(const json& v) {
    if (!v.is_object()) return invalid_type(v, "struct LogConfig");
    LogConfig out;
    TRY(field(v, "level", [&](const json& x) { return read_text(x, out.level); }));
    TRY(field(v, "max_files", [&](const json& x) { return read_u64(x, out.max_files); }));
    return out;
}

std::expected<Config, std::string> read_config(const json& v) {
    if (!v.is_object()) return invalid_type(v, "struct Config");
    // Keys left out of the object end up at their defaults, not at the values of a running or
    // saved configuration, so a caller that wants to keep those has to send them.
    Config out = config::default_config();
    TRY(field(v, "bind", [&](const json& x) { return read_text(x, out.bind); }));
    TRY(field(v, "port", [&](const json& x) { return read_uint(x, out.port, "u16"); }));
    TRY(field(v, "public_host", [&](const json& x) { return read_text(x, out.public_host); }));
    TRY(field(v, "tls", [&](const json& x) -> Step {
        // A section that is present replaces the whole record. With {"media": {"udp_port": 4000}},
        // the other media fields take the defaults of MediaConfig. The section is assigned only
        // after it was read in full.
        out.tls = TRY(read_tls_config(x));
        return {};
    }));
    TRY(field(v, "media", [&](const json& x) -> Step {
        out.media = TRY(read_media_config(x));
        return {};
    }));
    TRY(field(v, "limits", [&](const json& x) -> Step {
        out.limits = TRY(read_limits_config(x));
        return {};
    }));
    TRY(field(v, "log", [&](const json& x) -> Step {
        out.log = TRY(read_log_config(x));
        return {};
    }));
    return out;
}

}  // namespace kestrum::config_json
