/*
 * Checks what `load_access_cache` builds from a database whose rows each test writes directly in
 * SQL. Every test fills or damages the tables first, then loads once and compares the resulting
 * maps with the rows. Together they cover which users, roles, channels and timeouts get into the
 * cache, which rows are left out, and what a failing query returns.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.hpp"
#include "storage/access.hpp"
#include "store_fixture.hpp"

namespace kestrum {
namespace {

using testing::ClockGuard;
using testing::exec_ok;

using AccessLoadTest = testing::OpenedDb;

// Takes a copy so that cached lists can be compared without relying on the order in which rows
// were loaded.
std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Users 2 to 4 have the owner flag, a role and a timeout running until 20000, just like user 1, so
// only their status can keep them out. The clock value 10000 lies before that timeout and exactly
// on user 5's.
TEST_F(AccessLoadTest, OnlyActiveUsersAndRunningTimeouts) {
    ClockGuard clock(10'000);
    exec_ok(c,
            "INSERT INTO roles (id, name, permissions, position) VALUES (1, 'a', 1073741824, 40),"
            "(2, 'b', 971, 20);"
            "INSERT INTO users (id, username, password_hash, status, is_owner, created_at, "
            "timeout_until) VALUES "
            "(1, 'aktiv', 'h', 'active', 1, 0, 20000),"
            "(2, 'wartend', 'h', 'pending', 1, 0, 20000),"
            "(3, 'gesperrt', 'h', 'banned', 1, 0, 20000),"
            "(4, 'geloescht', 'h', 'deleted', 1, 0, 20000),"
            "(5, 'vorbei', 'h', 'active', 0, 0, 10000),"
            "(6, 'ohne', 'h', 'active', 0, 0, NULL);"
            "INSERT INTO user_roles (user_id, role_id) VALUES (1, 1), (1, 2), (2, 2), (3, 2), "
            "(4, 2), (5, 2);");
    auto cache = access::load_access_cache(c).value();
    ASSERT_EQ(cache.roles.size(), 2u);
    EXPECT_EQ(cache.roles.at(1).permissions, 1073741824u);
    EXPECT_EQ(cache.roles.at(1).position, 40);
    EXPECT_EQ(cache.roles.at(2).permissions, 971u);

    // The two entries are users 1 and 5: an elapsed timeout doesn't cost user 5 the role. User 6
    // is active but has no role, and so has no key at all rather than an empty list; a lookup must
    // allow for that.
    ASSERT_EQ(cache.member_roles.size(), 2u);
    EXPECT_EQ(sorted(cache.member_roles.at(1)), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(cache.member_roles.at(5), (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(cache.member_roles.contains(6));

    EXPECT_EQ(cache.owners, (std::unordered_set<std::int64_t>{1}));
    // A timeout that ends exactly at load time is over.
    EXPECT_EQ(cache.timeouts, (std::unordered_map<std::int64_t, std::int64_t>{{1, 20000}}));
}

TEST_F(AccessLoadTest, ChannelsOverridesAndDmMembers) {
    exec_ok(c,
            "INSERT INTO roles (id, name, permissions, position) VALUES (1, 'a', 1, 1), "
            "(2, 'b', 1, 2);"
            "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'x', 'h', 0),"
            "(2, 'y', 'h', 0);"
            "INSERT INTO channels (id, kind, name, created_at, slowmode, user_limit) VALUES "
            "(1, 'text', 't', 0, 30, 0), (2, 'voice', 'v', 0, 0, 5), (3, 'dm', '', 0, 0, 0);"
            "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES "
            "(1, 1, 2, 1), (1, 2, 0, 8), (2, 1, 64, 0);"
            "INSERT INTO dm_members (channel_id, user_id) VALUES (3, 1), (3, 2);");
    // Rows for channels that no longer exist (written with the foreign keys off).
    exec_ok(c,
            "PRAGMA foreign_keys = OFF;"
            "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (9, 1, 1, 1);"
            "INSERT INTO dm_members (channel_id, user_id) VALUES (8, 1);"
            "PRAGMA foreign_keys = ON;");
    auto cache = access::load_access_cache(c).value();
    ASSERT_EQ(cache.channels.size(), 3u);
    // Channel 8 appears only in `dm_members` and channel 9 only in `channel_overrides`. Neither
    // leftover row may create a channel entry while it is being attached.
    EXPECT_FALSE(cache.channels.contains(8));
    EXPECT_FALSE(cache.channels.contains(9));

    const auto& text = cache.channels.at(1);
    EXPECT_FALSE(text.is_dm);
    EXPECT_FALSE(text.allows_voice);
    EXPECT_EQ(text.slowmode, 30);
    ASSERT_EQ(text.overrides.size(), 2u);
    // Allow and deny differ in each row, so swapped columns would show up here: role 1 was stored
    // with allow 2 and deny 1.
    EXPECT_EQ(text.overrides.at(1).allow, 2u);
    EXPECT_EQ(text.overrides.at(1).deny, 1u);
    EXPECT_EQ(text.overrides.at(2).deny, 8u);
    EXPECT_TRUE(text.dm_members.empty());

    const auto& voice = cache.channels.at(2);
    EXPECT_FALSE(voice.is_dm);
    EXPECT_TRUE(voice.allows_voice);
    EXPECT_EQ(voice.user_limit, 5);
    EXPECT_EQ(voice.overrides.at(1).allow, 64u);

    const auto& dm = cache.channels.at(3);
    EXPECT_TRUE(dm.is_dm);
    // Voice is not limited to the 'voice' kind: a dm allows it too, while the text channel above
    // does not.
    EXPECT_TRUE(dm.allows_voice);
    EXPECT_EQ(sorted(dm.dm_members), (std::vector<std::int64_t>{1, 2}));
}

// The role is assigned before it is deleted. Only the cache is examined, so the test holds whether
// the `user_roles` row disappears with the role or is skipped during loading. Role 1 must survive
// for the same user.
TEST_F(AccessLoadTest, DeletedRoleLeavesNoTrace) {
    exec_ok(c,
            "INSERT INTO roles (id, name, permissions, position) VALUES (1, 'a', 1, 1), "
            "(2, 'b', 1, 2);"
            "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'x', 'h', 0);"
            "INSERT INTO user_roles (user_id, role_id) VALUES (1, 1), (1, 2);"
            "DELETE FROM roles WHERE id = 2;");
    auto cache = access::load_access_cache(c).value();
    EXPECT_FALSE(cache.roles.contains(2));
    EXPECT_EQ(cache.member_roles.at(1), (std::vector<std::int64_t>{1}));
}

TEST_F(AccessLoadTest, FailingQueryGivesNoCache) {
    // Only one table is missing and the others can still be read, so this shows that a single
    // failed query gives an error instead of a partly filled cache.
    exec_ok(c, "DROP TABLE dm_members");
    // Has to exist before the load, or the log entry counted at the end would be missed.
    log::ScopedCapture cap;
    auto r = access::load_access_cache(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::internal());
    // Exactly one entry is expected, so a second report of the same failure would break the test
    // too.
    EXPECT_EQ(cap.find("database error").size(), 1u);
}

}  // namespace
}  // namespace kestrum
