#include "lib/run.hpp"

#include <csignal>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "core/run_loop.hpp"
#include "host/host.hpp"
#include "lib/files.hpp"
#include "platform/opener.hpp"
#include "store/config_store.hpp"

namespace quendra::lib {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ombrisa_lib";
}

bool background_requested(std::span<char* const> argv) {
    for (const char* a : argv) {
        if (a && std::strcmp(a, "--background") == 0) return true;
    }
    return false;
}

Core::Core(bool background, unsigned threads, host::Sleep autostart_sleep)
    : data_dir_(lib::data_dir()),
      work_(boost::asio::make_work_guard(runtime_)),
      pool_(std::max(4u, threads)) {
    (void)create_dirs(data_dir_);  // later file operations report their own errors
    log_guard_ = init_logging(data_dir_ / "logs");
    kestrum::log::info(kTarget, "Quendra starting",
                       {{"version", std::string(kVersion)}, {"background", background}});

    auto store = std::make_shared<store::ConfigStore>(data_dir_ / "client.json", token_key());
    // The start-up does not show the warning; the next config_load hands it out.
    auto loaded = store->load();
    hosts_autostart_ = loaded.config.hosts_autostart;
    store->keep_warning(std::move(loaded.warning));

    shell_ = std::make_unique<Shell>(
        runtime_.get_executor(), token_key(), [] { return lib::data_dir(); },
        platform::xdg_opener());
    shell_->state.manage(std::make_shared<NetState>());
    const kestrum::Runtime runtime{runtime_.get_executor(), pool_.get_executor()};
    auto options = host::default_options(runtime);
    options.reach = host::network_reachability(runtime);
    auto hosts = host::load_manager(data_dir_, std::move(options));
    shell_->state.manage(hosts);
    shell_->state.manage(std::move(store));
    shell_->state.manage(std::make_shared<Flags>(Flags{background}));
    shell_->state.manage(std::make_shared<TrayItems>());

    // As in the headless server: a handler that throws is logged, and the thread and every
    // hosted server on the runtime go on.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        threads_.emplace_back([this] { kestrum::run_loop::run_logged(runtime_); });
    }
    if (loaded.config.hosts_autostart) {
        if (!autostart_sleep) autostart_sleep = host::steady_sleep();
        boost::asio::co_spawn(
            runtime_, host::autostart_hosts(hosts, std::move(autostart_sleep), autostart_gate_),
            boost::asio::detached);
    }
}

Core::~Core() {
    // Every hosted server is shut down in order (database checkpointed) before the runtime
    // stops; a quit that stopped them already leaves nothing to do here. The autostart task
    // starts none after this, and a start it has under way ends first, so that it is stopped
    // too.
    autostart_gate_->close();
    if (shell_) {
        auto stopping =
            boost::asio::co_spawn(runtime_, host::stop_all_hosts(shell_->state.get<HostManager>()),
                                  boost::asio::use_future);
        stopping.wait();
    }
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    shell_.reset();
}

int run(int argc, char** argv) {
    const bool background = background_requested(std::span(argv, static_cast<std::size_t>(argc)));
    // Caught from here on: a signal during the start-up ends the program cleanly too.
    boost::asio::io_context signals_ctx;
    boost::asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
    Core core(background, std::max(2u, std::thread::hardware_concurrency()));
    // Without a window there is no set-up step to say it, so the start says it here.
    if (!core.hosts_autostart()) {
        kestrum::log::info(kTarget, "Server-Autostart ist in den Einstellungen abgeschaltet");
    }
    // quit_app ends the program as a signal does, with the status it asks for.
    std::atomic<int> status{0};
    auto app = std::make_shared<HeadlessApp>();
    app->on_exit = [&](int s) {
        status.store(s);
        boost::asio::post(signals_ctx, [&] { signals.cancel(); });
    };
    core.shell().app = app;
    signals.async_wait([](const boost::system::error_code&, int) {});
    signals_ctx.run();
    kestrum::log::info(kTarget, "Quendra stopping");
    return status.load();
}

}  // namespace quendra::lib
