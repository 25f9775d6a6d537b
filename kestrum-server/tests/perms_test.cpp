/*
 * Pins the rules that turn roles, channel overrides, ownership and timeouts into bit masks, ranks
 * and guard results. One builder fills an AccessCache with users, roles and channels, and each
 * test that needs it builds a fresh one, so tests that add roles or channels cannot disturb the
 * others. The plain functions are checked directly on that cache, while the DM lookup and the
 * guards read it through an AccessCacheCell. Guard results must be success or one of three exact
 * errors. Many expected masks are plain numbers, so changing a bit value or a fixture role makes
 * rows fail.
 */
#include "storage/perms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::perms {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
// Times are in milliseconds, so the fixture's timeouts last one minute and kTimeoutEnd - 1 is the
// last instant at which they still apply.
constexpr std::int64_t kTimeoutEnd = kNow + 60'000;

// Users.
enum : std::int64_t {
    // kNoRoles and kUnknown both have no entry at all in make_cache, so they must give the same
    // results everywhere.
    kOwner = 100,
    kAdmin = 101,
    kModerator = 102,
    kMember = 103,
    kGuest = 104,
    kNoRoles = 105,
    kMemberGuest = 106,
    kSecondOwner = 107,
    kGhostRole = 108,  // holds a role id that no longer exists, plus the guest role
    kTimedMember = 109,
    kNegative = 110,  // only a role with a negative position
    kUnknown = 999,
};
// Roles, as seeded, plus two extra.
enum : std::int64_t { rAdmin = 1, rModerator = 2, rMember = 3, rGuest = 4, rLow = 5, rGone = 99 };
// Channels.
enum : std::int64_t {
    cGeneral = 10,
    cNews = 11,    // member denies SEND, guest allows it
    cHidden = 12,  // member and guest and admin deny VIEW
    cVoice = 13,   // member "allows" bits outside the channel mask
    cDm = 14,      // members: kMember, kGuest, kTimedMember
    cGhost = 15,   // override for the role that no longer exists
    cMissing = 77,
};

// Returns the cache by value, so a caller may change its copy. The expected numbers in the tables
// below depend on these entries.
AccessCache make_cache() {
    AccessCache c;
    // Role entries are {bits, position}. 0x40000000 is bit 30 alone, so the full set expected for
    // kAdmin has to come from the ADMINISTRATOR rule and not from bits listed here.
    c.roles[rAdmin] = {0x40000000, 40};
    // 511967 is 0x7ffff without bits 5, 12 and 13, and it already contains every bit of 971. Bit
    // 13 is MANAGE_SERVER, which is why the server guard denies it to kModerator.
    c.roles[rModerator] = {511967, 30};
    c.roles[rMember] = {971, 20};
    c.roles[rGuest] = {195, 10};
    c.roles[rLow] = {VIEW_CHANNEL, -5};
    c.member_roles[kAdmin] = {rAdmin};
    c.member_roles[kModerator] = {rModerator, rMember};
    c.member_roles[kMember] = {rMember};
    c.member_roles[kGuest] = {rGuest};
    c.member_roles[kMemberGuest] = {rMember, rGuest};
    c.member_roles[kGhostRole] = {rGone, rGuest};
    c.member_roles[kTimedMember] = {rMember};
    c.member_roles[kNegative] = {rLow};
    // Neither owner has a member_roles entry, so whatever they may do comes from this set alone.
    c.owners = {kOwner, kSecondOwner};

    c.channels[cGeneral] = {};
    ChannelAccess news;
    // Override entries are {allow, deny}. kMemberGuest holds both roles: the deny takes
    // SEND_MESSAGES out of 971 and the guest allow puts it back, giving 971 again.
    news.overrides[rMember] = {0, SEND_MESSAGES};
    news.overrides[rGuest] = {SEND_MESSAGES, 0};
    c.channels[cNews] = news;
    ChannelAccess hidden;
    // SEND_MESSAGES is allowed next to the VIEW_CHANNEL deny so that the rows can tell "no view
    // means 0" from "only the view bit is lost".
    hidden.overrides[rMember] = {SEND_MESSAGES, VIEW_CHANNEL};
    hidden.overrides[rGuest] = {0, VIEW_CHANNEL};
    // If overrides were applied to administrators, this deny would hide the channel from kAdmin.
    // The rows expecting 0x4007ffff show that it is skipped.
    hidden.overrides[rAdmin] = {0, CHANNEL_MASK};
    c.channels[cHidden] = hidden;
    ChannelAccess voice;
    voice.allows_voice = true;
    voice.overrides[rMember] = {CREATE_CHANNELS | MUTE_MEMBERS | BAN_MEMBERS, 0};
    voice.overrides[rGuest] = {0, MOVE_MEMBERS};
    c.channels[cVoice] = voice;
    ChannelAccess dm;
    dm.is_dm = true;
    dm.allows_voice = true;
    dm.dm_members = {kMember, kGuest, kTimedMember};
    c.channels[cDm] = dm;
    ChannelAccess ghost;
    // rGone has no entry in c.roles, so it gives kGhostRole neither bits nor a position, yet this
    // override is found by role id alone and still counts.
    ghost.overrides[rGone] = {ATTACH_FILES, 0};
    c.channels[cGhost] = ghost;

    // The stored value is the end time. kSecondOwner has no timeout, so tests can compare an owner
    // with the full set at kNow against kOwner, who is stripped at that time.
    c.timeouts[kAdmin] = kTimeoutEnd;
    c.timeouts[kOwner] = kTimeoutEnd;
    c.timeouts[kTimedMember] = kTimeoutEnd;
    c.timeouts[kGuest] = kNow - 1;  // already over
    return c;
}

TEST(PermsBits, NamesValuesAndMasks) {
    Perms all = 0;
    int i = 0;
    for (const NamedBit& b : kNamedBits) {
        // The index doubles as the bit number: entries 0 to 18 must be bits 0 to 18 in order, and
        // entry 19 jumps to bit 30. Inserting or reordering a name fails here.
        EXPECT_EQ(b.bit, i < 19 ? 1ull << i : 1ull << 30) << b.name;
        all |= b.bit;
        ++i;
    }
    EXPECT_EQ(i, 20);
    EXPECT_EQ(all, 0x4007ffffull);
    EXPECT_EQ(ALL_PERMS, 0x4007ffffull);
    EXPECT_EQ(CHANNEL_MASK, 975u);
    // 906 is 512 + 256 + 128 + 8 + 2, all inside 975. Of the channel bits, 975 & ~906 = 69 survive
    // a timeout.
    EXPECT_EQ(TIMEOUT_STRIP, 906u);
    // 971 is the channel mask 975 without the bit of value 4.
    EXPECT_EQ(DM_PERMS, 971u);
    EXPECT_EQ(DM_PERMS & MANAGE_MESSAGES, 0u);
    EXPECT_EQ(kNamedBits[13].name, "MANAGE_SERVER");
}

TEST(Perms, ServerPermsTable) {
    const AccessCache c = make_cache();
    struct Row {
        std::int64_t user;
        Perms want;
    };
    // server_perms takes no time, so the running timeouts of kOwner and kAdmin do not reduce their
    // rows. The OR for kModerator is again 511967, and 971 | 195 for kMemberGuest is again 971.
    const Row rows[] = {
        {kOwner, 0x4007ffff},        // owner without any role
        {kSecondOwner, 0x4007ffff},  //
        {kAdmin, 0x4007ffff},        // ADMINISTRATOR widens to all
        {kModerator, 511967 | 971},  // roles are ORed
        {kMember, 971},
        {kGuest, 195},
        {kMemberGuest, 971},
        {kGhostRole, 195},  // a missing role adds nothing
        {kNoRoles, 0},
        {kUnknown, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(server_perms(c, r.user), r.want) << "user " << r.user;
    }
}

TEST(Perms, ChannelPermsTruthTable) {
    const AccessCache c = make_cache();
    struct Row {
        std::int64_t user;
        std::int64_t channel;
        std::int64_t now;
        Perms want;
    };
    // A timeout leaves kTimedMember 971 & ~906 = 65, and the full set becomes 0x4007ffff & ~0x38a
    // = 0x4007fc75. In cHidden, kModerator gets 0 because the deny on rMember counts even though
    // rModerator has no override there; only an allow in an override could bring the view bit
    // back.
    const Row rows[] = {
        // Ordinary channel, no overrides: the server-wide set.
        {kMember, cGeneral, kNow, 971},
        {kGuest, cGeneral, kNow, 195},  // a timeout already over does nothing
        {kModerator, cGeneral, kNow, 511967 | 971},
        {kNoRoles, cGeneral, kNow, 0},
        {kUnknown, cGeneral, kNow, 0},
        {kOwner, cGeneral, kTimeoutEnd, 0x4007ffff},
        {kSecondOwner, cGeneral, kNow, 0x4007ffff},
        // Unknown channel.
        {kOwner, cMissing, kNow, 0},
        {kMember, cMissing, kNow, 0},
        // Deny from one role, allow from another: the allow wins.
        {kMember, cNews, kNow, 971 & ~SEND_MESSAGES},
        {kGuest, cNews, kNow, 195},
        {kMemberGuest, cNews, kNow, 971},
        // Every role denies VIEW: nothing at all, whatever else is allowed.
        {kMember, cHidden, kNow, 0},
        {kMemberGuest, cHidden, kNow, 0},
        {kModerator, cHidden, kNow, 0},
        // Administrators and owners ignore overrides.
        {kAdmin, cHidden, kTimeoutEnd, 0x4007ffff},
        {kSecondOwner, cHidden, kNow, 0x4007ffff},
        // Override bits outside the channel mask change nothing.
        {kMember, cVoice, kNow, 971},
        {kGuest, cVoice, kNow, 195},
        // Overrides of a role id missing from the roles table still count.
        {kGhostRole, cGhost, kNow, 195 | ATTACH_FILES},
        // DMs: members hold exactly DM_PERMS, also while timed out; nobody else holds anything.
        {kMember, cDm, kNow, 971},
        {kGuest, cDm, kNow, 971},
        {kTimedMember, cDm, kNow, 971},
        {kOwner, cDm, kNow, 0},
        {kAdmin, cDm, kNow, 0},
        {kModerator, cDm, kNow, 0},
        // Timeouts strip in ordinary channels, owners and administrators included.
        {kAdmin, cGeneral, kNow, 0x4007fc75},
        {kOwner, cGeneral, kNow, 0x4007fc75},
        {kOwner, cHidden, kTimeoutEnd - 1, 0x4007fc75},
        {kTimedMember, cGeneral, kNow, 971 & ~TIMEOUT_STRIP},
        // A timeout ending at this very millisecond is over.
        {kAdmin, cGeneral, kTimeoutEnd, 0x4007ffff},
        {kTimedMember, cGeneral, kTimeoutEnd, 971},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(channel_perms(c, r.user, r.channel, r.now), r.want)
            << "user " << r.user << " channel " << r.channel << " now " << r.now;
    }
}

TEST(Perms, MemberRolesOwnersAndTimeouts) {
    const AccessCache c = make_cache();
    auto roles = member_roles(c, kModerator);
    // Asserted before indexing, since a shorter list would make the next two lines read out of
    // bounds. The roles come back in the order they were stored.
    ASSERT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles[0], rModerator);
    EXPECT_EQ(roles[1], rMember);
    EXPECT_TRUE(member_roles(c, kOwner).empty());
    EXPECT_TRUE(member_roles(c, kUnknown).empty());

    EXPECT_TRUE(is_owner(c, kOwner));
    EXPECT_FALSE(is_owner(c, kAdmin));

    // The result is the end time itself, not a flag. The test is strictly now < end: one
    // millisecond before the end still counts, the end itself does not.
    EXPECT_EQ(timeout_active(c, kAdmin, kNow), kTimeoutEnd);
    EXPECT_EQ(timeout_active(c, kAdmin, kTimeoutEnd - 1), kTimeoutEnd);
    EXPECT_EQ(timeout_active(c, kAdmin, kTimeoutEnd), std::nullopt);
    // An expired entry and a missing entry give the same answer, so a stale timeout needs no
    // cleanup to be harmless.
    EXPECT_EQ(timeout_active(c, kGuest, kNow), std::nullopt);
    EXPECT_EQ(timeout_active(c, kMember, kNow), std::nullopt);
}

TEST(Perms, RankAndOutranks) {
    const AccessCache c = make_cache();
    struct RankRow {
        std::int64_t user;
        std::int64_t want;
    };
    // The rank is the highest position among the roles held: 30 from {30, 20} for kModerator. The
    // 0 is only for users without roles and is not a lower limit, so kNegative stays at -5. Owners
    // get the largest 64-bit value.
    const RankRow ranks[] = {
        {kOwner, 9223372036854775807},
        {kAdmin, 40},
        {kModerator, 30},
        {kMemberGuest, 20},
        {kGhostRole, 10},
        {kNoRoles, 0},
        {kUnknown, 0},
        {kNegative, -5},
    };
    for (const RankRow& r : ranks) {
        EXPECT_EQ(top_role_position(c, r.user), r.want) << "user " << r.user;
    }

    struct OutRow {
        std::int64_t actor;
        std::int64_t target;
        bool want;
    };
    // Outranking needs a strictly higher rank. Two owners tie, and so do kMember and kMemberGuest
    // at 20, so neither side wins. kNoRoles at 0 does stand above kNegative at -5.
    const OutRow rows[] = {
        {kOwner, kOwner, false},        {kOwner, kSecondOwner, false},
        {kSecondOwner, kOwner, false},  {kOwner, kAdmin, true},
        {kAdmin, kOwner, false},        {kAdmin, kModerator, true},
        {kModerator, kAdmin, false},    {kModerator, kMember, true},
        {kMember, kMemberGuest, false}, {kMemberGuest, kMember, false},
        {kAdmin, kAdmin, false},        {kNoRoles, kUnknown, false},
        {kGuest, kNoRoles, true},       {kNoRoles, kNegative, true},
    };
    for (const OutRow& r : rows) {
        EXPECT_EQ(outranks(c, r.actor, r.target), r.want) << r.actor << " over " << r.target;
    }
}

TEST(Perms, CanManageRole) {
    AccessCache c = make_cache();
    constexpr std::int64_t kManager = 120;
    constexpr std::int64_t rManager = 6;
    // Position 25 with three bits lets the rows below vary one condition at a time: the permission
    // to manage roles, a lower position, and holding every bit that is given away.
    c.roles[rManager] = {MANAGE_ROLES | VIEW_CHANNEL | SEND_MESSAGES, 25};
    c.member_roles[kManager] = {rManager};
    struct Row {
        std::int64_t user;
        std::int64_t position;
        Perms bits;
        bool want;
    };
    // For non-owners the three conditions must hold together. kNoRoles fails at -100 although its
    // rank 0 is higher, because it lacks MANAGE_ROLES, and kManager fails at 25 because equal is
    // not below.
    const Row rows[] = {
        {kOwner, kOwnerRank, ALL_PERMS, true},  // owners always
        {kAdmin, 39, ADMINISTRATOR, true},      // administrators may give every bit below them
        {kAdmin, 40, 0, false},                 // not at their own position
        {kAdmin, 41, 0, false},
        {kModerator, 1, 0, false},  // no MANAGE_ROLES
        {kNoRoles, -100, 0, false},
        {kManager, 24, VIEW_CHANNEL | SEND_MESSAGES | MANAGE_ROLES, true},
        {kManager, -10, 0, true},
        {kManager, 24, MANAGE_SERVER, false},  // a bit the manager lacks
        {kManager, 24, ADMINISTRATOR, false},
        {kManager, 25, 0, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(can_manage_role(c, r.user, r.position, r.bits), r.want)
            << "user " << r.user << " position " << r.position << " bits " << r.bits;
    }
}

TEST(Perms, DmPeer) {
    AccessCache c = make_cache();
    ChannelAccess self;
    self.is_dm = true;
    self.dm_members = {kMember, kMember};
    c.channels[40] = self;
    ChannelAccess pair;
    pair.is_dm = true;
    pair.dm_members = {kGuest, kMember};
    c.channels[41] = pair;
    // The cell takes over the cache, so both channels have to be added before this line and c must
    // not be used after it.
    const AccessCacheCell cell(std::move(c));
    struct Row {
        std::int64_t user;
        std::int64_t channel;
        std::optional<std::int64_t> want;
    };
    // The peer is the first listed member that differs from the user, without a check that the
    // user belongs to the pair: kOwner is in neither place of {kGuest, kMember} and gets kGuest.
    const Row rows[] = {
        {kMember, 41, kGuest},
        {kGuest, 41, kMember},
        {kOwner, 41, kGuest},
        {kMember, 40, std::nullopt},  // a conversation with oneself
        {kMember, cGeneral, std::nullopt},
        {kMember, cMissing, std::nullopt},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(dm_peer(cell, r.user, r.channel), r.want)
            << "user " << r.user << " channel " << r.channel;
    }
}

enum class Want { Ok, NotFound, Denied, ModerationDenied };

// Returns void because the ASSERT macros leave the function with a plain return. They stop before
// error() is read on a successful result, and they end only this helper, so the caller's loop goes
// on to its next row.
void expect_outcome(const Result<void>& r, Want want, const std::string& what) {
    SCOPED_TRACE(what);
    switch (want) {
        case Want::Ok:
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // touched on success.
            EXPECT_TRUE(r.has_value()) << r.error().message;
            return;
        case Want::NotFound:
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), (ApiError{ErrorKind::NotFound, "Kanal nicht gefunden"}));
            return;
        case Want::Denied:
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), (ApiError{ErrorKind::PermissionDenied, "Keine Berechtigung"}));
            return;
        case Want::ModerationDenied:
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(),
                      (ApiError{ErrorKind::PermissionDenied,
                                "Du kannst nur Benutzer unterhalb deiner Rolle moderieren"}));
            return;
    }
}

TEST(PermGuards, RequireChannel) {
    const AccessCacheCell cell(make_cache());
    struct Row {
        std::int64_t user;
        std::int64_t channel;
        Perms needed;
        Want want;
    };
    // Visibility is decided first: without VIEW_CHANNEL the answer is NotFound, even when needed
    // is 0, so a hidden channel looks like a missing one. After that every needed bit must be
    // present, so SEND_MESSAGES | MANAGE_MESSAGES is denied to kMember for the second bit alone.
    const Row rows[] = {
        {kOwner, cDm, VIEW_CHANNEL, Want::NotFound},  // someone else's DM
        {kOwner, cMissing, VIEW_CHANNEL, Want::NotFound},
        {kOwner, cMissing, SEND_MESSAGES, Want::NotFound},
        {kMember, cHidden, SEND_MESSAGES, Want::NotFound},  // hidden, though SEND is allowed
        {kNoRoles, cGeneral, 0, Want::NotFound},
        {kMember, cNews, SEND_MESSAGES, Want::Denied},
        {kMember, cGeneral, MANAGE_MESSAGES, Want::Denied},
        {kMember, cGeneral, SEND_MESSAGES | MANAGE_MESSAGES, Want::Denied},
        {kMember, cDm, MANAGE_MESSAGES, Want::Denied},
        {kAdmin, cGeneral, SEND_MESSAGES, Want::Denied},  // timed out
        {kAdmin, cGeneral, VIEW_CHANNEL | MANAGE_MESSAGES, Want::Ok},
        {kMemberGuest, cNews, SEND_MESSAGES, Want::Ok},
        {kMember, cDm, SEND_MESSAGES | ATTACH_FILES, Want::Ok},
        {kMember, cGeneral, 0, Want::Ok},
        {kModerator, cGeneral, MUTE_MEMBERS, Want::Ok},  // server-wide bits pass through
        {kSecondOwner, cHidden, MANAGE_MESSAGES | SPEAK, Want::Ok},
    };
    for (const Row& r : rows) {
        expect_outcome(require_channel(cell, r.user, r.channel, r.needed, kNow), r.want,
                       "user " + std::to_string(r.user) + " channel " + std::to_string(r.channel));
    }
}

TEST(PermGuards, RequireServer) {
    const AccessCacheCell cell(make_cache());
    struct Row {
        std::int64_t user;
        Perms needed;
        Want want;
    };
    // This guard takes no time, so the timed-out kOwner still passes with ALL_PERMS. Needing 0
    // succeeds even without roles, unlike in the channel guard, as there is nothing to see first.
    const Row rows[] = {
        {kOwner, MANAGE_SERVER, Want::Ok},
        {kOwner, ALL_PERMS, Want::Ok},
        {kAdmin, MANAGE_ROLES | MOVE_MEMBERS, Want::Ok},
        {kModerator, BAN_MEMBERS, Want::Ok},
        {kModerator, BAN_MEMBERS | MANAGE_SERVER, Want::Denied},
        {kMember, MANAGE_SERVER, Want::Denied},
        {kNoRoles, VIEW_CHANNEL, Want::Denied},
        {kUnknown, CREATE_INVITES, Want::Denied},
        {kNoRoles, 0, Want::Ok},
    };
    for (const Row& r : rows) {
        expect_outcome(require_server(cell, r.user, r.needed), r.want,
                       "user " + std::to_string(r.user));
    }
}

TEST(PermGuards, RequireModeration) {
    const AccessCacheCell cell(make_cache());
    struct Row {
        std::int64_t actor;
        std::int64_t target;
        Perms needed;
        Want want;
    };
    // The permission is checked before the rank. kMember stands above kNoRoles (20 over 0) but
    // lacks KICK_MEMBERS and gets the general error; the moderation error appears only once the
    // permission is held.
    const Row rows[] = {
        {kModerator, kMember, KICK_MEMBERS, Want::Ok},
        {kModerator, kNoRoles, MODERATE_MEMBERS, Want::Ok},
        {kAdmin, kModerator, MODERATE_MEMBERS, Want::Ok},
        {kOwner, kAdmin, KICK_MEMBERS, Want::Ok},
        {kModerator, kAdmin, KICK_MEMBERS, Want::ModerationDenied},
        {kModerator, kModerator, KICK_MEMBERS, Want::ModerationDenied},
        {kAdmin, kOwner, KICK_MEMBERS, Want::ModerationDenied},
        {kOwner, kSecondOwner, KICK_MEMBERS, Want::ModerationDenied},
        {kMember, kNoRoles, KICK_MEMBERS, Want::Denied},  // the server guard's error first
        {kMember, kOwner, MODERATE_MEMBERS, Want::Denied},
    };
    for (const Row& r : rows) {
        expect_outcome(require_moderation(cell, r.actor, r.target, r.needed), r.want,
                       std::to_string(r.actor) + " over " + std::to_string(r.target));
    }
}

}  // namespace
}  // namespace kestrum::perms
