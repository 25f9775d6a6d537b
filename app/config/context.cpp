/*
 * Assembles the start-up context from constants compiled into the program. generate_context fills
 * the configuration, including the policy text that serve later passes on as the base policy, then
 * checks the development address, parses the version into the package record and resolves the
 * window grants against the manifests. The first step that fails ends it with a text naming the
 * part. Once all have passed, the tables are moved into one aggregate. The icon is computed by the
 * compiler, so default_window_icon and the context's own copy hold the same bytes.
 */
#include "config/context.hpp"

#include <boost/url/parse.hpp>
#include <charconv>

namespace quendra::lib {

namespace {

constexpr std::string_view kProductName = "Quendra";
constexpr std::string_view kVersion = "1.0.2";
constexpr std::string_view kIdentifier = "org.ombrisa.desktop";
constexpr std::string_view kDevUrl = "http://localhost:5173/";

// A disc in the client's accent colour with a light ring, transparent outside.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
    // The braces zero every byte, so a pixel skipped below stays fully transparent.
    std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
    for (std::uint32_t y = 0; y < kIconSize; ++y) {
        for (std::uint32_t x = 0; x < kIconSize; ++x) {
            // Twice the distance from the centre, so that it stays an integer.
            int dx = static_cast<int>(2 * x + 1) - static_cast<int>(kIconSize);
            int dy = static_cast<int>(2 * y + 1) - static_cast<int>(kIconSize);
            int d2 = dx * dx + dy * dy;
            std::uint8_t* p = &px[(y * kIconSize + x) * 4];
            // 30 is a radius of 15 pixels in doubled units. In row 16 (dy = 1), x = 0 gives 961 +
            // 1 and is skipped, while x = 1 gives 841 + 1 = 842 and is drawn.
            if (d2 > 30 * 30) continue;
            // The ring lies 6 to 9 pixels from the centre: in row 16, x = 22 gives 169 + 1 = 170,
            // inside 144 to 324.
            bool ring = d2 >= 12 * 12 && d2 <= 18 * 18;
            p[0] = ring ? 0xf2 : 0x58;
            p[1] = ring ? 0xf3 : 0x65;
            p[2] = ring ? 0xf5 : 0xf2;
            p[3] = 0xff;
        }
    }
    return px;
}

constexpr auto kIcon = make_icon();

// Dots separate non-empty parts: "rc.1" passes, while ".rc", "rc." and "a..b" each contain an
// empty part and fail.
bool identifier_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '.'))
            return false;
    return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

// "0" passes but "01" does not. from_chars reports a value above 64 bits as an error, and the end
// check refuses trailing characters such as in "1x".
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string content_security_policy() {
    const std::string directives[] = {
        "default-src 'self'",
        "script-src 'self'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' blob: data:",
        "media-src 'self' blob: mediastream: https: http:",
        "connect-src 'self' blob: ipc: " + std::string(kIpcOrigin),
        "font-src 'self'",
        "object-src 'none'",
        "base-uri 'none'",
        "frame-src " + std::string(kVideoFrameOrigin),
    };
    std::string out;
    for (const std::string& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may itself contain "-": "1.2.3-rc.1+b-7" gives
    // build "b-7", then pre "rc.1", and leaves "1.2.3".
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifier_ok(text.substr(plus + 1))) return std::nullopt;
        v.build = text.substr(plus + 1);
        text = text.substr(0, plus);
    }
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        if (!identifier_ok(text.substr(dash + 1))) return std::nullopt;
        v.pre = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon() {
    return kIcon;
}

std::expected<BuiltinContext, std::string> generate_context(AssetTable assets) {
    BuiltinConfig config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;
    config.security.csp = content_security_policy();

    if (!boost::urls::parse_absolute_uri(kDevUrl))
        return std::unexpected("development address does not parse: " + std::string(kDevUrl));
    config.build = {"../dist", std::string(kDevUrl)};
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    config.plugins = nlohmann::json::object();

    std::optional<SemVer> version = parse_semver(kVersion);
    if (!version) return std::unexpected("version does not parse: " + std::string(kVersion));
    PackageInfo package{std::string(kProductName), *version, "",
                        "Quendra, selbst hostbare Kommunikationssoftware für Gruppen", "ombrisa"};

    ManifestTable manifests = build_manifests();
    auto commands = resolve_grants(manifests, window_grants());
    if (!commands) return std::unexpected("window grants: " + commands.error());

    // The values follow the member order of BuiltinContext; the two nullopt entries are app_icon
    // and tray_icon, in that order.
    return BuiltinContext{
        std::move(config),
        assets,
        Icon{kIconSize, kIconSize, std::vector<std::uint8_t>(kIcon.begin(), kIcon.end())},
        std::nullopt,
        std::nullopt,
        std::move(package),
        CommandChannel::direct,
        AccessPart{std::move(manifests), std::move(*commands)},
        {},
    };
}

}  // namespace quendra::lib
