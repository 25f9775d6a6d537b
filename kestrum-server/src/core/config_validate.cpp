/*
 * Checks the values of a Config and classifies bind addresses. validate goes through the sections
 * in a fixed order and collects messages instead of stopping at the first broken rule; an empty
 * list means the configuration is accepted. It changes nothing and keeps no state. Addresses are
 * tested with inet_pton, so only numeric ones count and host names are refused.
 */
#include "core/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <string>

// The value checks of a read configuration.

namespace kestrum::config {

bool is_loopback_bind(std::string_view bind) {
    std::string text(bind);
    unsigned char buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127;
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(std::begin(buf), std::end(buf), std::begin(kLoopback));
    }
    return false;
}

bool is_ip_literal(std::string_view text) {
    // inet_pton reads a C string; an embedded NUL would cut the text short.
    if (text.find('\0') != std::string_view::npos) return false;
    // A string_view need not end in a NUL, which inet_pton requires, hence the copy.
    const std::string s(text);
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

std::vector<std::string> validate(const Config& c) {
    std::vector<std::string> out;
    if (!is_ip_literal(c.bind))
        out.push_back("bind: '" + c.bind + "' ist keine gültige IP-Adresse");
    if (c.port == 0) out.push_back("port: darf nicht 0 sein");
    // Both paths empty or both set is fine; exactly one set is not. This holds whether or not TLS
    // is enabled.
    if (c.tls.cert_path.empty() != c.tls.key_path.empty()) {
        out.push_back("tls: cert_path und key_path müssen gemeinsam gesetzt werden");
    }
    const auto& m = c.media;
    // With STUN and TURN both off the port is not checked, so 0 is then allowed.
    if ((m.stun_enabled || m.turn_enabled) && m.udp_port == 0) {
        out.push_back("media.udp_port: darf nicht 0 sein");
    }
    // An empty relay_ip is permitted; only a non-empty one must be an address.
    if (m.turn_enabled && !m.relay_ip.empty() && !is_ip_literal(m.relay_ip)) {
        out.push_back("media.relay_ip: keine gültige IP-Adresse");
    }
    // Equal bounds pass as a range of one port. With the minimum at least 1 and not above the
    // maximum, the maximum cannot be 0 either.
    if (m.turn_enabled && (m.relay_port_min == 0 || m.relay_port_min > m.relay_port_max)) {
        out.push_back("media.relay_port_min/max: ungültiger Portbereich");
    }
    for (const auto& ice : m.ice_servers) {
        // any_of is false for an empty list, so that case needs its own test. The prefixes are
        // case-sensitive, and a server adds one message however many of its URLs are wrong.
        const bool bad = ice.urls.empty() ||
                         std::any_of(ice.urls.begin(), ice.urls.end(), [](const std::string& u) {
                             return !u.starts_with("stun:") && !u.starts_with("turn:") &&
                                    !u.starts_with("turns:");
                         });
        if (bad) {
            out.push_back("media.ice_servers: URLs müssen mit stun:, turn: oder turns: beginnen");
        }
    }
    if (m.max_voice_participants < 1 || m.max_voice_participants > 50) {
        out.push_back("media.max_voice_participants: erlaubt sind 1 bis 50");
    }
    const auto& l = c.limits;
    if (l.max_connections == 0 || l.max_connections_per_ip == 0) {
        out.push_back("limits: Verbindungslimits müssen größer als 0 sein");
    }
    const std::pair<std::string_view, double> rates[] = {
        {"ops_per_sec", l.ops_per_sec},           {"ops_burst", l.ops_burst},
        {"messages_per_sec", l.messages_per_sec}, {"messages_burst", l.messages_burst},
        {"auth_per_min", l.auth_per_min},         {"auth_burst", l.auth_burst},
    };
    for (const auto& [name, value] : rates) {
        // Written as a negated conjunction so that nan, infinities, zero and negative values all
        // fail the same test.
        if (!(std::isfinite(value) && value > 0)) {
            out.push_back("limits." + std::string(name) + ": muss größer als 0 sein");
        }
    }
    if (l.session_days < 1 || l.session_days > 365) {
        out.push_back("limits.session_days: erlaubt sind 1 bis 365");
    }
    static constexpr std::string_view kLevels[] = {"error", "warn", "info", "debug", "trace"};
    // The comparison is exact, so "INFO" is refused.
    if (std::find(std::begin(kLevels), std::end(kLevels), c.log.level) == std::end(kLevels)) {
        out.push_back("log.level: erlaubt sind error, warn, info, debug, trace");
    }
    return out;
}

}  // namespace kestrum::config
