/*
 * Adapts the embedded configuration to the interface the windows read their pages from: each
 * request goes to the shared context, and what it serves is moved into an Asset.
 */
#include "assets.hpp"

#include <utility>

namespace quendra::window {
namespace {

class EmbeddedAssets : public AssetSource {
  public:
    // Shares ownership, so the context lives at least as long as this source.
    explicit EmbeddedAssets(std::shared_ptr<const lib::BuiltinContext> context)
        : context_(std::move(context)) {}

    std::optional<Asset> get(std::string_view path) const override {
        auto served = context_->serve(path);
        if (!served) return std::nullopt;
        return Asset{std::move(served->body), std::string(served->mime), std::move(served->policy)};
    }

  private:
    std::shared_ptr<const lib::BuiltinContext> context_;
};

}  // namespace

std::unique_ptr<AssetSource> embedded_assets(std::shared_ptr<const lib::BuiltinContext> context) {
    return std::make_unique<EmbeddedAssets>(std::move(context));
}

}  // namespace quendra::window
