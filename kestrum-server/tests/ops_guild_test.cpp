// The value rules of the guild structure, the rank check for roles, the shared loaders and the
// follow-up step that ends every structure change.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "api/ops/ops_guild.hpp"
#include "core/log.hpp"
#include "state_fixture.hpp"
#include "storage/perms.hpp"

namespace kestrum {
namespace {

using ops_guild::OverrideBits;
using testing::rep;

// Expected failures come from the same factory, so a case compares a complete ApiError instead of
// merely noticing that something failed.
ApiError validation(const std::string& m) {
    return error::validation(m);
}

// Both kinds lose white space at the ends. Inside the name, a text channel turns each run into one
// hyphen, while a voice channel keeps the run exactly as typed, no-break space included. Capitals
// survive in both.
TEST(CleanChannelName, TextJoinsWhiteSpaceRunsVoiceKeepsThem) {
    struct Case {
        std::string kind, name;
        Result<std::string> want;
    };
    const ApiError empty = validation("Kanalname: darf nicht leer sein");
    // Control characters are refused, not treated as white space to join: the tab in the third row
    // and U+0085 near the end give an error, whereas U+00A0, U+3000 and U+2028 become hyphens. A
    // name made up of nothing but white space counts as empty. Length is accepted at 64 and
    // refused at 65.
    const Case cases[] = {
        {"text", "  Neue   Ideen  ", "Neue-Ideen"},
        {"voice", "  Neue   Ideen  ", "Neue   Ideen"},
        {"text", "Café \t Ü",
         std::unexpected(validation("Kanalname: enthält unzulässige "
                                    "Steuerzeichen"))},
        {"text", "a\u00a0\u3000b\u2028c", "a-b-c"},
        {"voice", "a\u00a0b", "a\u00a0b"},
        {"text", "GroSS und klein", "GroSS-und-klein"},
        {"text", "", std::unexpected(empty)},
        {"voice", "   ", std::unexpected(empty)},
        {"text", "\u3000\u2003", std::unexpected(empty)},
        {"text", rep("x", 64), rep("x", 64)},
        {"text", rep("ä", 65), std::unexpected(validation("Kanalname: höchstens 64 Zeichen"))},
        {"voice", "a\x01",
         std::unexpected(validation("Kanalname: enthält unzulässige "
                                    "Steuerzeichen"))},
        {"text", "a\u0085b",
         std::unexpected(validation("Kanalname: enthält unzulässige "
                                    "Steuerzeichen"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops_guild::clean_channel_name(c.kind, c.name), c.want) << c.kind << " " << c.name;
    }
}

// White space around the value is trimmed first, so a blank input succeeds as the empty string.
// The bad rows include seven-character inputs such as "abc1234", "#ab cd1" and "##abcde", which a
// length check alone would let through: the hash must come first and six hex digits must follow.
TEST(CheckColor, EmptyOrHashAndSixHexDigitsWithTheCaseKept) {
    const auto bad = std::unexpected(validation("Farbe muss im Format #RRGGBB angegeben werden"));
    const std::pair<std::string, Result<std::string>> cases[] = {
        {"", ""},
        {"  \u00a0", ""},
        {" #aBc123\t", "#aBc123"},
        {"#ABCDEF", "#ABCDEF"},
        {"#012345", "#012345"},
        {"#abc12", bad},
        {"#abc1234", bad},
        {"abc1234", bad},
        {"abc123", bad},
        {"#abcdeg", bad},
        {"#ab cd1", bad},
        {"##abcde", bad},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ops_guild::check_color(in), want) << in;
}

// Out-of-range positions move to the nearest bound: 0 to 10000 for structure, 1 to 1000000 for
// roles. A role asked for at 0 therefore lands on 1. The int64 extremes are included because
// clamping must also hold where arithmetic on the input could overflow.
TEST(Positions, StructureAndRolePositionsAreClampedNeverRefused) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, std::int64_t> structure[] = {
        {-3, 0},        {0, 0},         {7, 7},  {10000, 10000},
        {10001, 10000}, {20000, 10000}, {lo, 0}, {hi, 10000}};
    for (auto [in, want] : structure)
        EXPECT_EQ(ops_guild::clamp_structure_position(in), want) << in;
    const std::pair<std::int64_t, std::int64_t> role[] = {
        {0, 1},  {-5, 1},      {1, 1}, {15, 15}, {1000000, 1000000}, {5000000, 1000000},
        {lo, 1}, {hi, 1000000}};
    for (auto [in, want] : role) EXPECT_EQ(ops_guild::clamp_role_position(in), want) << in;
}

// Unlike positions, these values are refused when out of range. Both ends are inclusive, and slow
// mode counts seconds: 6 * 3600 = 21600 passes, 21601 does not. An empty Result<void> stands for
// success.
TEST(Bounds, SlowModeUpToSixHoursAndUpToNinetyNineSeats) {
    const auto slow = std::unexpected(validation("Slow-Mode: 0 bis 6 Stunden"));
    const auto seats = std::unexpected(validation("Personenlimit: 0 bis 99"));
    const std::pair<std::int64_t, Result<void>> slowmode[] = {
        {-1, slow},
        {0, {}},
        {21600, {}},
        {21601, slow},
        {std::numeric_limits<std::int64_t>::min(), slow}};
    for (const auto& [in, want] : slowmode) EXPECT_EQ(ops_guild::check_slowmode(in), want) << in;
    const std::pair<std::int64_t, Result<void>> limit[] = {
        {-1, seats}, {0, {}}, {99, {}}, {100, seats}};
    for (const auto& [in, want] : limit) EXPECT_EQ(ops_guild::check_user_limit(in), want) << in;
}

TEST(MaskOverride, OnlyChannelBitsAndAllowWinsOverDeny) {
    constexpr Perms all = ~Perms{0};
    struct Case {
        Perms allow, deny;
        OverrideBits want;
    };
    // Bits outside 0x3cf are dropped without an error, so 0x3ff loses 0x30 and 0x400 vanishes
    // entirely. A bit present on both sides stays in allow and leaves deny: allow 0x1 with deny
    // 0x3 gives 0x1 and 0x2. The two results thus never overlap.
    const Case cases[] = {
        {0x1, 0x3, {0x1, 0x2}},
        {0x1, 0x1, {0x1, 0x0}},
        {0x3ff, 0, {0x3cf, 0}},
        {0x400, 0, {0, 0}},
        {0, 0x20, {0, 0}},
        {0, all, {0, 0x3cf}},
        {all, all, {0x3cf, 0}},
        {perms::VIEW_CHANNEL, perms::SEND_MESSAGES | perms::ADMINISTRATOR, {0x1, 0x2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops_guild::mask_override(c.allow, c.deny), c.want) << c.allow << " " << c.deny;
    }
}

TEST(CanManageRole, NeedsTheBitARankAboveAndOnlyBitsOfOnesOwn) {
    // The cache is filled by hand, without a database. A role entry holds its permission bits and
    // then its position; the owner has no role at all, so its rights come from the owners set
    // alone.
    AccessCache cache;
    cache.roles[1] = {perms::ADMINISTRATOR, 40};
    cache.roles[10] = {perms::MANAGE_ROLES | perms::SEND_MESSAGES | perms::VIEW_CHANNEL, 20};
    cache.roles[11] = {perms::VIEW_CHANNEL, 15};
    const std::int64_t owner = 100, admin = 101, manager = 102, member = 103, nobody = 104;
    cache.owners.insert(owner);
    cache.member_roles[admin] = {1};
    cache.member_roles[manager] = {10, 11};
    cache.member_roles[member] = {11};

    struct Case {
        std::int64_t user, position;
        Perms bits;
        bool want;
    };
    // The manager's highest role sits at 20, so position 19 is allowed while 20 and 21 are not; an
    // equal rank is not enough. Handing out MANAGE_CHANNELS fails even at 19 because none of its
    // roles carry that bit. ADMINISTRATOR does not lift the rank rule either: the admin at 40 may
    // manage 39 but not 40. The owner passes at any position tried.
    const Case cases[] = {
        {owner, 1000000, perms::ALL_PERMS, true},
        {owner, std::numeric_limits<std::int64_t>::max(), perms::ALL_PERMS, true},
        {admin, 39, perms::ADMINISTRATOR, true},
        {admin, 40, 0, false},
        {manager, 19, perms::VIEW_CHANNEL | perms::MANAGE_ROLES, true},
        {manager, 19, 0, true},
        {manager, 20, 0, false},
        {manager, 21, 0, false},
        {manager, 19, perms::MANAGE_CHANNELS, false},
        {manager, 1, perms::ADMINISTRATOR, false},
        {member, 1, 0, false},
        {nobody, 1, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(perms::can_manage_role(cache, c.user, c.position, c.bits), c.want)
            << c.user << " at " << c.position << " bits " << c.bits;
    }
}

TEST(GuildLoaders, LoadRoleAndLoadUserTask) {
    testing::TestState t;
    auto found = t.with([](db::Sql& c) { return store::load_role(c, testing::kMemberRole); });
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, "Mitglied");
    EXPECT_EQ((*found)->permissions, 971);
    EXPECT_TRUE((*found)->is_default);
    // An unknown id is a successful result holding an empty optional, so callers must check both
    // layers: the outer one for a database failure, the inner one for a missing row.
    auto missing = t.with([](db::Sql& c) { return store::load_role(c, 999); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    const auto anna = t.add_user("anna");
    auto run = [&](std::int64_t id) {
        auto fut =
            boost::asio::co_spawn(t.io, store::load_user_task(t.db, id), boost::asio::use_future);
        // An io_context that has run out of work stays stopped. Without the restart, a later run()
        // would return at once and the get() below would wait forever.
        t.io.restart();
        t.io.run();
        return fut.get();
    };
    auto user = run(anna);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->username, "anna");
    auto nobody = run(anna + 100);
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);
    // Closing comes last because no later lookup can succeed. The same id that was found above now
    // gives an error, which keeps a closed database distinct from a user who does not exist.
    t.db.close();
    EXPECT_EQ(run(anna),
              std::unexpected(error::make(ErrorKind::Internal, "Datenbank ist geschlossen")));
}

TEST(FinishStructureChange, AFailedFollowUpIsRetriedOnceAndNeverFails) {
    testing::TestState t;
    const auto anna = t.add_user("anna");
    // This reload has to come before the unreadable row is inserted, since it would fail
    // afterwards.
    t.reload();
    auto client = t.connect(anna);
    // A value the access cache cannot read makes every reload fail.
    t.exec("INSERT INTO channel_overrides (channel_id, role_id, allow) VALUES (1, 3, 'x')");
    log::ScopedCapture capture;
    auto fut = boost::asio::co_spawn(
        t.io, ops_guild::finish_structure_change(*t.state, "role.create"), boost::asio::use_future);
    t.io.restart();
    t.io.run();
    // get() rethrows whatever escaped the coroutine, so returning normally is itself the check
    // that the step does not fail its caller.
    fut.get();
    auto first =
        capture.find("structure change follow-up failed, retrying", "kestrum_server::ops_admin");
    auto second =
        capture.find("structure change follow-up failed again", "kestrum_server::ops_admin");
    // One warning of each kind means two attempts in total. These are ASSERTs because the lines
    // below index the first element.
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].level, log::Level::Warn);
    EXPECT_EQ(log::field(first[0], "op"), "role.create");
    EXPECT_EQ(log::field(second[0], "error"), "Internal: Interner Serverfehler");
    // No guild goes out when the reload failed twice. It also means the single frame counted at
    // the end belongs to the second run.
    EXPECT_TRUE(client->texts().empty());

    // Once the reload works again, the step sends the guild and logs nothing.
    t.exec("DELETE FROM channel_overrides");
    // A fresh capture is needed, as the first one already holds the retry warning from the failing
    // run.
    log::ScopedCapture quiet;
    auto ok = boost::asio::co_spawn(
        t.io, ops_guild::finish_structure_change(*t.state, "role.create"), boost::asio::use_future);
    t.io.restart();
    t.io.run();
    ok.get();
    EXPECT_TRUE(quiet.find("structure change follow-up failed, retrying").empty());
    auto frames = client->texts();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].starts_with(R"({"ev":"guild.sync","d":)")) << frames[0];
}

}  // namespace
}  // namespace kestrum
