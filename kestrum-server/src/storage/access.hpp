// The access cache: an in-memory snapshot of everything permission checks need (roles, who
// holds them, owners, channels with overrides and DM members, active timeouts). It is never
// patched in place: every change that can affect permissions rebuilds it whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/sync.hpp"
#include "storage/db.hpp"

namespace kestrum {

using Perms = std::uint64_t;

struct RoleAccess {
    Perms permissions = 0;
    std::int64_t position = 0;
};

struct OverrideAccess {
    Perms allow = 0;
    Perms deny = 0;
};

struct ChannelAccess {
    std::vector<std::int64_t> dm_members;                        // DM channels only
    std::unordered_map<std::int64_t, OverrideAccess> overrides;  // by role id
    std::int64_t slowmode = 0;
    std::int64_t user_limit = 0;
    bool is_dm = false;
    bool allows_voice = false;  // kind is not 'text'
};

struct AccessCache {
    std::unordered_map<std::int64_t, RoleAccess> roles;                        // every role
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> member_roles;  // active users
    std::unordered_set<std::int64_t> owners;                                   // active owners
    std::unordered_map<std::int64_t, ChannelAccess> channels;                  // every channel
    std::unordered_map<std::int64_t, std::int64_t> timeouts;  // user -> end ms, at load time
};

// The installed snapshot of one server, behind a writer-preferring lock. Readers hold the
// read lock only while they compute; the write lock is held only for the swap. Lock order:
// this lock is taken before the hub's lock and before the voice register's lock.
class AccessCacheCell {
  public:
    explicit AccessCacheCell(AccessCache initial = {}) : cache_(std::move(initial)) {}

    // A read view; holds the read lock for its lifetime.
    class Reader {
      public:
        explicit Reader(const AccessCacheCell& cell) : lock_(cell.mu_), cache_(&cell.cache_) {}
        const AccessCache& operator*() const { return *cache_; }
        const AccessCache* operator->() const { return cache_; }

      private:
        std::shared_lock<WriterPreferringMutex> lock_;
        const AccessCache* cache_;
    };
    Reader read() const { return Reader(*this); }

    // A new generation number; take it inside the unit of work that loads a snapshot.
    std::uint64_t next_generation();
    // Installs `next` unless a newer generation is already installed; true when installed.
    bool install(AccessCache next, std::uint64_t generation);

  private:
    mutable WriterPreferringMutex mu_;
    AccessCache cache_;
    std::uint64_t installed_generation_ = 0;
    std::mutex gen_mu_;
    std::uint64_t last_generation_ = 0;
};

namespace access {
// Builds a complete snapshot with the seven queries in their order; the first failing query
// ends the load with no partial result.
Result<AccessCache> load_access_cache(db::Sql& c);
}  // namespace access

}  // namespace kestrum
