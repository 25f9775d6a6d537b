// Administration operations. For now only the name check that channel, category, role and
// server names pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrum::ops_admin {

// The name cleaned by text::clean_text without line breaks (its errors pass unchanged); an
// empty result fails with VALIDATION "{field}: darf nicht leer sein".
Result<std::string> check_name(std::string_view name, std::size_t max_chars,
                               std::string_view field);

}  // namespace kestrum::ops_admin
