// The wait of one coroutine for "something changed" or a deadline, on a single timer: the
// coroutine re-checks its own condition after every wake-up, so one timer serves every
// deadline it waits for in turn and every party that can wake it. Not thread-safe: the waiter
// and everyone who calls notify() run on one strand.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace kestrum {

enum class WakeResult { Notified, Deadline, Cancelled };

template <class Timer = boost::asio::steady_timer>
class Wake {
  public:
    using clock_type = typename Timer::clock_type;
    using time_point = typename Timer::time_point;

    template <class Executor>
    explicit Wake(const Executor& ex) : timer_(ex) {}

    // Ends the current wait with Notified, or the next one at once if none is running.
    void notify() {
        notified_ = true;
        timer_.cancel();
    }

    // Notified (the notification is consumed), Deadline once `deadline` has passed, Cancelled
    // when the waiting coroutine's own cancellation ended the wait.
    boost::asio::awaitable<WakeResult> wait_until(time_point deadline) {
        for (;;) {
            if (auto r = check(deadline)) co_return *r;
            auto [ec] = co_await sleep_until(deadline);
            if (auto r = woke(ec)) co_return *r;
        }
    }

    // The steps of wait_until for a coroutine that waits in its own frame (an idle session
    // keeps no frame for its wait): check(), and while it says nothing, co_await
    // sleep_until() and hand its error to woke(), which says Cancelled or to check again.
    std::optional<WakeResult> check(time_point deadline) {
        if (notified_) {
            notified_ = false;
            return WakeResult::Notified;
        }
        if (clock_type::now() >= deadline) return WakeResult::Deadline;
        return std::nullopt;
    }
    auto sleep_until(time_point deadline) {
        timer_.expires_at(deadline);
        return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Only notify() and the coroutine's cancellation abort the wait; notify() leaves its flag.
    std::optional<WakeResult> woke(const boost::system::error_code& ec) const {
        if (ec && !notified_) return WakeResult::Cancelled;
        return std::nullopt;
    }

    boost::asio::awaitable<WakeResult> wait() { return wait_until(time_point::max()); }

  private:
    Timer timer_;
    bool notified_ = false;
};

}  // namespace kestrum
