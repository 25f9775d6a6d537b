#include "http.hpp"

#include "lib.hpp"

namespace kestrum::http {

serve::App router(std::shared_ptr<ServerState> state) {
    auto routes = serve::base_router();
    (void)state;
    return routes.app();
}

}  // namespace kestrum::http
