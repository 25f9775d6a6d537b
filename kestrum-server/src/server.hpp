// One running chat server: its start and its shutdown.
//
// start_server turns a configuration and a data folder into a RunningServer (or a StartError
// with its German text); shutdown stops it so that the next start can use the same folder and
// ports. This is the one place that wires the transport to the api.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/task.hpp"
#include "hub/state.hpp"
#include "media/media.hpp"
#include "transport/http_server.hpp"

namespace kestrum {

// What the hosting side keeps of a started server until it stops it.
struct RunningServer {
    std::optional<std::string> fingerprint;
    std::optional<std::string> setup_code;
    std::optional<media::MediaServices> media;
    asio::ip::tcp::endpoint local_addr;
    std::shared_ptr<ServerState> state;
    std::shared_ptr<http_server::Server> http_handle;
    task::Handle serve_task;
    task::Handle housekeeping_task;
};

struct StartError {
    enum class Kind { DataDir, Database, Tls, Bind, InvalidConfig };
    Kind kind;
    std::string text;  // the German text shown to the user
};

// Starts one server; see the header comment.
asio::awaitable<std::expected<RunningServer, StartError>> start_server(
    config::Config config, std::filesystem::path data_dir, Runtime runtime);

// Stops a server: close 1012 to every connection, 150 ms for the writers, HTTP graceful stop
// with a 3 s grace, housekeeping and media stopped, database checkpointed and closed.
asio::awaitable<void> shutdown(RunningServer server);

namespace lib {
// Whether a bind text is local only (127.0.0.0/8 or ::1).
bool is_loopback_bind(std::string_view bind);
}  // namespace lib

}  // namespace kestrum
