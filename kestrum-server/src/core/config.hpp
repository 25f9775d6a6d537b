// The server's settings: the records held in memory with their defaults, reading them from
// server.toml (strict kinds and widths, German reasons with the position in the file), loading
// the file from disk, the value checks, and the fixed-layout TOML writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrum::config {

struct TlsConfig {
    bool enabled = true;
    std::string cert_path;
    std::string key_path;

    friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};

struct IceServer {
    std::vector<std::string> urls;  // required in the file
    std::optional<std::string> username;
    std::optional<std::string> credential;

    friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct MediaConfig {
    bool stun_enabled = true;
    bool turn_enabled = false;
    std::uint16_t udp_port = 3478;
    std::string relay_ip;
    std::uint16_t relay_port_min = 49160;
    std::uint16_t relay_port_max = 49200;
    std::vector<IceServer> ice_servers;
    std::uint64_t max_voice_participants = 10;

    friend bool operator==(const MediaConfig&, const MediaConfig&) = default;
};

struct LimitsConfig {
    std::uint64_t max_connections = 500;
    std::uint64_t max_connections_per_ip = 20;
    double ops_per_sec = 10.0;
    double ops_burst = 40.0;
    double messages_per_sec = 2.0;
    double messages_burst = 10.0;
    double auth_per_min = 6.0;
    double auth_burst = 10.0;
    std::uint32_t session_days = 30;

    friend bool operator==(const LimitsConfig&, const LimitsConfig&) = default;
};

struct LogConfig {
    std::string level = "info";
    std::uint64_t max_files = 7;

    friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

struct Config {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 7878;
    std::string public_host;
    TlsConfig tls;
    MediaConfig media;
    LimitsConfig limits;
    LogConfig log;

    friend bool operator==(const Config&, const Config&) = default;
};

// Every field at its default.
Config default_config();

// Reads the TOML text of a whole server.toml (a leading UTF-8 byte-order mark is skipped).
// Missing keys take their defaults, unknown keys are skipped, kinds and widths are strict.
// On failure the text is the reader's message: "TOML parse error at line L, column C", the
// offending line with "^" marks under the faulty part, and the reason; every line ends in "\n".
std::expected<Config, std::string> parse(std::string_view toml_text);

// True for a dotted-quad IPv4 address without leading zeros or an RFC 4291 IPv6 address;
// no host names, ports, brackets, zone ids or blanks.
bool is_ip_literal(std::string_view text);
// True for an IPv4 address of 127.0.0.0/8 and for ::1; false for anything else, names too.
bool is_loopback_bind(std::string_view bind);

// The value checks, all of them in their fixed order; empty means valid.
std::vector<std::string> validate(const Config& config);

struct ConfigError {
    enum class Kind : std::uint8_t { Read, Parse, Invalid };
    Kind kind = Kind::Read;
    std::error_code io_error;           // Read: the OS error (empty for bytes that are not UTF-8)
    std::string detail;                 // Read: the error's description; Parse: reader's message
    std::vector<std::string> messages;  // Invalid: the check messages in order

    // The German text shown to the user unchanged.
    std::string text() const;
};

// Reads, parses and checks the file at `path`. Only a path that does not exist gives the
// defaults; any other failure to query or read the file is a Read error. Logs nothing.
std::expected<Config, ConfigError> load(const std::filesystem::path& path);

// The complete text of server.toml in its fixed layout; it reads back to the same Config.
std::string write_toml(const Config& config);
std::string write_media_section(const MediaConfig& media);
std::string write_ice_servers(const std::vector<IceServer>& servers);
std::string write_limits_section(const LimitsConfig& limits);
std::string write_log_section(const LogConfig& log);

// The TOML basic-string form of a text: quotes, backslashes and control characters escaped,
// everything else (UTF-8 included) unchanged.
std::string quote(std::string_view text);

// A double as the writer puts it into the file: shortest round-trip digits in plain decimal,
// ".0" on whole numbers, nan / inf / -inf.
std::string format_double(double value);

}  // namespace kestrum::config
