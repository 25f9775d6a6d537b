// Where the windows' pages come from: a path on the shell's own scheme ("/index.html") gives
// the file's bytes, its content type and, for pages, the Content-Security-Policy header they
// are served with. The program serves the web client embedded in its configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/context.hpp"

namespace quendra::window {

// The shell's own scheme for its pages; "quendra://" stays a server link.
inline constexpr std::string_view kAssetScheme = "quendra-app";
inline constexpr std::string_view kAssetOrigin = "quendra-app://localhost";
// The scheme of the command bridge: a page calls "ipc://localhost/<command>". The pages'
// policy lets them connect to it through its "ipc:" source in connect-src.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcBase = "ipc://localhost/";

struct Asset {
    std::string bytes;
    std::string mime;
    std::optional<std::string> policy;  // the Content-Security-Policy value, for pages
};

class AssetSource {
  public:
    virtual ~AssetSource() = default;
    // `path` begins with "/"; nothing when there is no such file.
    virtual std::optional<Asset> get(std::string_view path) const = 0;
};

// The files of the configuration's asset table, each page with its policy and fresh nonces.
std::unique_ptr<AssetSource> embedded_assets(std::shared_ptr<const lib::BuiltinContext> context);

}  // namespace quendra::window
