// Reading the server's settings from the desktop editor's JSON object: exact keys, others
// ignored, missing keys take their defaults, strict kinds and widths. No value checks here;
// config::validate follows in the save.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config.hpp"

namespace kestrum::config_json {

// On failure: one message in the JSON reader's style, e.g. "missing field `urls`" or
// "invalid type: null, expected struct TlsConfig".
std::expected<config::Config, std::string> read_config(const nlohmann::json& value);
std::expected<config::TlsConfig, std::string> read_tls_config(const nlohmann::json& value);
std::expected<config::MediaConfig, std::string> read_media_config(const nlohmann::json& value);
std::expected<std::vector<config::IceServer>, std::string> read_ice_servers(
    const nlohmann::json& value);
std::expected<config::LimitsConfig, std::string> read_limits_config(const nlohmann::json& value);
std::expected<config::LogConfig, std::string> read_log_config(const nlohmann::json& value);

}  // namespace kestrum::config_json
