/*
 * Runs the store functions against a database prepared with raw SQL and compares the returned
 * records field by field. Functions that write are checked the other way round: the sqlite3 shell
 * reads the rows back from the database file, independently of the store's own loading code.
 * Failures are judged both by the returned error and by what a log capture collected, since
 * callers get only a generic internal error while the cause goes to the log. The final test covers
 * the conversion between user statuses and their texts and needs no database.
 */
#include "storage/store.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "store_fixture.hpp"

namespace kestrum {
namespace {

using testing::ClockGuard;
using testing::db_path;
using testing::exec_ok;
using testing::sqlite_shell;

using StoreTest = testing::OpenedDb;

TEST_F(StoreTest, LoadUserMapsEveryColumn) {
    // Anna gets distinct, non-default values so that two swapped columns show up. The insert's
    // column order is not the field order of UserRecord: status and is_owner come before avatar
    // here but after status_text there. The password hash is inserted but has no place in the
    // expected record.
    exec_ok(c,
            "INSERT INTO users (id, username, display_name, password_hash, status, is_owner, "
            "avatar, status_text, presence, created_at, timeout_until, bio, banner) VALUES "
            "(7, 'anna', 'Anna A.', 'h', 'active', 1, 'a.png', 'da', 'dnd', 1000, 5000, 'Bio', "
            "'#123456'),"
            "(8, 'bert', '', 'h', 'deleted', 0, NULL, '', 'online', 2000, NULL, '', '')");
    // The capture stays active to the end of the test, so the final empty check covers all three
    // loads, including the one with NULL columns.
    log::ScopedCapture cap;
    auto anna = store::load_user(c, 7).value();
    // Two layers are in play: `.value()` above unwraps the query's success, and this check asks
    // whether a row was found. It must stop the test, because the next line dereferences the
    // result.
    ASSERT_TRUE(anna.has_value());
    EXPECT_EQ(*anna, (UserRecord{7, "anna", "Anna A.", "a.png", "da", true, UserStatus::Active,
                                 "dnd", 1000, 5000, "Bio", "#123456"}));
    // A tombstone loads too; NULL columns are absent.
    auto bert = store::load_user(c, 8).value();
    ASSERT_TRUE(bert.has_value());
    EXPECT_EQ(bert->status, UserStatus::Deleted);
    EXPECT_FALSE(bert->avatar.has_value());
    EXPECT_FALSE(bert->timeout_until.has_value());
    // A missing id is absent, not an error, and logs nothing.
    auto missing = store::load_user(c, 99);
    // The outer check says the query succeeded, the inner one below says that no row matched.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    EXPECT_TRUE(cap.sink().events().empty());
}

TEST_F(StoreTest, UserColumnOfWrongTypeIsDatabaseError) {
    // SQLite stores text that does not look like a number as text even in an integer column, so
    // the insert succeeds and the wrong type surfaces only when the row is read.
    exec_ok(c,
            "INSERT INTO users (id, username, password_hash, created_at) VALUES "
            "(1, 'x', 'h', 'gestern')");
    log::ScopedCapture cap;
    auto r = store::load_user(c, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::internal());
    // Exactly one entry: a failure logged at two levels would give 2 here.
    EXPECT_EQ(cap.find("database error").size(), 1u);
}

TEST_F(StoreTest, ListUsersByStatusOrdersByNameIgnoringCase) {
    // Both wrong orders are told apart: insertion order would give carl, alice, Dora, and plain
    // byte order would put Dora first, because upper-case letters sort before lower-case ones.
    exec_ok(c,
            "INSERT INTO users (username, password_hash, status, created_at) VALUES "
            "('carl', 'h', 'pending', 0), ('Bob', 'h', 'active', 0), ('alice', 'h', 'pending', 0),"
            "('Dora', 'h', 'pending', 0), ('eve', 'h', 'banned', 0)");
    auto names = [&](std::string_view status) {
        std::vector<std::string> out;
        // `.value()` throws on a failed query, so an error cannot pass for an empty list.
        auto users = store::list_users_by_status(c, status).value();
        for (const auto& u : users) {
            out.push_back(u.username);
        }
        return out;
    };
    EXPECT_EQ(names("pending"), (std::vector<std::string>{"alice", "carl", "Dora"}));
    EXPECT_EQ(names("banned"), (std::vector<std::string>{"eve"}));
    // A status nobody has gives an empty list, not an error.
    EXPECT_EQ(names("deleted"), std::vector<std::string>{});
}

TEST_F(StoreTest, LoadRolesOrdersByPositionThenId) {
    // Positions sort downwards and ties go by ascending id: 40 (id 1), 40 (id 2), 20 (id 3), 10
    // (id 4). The rows go in as 4, 2, 1, 3, so insertion order cannot pass.
    exec_ok(c,
            "INSERT INTO roles (id, name, permissions, position, color, is_default) VALUES "
            "(4, 'd', 1, 10, '', 0), (2, 'b', 2, 40, '#fff', 0), (1, 'a', 1073741824, 40, '', 0),"
            "(3, 'c', 971, 20, '', 1)");
    auto roles = store::load_roles(c).value();
    ASSERT_EQ(roles.size(), 4u);
    EXPECT_EQ(roles[0], (Role{1, "a", 1073741824, 40, "", false}));
    EXPECT_EQ(roles[1], (Role{2, "b", 2, 40, "#fff", false}));
    EXPECT_EQ(roles[2], (Role{3, "c", 971, 20, "", true}));
    EXPECT_EQ(roles[3].id, 4);
}

TEST_F(StoreTest, CategoriesAndChannels) {
    exec_ok(c,
            "INSERT INTO categories (id, name, position) VALUES (1, 'B', 1), (2, 'A', 0), "
            "(3, 'C', 1);"
            "INSERT INTO users (id, username, password_hash, created_at) VALUES (1, 'u', 'h', 0);"
            "INSERT INTO channels (id, kind, name, topic, category_id, position, created_at, "
            "slowmode, user_limit) VALUES "
            "(1, 'text', 't', 'Thema', 2, 1, 0, 5, 0),"
            "(2, 'voice', 'v', '', 1, 0, 0, 0, 8),"
            "(3, 'dm', '', '', NULL, 0, 0, 0, 0),"
            "(4, 'text', 'ohne', '', NULL, 1, 0, 0, 0);"
            "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES "
            "(10, 1, 1, 'a', 0), (12, 1, 1, 'b', 0), (11, 3, 1, 'c', 0);");
    auto cats = store::load_categories(c).value();
    // Unlike roles, categories sort by ascending position; B and C tie on 1 and come out by id.
    EXPECT_EQ(cats, (std::vector<Category>{{2, "A", 0}, {1, "B", 1}, {3, "C", 1}}));

    auto chans = store::load_channels(c).value();
    ASSERT_EQ(chans.size(), 3u);  // the DM channel is left out
    EXPECT_EQ(chans[0], (Channel{2, "voice", "v", "", 1, 0, std::nullopt, 0, 8}));
    // The seventh field is the highest message id in the channel: of messages 10 and 12 it is 12,
    // while 11 belongs to the DM. A channel without messages has no value there, as in the two
    // neighbouring rows.
    EXPECT_EQ(chans[1], (Channel{1, "text", "t", "Thema", 2, 1, 12, 5, 0}));
    EXPECT_EQ(chans[2], (Channel{4, "text", "ohne", "", std::nullopt, 1, std::nullopt, 0, 0}));

    // Only the list leaves DMs out; loading one by its id works and fills in its last message, 11.
    auto dm = store::load_channel(c, 3).value();
    ASSERT_TRUE(dm.has_value());
    EXPECT_EQ(*dm, (Channel{3, "dm", "", "", std::nullopt, 0, 11, 0, 0}));
    EXPECT_FALSE(store::load_channel(c, 99).value().has_value());
}

TEST_F(StoreTest, WriteAuditAppendsRow) {
    // Pins the time so that the ts column can be compared exactly.
    ClockGuard clock(123456);
    store::write_audit(c, 5, "role.update", "Moderator", "permissions:3");
    store::write_audit(c, 6, "member.ban", "", "");
    // Empty views that point nowhere are empty texts too, not a NOT NULL failure.
    store::write_audit(c, 7, "user.password", std::string_view{}, std::string_view{});
    // The shell opens the file in its own process, so the rows must be visible outside the test's
    // connection. List mode prints NULL and empty text alike; that the third row exists at all is
    // what shows its empty views were accepted.
    EXPECT_EQ(sqlite_shell(db_path(dir),
                           "SELECT id, ts, actor_id, action, target, detail FROM "
                           "audit_log ORDER BY id"),
              "1|123456|5|role.update|Moderator|permissions:3\n2|123456|6|member.ban||\n"
              "3|123456|7|user.password||\n");
}

TEST_F(StoreTest, WriteAuditFailureIsLoggedOnceAndSwallowed) {
    // Without its table the insert has to fail. The call returns nothing to check, so the log is
    // the only trace of the failure.
    exec_ok(c, "DROP TABLE audit_log");
    log::ScopedCapture cap;
    store::write_audit(c, 5, "role.update", "x", "y");
    auto events = cap.sink().events();
    // Has to stop the test on a mismatch, since the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "kestrum_server::store");
    EXPECT_EQ(events[0].message, "failed to write audit log");
    auto err = log::field(events[0], "error");
    ASSERT_TRUE(err.has_value());
    // The logged error must name the table, so that the entry points to the cause.
    EXPECT_NE(err->find("audit_log"), std::string_view::npos) << *err;
    // The connection is still usable afterwards.
    EXPECT_TRUE(c.exec("SELECT 1").has_value());
}

TEST_F(StoreTest, CountActiveOwners) {
    // With no users at all the count is 0, not an error.
    EXPECT_EQ(store::count_active_owners(c).value(), 0);
    exec_ok(c,
            "INSERT INTO users (username, password_hash, status, is_owner, created_at) VALUES "
            "('a', 'h', 'active', 1, 0), ('b', 'h', 'banned', 1, 0), ('c', 'h', 'active', 0, 0),"
            "('d', 'h', 'active', 1, 0), ('e', 'h', 'deleted', 1, 0)");
    // Only a and d count: b and e are owners but banned or deleted, and c is active but no owner.
    EXPECT_EQ(store::count_active_owners(c).value(), 2);
}

TEST_F(StoreTest, InsertInvite) {
    ClockGuard clock(777);
    exec_ok(c, "INSERT INTO roles (id, name, permissions, position) VALUES (3, 'r', 1, 1)");
    // Max uses and role id are both 3 here, so this call alone would not reveal the two being
    // swapped; the second one, with 1 and no role, does.
    ASSERT_TRUE(store::insert_invite(c, "ABCDEFGH", 9, 5000, 3, 3, false).has_value());
    ASSERT_TRUE(
        store::insert_invite(c, "SETUPCODE234", std::nullopt, std::nullopt, 1, std::nullopt, true)
            .has_value());
    // quote() prints the word NULL for an absent value, which plain list output would show as
    // nothing. The uses column is not passed in and starts at 0.
    EXPECT_EQ(sqlite_shell(db_path(dir),
                           "SELECT code, quote(created_by), created_at, quote(expires_at), "
                           "quote(max_uses), uses, quote(role_id), owner_setup FROM invites "
                           "ORDER BY code"),
              "ABCDEFGH|9|777|5000|3|0|3|0\nSETUPCODE234|NULL|777|NULL|1|0|NULL|1\n");
    log::ScopedCapture cap;
    // The code is already taken, so the insert fails; the caller sees the same internal error as
    // for other database failures.
    auto dup = store::insert_invite(c, "ABCDEFGH", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, false);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), error::internal());
    EXPECT_EQ(cap.find("database error").size(), 1u);
}

TEST(UserStatusText, RoundTrip) {
    const std::pair<UserStatus, std::string_view> cases[] = {{UserStatus::Active, "active"},
                                                             {UserStatus::Pending, "pending"},
                                                             {UserStatus::Banned, "banned"},
                                                             {UserStatus::Deleted, "deleted"}};
    // Each pair is checked in both directions. A refused text compares unequal to every status, so
    // the second check also catches a failed parse.
    for (auto [status, text] : cases) {
        EXPECT_EQ(user_status_text(status), text);
        EXPECT_EQ(parse_user_status(text), status);
    }
    // Parsing is case-sensitive: only the exact lower-case text is accepted.
    EXPECT_FALSE(parse_user_status("Active").has_value());
}

}  // namespace
}  // namespace kestrum
