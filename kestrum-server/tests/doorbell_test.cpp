#include "core/doorbell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` on a thread of its own; fails instead of hanging when run() does not return.
void expect_run_returns(asio::io_context& io) {
    auto done = std::async(std::launch::async, [&io] { io.run(); });
    if (done.wait_for(10s) != std::future_status::ready) {
        io.stop();
        done.wait();
        FAIL() << "run() still had work after everything handed to it ran";
    }
    done.get();
}

TEST(Doorbell, WorkFromAnotherThreadRunsOnTheRuntimeInOrderAndRunEnds) {
    asio::io_context io;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) {
            doorbell::hand_to(io.get_executor(), [&, i] {
                seen.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    producer.join();
    std::thread::id runner;
    auto done = std::async(std::launch::async, [&] {
        runner = std::this_thread::get_id();
        io.run();
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << (io.stop(), "run() hung");
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    for (auto id : threads) EXPECT_EQ(id, runner);
}

TEST(Doorbell, RunEndsAfterEachRingOnceTheWorkRan) {
    // A wait left pending between rings would keep run() from ever returning.
    asio::io_context io;
    int ran = 0;
    for (int round = 0; round < 3; ++round) {
        doorbell::hand_to(io.get_executor(), [&] { ++ran; });
        expect_run_returns(io);
        io.restart();
        EXPECT_EQ(ran, round + 1);
    }
}

TEST(Doorbell, EveryItemFromManyThreadsRunsExactlyOnce) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> runtime;
    for (int i = 0; i < 4; ++i) runtime.emplace_back([&] { io.run(); });
    constexpr int kProducers = 8;
    constexpr int kEach = 5000;
    std::vector<std::atomic<int>> runs(kProducers * kEach);
    std::atomic<int> total{0};
    std::mutex mu;
    std::condition_variable all_ran;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                doorbell::hand_to(io.get_executor(), [&, k = p * kEach + i] {
                    runs[k].fetch_add(1);
                    if (total.fetch_add(1) + 1 == kProducers * kEach) {
                        std::lock_guard lock(mu);
                        all_ran.notify_all();
                    }
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    {
        std::unique_lock lock(mu);
        all_ran.wait_for(lock, 20s, [&] { return total.load() == kProducers * kEach; });
    }
    guard.reset();
    for (auto& t : runtime) t.join();
    ASSERT_EQ(total.load(), kProducers * kEach);
    for (auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(Doorbell, WithoutAnEventfdTheWorkIsPostedInstead) {
    asio::io_context io;
    io.run();  // the context's own descriptors exist before the limit below
    io.restart();
    // The lowest free descriptor becomes the limit, so the doorbell's eventfd cannot be made.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int ran = 0;
    doorbell::hand_to(io.get_executor(), [&] { ++ran; });
    ::setrlimit(RLIMIT_NOFILE, &old);
    expect_run_returns(io);
    EXPECT_EQ(ran, 1);
}

TEST(Doorbell, WorkQueuedAtShutdownIsDroppedUnrun) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    {
        asio::io_context io;
        doorbell::hand_to(io.get_executor(), [&ran, alive = std::move(alive)] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

// The eventfds this process holds (the runtime's reactor has one of its own).
int open_eventfds() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:[eventfd]") ++n;
    }
    return n;
}

// A context whose shutdown the test can run before the context is destroyed.
struct ShutDownContext : asio::io_context {
    using asio::io_context::shutdown;
};

TEST(Doorbell, ItsEventfdStaysOpenFromTheShutdownUntilTheDoorbellGoes) {
    // A ring that left the doorbell's lock just before the shutdown still writes to the
    // eventfd; closed at the shutdown, that number could already name another file.
    const int outside = open_eventfds();
    {
        ShutDownContext io;
        doorbell::hand_to(io.get_executor(), [] {});
        const int rung = open_eventfds();
        EXPECT_GT(rung, outside);
        io.shutdown();
        EXPECT_EQ(open_eventfds(), rung);
    }
    EXPECT_EQ(open_eventfds(), outside);
}

TEST(Doorbell, AThrowingItemLeavesRunAfterTheOthersRan) {
    asio::io_context io;
    int after = 0;
    doorbell::hand_to(io.get_executor(), [] { throw std::runtime_error("kaputt"); });
    doorbell::hand_to(io.get_executor(), [&] { ++after; });
    EXPECT_THROW(io.run(), std::runtime_error);
    EXPECT_EQ(after, 1);
    // The bell still works afterwards.
    io.restart();
    doorbell::hand_to(io.get_executor(), [&] { ++after; });
    expect_run_returns(io);
    EXPECT_EQ(after, 2);
}

}  // namespace
}  // namespace kestrum
