#include "core/ratelimit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <vector>

namespace kestrum::ratelimit {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Moves a fake monotonic clock by hand.
class RateLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_clock_for_testing([this] { return t_; });
    }
    void TearDown() override { set_clock_for_testing({}); }
    void advance(std::chrono::milliseconds d) { t_ += d; }

    TimePoint t_ = TimePoint{} + 1000h;
};

// After moving the clock by `advance_ms`, `takes` takes in a row of which `granted` succeed.
struct Step {
    int advance_ms;
    int takes;
    int granted;
};
struct BucketCase {
    const char* name;
    double rate;
    double burst;
    std::vector<Step> steps;
};

const BucketCase kBucketCases[] = {
    {"ops defaults: 40 at once, then one per 100 ms",
     10,
     40,
     {{0, 41, 40}, {99, 1, 0}, {2, 1, 1}, {100, 2, 1}, {1000, 11, 10}}},
    {"message defaults: 10 at once, then one per 500 ms",
     2,
     10,
     {{0, 11, 10}, {499, 1, 0}, {2, 1, 1}, {500, 1, 1}}},
    {"auth defaults: 10 at once, then one per 10 s",
     6.0 / 60.0,
     10,
     {{0, 11, 10}, {9999, 1, 0}, {2, 1, 1}, {5000, 1, 0}}},
    {"burst below one never grants", 1, 0.5, {{0, 1, 0}, {10000, 3, 0}}},
    {"idle longer than capacity/rate is full, no more", 1, 5, {{0, 5, 5}, {60000, 7, 5}}},
    {"fractions add up and a refusal costs nothing",
     1,
     3,
     {{0, 3, 3}, {500, 1, 0}, {250, 1, 0}, {250, 1, 1}, {0, 1, 0}}},
};

TEST_F(RateLimitTest, BucketTable) {
    for (const auto& c : kBucketCases) {
        SCOPED_TRACE(c.name);
        TokenBucket b = TokenBucket::full(c.rate, c.burst);
        EXPECT_EQ(b.tokens, c.burst);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            advance(std::chrono::milliseconds(c.steps[i].advance_ms));
            int granted = 0;
            for (int k = 0; k < c.steps[i].takes; ++k) granted += take(b) ? 1 : 0;
            EXPECT_EQ(granted, c.steps[i].granted);
        }
    }
}

TEST_F(RateLimitTest, RefillRules) {
    TokenBucket b{0.25, 2, 4, t_};
    refill(b, t_ + 500ms);
    EXPECT_DOUBLE_EQ(b.tokens, 1.25);
    EXPECT_EQ(b.last, t_ + 500ms);
    // A time point before `last` adds nothing but still becomes `last`.
    refill(b, t_);
    EXPECT_DOUBLE_EQ(b.tokens, 1.25);
    EXPECT_EQ(b.last, t_);
    // Time spent full earns nothing: the next take starts from the cap.
    refill(b, t_ + 10s);
    EXPECT_EQ(b.tokens, 4);
    refill(b, t_ + 20s);
    EXPECT_EQ(b.tokens, 4);
    EXPECT_EQ(b.last, t_ + 20s);
}

TEST_F(RateLimitTest, MessageTokenAnswersRateLimited) {
    auto c = connection_buckets(10, 40, 2, 10);
    EXPECT_EQ(c.ops.tokens, 40);
    EXPECT_EQ(c.ops.rate, 10);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(take_message_token(c).has_value()) << i;
    auto refused = take_message_token(c);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::RateLimited);
    EXPECT_EQ(refused.error().message, "Zu viele Anfragen, bitte kurz warten");
    EXPECT_EQ(error::http_status(refused.error().kind), 429);
    EXPECT_EQ(c.message.tokens, 0);
    EXPECT_EQ(c.ops.tokens, 40);  // the ops bucket is untouched
    advance(500ms);
    EXPECT_TRUE(take_message_token(c).has_value());
}

TEST_F(RateLimitTest, LimiterKeysByAddress) {
    RateLimiter auth(6, 10);
    EXPECT_DOUBLE_EQ(auth.rate(), 0.1);
    auto v4 = ip::make_address("192.0.2.7");
    auto mapped = ip::make_address("::ffff:192.0.2.7");
    auto other = ip::make_address("2001:db8::1");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(allow(auth, v4)) << i;
    EXPECT_FALSE(allow(auth, v4));
    // The mapped form and any other address start with a full bucket of their own.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(allow(auth, mapped)) << i;
    EXPECT_FALSE(allow(auth, mapped));
    EXPECT_TRUE(allow(auth, other));
    EXPECT_EQ(auth.size(), 3u);
    advance(10s);
    EXPECT_TRUE(allow(auth, v4));
    EXPECT_FALSE(allow(auth, v4));
}

TEST_F(RateLimitTest, UploadLimiter) {
    RateLimiter up(kUploadPerMinute, kUploadBurst);
    auto a = ip::make_address("10.0.0.1");
    int granted = 0;
    for (int i = 0; i < 31; ++i) granted += allow(up, a) ? 1 : 0;
    EXPECT_EQ(granted, 30);
    advance(999ms);
    EXPECT_FALSE(allow(up, a));
    advance(2ms);
    EXPECT_TRUE(allow(up, a));
}

ip::address nth_address(std::uint32_t n) {
    return ip::address_v4(0x0A000000u + n);
}

TEST_F(RateLimitTest, SweepAboveThreshold) {
    RateLimiter lim(60, 10);  // 1 per second
    for (std::uint32_t i = 0; i < RateLimiter::kSweepThreshold; ++i) {
        ASSERT_TRUE(lim.allow(nth_address(i)));
    }
    EXPECT_EQ(lim.size(), 10000u);
    // 10000 entries: no sweep, the new address is added.
    EXPECT_TRUE(lim.allow(nth_address(20000)));
    EXPECT_EQ(lim.size(), 10001u);
    // 10001 entries but none full yet (9.5 tokens each): all stay.
    advance(500ms);
    EXPECT_TRUE(lim.allow(nth_address(20001)));
    EXPECT_EQ(lim.size(), 10002u);
    // Drain one address to 0.5 tokens so that it is not full at the next sweep.
    for (int i = 0; i < 20; ++i) lim.allow(nth_address(7));
    advance(600ms);
    // Every bucket at 9.5 is now full and goes; the drained one (1.1) and the newest (9.6)
    // stay, and the caller's own bucket is swept and created again full.
    EXPECT_TRUE(lim.allow(nth_address(3)));
    EXPECT_EQ(lim.size(), 3u);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(lim.allow(nth_address(3))) << i;
    EXPECT_FALSE(lim.allow(nth_address(3)));
    EXPECT_TRUE(lim.allow(nth_address(7)));
    EXPECT_FALSE(lim.allow(nth_address(7)));
}

}  // namespace
}  // namespace kestrum::ratelimit
