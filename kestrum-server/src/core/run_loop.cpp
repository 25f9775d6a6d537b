#include "core/run_loop.hpp"

#include <exception>
#include <string>

#include "core/log.hpp"

namespace kestrum::run_loop {

void run_logged(boost::asio::io_context& io) {
    for (;;) {
        std::string failure;
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        // run() may be called again after a handler threw; the other handlers are intact.
        log::error("kestrum_server", "runtime handler failed", {{"error", failure}});
    }
}

}  // namespace kestrum::run_loop
