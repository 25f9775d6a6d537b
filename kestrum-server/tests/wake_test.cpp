/*
 * Runs coroutines that wait on a kestrum::Wake and checks the three ways a wait can end: deadline,
 * notification and cancellation. Everything happens on one thread: the coroutine moves only while
 * the test runs the io_context in short slices, and between slices the test advances a manual
 * clock, notifies or cancels. Deadlines are therefore exact in manual time, while real time only
 * limits how long a test may hang.
 */
#include "core/wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrum::WakeResult;

// A clock that moves only when the test moves it.
struct ManualClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;
    // Shared by all tests in the process and never set back, so the tests compute deadlines from
    // now() and not from fixed values.
    static inline std::atomic<rep> ticks{1'000'000'000};
    static time_point now() noexcept { return time_point(duration(ticks.load())); }
    static void advance(duration d) { ticks += d.count(); }
};

// The event loop looks at the clock again every millisecond, so a move takes effect at once.
struct ManualWaitTraits {
    // The cap applies to real waiting only. For a deadline 10 s away the loop sleeps 1 ms,
    // compares the manual clock with the deadline and sleeps again if it is not reached. A
    // negative duration passes through min unchanged, so a past deadline causes no sleep.
    static ManualClock::duration to_wait_duration(const ManualClock::duration& d) {
        return std::min<ManualClock::duration>(d, 1ms);
    }
    static ManualClock::duration to_wait_duration(const ManualClock::time_point& t) {
        return to_wait_duration(t - ManualClock::now());
    }
};

using ManualWake = kestrum::Wake<asio::basic_waitable_timer<ManualClock, ManualWaitTraits>>;

// Runs the loop until `done` holds (true) or two seconds of real time have passed (false).
template <class Pred>
bool run_until(asio::io_context& ctx, Pred done) {
    // Measured on the real steady clock, since the manual one stands still while the loop runs and
    // would never reach a limit.
    const auto limit = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without running anything; restart() clears that state.
        ctx.restart();
        ctx.run_for(1ms);
    }
    return true;
}

TEST(Wake, OneTimerServesEachDeadlineInTurnAndOnlyWhenTheClockReachesIt) {
    asio::io_context ctx;
    ManualWake wake(ctx.get_executor());
    const auto start = ManualClock::now();
    // Deadlines as the session has them: a short one, a longer one, one already passed.
    const std::vector<ManualClock::duration> deadlines{10s, 75s, -1s};
    std::vector<std::pair<WakeResult, ManualClock::time_point>> seen;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (auto d : deadlines) {
                // Taken when each wait begins, so the deadlines add up: the first is start + 10 s,
                // the second start + 10 + 75 = 85 s, and the third start + 84 s, already past
                // while the clock shows 85.
                const auto at = ManualClock::now() + d;
                auto r = co_await wake.wait_until(at);
                seen.emplace_back(r, ManualClock::now());
            }
        },
        asio::detached);

    for (int i = 0; i < 20; ++i) ctx.run_for(1ms);
    EXPECT_TRUE(seen.empty()) << "fired before the clock moved";
    ManualClock::advance(9s);
    for (int i = 0; i < 20; ++i) ctx.run_for(1ms);
    EXPECT_TRUE(seen.empty()) << "fired before its deadline";
    ManualClock::advance(1s);
    ASSERT_TRUE(run_until(ctx, [&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0].first, WakeResult::Deadline);
    EXPECT_EQ(seen[0].second, start + 10s);

    // 74 of the 75 seconds, so the second wait must still be pending; the next advance completes
    // it.
    ManualClock::advance(74s);
    for (int i = 0; i < 20; ++i) ctx.run_for(1ms);
    EXPECT_EQ(seen.size(), 1u) << "the second deadline fired early";
    ManualClock::advance(1s);
    // The third deadline lies in the past: it ends at once, without a wait.
    ASSERT_TRUE(run_until(ctx, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[1].first, WakeResult::Deadline);
    EXPECT_EQ(seen[1].second, start + 85s);
    EXPECT_EQ(seen[2].first, WakeResult::Deadline);
    EXPECT_EQ(seen[2].second, start + 85s);
}

TEST(Wake, ANotificationEndsTheWaitOrIsKeptForTheNextOne) {
    asio::io_context ctx;
    ManualWake wake(ctx.get_executor());
    std::vector<WakeResult> seen;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            seen.push_back(co_await wake.wait_until(ManualClock::now() + 1h));
            seen.push_back(co_await wake.wait_until(ManualClock::now() + 1h));
            seen.push_back(co_await wake.wait_until(ManualClock::now() + 1h));
        },
        asio::detached);
    // Lets the coroutine start and reach its first wait, so that the notification below ends a
    // running wait instead of being kept for a later one.
    ctx.run_for(2ms);
    ASSERT_TRUE(seen.empty());
    // While it waits.
    wake.notify();
    ASSERT_TRUE(run_until(ctx, [&] { return seen.size() == 1; }));
    // Twice before the next wait runs: both count as one.
    wake.notify();
    // The loop does not run between the two calls, so the coroutine cannot use up the first before
    // the second arrives.
    wake.notify();
    ASSERT_TRUE(run_until(ctx, [&] { return seen.size() == 2; }));
    // Gives a wrongly kept second notification time to end the third wait.
    for (int i = 0; i < 20; ++i) ctx.run_for(1ms);
    EXPECT_EQ(seen.size(), 2u);
    // The clock has not moved since the third wait began, so exactly one hour reaches its
    // deadline.
    ManualClock::advance(1h);
    ASSERT_TRUE(run_until(ctx, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen,
              (std::vector{WakeResult::Notified, WakeResult::Notified, WakeResult::Deadline}));
}

TEST(Wake, CancellingTheWaiterEndsItsWaitAsCancelled) {
    asio::io_context ctx;
    ManualWake wake(ctx.get_executor());
    asio::cancellation_signal cancel;
    std::optional<WakeResult> seen;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // By default a cancelled coroutine throws at its next co_await. Turned off here so
            // that the wait can return its result and seen is assigned.
            co_await asio::this_coro::throw_if_cancelled(false);
            seen = co_await wake.wait();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ctx.run_for(2ms);
    ASSERT_FALSE(seen);
    // Emitted between runs of the loop, when the coroutine is suspended in wait(). Terminal
    // cancellation is the kind a spawned coroutine accepts by default.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(ctx, [&] { return seen.has_value(); }));
    EXPECT_EQ(*seen, WakeResult::Cancelled);
}

}  // namespace
