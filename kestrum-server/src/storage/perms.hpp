// Permissions: the named bits, the fixed masks, a user's server-wide and per-channel sets,
// timeouts and rank, all computed from the access cache; and the guards operation handlers
// call before they act.
//
// The computations are pure: no locking (the caller holds the cache's read lock), no
// allocation, no failure. Unknown users, roles and channels contribute nothing. The guards take
// and release the read lock themselves.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "storage/access.hpp"
#include "storage/db.hpp"

namespace kestrum::perms {

inline constexpr Perms VIEW_CHANNEL = 1ull << 0;
inline constexpr Perms SEND_MESSAGES = 1ull << 1;
inline constexpr Perms MANAGE_MESSAGES = 1ull << 2;
inline constexpr Perms ATTACH_FILES = 1ull << 3;
inline constexpr Perms CREATE_CHANNELS = 1ull << 4;
inline constexpr Perms MANAGE_CHANNELS = 1ull << 5;
inline constexpr Perms CONNECT = 1ull << 6;
inline constexpr Perms SPEAK = 1ull << 7;
inline constexpr Perms VIDEO = 1ull << 8;
inline constexpr Perms SCREEN_SHARE = 1ull << 9;
inline constexpr Perms CREATE_INVITES = 1ull << 10;
inline constexpr Perms BAN_MEMBERS = 1ull << 11;
inline constexpr Perms MANAGE_ROLES = 1ull << 12;
inline constexpr Perms MANAGE_SERVER = 1ull << 13;
inline constexpr Perms VIEW_AUDIT_LOG = 1ull << 14;
inline constexpr Perms KICK_MEMBERS = 1ull << 15;
inline constexpr Perms MODERATE_MEMBERS = 1ull << 16;
inline constexpr Perms MUTE_MEMBERS = 1ull << 17;
inline constexpr Perms MOVE_MEMBERS = 1ull << 18;
inline constexpr Perms ADMINISTRATOR = 1ull << 30;

struct NamedBit {
    std::string_view name;
    Perms bit;
};
// Every named bit, lowest first.
inline constexpr NamedBit kNamedBits[] = {
    {"VIEW_CHANNEL", VIEW_CHANNEL},
    {"SEND_MESSAGES", SEND_MESSAGES},
    {"MANAGE_MESSAGES", MANAGE_MESSAGES},
    {"ATTACH_FILES", ATTACH_FILES},
    {"CREATE_CHANNELS", CREATE_CHANNELS},
    {"MANAGE_CHANNELS", MANAGE_CHANNELS},
    {"CONNECT", CONNECT},
    {"SPEAK", SPEAK},
    {"VIDEO", VIDEO},
    {"SCREEN_SHARE", SCREEN_SHARE},
    {"CREATE_INVITES", CREATE_INVITES},
    {"BAN_MEMBERS", BAN_MEMBERS},
    {"MANAGE_ROLES", MANAGE_ROLES},
    {"MANAGE_SERVER", MANAGE_SERVER},
    {"VIEW_AUDIT_LOG", VIEW_AUDIT_LOG},
    {"KICK_MEMBERS", KICK_MEMBERS},
    {"MODERATE_MEMBERS", MODERATE_MEMBERS},
    {"MUTE_MEMBERS", MUTE_MEMBERS},
    {"MOVE_MEMBERS", MOVE_MEMBERS},
    {"ADMINISTRATOR", ADMINISTRATOR},
};

// Every named bit: what owners and administrators hold.
inline constexpr Perms ALL_PERMS = 0x4007ffff;
// The only bits channel overrides can add or remove.
inline constexpr Perms CHANNEL_MASK = VIEW_CHANNEL | SEND_MESSAGES | MANAGE_MESSAGES |
                                      ATTACH_FILES | CONNECT | SPEAK | VIDEO | SCREEN_SHARE;
// Removed in ordinary channels while a user's timeout runs.
inline constexpr Perms TIMEOUT_STRIP = SEND_MESSAGES | ATTACH_FILES | SPEAK | VIDEO | SCREEN_SHARE;
// The whole set of a member of a direct-message channel.
inline constexpr Perms DM_PERMS =
    VIEW_CHANNEL | SEND_MESSAGES | ATTACH_FILES | CONNECT | SPEAK | VIDEO | SCREEN_SHARE;

static_assert(CHANNEL_MASK == 0x3cf && TIMEOUT_STRIP == 0x38a && DM_PERMS == 971);

// The rank of an owner.
inline constexpr std::int64_t kOwnerRank = std::numeric_limits<std::int64_t>::max();

// Whether the user is among the active owners.
bool is_owner(const AccessCache& cache, std::int64_t user);
// The user's role ids in the cache's order; empty when the user has no entry.
std::span<const std::int64_t> member_roles(const AccessCache& cache, std::int64_t user);
// The end of the user's timeout when it lies after now_ms.
std::optional<std::int64_t> timeout_active(const AccessCache& cache, std::int64_t user,
                                           std::int64_t now_ms);
// The user's server-wide set: ALL_PERMS for owners and administrators, else the OR of the
// user's existing roles.
Perms server_perms(const AccessCache& cache, std::int64_t user);
// The user's set in one channel; 0 when the channel is unknown or the user may not view it.
// Direct-message channels give DM_PERMS to their members and nothing to anyone else.
Perms channel_perms(const AccessCache& cache, std::int64_t user, std::int64_t channel,
                    std::int64_t now_ms);
// The user's rank: kOwnerRank for owners, else the highest position of the user's existing
// roles, 0 when there is none.
std::int64_t top_role_position(const AccessCache& cache, std::int64_t user);
// Whether the actor ranks strictly above the target; never over oneself.
bool outranks(const AccessCache& cache, std::int64_t actor, std::int64_t target);

// The same two, with the current time from db::now_ms.
inline std::optional<std::int64_t> timeout_active(const AccessCache& cache, std::int64_t user) {
    return timeout_active(cache, user, db::now_ms());
}
inline Perms channel_perms(const AccessCache& cache, std::int64_t user, std::int64_t channel) {
    return channel_perms(cache, user, channel, db::now_ms());
}

// Whether the user may create, change or delete a role of this position and these bits: needs
// MANAGE_ROLES; owners may always; others only strictly below their top position and only
// with bits they hold server-wide themselves.
bool can_manage_role(const AccessCache& cache, std::int64_t user, std::int64_t position,
                     Perms bits);

inline constexpr std::string_view kModerationDenied =
    "Du kannst nur Benutzer unterhalb deiner Rolle moderieren";

// The user must view the channel (else NOT_FOUND "Kanal nicht gefunden", the same for a
// missing channel) and hold every bit of `needed` there (else PERMISSION_DENIED).
Result<void> require_channel(const AccessCacheCell& cell, std::int64_t user, std::int64_t channel,
                             Perms needed, std::int64_t now_ms);
inline Result<void> require_channel(const AccessCacheCell& cell, std::int64_t user,
                                    std::int64_t channel, Perms needed) {
    return require_channel(cell, user, channel, needed, db::now_ms());
}
// The user's server-wide set must hold every bit of `needed` (else PERMISSION_DENIED).
Result<void> require_server(const AccessCacheCell& cell, std::int64_t user, Perms needed);
// The user must be among the active owners (else PERMISSION_DENIED); no bit, not even
// ADMINISTRATOR, replaces ownership.
Result<void> require_owner(const AccessCacheCell& cell, std::int64_t user);
// require_server for the actor, then the target must not be an owner and the actor must
// outrank the target (else PERMISSION_DENIED kModerationDenied).
Result<void> require_moderation(const AccessCacheCell& cell, std::int64_t actor,
                                std::int64_t target, Perms needed);

// The other member of a direct-message channel: the first listed member who is not `user`;
// none for an unknown channel, another kind of channel or a conversation with oneself. Takes
// the read lock itself.
std::optional<std::int64_t> dm_peer(const AccessCacheCell& cell, std::int64_t user,
                                    std::int64_t channel);

}  // namespace kestrum::perms
