// Where the windows' pages come from: a path on the shell's own scheme ("/index.html") gives
// the file's bytes, its content type and, for pages, the Content-Security-Policy header they
// are served with. The program built for release takes the embedded table; the development
// source serves a built web client from a folder on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quendra::window {

// The shell's own scheme for its pages; "quendra://" stays a server link.
inline constexpr std::string_view kAssetScheme = "quendra-app";
inline constexpr std::string_view kAssetOrigin = "quendra-app://localhost";
// The scheme of the command bridge; its origin is part of every page's policy.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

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

// The content type of a file by its extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view path);

// The policy of every page: own origin only, inline styles, media from anywhere, connections
// to the own origin, blobs and the command bridge.
std::string page_policy();

// Files under `root` (a built web client); ".." and hidden names are never served.
std::unique_ptr<AssetSource> folder_assets(std::filesystem::path root);

}  // namespace quendra::window
