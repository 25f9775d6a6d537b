#include "grants.hpp"

namespace quendra::window {
namespace {

class DefaultGrants : public GrantCheck {
  public:
    bool allowed(std::string_view window, bool own_top_frame,
                 std::string_view command) const override {
        if (!own_top_frame) return false;
        if (window == "main") return true;
        if (window == "ink") return command.starts_with("plugin:event|");
        return false;
    }
};

}  // namespace

std::unique_ptr<GrantCheck> default_grants() {
    return std::make_unique<DefaultGrants>();
}

}  // namespace quendra::window
