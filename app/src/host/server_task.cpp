// The hosted-server task: one per started host, across the server's own restarts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "host/host.hpp"
#include "host/internal.hpp"
#include "lib/files.hpp"
#include "server.hpp"

namespace quendra::host {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTaskEnded = "Server-Task wurde unerwartet beendet";

// The outcome of the first start: (true, "") or (false, text).
using ReadyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string)>;

// The sending side of the ready report, used at most once; dropped unused it closes the
// channel, which the waiting start reads as a task that ended unexpectedly.
class ReadyReport {
  public:
    explicit ReadyReport(std::shared_ptr<ReadyChannel> ch) : ch_(std::move(ch)) {}
    // Moving empties the source, so the destructor of a moved-from report does not close the
    // channel while the report travels into the task.
    ReadyReport(ReadyReport&& o) noexcept : ch_(std::move(o.ch_)) {}
    ~ReadyReport() {
        if (ch_) ch_->close();
    }
    // try_send does not wait; the channel's one slot keeps the message until start_host receives
    // it. Dropping the pointer afterwards makes later calls do nothing, which the task relies on
    // because it reports again after each restart.
    void send(bool ok, std::string text) {
        if (!ch_) return;
        (void)ch_->try_send(boost::system::error_code{}, ok, std::move(text));
        ch_.reset();
    }

  private:
    std::shared_ptr<ReadyChannel> ch_;
};

std::string address_text(const asio::ip::tcp::endpoint& ep) {
    const auto ip = ep.address();
    const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    return host + ":" + std::to_string(ep.port());
}

// Passed by value into the coroutine, so the task owns a share of everything it uses and can
// outlive the start_host call that made it.
struct TaskInput {
    std::shared_ptr<Host> host;
    kestrum::config::Config config;
    kestrum::Runtime runtime;
    std::shared_ptr<Reachability> reach;
    std::shared_ptr<StopSignal> stop;
    ReadyReport report;
};

// Waits for the stop signal (sent, or its handle dropped) or the server's restart request;
// true for a restart. Both are watched through receivers made for this wait alone.
asio::awaitable<bool> wait_stop_or_restart(StopSignal& stop, kestrum::RestartSignal& restart) {
    auto ex = co_await asio::this_coro::executor;
    // Both receivers are made before the values are checked. A signal sent before that is seen in
    // the value, and one sent later wakes the receiver; checking first would leave a gap in which
    // it could be missed.
    auto stop_rx = stop.subscribe(ex);
    auto restart_rx = restart.subscribe(ex);
    if (stop.value()) co_return false;
    if (restart.value()) co_return true;
    auto until_true = [](kestrum::RestartSignal::Receiver& rx) -> asio::awaitable<void> {
        for (;;) {
            if (!co_await rx.changed()) co_return;  // cancelled
            if (rx.value()) co_return;
        }
    };
    // The operator finishes with the first side to complete and cancels the other; index 1 is the
    // restart side. Stop is checked once more so that it wins when both arrive together.
    auto which = co_await (until_true(stop_rx) || until_true(restart_rx));
    co_return which.index() == 1 && !stop.value();
}

asio::awaitable<void> run_hosted_server(TaskInput in) {
    auto& host = *in.host;
    kestrum::config::Config current = std::move(in.config);
    // Each pass is one run of the server, from start to shutdown. A restart request leads to
    // another pass, while a stop or a failed start ends the task.
    for (;;) {
        const bool exposed = is_exposed_bind(current.bind);
        // The relay setting is read again for each run, so switching it takes effect at the next
        // restart. A loopback server never gets the relay.
        const bool relay_on = exposed && host.relay_file->read().enabled;
        // TURN is forced on in a copy. The unchanged configuration goes into running_with, so
        // build_status does not see a difference from server.toml that the relay alone caused.
        auto as_started = current;
        as_started.media.turn_enabled = as_started.media.turn_enabled || relay_on;

        // Bound first: g++ 12 may destroy a temporary of a co_await expression twice.
        auto starting = kestrum::start_server(std::move(as_started), host.dir, in.runtime);
        auto started = co_await std::move(starting);
        if (!started) {
            const std::string text = started.error().text;
            kestrum::log::error(kTarget, "Server konnte nicht gestartet werden: " + text,
                                {{"host", host.id}});
            {
                // This also runs when a start after a restart fails. The ready report has been
                // used by then, so the status is the place where that error shows up.
                std::lock_guard lock(host.status_mu);
                host.status.running = false;
                host.status.error = text;
                host.status.address.reset();
                host.running_with.reset();
            }
            in.report.send(false, text);
            co_return;
        }
        {
            std::lock_guard lock(host.status_mu);
            host.status.running = true;
            host.status.error.reset();
            host.status.address = address_text(started->local_addr);
            host.status.fingerprint = started->fingerprint;
            host.status.setup_code = started->setup_code;
            host.status.exposed = exposed;
            host.running_with = current;
        }
        // Sent after the status is filled in, so a caller whose start succeeded already finds the
        // host running with its address.
        in.report.send(true, {});

        std::shared_ptr<ReachSession> reach;
        if (exposed) {
            ReachRequest req;
            req.host_id = host.id;
            req.dir = host.dir;
            req.bind = current.bind;
            req.tls = current.tls.enabled;
            req.upnp = true;
            req.relay = relay_on;
            req.tcp_port = current.port;
            // Taken from the configured values, not from the forced TURN: with STUN and TURN both
            // off and the relay on, this stays false.
            req.udp_wanted = current.media.stun_enabled || current.media.turn_enabled;
            req.udp_port = current.media.udp_port;
            req.relay_file = host.relay_file;
            req.server = started->state;
            reach = in.reach->start(std::move(req));
            std::lock_guard lock(host.status_mu);
            host.reach = reach;
        }

        auto waiting = wait_stop_or_restart(*in.stop, *started->state->restart);
        const bool restart = co_await std::move(waiting);

        // The session ends while the server is still up, because its tunnels forward to it. The
        // pointer is cleared after the stop has finished, and the status lock is not held across
        // the wait.
        if (reach) {
            auto stopping = reach->stop();
            co_await std::move(stopping);
            std::lock_guard lock(host.status_mu);
            host.reach.reset();
        }
        auto down = kestrum::shutdown(std::move(*started));
        co_await std::move(down);

        // A restart skips this block, so the host keeps showing as running, with its previous
        // address, until the next pass updates it.
        if (!restart) {
            std::lock_guard lock(host.status_mu);
            host.status.running = false;
            host.status.address.reset();
            host.status.setup_code.reset();
            host.running_with.reset();
            co_return;
        }
        // A file that cannot be read now keeps the configuration of the run that ended.
        if (auto again = kestrum::config::load(host.dir / "server.toml")) {
            current = std::move(*again);
        }
    }
}

}  // namespace

asio::awaitable<Outcome<void>> start_host(std::shared_ptr<Host> host, const HostManager& manager) {
    // Held until the start has succeeded or failed, so starts and stops of the same host run one
    // after the other.
    auto guard = co_await host->slot_mu.lock();
    // A removal may have taken the host out while this start waited: its server could then
    // never be stopped again.
    if (auto listed = find_host(manager, host->id); !listed || *listed != host) {
        co_return std::unexpected(std::string(kNotFound));
    }
    {
        std::lock_guard lock(host->status_mu);
        // Both conditions are needed: a task that ended by itself leaves its handle in the slot
        // with running set to false. Such a host is started again and the old handle is replaced.
        if (host->slot && host->status.running) co_return Outcome<void>{};
    }
    if (auto made = lib::create_dirs(host->dir); !made) {
        co_return std::unexpected(lib::os_error_text(made.error()));
    }
    auto config = load_server_config(host->dir);
    if (!config) co_return std::unexpected(config.error());
    std::error_code ec;
    // A host without a server.toml gets the loaded configuration written out before its first run,
    // so there is a file to edit and to load again on restart.
    if (!fs::exists(host->dir / "server.toml", ec)) {
        if (auto saved = save_server_config(host->dir, *config); !saved) {
            co_return std::unexpected(saved.error());
        }
    }
    auto ex = manager.options.runtime.executor;
    auto stop = StopSignal::create();
    auto ready = std::make_shared<ReadyChannel>(ex, 1);
    auto task = kestrum::task::spawn(
        ex, run_hosted_server(TaskInput{host, std::move(*config), manager.options.runtime,
                                        manager.options.reach, stop, ReadyReport(ready)}));
    auto [err, ok, text] = co_await ready->async_receive(asio::as_tuple(asio::use_awaitable));
    // An error here means that the channel was closed without a report. The slot is filled after
    // both checks, so a failed start leaves no new handle behind.
    if (err) co_return std::unexpected(std::string(kTaskEnded));
    if (!ok) co_return std::unexpected(std::move(text));
    auto handle = std::make_unique<ServerHandle>();
    handle->stop = std::move(stop);
    handle->task = std::move(task);
    host->slot = std::move(handle);
    co_return Outcome<void>{};
}

asio::awaitable<void> stop_host(std::shared_ptr<Host> host) {
    auto guard = co_await host->slot_mu.lock();
    // Taking the handle out leaves the slot empty, so a second stop just clears the status.
    // Joining waits until the task has ended its session and shut the server down.
    auto handle = std::move(host->slot);
    if (handle) {
        handle->stop->send(true);
        co_await handle->task.join();
    }
    std::lock_guard lock(host->status_mu);
    host->status.running = false;
    host->status.address.reset();
}

asio::awaitable<void> stop_all_hosts(std::shared_ptr<HostManager> manager) {
    if (!manager) co_return;
    std::vector<std::shared_ptr<Host>> hosts;
    {
        std::lock_guard lock(manager->hosts_mu);
        // The list is copied because the lock must not be held while waiting. Hosts are stopped in
        // turn, so the total time is the sum of the single stops.
        hosts = manager->hosts;
    }
    for (auto& h : hosts) {
        auto stopping = stop_host(h);
        co_await std::move(stopping);
    }
}

}  // namespace quendra::host
