#include "storage/access.hpp"

namespace kestrum {

std::uint64_t AccessCacheCell::next_generation() {
    std::lock_guard lock(gen_mu_);
    return ++last_generation_;
}

bool AccessCacheCell::install(AccessCache next, std::uint64_t generation) {
    std::unique_lock lock(mu_);
    if (generation <= installed_generation_) return false;
    // Swap rather than assign: the old snapshot is freed with `next`, after the lock is gone.
    std::swap(cache_, next);
    installed_generation_ = generation;
    return true;
}

}  // namespace kestrum
