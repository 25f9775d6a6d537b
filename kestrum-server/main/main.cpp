// Headless server entry: kestrum-server [DATA-FOLDER] (default ./data). Loads the folder's
// server.toml, starts one server, stops it cleanly on SIGINT/SIGTERM and starts it again when
// the server asks for a restart.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/log_buffer.hpp"
#include "core/run_loop.hpp"
#include "server.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace kestrum;

namespace {

constexpr std::string_view kTarget = "kestrum_server";

void print_started(const RunningServer& running, const std::filesystem::path& data_dir) {
    const auto& ep = running.local_addr;
    std::string host =
        ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    std::printf("Quendra-Server läuft: %s://%s:%u\n", running.fingerprint ? "https" : "http",
                host.c_str(), static_cast<unsigned>(ep.port()));
    if (running.fingerprint) {
        std::printf("Zertifikat-Fingerabdruck (SHA-256): %s\n", running.fingerprint->c_str());
    }
    if (running.setup_code) {
        std::printf("Noch kein Serverinhaber: der Einrichtungscode steht in %s\n",
                    (data_dir / "setup-code.txt").c_str());
    }
    std::printf("Beenden mit Strg+C.\n");
    std::fflush(stdout);
}

// Runs the server until a stop signal; a restart request shuts it down and starts it again
// with the configuration read anew (the previous one when that fails).
asio::awaitable<int> run_host(std::filesystem::path data_dir, Runtime runtime) {
    const auto config_path = data_dir / "server.toml";
    auto loaded = config::load(config_path);
    if (!loaded) {
        std::string text = loaded.error().text();
        if (text.empty() || text.back() != '\n') text += '\n';
        std::fputs(text.c_str(), stderr);
        co_return 1;
    }
    config::Config current = std::move(*loaded);
    asio::signal_set signals(runtime.executor, SIGINT, SIGTERM);
    for (;;) {
        // Bound first: g++ 12 may destroy a temporary of a co_await expression twice.
        auto starting = start_server(current, data_dir, runtime);
        auto started = co_await std::move(starting);
        if (!started) {
            // The console sink prints this line on standard error.
            log::error(kTarget, "Server konnte nicht gestartet werden: " + started.error().text);
            co_return 1;
        }
        print_started(*started, data_dir);
        auto restart = started->state->restart->subscribe(runtime.executor);
        auto stop_or_restart = signals.async_wait(asio::use_awaitable) || restart.changed();
        auto which = co_await std::move(stop_or_restart);
        const bool restarting = which.index() == 1;
        auto stopping = shutdown(std::move(*started));
        co_await std::move(stopping);
        if (!restarting) co_return 0;
        if (auto again = config::load(config_path)) {
            current = std::move(*again);
        } else {
            log::warn(kTarget, "Konfiguration nicht neu geladen: " + again.error().text());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "Aufruf: kestrum-server [DATENORDNER]\n");
        return 1;
    }
    const std::filesystem::path data_dir = argc > 1 ? argv[1] : "./data";

    // Log filter from QUENDRA_LOG (the default when unset or not understood).
    if (const char* env = std::getenv("QUENDRA_LOG")) {
        if (auto filter = log::Filter::parse(env)) log::set_filter(std::move(*filter));
    }
    // The administrators' log buffer sees every event before the console does.
    logbuf::install_capture();
    log::add_sink(std::make_shared<log::ConsoleSink>());

    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(cores));
    asio::thread_pool pool(std::max(4u, cores));
    Runtime runtime{io.get_executor(), pool.get_executor()};

    auto result = asio::co_spawn(io, run_host(data_dir, runtime), asio::use_future);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < cores; ++i) threads.emplace_back([&io] { run_loop::run_logged(io); });
    run_loop::run_logged(io);
    for (auto& t : threads) t.join();
    pool.join();
    try {
        return result.get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Interner Fehler: %s\n", e.what());
        return 1;
    }
}
