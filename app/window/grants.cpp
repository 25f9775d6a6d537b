/*
 * Answers each grant question by forwarding it unchanged to a shared, read-only configuration
 * context; the class stays private and callers get it only through the factory.
 */
#include "grants.hpp"

namespace quendra::window {
namespace {

class ContextGrants : public GrantCheck {
  public:
    explicit ContextGrants(std::shared_ptr<const lib::BuiltinContext> context)
        : context_(std::move(context)) {}

    lib::Admission admit(const lib::Caller& caller, std::string_view command) const override {
        return context_->consult(caller, command);
    }
    std::expected<void, std::string> opener_admits(
        const std::vector<const lib::GrantEntry*>& entries, std::string_view url,
        std::optional<std::string_view> with) const override {
        return context_->opener_admits(entries, url, with);
    }

  private:
    // Admitted entries point into this object, so they stay valid only while this check or another
    // owner holds the context.
    std::shared_ptr<const lib::BuiltinContext> context_;
};

}  // namespace

std::unique_ptr<GrantCheck> context_grants(std::shared_ptr<const lib::BuiltinContext> context) {
    return std::make_unique<ContextGrants>(std::move(context));
}

}  // namespace quendra::window
