// Token buckets: each holds a fractional number of tokens that grows at a fixed rate up to a
// cap; an action takes one whole token or is refused at no cost. Every connection owns an ops
// bucket and a message bucket; the server owns per-address limiters for auth and uploads.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace kestrum::ratelimit {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The monotonic clock every bucket reads, through the injectable hook.
TimePoint now();
// Replaces the monotonic clock (tests); an empty function restores the real one.
void set_clock_for_testing(std::function<TimePoint()> clock);

inline constexpr std::string_view kRateLimitedMessage = "Zu viele Anfragen, bitte kurz warten";
// RATE_LIMITED "Zu viele Anfragen, bitte kurz warten", the answer to every refusal.
ApiError rate_limited();

struct TokenBucket {
    double tokens = 0;    // available now, fractional
    double rate = 0;      // tokens added per second
    double capacity = 0;  // the burst
    TimePoint last{};     // time up to which tokens were last added

    // A full bucket created at `created`.
    static TokenBucket full(double rate_per_sec, double burst, TimePoint created = now());
};

// Adds the tokens earned since `last` (nothing when `at` lies before it), capped at the
// capacity, and moves `last` to `at` in any case.
void refill(TokenBucket& b, TimePoint at);
// Refills to the current clock and takes one token when a whole one is there.
bool take(TokenBucket& b);

// The two buckets a connection owns after authentication.
struct ConnectionBuckets {
    TokenBucket ops;      // one token per request frame
    TokenBucket message;  // taken by the message-like operations
};
ConnectionBuckets connection_buckets(double ops_per_sec, double ops_burst, double messages_per_sec,
                                     double messages_burst);

// Takes one token from the connection's message bucket, or answers RATE_LIMITED.
Result<void> take_message_token(ConnectionBuckets& c);

// One bucket per client address. An IPv4 address and its IPv4-mapped IPv6 form are different
// keys. Buckets are removed only by the sweep, which runs while the map holds more than
// kSweepThreshold entries and drops every bucket found full.
class RateLimiter {
  public:
    static constexpr std::size_t kSweepThreshold = 10000;

    // `per_minute` tokens per minute, bursts of `burst`.
    RateLimiter(double per_minute, double burst);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Whether `addr` may act now; takes one token from its bucket.
    bool allow(const boost::asio::ip::address& addr);

    double rate() const { return rate_; }
    double burst() const { return burst_; }
    std::size_t size() const;

  private:
    void sweep_locked();

    mutable std::mutex mu_;
    std::unordered_map<boost::asio::ip::address, TokenBucket> buckets_;
    double rate_;
    double burst_;
};

inline bool allow(RateLimiter& limiter, const boost::asio::ip::address& addr) {
    return limiter.allow(addr);
}

// The upload limiter's fixed figures: 60 per minute, burst 30.
inline constexpr double kUploadPerMinute = 60.0;
inline constexpr double kUploadBurst = 30.0;

}  // namespace kestrum::ratelimit
