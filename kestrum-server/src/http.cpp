/*
 * Builds the server's application from the base router plus the WebSocket routes.
 */
#include "http.hpp"

#include "lib.hpp"
#include "ws.hpp"

namespace kestrum::http {

serve::App router(std::shared_ptr<ServerState> state) {
    auto routes = serve::base_router();
    ws::add_routes(routes, state);
    return routes.app();
}

}  // namespace kestrum::http
