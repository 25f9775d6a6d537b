/*
 * Loads the permission snapshot from SQLite and swaps it in under a generation check. A rebuild
 * pairs the number from next_generation with the result of load_access_cache and hands both to
 * install, so rebuilds that finish out of order cannot leave older data in place. The loader reads
 * channels before overrides and DM members, because those rows attach to existing entries.
 */
#include "storage/access.hpp"

#include "storage/store.hpp"

namespace kestrum {

// Has its own mutex, so drawing a number never waits for permission readers or for a swap.
std::uint64_t AccessCacheCell::next_generation() {
    std::lock_guard lock(gen_mu_);
    return ++last_generation_;
}

bool AccessCacheCell::install(AccessCache next, std::uint64_t generation) {
    std::unique_lock lock(mu_);
    // Example: rebuilds 4 and 5 overlap and 5 installs first; when 4 arrives, 4 <= 5 drops it.
    // Numbers start at 1, so the first one beats the initial 0.
    if (generation <= installed_generation_) return false;
    // Swap rather than assign: the old snapshot is freed with `next`, after the lock is gone.
    std::swap(cache_, next);
    installed_generation_ = generation;
    return true;
}

namespace access {

Result<AccessCache> load_access_cache(db::Sql& c) {
    AccessCache cache;

    const auto roles = TRY(store::load_roles(c));
    for (const auto& role : roles) {
        cache.roles[role.id] = RoleAccess{static_cast<Perms>(role.permissions), role.position};
    }

    {
        auto st = TRY(c.prepare(
            "SELECT ur.user_id, ur.role_id FROM user_roles ur JOIN users u ON u.id = ur.user_id "
            "WHERE u.status='active'"));
        while (TRY(st.step())) cache.member_roles[TRY(st.int64(0))].push_back(TRY(st.int64(1)));
    }

    {
        auto st = TRY(c.prepare("SELECT id FROM users WHERE is_owner=1 AND status='active'"));
        while (TRY(st.step())) cache.owners.insert(TRY(st.int64(0)));
    }

    {
        auto st = TRY(c.prepare("SELECT id, kind, slowmode, user_limit FROM channels"));
        while (TRY(st.step())) {
            const std::int64_t id = TRY(st.int64(0));
            const std::string kind = TRY(st.text(1));
            ChannelAccess ch;
            ch.slowmode = TRY(st.int64(2));
            ch.user_limit = TRY(st.int64(3));
            ch.is_dm = kind == "dm";
            // DM channels allow voice too; only "text" does not.
            ch.allows_voice = kind != "text";
            cache.channels[id] = std::move(ch);
        }
    }

    {
        auto st = TRY(c.prepare(
            "SELECT id, timeout_until FROM users WHERE timeout_until > ?1 AND status='active'"));
        // Timeouts already over are left out, but a loaded one can still run out while the
        // snapshot is installed.
        TRY(st.bind_all(db::now_ms()));
        while (TRY(st.step())) cache.timeouts[TRY(st.int64(0))] = TRY(st.int64(1));
    }

    {
        auto st = TRY(c.prepare("SELECT channel_id, role_id, allow, deny FROM channel_overrides"));
        while (TRY(st.step())) {
            auto it = cache.channels.find(TRY(st.int64(0)));
            // Skip rather than use operator[], which would invent a channel with default settings.
            if (it == cache.channels.end()) continue;
            it->second.overrides[TRY(st.int64(1))] = OverrideAccess{
                static_cast<Perms>(TRY(st.int64(2))), static_cast<Perms>(TRY(st.int64(3)))};
        }
    }

    {
        auto st = TRY(c.prepare("SELECT channel_id, user_id FROM dm_members"));
        while (TRY(st.step())) {
            auto it = cache.channels.find(TRY(st.int64(0)));
            if (it == cache.channels.end()) continue;
            it->second.dm_members.push_back(TRY(st.int64(1)));
        }
    }

    return cache;
}

}  // namespace access

}  // namespace kestrum
