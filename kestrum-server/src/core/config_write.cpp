/*
 * Renders configuration values as TOML text in a fixed key order, so equal values give equal text.
 * write_toml puts the top-level keys first and then appends the tls, media, limits and log
 * sections, with a blank line before each. Lines are built by key_line, with strings passed
 * through quote and rates through format_double. The order matters, because in TOML a key belongs
 * to the last table header above it. Nothing here touches the disk.
 */
#include "core/config.hpp"

#include <charconv>
#include <cmath>
#include <string>

// Writing server.toml in its fixed layout.

namespace kestrum::config {

// Produces a TOML basic string including its quotation marks. Bytes are taken as unsigned so that
// those from 0x80 up, the parts of multi-byte UTF-8 characters, pass through unchanged instead of
// comparing as less than 0x20.
std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (unsigned char ch : text) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (ch < 0x20 || ch == 0x7F) {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += kHex[ch >> 4];
                    out += kHex[ch & 0xF];
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
    return out;
}

// toml++ cannot classify or read numeric literals longer than this many characters.
static constexpr std::size_t kReaderNumberLimit = 126;

// Without a precision, to_chars writes the shortest digits that read back to the same value, so
// 0.1 stays "0.1". A whole number gets ".0" because TOML would otherwise read it as an integer: 5
// becomes "5.0".
std::string format_double(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The longest fixed form of a double stays below 330 characters, so the conversion cannot run
    // out of room and its error code is not checked.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    // Plain decimal for every value the reader can take back; only beyond its length limit
    // (magnitudes from about 1e123, or tiny ones with more than ~120 places) the exponent form
    // keeps the file readable.
    if (out.size() > kReaderNumberLimit) {
        // 1e200 would take about 200 digits in plain form; here it becomes "1e+200", which TOML
        // reads as a float even without a point.
        res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        out.assign(buf, res.ptr);
    }
    return out;
}

namespace {

// Both parts are written as they are, so the value must already be valid TOML: strings have to
// come through quote first.
void key_line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(" = ").append(value).append("\n");
}

std::string boolean(bool b) {
    return b ? "true" : "false";
}

// No URL gives "[]", one stays on the key's line, and several get a line each. The comma after the
// last one is allowed in TOML arrays.
std::string urls_value(const std::vector<std::string>& urls) {
    if (urls.empty()) return "[]";
    if (urls.size() == 1) return "[" + quote(urls[0]) + "]";
    std::string out = "[\n";
    for (const auto& u : urls) out += "    " + quote(u) + ",\n";
    out += "]";
    return out;
}

}  // namespace

// Each double-bracket header starts a new element, so the order of the vector is kept. An empty
// vector gives an empty string, not an empty list.
std::string write_ice_servers(const std::vector<IceServer>& servers) {
    std::string out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[i];
        if (i) out += "\n";
        out += "[[media.ice_servers]]\n";
        key_line(out, "urls", urls_value(s.urls));
        // An absent optional writes no line, while a present but empty one writes username = "",
        // so the difference survives reading the file again.
        if (s.username) key_line(out, "username", quote(*s.username));
        if (s.credential) key_line(out, "credential", quote(*s.credential));
    }
    return out;
}

std::string write_media_section(const MediaConfig& m) {
    std::string out = "[media]\n";
    key_line(out, "stun_enabled", boolean(m.stun_enabled));
    key_line(out, "turn_enabled", boolean(m.turn_enabled));
    key_line(out, "udp_port", std::to_string(m.udp_port));
    key_line(out, "relay_ip", quote(m.relay_ip));
    key_line(out, "relay_port_min", std::to_string(m.relay_port_min));
    key_line(out, "relay_port_max", std::to_string(m.relay_port_max));
    // Written out explicitly because a missing key would leave the default servers in place on
    // reading, while an empty list clears them. The key and the tables below exclude each other,
    // since TOML forbids defining the name twice.
    if (m.ice_servers.empty()) key_line(out, "ice_servers", "[]");
    key_line(out, "max_voice_participants", std::to_string(m.max_voice_participants));
    // The server tables must follow the last plain media key; a key after their header would
    // belong to that server.
    if (!m.ice_servers.empty()) out += "\n" + write_ice_servers(m.ice_servers);
    return out;
}

std::string write_limits_section(const LimitsConfig& l) {
    std::string out = "[limits]\n";
    key_line(out, "max_connections", std::to_string(l.max_connections));
    key_line(out, "max_connections_per_ip", std::to_string(l.max_connections_per_ip));
    key_line(out, "ops_per_sec", format_double(l.ops_per_sec));
    key_line(out, "ops_burst", format_double(l.ops_burst));
    key_line(out, "messages_per_sec", format_double(l.messages_per_sec));
    key_line(out, "messages_burst", format_double(l.messages_burst));
    key_line(out, "auth_per_min", format_double(l.auth_per_min));
    key_line(out, "auth_burst", format_double(l.auth_burst));
    key_line(out, "session_days", std::to_string(l.session_days));
    return out;
}

std::string write_log_section(const LogConfig& l) {
    std::string out = "[log]\n";
    key_line(out, "level", quote(l.level));
    key_line(out, "max_files", std::to_string(l.max_files));
    return out;
}

// bind, port and public_host have to come before the first header, or they would be read as part
// of that table.
std::string write_toml(const Config& c) {
    std::string out;
    key_line(out, "bind", quote(c.bind));
    key_line(out, "port", std::to_string(c.port));
    key_line(out, "public_host", quote(c.public_host));
    out += "\n[tls]\n";
    key_line(out, "enabled", boolean(c.tls.enabled));
    key_line(out, "cert_path", quote(c.tls.cert_path));
    key_line(out, "key_path", quote(c.tls.key_path));
    // Each section ends in a newline, so the extra one here makes the blank line between sections.
    out += "\n" + write_media_section(c.media);
    out += "\n" + write_limits_section(c.limits);
    out += "\n" + write_log_section(c.log);
    return out;
}

}  // namespace kestrum::config
