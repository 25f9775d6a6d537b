/*
 * Runs the seeding of a server database against real files in a temporary directory, one simulated
 * server start at a time. A test opens a Start, calls seed on it, often changes rows through with,
 * and lets the Start go out of scope so that the next one sees what a restarted server would find.
 * Results are checked twice: in the returned SeedOutcome and, through q, in the file itself.
 * Together the tests fix which content is created once, which is reused and which is made anew.
 */
#include "storage/seed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <regex>

#include "core/log.hpp"
#include "storage/store.hpp"
#include "store_fixture.hpp"

namespace kestrum {
namespace {

using testing::ClockGuard;
using testing::db_path;
using testing::exec_ok;
using testing::open_db;
using testing::sqlite_shell;
using testing::TempDir;

// Compared with the stored text byte for byte, so key order and spacing count as well as the
// values.
constexpr std::string_view kDefaultSettingsJson =
    R"({"name":"Quendra-Server","description":"","registration_mode":"invite",)"
    R"("uploads_enabled":true,"max_upload_mb":25,"max_storage_mb":2048,"retention_days":0,)"
    R"("icon":null})";

// One server start: open (migrating), seed, close.
struct Start {
    explicit Start(const TempDir& dir) : pool(1) {
        auto opened = open_db(dir);
        // Has to outlive opened, because seed() passes it on later. It is true only for the start
        // that created the file, even if that start's seeding fails.
        created_new = opened.created_new();
        handle = db::Db(std::move(opened.conn), pool.get_executor());
    }
    ~Start() {
        // The handle is closed before the pool is joined, so the database is finished with by the
        // time the scope ends and the next Start or the shell opens the file.
        handle.close();
        pool.join();
    }
    Result<seed::SeedOutcome> seed() { return seed::seed(handle, created_new); }
    template <class F>
    void with(F&& f) {
        // The lambda reports success whatever f does. An ASSERT that fails inside f leaves only f;
        // the test is marked as failed but goes on after with().
        auto r = handle.with_connection([&](db::Sql& c) -> Result<void> {
            f(c);
            return {};
        });
        ASSERT_TRUE(r.has_value());
    }

    // Declared before handle and so destroyed after it, since handle works on this pool's
    // executor.
    boost::asio::thread_pool pool;
    db::Db handle;
    bool created_new = false;
};

// Answers in the shell's text form: columns split by "|", a newline after each row, and NULL
// printed as nothing, just like empty text.
std::string q(const TempDir& dir, const std::string& sql) {
    return sqlite_shell(db_path(dir), sql);
}

TEST(Seed, NewDatabaseGetsDefaultContent) {
    TempDir dir;
    ClockGuard clock(1'700'000'000'123);
    seed::SeedOutcome out;
    {
        Start s(dir);
        ASSERT_TRUE(s.created_new);
        auto r = s.seed();
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // Moved out of the block so that the values survive the Start; the queries below then read
        // a file that has been closed.
        out = std::move(*r);
    }

    EXPECT_EQ(
        q(dir, "SELECT id, name, permissions, position, color, is_default FROM roles ORDER BY id"),
        "1|Administrator|1073741824|40|#e5484d|0\n"
        "2|Moderator|511967|30|#3e9b4f|0\n"
        "3|Mitglied|971|20||1\n"
        "4|Gast|195|10|#8b8d98|0\n");
    EXPECT_EQ(q(dir, "SELECT id, name, position FROM categories ORDER BY id"),
              "1|Textkanäle|0\n2|Sprachkanäle|1\n");
    EXPECT_EQ(q(dir,
                "SELECT id, kind, name, topic, category_id, position, created_at, slowmode, "
                "user_limit FROM channels ORDER BY id"),
              "1|text|allgemein|Allgemeiner Austausch|1|0|1700000000123|0|0\n"
              "2|voice|Allgemein||2|0|1700000000123|0|0\n");
    EXPECT_EQ(q(dir, "SELECT value FROM settings WHERE key='server'"),
              std::string(kDefaultSettingsJson) + "\n");

    const std::string secret = q(dir, "SELECT value FROM settings WHERE key='turn_secret'");
    // regex_match must cover the whole string, so the pattern includes the newline that the shell
    // adds.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}\n"))) << secret;
    EXPECT_EQ(secret, out.turn_secret + "\n");

    // quote() turns NULL into the word NULL, which sets it apart from an empty string. The invite
    // has no creator, no expiry and no role, and allows one use.
    EXPECT_EQ(q(dir,
                "SELECT length(code), quote(created_by), created_at, quote(expires_at), max_uses, "
                "uses, quote(role_id), owner_setup FROM invites"),
              "12|NULL|1700000000123|NULL|1|0|NULL|1\n");
    ASSERT_TRUE(out.setup_code.has_value());
    // The code alphabet leaves out I, O, 0 and 1, which are easily confused when typed by hand.
    EXPECT_TRUE(std::regex_match(*out.setup_code, std::regex("[A-HJ-NP-Z2-9]{12}")));
    EXPECT_EQ(q(dir, "SELECT code FROM invites"), *out.setup_code + "\n");

    EXPECT_EQ(out.settings, settings::default_settings());
    EXPECT_EQ(out.access.roles.size(), 4u);
    // The cache maps are keyed by row id: 3 is "Mitglied" with 971, as in the roles query above.
    EXPECT_EQ(out.access.roles.at(3).permissions, 971u);
    EXPECT_EQ(out.access.roles.at(1).position, 40);
    ASSERT_EQ(out.access.channels.size(), 2u);
    EXPECT_FALSE(out.access.channels.at(1).allows_voice);
    EXPECT_TRUE(out.access.channels.at(2).allows_voice);
    EXPECT_TRUE(out.access.owners.empty());
}

TEST(Seed, SecondStartSeedsNothingAndReusesCodeAndSecret) {
    TempDir dir;
    seed::SeedOutcome first;
    {
        Start s(dir);
        first = s.seed().value();
    }
    Start s(dir);
    EXPECT_FALSE(s.created_new);
    auto second = s.seed();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->setup_code, first.setup_code);
    EXPECT_EQ(second->turn_secret, first.turn_secret);
    s.with([&](db::Sql& c) {
        // The same counts as after the first start; the two settings rows are "server" and
        // "turn_secret".
        for (auto [table, want] : {std::pair{"roles", 4},
                                   {"categories", 2},
                                   {"channels", 2},
                                   {"invites", 1},
                                   {"settings", 2}}) {
            auto row = c.query_row(std::string("SELECT count(*) FROM ") + table).value();
            EXPECT_EQ(row->int64(0).value(), want) << table;
        }
    });
}

TEST(Seed, ExistingDatabaseWithoutRolesStartsAsItIs) {
    TempDir dir;
    {
        Start s(dir);
        ASSERT_TRUE(s.seed().has_value());
        s.with([](db::Sql& c) {
            ServerSettings custom;
            custom.name = "Eigener Server";
            custom.retention_days = 30;
            ASSERT_TRUE(settings::save_settings(c, custom).has_value());
            // An empty roles table alone does not trigger seeding, as categories, channels and
            // settings are still there. In FirstSeedThatFailedIsCompletedAtTheNextStart
            // created_new is false as well, but there all of these are empty and the content is
            // created.
            exec_ok(c, "DELETE FROM roles");
        });
    }
    ServerSettings got;
    {
        Start s(dir);
        auto out = s.seed();
        ASSERT_TRUE(out.has_value());
        got = out->settings;
        EXPECT_TRUE(out->access.roles.empty());
    }
    EXPECT_EQ(got.name, "Eigener Server");
    EXPECT_EQ(got.retention_days, 30u);
    EXPECT_EQ(q(dir, "SELECT count(*) FROM roles"), "0\n");
    EXPECT_EQ(q(dir, "SELECT count(*) FROM categories"), "2\n");
    EXPECT_EQ(q(dir, "SELECT name FROM channels ORDER BY id"), "allgemein\nAllgemein\n");
}

TEST(Seed, SetupCodeFollowsActiveOwners) {
    struct Case {
        const char* owner_status;  // nullptr: no owner row at all
        bool code_expected;
    };
    const Case cases[] = {
        {nullptr, true}, {"active", false}, {"pending", true}, {"banned", true}, {"deleted", true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.owner_status ? tc.owner_status : "none");
        TempDir dir;
        std::optional<std::string> first_code;
        {
            Start s(dir);
            first_code = s.seed().value().setup_code;
            if (tc.owner_status) {
                s.with([&](db::Sql& c) {
                    // The owner is inserted directly, without redeeming the set-up invite, so that
                    // invite is still unused at the second start.
                    ASSERT_TRUE(c.execute("INSERT INTO users (username, password_hash, status, "
                                          "is_owner, created_at) VALUES ('chef', 'x', ?1, 1, 0)",
                                          std::string_view(tc.owner_status))
                                    .has_value());
                });
            }
        }
        Start s(dir);
        auto out = s.seed().value();
        // Only an active owner suppresses the code. With "banned", for example, owners is empty
        // and the first start's code is handed out again; with "active", owners has one entry and
        // no code is returned, although the invite row remains.
        if (tc.code_expected) {
            EXPECT_EQ(out.setup_code, first_code);
        } else {
            EXPECT_FALSE(out.setup_code.has_value());
        }
        EXPECT_EQ(out.access.owners.size(), tc.code_expected ? 0u : 1u);
        // The set-up invite stays in place in every case; no second one is made.
        EXPECT_EQ(q(dir, "SELECT count(*) FROM invites WHERE owner_setup=1"), "1\n");
    }
}

TEST(Seed, UsedUpSetupInviteIsReplacedByANewOne) {
    TempDir dir;
    std::string first;
    {
        Start s(dir);
        first = s.seed().value().setup_code.value();
        // Deleting the row stands in for redeeming the invite. With no owner and no set-up invite
        // left, the next start has to create a code of its own.
        s.with([](db::Sql& c) { exec_ok(c, "DELETE FROM invites"); });
    }
    Start s(dir);
    auto code = s.seed().value().setup_code;
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, first);
    EXPECT_EQ(q(dir, "SELECT code, max_uses, owner_setup FROM invites"), *code + "|1|1\n");
}

TEST(Seed, MissingServerRowGivesDefaultsWithoutWriting) {
    TempDir dir;
    {
        Start s(dir);
        ASSERT_TRUE(s.seed().has_value());
        s.with([](db::Sql& c) { exec_ok(c, "DELETE FROM settings WHERE key='server'"); });
    }
    {
        Start s(dir);
        EXPECT_EQ(s.seed().value().settings, settings::default_settings());
    }
    // The defaults exist only in the outcome. Seeding writes this row for a fresh database but
    // does not restore it in one that already has content.
    EXPECT_EQ(q(dir, "SELECT count(*) FROM settings WHERE key='server'"), "0\n");
}

TEST(Seed, ExistingTurnSecretIsUsedUnchanged) {
    TempDir dir;
    {
        Start s(dir);
        ASSERT_TRUE(s.seed().has_value());
        s.with([](db::Sql& c) {
            // A value that does not have the 64-digit hex form shows that a stored secret is
            // neither checked nor replaced.
            exec_ok(c, "UPDATE settings SET value='nicht-hex' WHERE key='turn_secret'");
        });
    }
    Start s(dir);
    EXPECT_EQ(s.seed().value().turn_secret, "nicht-hex");
}

TEST(Seed, FailureWhileSeedingLeavesNothingBehind) {
    TempDir dir;
    log::ScopedCapture cap;
    {
        Start s(dir);
        ASSERT_TRUE(s.created_new);
        // Opening has already migrated the file, so the channels table exists and can carry a
        // trigger before anything is seeded. The trigger lets the text channel through and aborts
        // on the voice channel, which makes seeding fail partway.
        s.with([](db::Sql& c) {
            exec_ok(c,
                    "CREATE TRIGGER no_voice BEFORE INSERT ON channels WHEN new.kind='voice' "
                    "BEGIN SELECT RAISE(ABORT, 'kein Sprachkanal'); END");
        });
        auto r = s.seed();
        ASSERT_FALSE(r.has_value());
        // The caller gets only the general internal error; the database's own fault goes to the
        // log, which is why the capture is set up before seeding.
        EXPECT_EQ(r.error(), error::internal());
    }
    EXPECT_FALSE(cap.find("database error").empty());
    // Zeros in all five tables show that the inserts made before the abort were rolled back too.
    EXPECT_EQ(q(dir,
                "SELECT (SELECT count(*) FROM roles), (SELECT count(*) FROM categories), "
                "(SELECT count(*) FROM channels), (SELECT count(*) FROM settings), "
                "(SELECT count(*) FROM invites)"),
              "0|0|0|0|0\n");
}

TEST(Seed, FirstSeedThatFailedIsCompletedAtTheNextStart) {
    TempDir dir;
    {
        Start s(dir);
        s.with([](db::Sql& c) {
            exec_ok(c,
                    "CREATE TRIGGER no_voice BEFORE INSERT ON channels WHEN new.kind='voice' "
                    "BEGIN SELECT RAISE(ABORT, 'kein Sprachkanal'); END");
        });
        ASSERT_FALSE(s.seed().has_value());
        // The trigger is stored in the file and would make the next start fail as well.
        s.with([](db::Sql& c) { exec_ok(c, "DROP TRIGGER no_voice"); });
    }
    Start s(dir);
    // The file already exists, so created_new cannot be what makes this start seed; the missing
    // content has to be recognised from the database.
    EXPECT_FALSE(s.created_new);
    auto out = s.seed();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->access.roles.size(), 4u);
    EXPECT_TRUE(out->setup_code.has_value());
    EXPECT_EQ(q(dir, "SELECT name FROM channels ORDER BY id"), "allgemein\nAllgemein\n");
}

}  // namespace
}  // namespace kestrum
