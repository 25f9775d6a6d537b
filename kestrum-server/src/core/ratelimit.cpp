/*
 * Limits how often a connection or an address may act, using token buckets that are topped up only
 * when looked at: no timer runs, and refill() derives the earned tokens from the time passed.
 * take() and the limiter read the time through now(), which one global hook can redirect. A bucket
 * has no lock of its own; RateLimiter guards its buckets with mu_, while ConnectionBuckets leaves
 * that to its user.
 */
#include "core/ratelimit.hpp"

#include <algorithm>

namespace kestrum::ratelimit {
namespace {

std::mutex g_clock_mu;
std::function<TimePoint()> g_clock;

}  // namespace

TimePoint now() {
    {
        std::lock_guard lock(g_clock_mu);
        // The hook runs with g_clock_mu held, so it must not call now() or set_clock_for_testing()
        // itself.
        if (g_clock) return g_clock();
    }
    return Clock::now();
}

void set_clock_for_testing(std::function<TimePoint()> clock) {
    std::lock_guard lock(g_clock_mu);
    g_clock = std::move(clock);
}

ApiError rate_limited() {
    return error::make(ErrorKind::RateLimited, kRateLimitedMessage);
}

TokenBucket TokenBucket::full(double rate_per_sec, double burst, TimePoint created) {
    return TokenBucket{burst, rate_per_sec, burst, created};
}

void refill(TokenBucket& b, TimePoint at) {
    double elapsed = 0;
    if (at > b.last) elapsed = std::chrono::duration<double>(at - b.last).count();
    // With rate 1, capacity 30 and 29.5 tokens, two seconds would give 31.5, and the cap keeps 30.
    b.tokens = std::min(b.capacity, b.tokens + elapsed * b.rate);
    b.last = at;
}

bool take(TokenBucket& b) {
    refill(b, now());
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    return false;
}

ConnectionBuckets connection_buckets(double ops_per_sec, double ops_burst, double messages_per_sec,
                                     double messages_burst) {
    // One reading serves both buckets, so they start from the same moment.
    TimePoint t = now();
    return {TokenBucket::full(ops_per_sec, ops_burst, t),
            TokenBucket::full(messages_per_sec, messages_burst, t)};
}

Result<void> take_message_token(ConnectionBuckets& c) {
    if (take(c.message)) return {};
    return std::unexpected(rate_limited());
}

// Buckets count in seconds: 60 per minute is stored as a rate of 1.
RateLimiter::RateLimiter(double per_minute, double burst)
    : rate_(per_minute / 60.0), burst_(burst) {}

std::size_t RateLimiter::size() const {
    std::lock_guard lock(mu_);
    return buckets_.size();
}

// The caller must hold mu_. Dropping a full bucket loses nothing, as allow() would create an equal
// one at the next request.
void RateLimiter::sweep_locked() {
    TimePoint t = now();
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        refill(it->second, t);
        // A full bucket equals the one a new request from that address would get.
        if (it->second.tokens >= it->second.capacity) {
            it = buckets_.erase(it);
        } else {
            ++it;
        }
    }
}

bool RateLimiter::allow(const boost::asio::ip::address& addr) {
    std::lock_guard lock(mu_);
    // Sweeping comes before the lookup, since an erase could invalidate the iterator used below.
    if (buckets_.size() > kSweepThreshold) sweep_locked();
    auto it = buckets_.find(addr);
    if (it == buckets_.end()) {
        it = buckets_.emplace(addr, TokenBucket::full(rate_, burst_, now())).first;
    }
    return take(it->second);
}

}  // namespace kestrum::ratelimit
