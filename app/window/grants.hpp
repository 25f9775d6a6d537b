// Which window may call which command, and which addresses the opener may open. Every call of
// the bridge is checked here before it runs; the program answers from the command-access
// tables of its embedded configuration, made once at start-up.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"

namespace quendra::window {

class GrantCheck {
  public:
    virtual ~GrantCheck() = default;
    // The grant entries that admit the call (none for the program's own commands), or the
    // German refusal text naming the command.
    virtual lib::Admission admit(const lib::Caller& caller, std::string_view command) const = 0;
    // Whether an admitted open_url call may open `url`, `with` naming an application if any;
    // the error is the German refusal text.
    virtual std::expected<void, std::string> opener_admits(
        const std::vector<const lib::GrantEntry*>& entries, std::string_view url,
        std::optional<std::string_view> with) const = 0;
};

// The checks of the embedded configuration's command table. The entries it admits point into
// `context`, which the check keeps alive.
std::unique_ptr<GrantCheck> context_grants(std::shared_ptr<const lib::BuiltinContext> context);

}  // namespace quendra::window
