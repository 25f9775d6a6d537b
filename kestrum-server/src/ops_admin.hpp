// Administration operations. For now the name check that channel, category, role and server
// names pass, and the step every structure change ends with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_admin {

// The name cleaned by text::clean_text without line breaks (its errors pass unchanged); an
// empty result fails with VALIDATION "{field}: darf nicht leer sein".
Result<std::string> check_name(std::string_view name, std::size_t max_chars,
                               std::string_view field);

// After a change of channels, categories, overrides, roles, member roles or timeouts: reloads
// the access cache, then sends every connected user its guild object; the first error wins.
boost::asio::awaitable<Result<void>> after_structure_change(ServerState& state);

}  // namespace kestrum::ops_admin
