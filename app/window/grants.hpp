// Which window may call which command. A call comes from a window (its label) and either from
// the shell's own page in that window's top frame or from anything else; the check answers
// whether the command may run for it. The release program takes its tables from the embedded
// configuration; the default here serves the main window's own page only, and lets the
// annotation page send and receive events.
#pragma once

#include <memory>
#include <string_view>

namespace quendra::window {

class GrantCheck {
  public:
    virtual ~GrantCheck() = default;
    virtual bool allowed(std::string_view window, bool own_top_frame,
                         std::string_view command) const = 0;
};

std::unique_ptr<GrantCheck> default_grants();

}  // namespace quendra::window
