// The built-in context that the window layer receives at start-up: the application's identity
// and security policy, its package information and default window icon, the embedded web
// client and the command-access tables. Everything is fixed when the program is built; the
// context is made once by generate_context and only read afterwards, from any thread.
//
// What the window layer calls:
//   ctx.serve(path)           one embedded file: bytes, content type, the page's policy header
//   ctx.consult(caller, cmd)  whether a call may run (the refusal text otherwise)
//   ctx.opener_admits(...)    whether open_url may open an address
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access.hpp"
#include "config/assets.hpp"

namespace quendra::lib {

// The http origin under which pages reach the shell's command channel, and the https origin
// of the video service whose player the client shows in a frame.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kVideoFrameOrigin = "https://www.youtube-nocookie.com";

// The policy of every page served from the asset table, before the per-page additions.
std::string content_security_policy();

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;  // none: development builds use `csp`
    bool freeze_prototype = false;
    bool asset_protocol = false;                               // direct file access of pages
    std::vector<std::string> asset_scope;                      // paths it would allow
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    std::vector<std::string> capabilities;                     // explicit capability list
    bool csp_additions = true;  // hash sources and nonces may be added to every directive
};

struct BuildConfig {
    std::string frontend_dist;  // relative to the configuration's folder
    std::string dev_url;        // development builds only; a release never contacts it
};

struct BuiltinConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    SecurityConfig security;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins;  // settings per plugin: an empty object
    // The configuration declares no window and no tray item (both are made in code), and the
    // window layer injects no global script interface.
    bool declares_windows = false;
    bool declares_tray = false;
    bool global_script_interface = false;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // after "-"; empty when none
    std::string build;  // after "+"; empty when none
    auto operator<=>(const SemVer&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with decimal numbers.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;  // empty, not absent
    std::string description;
    std::string package_name;
};

// Raw RGBA, rows top to bottom.
struct Icon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// The default window icon: 32 x 32 RGBA, a fixed block of the program's data.
inline constexpr std::uint32_t kIconSize = 32;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon();

enum class CommandChannel { direct };  // pages reach the command channel without a frame

struct AccessPart {
    ManifestTable manifests;
    CommandTable commands;
};

struct BuiltinContext {
    BuiltinConfig config;
    AssetTable assets;
    Icon default_window_icon;
    std::optional<Icon> app_icon;   // none: the bundle's icon files serve
    std::optional<Icon> tray_icon;  // none: the tray item is made in code
    PackageInfo package;
    CommandChannel channel = CommandChannel::direct;
    AccessPart access;
    std::vector<std::string> plugin_scripts;  // none

    // One embedded file as a web view receives it (see serve_asset).
    std::optional<ServedAsset> serve(std::string_view path,
                                     const NonceSource& nonces = random_nonce) const {
        return serve_asset(assets, config.security.csp, path, nonces);
    }
    Admission consult(const Caller& caller, std::string_view command) const {
        return lib::consult(access.commands, caller, command);
    }
    std::expected<void, std::string> opener_admits(
        const std::vector<const GrantEntry*>& entries, std::string_view url,
        std::optional<std::string_view> with = {}) const {
        return lib::opener_admits(access.commands, entries, url, with);
    }
};

// Builds the whole context around the given asset table. Fails only when the fixed data is
// inconsistent (a grant naming a missing rule); start-up treats that as fatal.
std::expected<BuiltinContext, std::string> generate_context(AssetTable assets = AssetTable());

}  // namespace quendra::lib
