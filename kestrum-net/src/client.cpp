#include "client.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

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
    auto parsed = boost::urls::parse_absolute_uri(base_url);
    if (!parsed) return false;
    const auto& u = *parsed;
    if (u.scheme() != "http" && u.scheme() != "https") return false;
    if (!u.has_authority() || u.has_userinfo() || !u.path().empty() || u.has_query()) return false;
    if (u.has_port()) {
        const auto p = u.port();
        if (p.empty() || p.size() > 5) return false;
        if (std::stoul(std::string(p)) > 65535) return false;
    }
    switch (u.host_type()) {
        case boost::urls::host_type::ipv6:
            return true;
        case boost::urls::host_type::ipv4:
            return true;
        case boost::urls::host_type::name: {
            const auto host = u.encoded_host();
            if (host.empty()) return false;
            for (char c : host) {
                if (forbidden_host_char(static_cast<unsigned char>(c))) return false;
            }
            return true;
        }
        default:
            return false;
    }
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
    if (c.host.size() >= 2 && c.host.front() == '[') c.host = c.host.substr(1, c.host.size() - 2);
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
