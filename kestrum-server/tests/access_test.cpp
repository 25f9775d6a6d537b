#include "storage/access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kestrum {
namespace {

// A snapshot that carries the generation it was loaded with, so a test can tell which one is
// installed.
AccessCache snapshot(std::uint64_t generation) {
    AccessCache c;
    c.roles[1] = {0, static_cast<std::int64_t>(generation)};
    return c;
}

std::uint64_t installed(const AccessCacheCell& cell) {
    auto r = cell.read();
    auto it = r->roles.find(1);
    return it == r->roles.end() ? 0 : static_cast<std::uint64_t>(it->second.position);
}

TEST(AccessCacheCell, GenerationsIncrease) {
    AccessCacheCell cell;
    const auto a = cell.next_generation();
    const auto b = cell.next_generation();
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, a);
}

TEST(AccessCacheCell, OlderOrSameGenerationIsRefused) {
    AccessCacheCell cell(snapshot(0));
    const auto g1 = cell.next_generation();
    const auto g2 = cell.next_generation();
    EXPECT_TRUE(cell.install(snapshot(g2), g2));
    EXPECT_FALSE(cell.install(snapshot(g1), g1));
    EXPECT_EQ(installed(cell), g2);
    EXPECT_FALSE(cell.install(snapshot(99), g2));
    EXPECT_EQ(installed(cell), g2);
}

// Reload A loads first but installs last; reload B loads later and installs first. The
// later load must stay installed.
TEST(AccessCacheCell, SlowOlderReloadDoesNotReplaceNewerOne) {
    AccessCacheCell cell;
    std::promise<void> a_loaded, b_installed;
    std::atomic<bool> a_result{true};
    std::thread a([&] {
        const auto g = cell.next_generation();
        AccessCache loaded = snapshot(g);
        a_loaded.set_value();
        b_installed.get_future().wait();
        a_result = cell.install(std::move(loaded), g);
    });
    std::thread b([&] {
        a_loaded.get_future().wait();
        const auto g = cell.next_generation();
        EXPECT_TRUE(cell.install(snapshot(g), g));
        b_installed.set_value();
    });
    a.join();
    b.join();
    EXPECT_FALSE(a_result.load());
    EXPECT_EQ(installed(cell), 2u);
}

// Two threads reload as fast as they can while a reader watches: what is installed never goes
// back, and the newest generation ends installed.
TEST(AccessCacheCell, RacingReloadsEndWithNewest) {
    constexpr int kRounds = 2000;
    AccessCacheCell cell;
    std::atomic<bool> done{false};
    std::atomic<bool> went_back{false};
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const auto now = installed(cell);
            if (now < last) went_back = true;
            last = now;
        }
    });
    auto reload = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto g = cell.next_generation();
            AccessCache loaded = snapshot(g);
            cell.install(std::move(loaded), g);
        }
    };
    std::thread t1(reload), t2(reload);
    t1.join();
    t2.join();
    done = true;
    reader.join();
    EXPECT_FALSE(went_back.load());
    EXPECT_EQ(installed(cell), 2u * kRounds);
}

}  // namespace
}  // namespace kestrum
