/*
 * Checks that pool::run executes work on another thread, hands its value back to the awaiting
 * coroutine, and turns a throw into one logged error plus the fallback value. A log capture opened
 * before each run holds the lines to inspect.
 */
#include "core/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Runs one pool::run to its end on a fresh io_context and a one-thread pool.
template <class F, class R>
R run_once(F work, R on_throw) {
    asio::thread_pool threads(1);
    asio::io_context io;
    auto fut = asio::co_spawn(
        io,
        pool::run(threads.get_executor(), std::move(work), on_throw, "test::pool", "task failed"),
        asio::use_future);
    // Drives the coroutine until it has finished and the future is ready. Calling fut.get() first
    // would block forever, since no other thread runs this io_context.
    io.run();
    threads.join();
    return fut.get();
}

TEST(Pool, ValueComesBackFromAPoolThread) {
    const auto caller = std::this_thread::get_id();
    log::ScopedCapture capture;
    auto on_other_thread =
        run_once([caller] { return std::this_thread::get_id() != caller; }, false);
    EXPECT_TRUE(on_other_thread);
    EXPECT_TRUE(capture.find("task failed").empty());
}

TEST(Pool, AThrowIsLoggedWithItsTextAndAnswersTheFallback) {
    struct Case {
        std::function<int()> work;
        std::string logged;
    };
    const Case cases[] = {
        {[]() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {[]() -> int { throw 42; }, "unknown exception"},
    };
    // The second case throws an int, which has no what() text, so a fixed text is logged instead.
    for (const auto& c : cases) {
        log::ScopedCapture capture;
        EXPECT_EQ(run_once(c.work, -1), -1);
        auto lines = capture.find("task failed", "test::pool");
        ASSERT_EQ(lines.size(), 1u) << c.logged;
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(log::field(lines[0], "error"), c.logged);
    }
}

}  // namespace
}  // namespace kestrum
