#include "http.hpp"

#include "http_files.hpp"
#include "lib.hpp"

namespace kestrum::http {

serve::App router(std::shared_ptr<ServerState> state) {
    auto routes = serve::base_router();
    add_file_routes(routes, state);
    return routes.app();
}

}  // namespace kestrum::http
