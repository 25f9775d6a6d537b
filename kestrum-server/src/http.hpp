// The HTTP application of one server: every route under /api/v1/ and the fallback.
#pragma once

#include <memory>

#include "serve.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::http {

// The application the start-up serves; it keeps the state for its whole life.
serve::App router(std::shared_ptr<ServerState> state);

}  // namespace kestrum::http
