// Starting the hosts marked for autostart when the shell starts.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/autostart.hpp"

#include "core/log.hpp"
#include "host/internal.hpp"

namespace quendra::host {
namespace asio = boost::asio;

namespace {
// The autostart events belong to the shell's start-up, not to one host's operations.
constexpr std::string_view kStartTarget = "ombrisa_lib";
}  // namespace

// The timer runs on the executor of the coroutine that awaits it, so a wait holds up no thread. A
// cancelled wait throws out of the co_await and ends the awaiting task.
Sleep steady_sleep() {
    return [](std::chrono::seconds d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(d);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

// The check and the mark happen under one lock, so close() either comes first and refuses this
// start, or finds busy_ set and waits for it. One flag is enough because autostart_hosts starts
// its hosts one after another.
bool AutostartGate::enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    busy_ = true;
    return true;
}

void AutostartGate::leave() {
    {
        std::lock_guard lock(mu_);
        busy_ = false;
    }
    idle_.notify_all();
}

void AutostartGate::close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    // Returns at once when no start is under way. Since closed_ is already set, busy_ cannot
    // become true again during the wait.
    idle_.wait(lock, [this] { return !busy_; });
}

// Without a gate, nothing can refuse a start and the rounds run to their end.
asio::awaitable<void> autostart_hosts(std::shared_ptr<HostManager> manager, Sleep sleep) {
    auto running = autostart_hosts(std::move(manager), std::move(sleep), nullptr);
    co_await std::move(running);
}

asio::awaitable<void> autostart_hosts(std::shared_ptr<HostManager> manager, Sleep sleep,
                                      std::shared_ptr<AutostartGate> gate) {
    // Marks a start as under way until it has ended, also when the task is dropped meanwhile.
    struct Entered {
        AutostartGate* gate;
        ~Entered() {
            if (gate) gate->leave();
        }
    };
    std::vector<std::string> pending;
    for (const auto& e : manager->entries()) {
        if (e.autostart) pending.push_back(e.id);
    }
    // Each delay is counted from the end of the round before it, so the rounds begin about 0, 3,
    // 11 and 31 seconds in, plus the time the starts take.
    constexpr std::chrono::seconds kDelays[] = {std::chrono::seconds(0), std::chrono::seconds(3),
                                                std::chrono::seconds(8), std::chrono::seconds(20)};
    for (auto delay : kDelays) {
        if (pending.empty()) co_return;
        if (delay.count() == 0) {
            // Other tasks run first.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else {
            auto waiting = sleep(delay);
            co_await std::move(waiting);
        }
        std::vector<std::string> failed;
        for (const auto& id : pending) {
            if (gate && !gate->enter()) co_return;
            // Created only after enter() has succeeded, so each leave() matches one enter(). It is
            // destroyed at the end of each pass, before the next host enters.
            const Entered entered{gate.get()};
            Outcome<void> result;
            if (auto host = find_host(*manager, id)) {
                auto starting = start_host(*host, *manager);
                result = co_await std::move(starting);
            } else {
                result = std::unexpected(host.error());
            }
            if (result) {
                kestrum::log::info(kStartTarget, "Server automatisch gestartet", {{"host", id}});
            } else {
                kestrum::log::error(kStartTarget,
                                    "Server-Autostart fehlgeschlagen: " + result.error(),
                                    {{"host", id}});
                failed.push_back(id);
            }
        }
        // Only the hosts that failed go into the next round; one that started is not touched
        // again. What still fails in the fourth round is given up.
        pending = std::move(failed);
    }
}

}  // namespace quendra::host
