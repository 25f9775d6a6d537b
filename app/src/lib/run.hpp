// The shell's start-up without a window: the data folder, logging, the client configuration,
// the managed state and the runtime that carries task commands. The window layer takes the
// Core and hands its calls to dispatch_command; headless, the program waits for a signal.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/autostart.hpp"
#include "host/host.hpp"
#include "lib/logging.hpp"
#include "lib/shell.hpp"

namespace quendra::lib {

// Any argument (the program's path included) that is exactly "--background".
bool background_requested(std::span<char* const> argv);

class Core {
  public:
    // Finds and creates the data folder, starts logging, loads the client configuration and
    // registers the managed state; the runtime gets `threads` worker threads. The autostart
    // task waits between its passes with `autostart_sleep` (empty: the steady clock).
    Core(bool background, unsigned threads, host::Sleep autostart_sleep = {});
    ~Core();  // stops every hosted server, then the runtime, then logging
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    Shell& shell() { return *shell_; }
    boost::asio::io_context& runtime() { return runtime_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // "hosts_autostart" of the client configuration as loaded at start-up.
    bool hosts_autostart() const { return hosts_autostart_; }

  private:
    std::filesystem::path data_dir_;
    LogGuard log_guard_;
    bool hosts_autostart_ = false;
    // Closed by the destructor before the hosts are stopped: no autostart after that.
    std::shared_ptr<host::AutostartGate> autostart_gate_ = std::make_shared<host::AutostartGate>();
    boost::asio::io_context runtime_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    // The blocking pool of the hosted servers (database, files, hashing, certificates).
    boost::asio::thread_pool pool_;
    std::unique_ptr<Shell> shell_;
    std::vector<std::thread> threads_;
};

// The headless program: builds the Core and runs until SIGINT or SIGTERM. Returns the exit
// status.
int run(int argc, char** argv);

}  // namespace quendra::lib
