/*
 * Works out what a user may do from the roles, owners, channel overrides and timeouts in the
 * access cache. server_perms gives the base set, channel_perms adapts it to one channel, and
 * top_role_position supplies the rank that outranks and can_manage_role compare. Those take a
 * plain AccessCache; the require_ guards and dm_peer take the cell and read it themselves.
 */
#include "storage/perms.hpp"

#include <algorithm>

namespace kestrum::perms {

bool is_owner(const AccessCache& cache, std::int64_t user) {
    return cache.owners.contains(user);
}

// The span points into the cache's own list, so it must not be kept beyond the caller's read lock.
std::span<const std::int64_t> member_roles(const AccessCache& cache, std::int64_t user) {
    auto it = cache.member_roles.find(user);
    if (it == cache.member_roles.end()) return {};
    return it->second;
}

std::optional<std::int64_t> timeout_active(const AccessCache& cache, std::int64_t user,
                                           std::int64_t now_ms) {
    auto it = cache.timeouts.find(user);
    if (it == cache.timeouts.end() || it->second <= now_ms) return std::nullopt;
    return it->second;
}

Perms server_perms(const AccessCache& cache, std::int64_t user) {
    if (is_owner(cache, user)) return ALL_PERMS;
    Perms p = 0;
    for (std::int64_t role : member_roles(cache, user)) {
        auto it = cache.roles.find(role);
        if (it != cache.roles.end()) p |= it->second.permissions;
    }
    return (p & ADMINISTRATOR) ? ALL_PERMS : p;
}

Perms channel_perms(const AccessCache& cache, std::int64_t user, std::int64_t channel,
                    std::int64_t now_ms) {
    auto ch = cache.channels.find(channel);
    if (ch == cache.channels.end()) return 0;
    const ChannelAccess& access = ch->second;
    // Membership alone decides here: this returns before roles, overrides and timeouts are looked
    // at, so even an owner gets 0 in a conversation between others.
    if (access.is_dm) {
        const auto& members = access.dm_members;
        return std::find(members.begin(), members.end(), user) != members.end() ? DM_PERMS : 0;
    }

    const Perms s = server_perms(cache, user);
    Perms p;
    if (s & ADMINISTRATOR) {
        p = ALL_PERMS;
    } else {
        const auto roles = member_roles(cache, user);
        if (roles.empty()) {
            p = s;
        } else {
            // Overrides count for every listed role id, whether the role still exists or not.
            Perms allow = 0;
            Perms deny = 0;
            for (std::int64_t role : roles) {
                auto it = access.overrides.find(role);
                if (it == access.overrides.end()) continue;
                allow |= it->second.allow;
                deny |= it->second.deny;
            }
            // Denies are taken off first and allows added last, so an allow from one role beats a
            // deny from another. With s = 195, a deny of 2 and an allow of 8, 195 becomes 193 and
            // then 201. The mask keeps overrides away from server-wide bits such as MANAGE_ROLES.
            p = (s & ~(deny & CHANNEL_MASK)) | (allow & CHANNEL_MASK);
        }
        if (!(p & VIEW_CHANNEL)) p = 0;
    }
    // Comes last so that it also reaches owners and administrators: ALL_PERMS becomes 0x4007fc75,
    // which still contains ADMINISTRATOR but no longer SEND_MESSAGES.
    if (timeout_active(cache, user, now_ms)) p &= ~TIMEOUT_STRIP;
    return p;
}

std::int64_t top_role_position(const AccessCache& cache, std::int64_t user) {
    if (is_owner(cache, user)) return kOwnerRank;
    // Optional instead of starting at 0, so that a negative position counts as it is: a single
    // role at -5 gives -5, no role gives 0.
    std::optional<std::int64_t> best;
    for (std::int64_t role : member_roles(cache, user)) {
        auto it = cache.roles.find(role);
        if (it == cache.roles.end()) continue;
        if (!best || it->second.position > *best) best = it->second.position;
    }
    return best.value_or(0);
}

bool outranks(const AccessCache& cache, std::int64_t actor, std::int64_t target) {
    if (actor == target) return false;
    return top_role_position(cache, actor) > top_role_position(cache, target);
}

bool can_manage_role(const AccessCache& cache, std::int64_t user, std::int64_t position,
                     Perms bits) {
    const Perms own = server_perms(cache, user);
    if ((own & MANAGE_ROLES) == 0) return false;
    if (is_owner(cache, user)) return true;
    // Position binds administrators too: with a top role at 30, position 29 passes and 30 does
    // not.
    if (position >= top_role_position(cache, user)) return false;
    return (bits & ~own) == 0;
}

Result<void> require_channel(const AccessCacheCell& cell, std::int64_t user, std::int64_t channel,
                             Perms needed, std::int64_t now_ms) {
    Perms p;
    {
        auto cache = cell.read();
        p = channel_perms(*cache, user, channel, now_ms);
    }
    // Tested before `needed`, since a permission error for a hidden channel would reveal that it
    // exists.
    if (!(p & VIEW_CHANNEL)) return std::unexpected(error::not_found("Kanal"));
    if ((p & needed) != needed) return std::unexpected(error::permission_denied());
    return {};
}

Result<void> require_server(const AccessCacheCell& cell, std::int64_t user, Perms needed) {
    Perms p;
    {
        auto cache = cell.read();
        p = server_perms(*cache, user);
    }
    if ((p & needed) != needed) return std::unexpected(error::permission_denied());
    return {};
}

Result<void> require_owner(const AccessCacheCell& cell, std::int64_t user) {
    bool owner;
    {
        auto cache = cell.read();
        owner = is_owner(*cache, user);
    }
    if (!owner) return std::unexpected(error::permission_denied());
    return {};
}

Result<void> require_moderation(const AccessCacheCell& cell, std::int64_t actor,
                                std::int64_t target, Perms needed) {
    TRY(require_server(cell, actor, needed));
    bool allowed;
    {
        auto cache = cell.read();
        // outranks is false for equal ids, so acting on oneself is refused here as well.
        allowed = !is_owner(*cache, target) && outranks(*cache, actor, target);
    }
    if (!allowed) {
        return std::unexpected(error::make(ErrorKind::PermissionDenied, kModerationDenied));
    }
    return {};
}

std::optional<std::int64_t> dm_peer(const AccessCacheCell& cell, std::int64_t user,
                                    std::int64_t channel) {
    auto cache = cell.read();
    auto it = cache->channels.find(channel);
    if (it == cache->channels.end() || !it->second.is_dm) return std::nullopt;
    for (auto member : it->second.dm_members) {
        if (member != user) return member;
    }
    return std::nullopt;
}

}  // namespace kestrum::perms
