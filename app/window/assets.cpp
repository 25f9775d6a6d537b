#include "assets.hpp"

#include <array>
#include <utility>

#include "lib/files.hpp"

namespace quendra::window {
namespace fs = std::filesystem;

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".mp3", "audio/mpeg"},
        {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},
        {".md", "text/markdown; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".webp", "image/webp"},
    }};
    for (const auto& [ext, type] : kTypes) {
        if (path.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

std::string page_policy() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' blob: data:; media-src 'self' blob: mediastream: https: http:; "
           "connect-src 'self' blob: ipc: " +
           std::string(kIpcOrigin) +
           "; font-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

namespace {

class FolderAssets : public AssetSource {
  public:
    explicit FolderAssets(fs::path root) : root_(std::move(root)) {}

    std::optional<Asset> get(std::string_view path) const override {
        if (!path.starts_with('/')) return std::nullopt;
        const fs::path rel(path.substr(1));
        if (rel.empty() || rel.has_root_path()) return std::nullopt;
        for (const auto& part : rel) {
            if (part.empty() || part.string().starts_with('.')) return std::nullopt;
        }
        auto bytes = lib::read_file(root_ / rel);
        if (!bytes) return std::nullopt;
        Asset a{std::move(*bytes), std::string(mime_type(path)), std::nullopt};
        if (path.ends_with(".html")) a.policy = page_policy();
        return a;
    }

  private:
    fs::path root_;
};

}  // namespace

std::unique_ptr<AssetSource> folder_assets(fs::path root) {
    return std::make_unique<FolderAssets>(std::move(root));
}

}  // namespace quendra::window
