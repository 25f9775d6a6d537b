#include "client.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kestrum::net {

namespace {

// Decodes the code point at i; malformed bytes count as one non-space unit.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return cp;
}

bool is_white_space(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view s) {
    // Leading.
    while (!s.empty()) {
        std::size_t len = 1;
        if (!is_white_space(code_point_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    // Trailing: find the start of the last code point.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 1;
        const char32_t cp = code_point_at(s, start, len);
        if (start + len != s.size() || !is_white_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

bool contains_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (is_white_space(code_point_at(s, i, len))) return true;
        i += len;
    }
    return false;
}

// WHATWG forbidden host code points (for a special scheme's domain), plus anything non-ASCII,
// which would need IDNA processing this client does not do.
bool forbidden_host_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// A WHATWG IPv4 number: decimal, "0x" hexadecimal or octal behind a leading "0"; none when
// the text is none of these. Values above 2^32 saturate there (every check refuses them).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a') + 10;
        } else {
            return std::nullopt;
        }
        if (d >= radix) return std::nullopt;
        v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 32);
    }
    return v;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Whether a (lower-case) domain ends in a number, which makes the whole host an IPv4 address
// in the WHATWG rules: "myserver.123" is no host at all.
bool ends_in_number(std::string_view host) {
    const auto parts = dot_parts(host);
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

// The WHATWG IPv4 parser: up to four numbers, all but the last below 256, the last filling
// the remaining bytes; the address, or none when the text is no IPv4 address.
std::optional<std::uint32_t> ipv4_address(std::string_view host) {
    const auto parts = dot_parts(host);
    if (parts.size() > 4) return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto n = ipv4_number(parts[i]);
        if (!n) return std::nullopt;
        if (i + 1 < parts.size()) {
            if (*n > 255) return std::nullopt;
            address |= *n << (8 * (3 - i));
        } else {
            if (*n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
            address += *n;
        }
    }
    return static_cast<std::uint32_t>(address);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<NormalizedAddress> normalize_address(std::string_view address) {
    std::string_view s = trim_white_space(address);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    NormalizedAddress out;
    static constexpr std::pair<std::string_view, bool> kSchemes[] = {
        {"https://", true}, {"http://", false}, {"quendra://", true}, {"ombrisa://", true}};
    for (const auto& [prefix, tls] : kSchemes) {
        if (s.starts_with(prefix)) {
            s.remove_prefix(prefix.size());
            out.tls = tls;
            break;
        }
    }
    std::string_view host = s.substr(0, s.find('/'));
    if (host.empty() || contains_white_space(host)) return std::nullopt;
    const std::string port = ":" + std::to_string(kDefaultPort);
    if (host.front() == '[') {
        out.host_port = std::string(host);
        if (host.find("]:") == std::string_view::npos) out.host_port += port;
    } else {
        const auto colons = std::count(host.begin(), host.end(), ':');
        if (colons == 1) {
            out.host_port = std::string(host);
        } else if (colons == 0) {
            out.host_port = std::string(host) + port;
        } else {
            out.host_port = "[" + std::string(host) + "]" + port;
        }
    }
    return out;
}

std::optional<std::string> normalize_fingerprint(std::optional<std::string_view> fingerprint) {
    if (!fingerprint) return std::nullopt;
    std::string pin;
    for (char c : *fingerprint) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            pin += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    if (pin.empty()) return std::nullopt;
    return pin;
}

bool valid_base_url(std::string_view base_url) {
    // The text is "scheme://host:port" as get_client forms it, so it is taken apart here
    // rather than by a URI grammar (Boost.URL reads "1.2.3.4x" as the address 1.2.3.4).
    std::string_view authority;
    if (base_url.starts_with("https://")) {
        authority = base_url.substr(8);
    } else if (base_url.starts_with("http://")) {
        authority = base_url.substr(7);
    } else {
        return false;
    }
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (authority.size() > host.size()) {
        // A port is given: decimal digits (leading zeros allowed) worth at most 65535; an
        // empty one is refused.
        if (port.empty()) return false;
        std::uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return false;
        }
    }
    if (host.starts_with('[')) {
        // No zone identifier: a WHATWG URL has none.
        const std::string inner(host.substr(1, host.size() - 2));
        if (inner.find('%') != std::string::npos) return false;
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(inner, ec);
        return !ec;
    }
    if (host.empty()) return false;
    for (char c : host) {
        if (forbidden_host_char(static_cast<unsigned char>(c))) return false;
    }
    const std::string lower = lower_ascii(host);
    return !ends_in_number(lower) || ipv4_address(lower).has_value();
}

NetResult<PinnedClient> get_client(NetState& state, std::string_view address,
                                   std::optional<std::string_view> fingerprint) {
    // The key is the raw pair; an absent fingerprint shares the key of an empty one. The
    // address goes behind its length: a JSON text may hold any character, NUL included, so no
    // separator alone keeps two pairs apart.
    std::string key = std::to_string(address.size());
    key += ':';
    key += address;
    key += fingerprint.value_or("");
    std::lock_guard lock(state.clients_mutex);
    if (auto it = state.clients.find(key); it != state.clients.end()) return it->second;

    auto normalized = normalize_address(address);
    if (!normalized) return std::unexpected(NetError::bad_url(std::string(address)));
    PinnedClient c;
    c.tls = normalized->tls;
    c.base_url = (c.tls ? "https://" : "http://") + normalized->host_port;
    if (!valid_base_url(c.base_url))
        return std::unexpected(NetError::bad_url(std::string(address)));
    c.authority = normalized->host_port;
    const auto colon = c.authority.rfind(':');
    c.port = c.authority.substr(colon + 1);
    c.host = c.authority.substr(0, colon);
    if (c.host.size() >= 2 && c.host.front() == '[') {
        c.host = c.host.substr(1, c.host.size() - 2);
    } else if (const std::string lower = lower_ascii(c.host); ends_in_number(lower)) {
        // "127.1" or "0x7f.0.0.1" is the address a URL makes of it, connected to as such.
        c.host = boost::asio::ip::make_address_v4(*ipv4_address(lower)).to_string();
    }
    c.pin = normalize_fingerprint(fingerprint);
    c.seen = std::make_shared<SeenSlot>();
    c.limits = state.limits;
    if (c.tls) {
        auto verifier = std::make_shared<PinVerifier>(PinVerifier{c.pin, c.seen});
        auto config = make_tls_config(std::move(verifier), state.extra_roots_pem);
        if (!config) return std::unexpected(config.error());
        c.tls_config = std::move(*config);
    }
    if (state.clients.size() > kMaxCachedClients) state.clients.clear();
    state.clients.emplace(std::move(key), c);
    return c;
}

}  // namespace kestrum::net
