// role.create, role.update, role.delete, channel.overrides and channel.set_override over a
// seeded database, read back with the sqlite3 shell.
#include <gtest/gtest.h>

#include <functional>

#include "guild_fixture.hpp"
#include "move_between.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::denied;
using testing::err;
using testing::Guild;
using testing::s;

// Whole errors to compare against. The role error covers an id that was never there as well as a
// role that vanished midway; the channel error also stands for a channel that exists but is hidden
// from the caller.
const ApiError kRolleFehlt = error::not_found("Rolle");
const ApiError kKanalFehlt = error::not_found("Kanal");

Result<json> create(Guild& t, std::int64_t who, const json& d) {
    return t.call(who, &ops_guild::create_role, d);
}
Result<json> update(Guild& t, std::int64_t who, const json& d) {
    return t.call(who, &ops_guild::update_role, d);
}
// The shell joins columns with "|" and ends the row with a newline. A NULL colour prints as
// nothing, hence the "||" in expected rows, and a role that does not exist gives an empty string.
std::string role_row(Guild& t, std::int64_t id) {
    return t.shell("SELECT name, permissions, position, color, is_default FROM roles WHERE id=" +
                   s(id));
}

TEST(RoleCreate, DefaultsClampsMaskAndColour) {
    Guild t;
    // Discards the frames left from setting up, so that the guild.sync counted below can only come
    // from the create.
    t.drain();
    // With a name alone the rest is filled in: no permissions, position 15, no colour, not a
    // default role. The blanks around the name are trimmed before it is stored.
    auto r = create(t, t.owner, {{"name", " Neu "}});
    ASSERT_TRUE(r) << r.error().message;
    const std::int64_t id = (*r)["id"];
    EXPECT_EQ(r->dump(), R"({"id":)" + s(id) + "}");
    EXPECT_EQ(role_row(t, id), "Neu|0|15||0\n");
    EXPECT_EQ(t.audit_rows(), s(t.owner) + "|role.create|role:" + s(id) + "|Neu perms:0\n");
    EXPECT_EQ(t.events(t.member, "guild.sync").size(), 1u);
    // The access cache must know the new role by the time the call returns, not at some later
    // reload.
    EXPECT_TRUE(t.state->access.read()->roles.contains(id));

    struct Case {
        json d;
        std::string row;
    };
    // Positions are clamped to 1 through 1,000,000, and a null position means 15. Unknown
    // permission bits are dropped without an error: all 64 bits set leaves 1074266111, which is
    // the ADMINISTRATOR bit 1073741824 plus the low 19 bits, 524287. The array order is name,
    // permissions, color, position, is_default, and the last one may be missing.
    const Case cases[] = {
        {{{"name", "a"}, {"position", 0}}, "a|0|1||0\n"},
        {{{"name", "b"}, {"position", -5}}, "b|0|1||0\n"},
        {{{"name", "c"}, {"position", 5000000}}, "c|0|1000000||0\n"},
        {{{"name", "d"}, {"position", 1000000}, {"is_default", true}}, "d|0|1000000||1\n"},
        {{{"name", "e"}, {"permissions", 18446744073709551615ull}}, "e|1074266111|15||0\n"},
        {{{"name", "f"}, {"color", " #aBc123 "}}, "f|0|15|#aBc123|0\n"},
        {{{"name", "g"}, {"color", "   "}}, "g|0|15||0\n"},
        {json::array({"h", 3, "#000000", nullptr}), "h|3|15|#000000|0\n"},
        {json::array({"i", 3, "", 7, true}), "i|3|7||1\n"},
    };
    for (const auto& c : cases) {
        auto got = create(t, t.owner, c.d);
        ASSERT_TRUE(got) << c.d.dump() << " " << got.error().message;
        EXPECT_EQ(role_row(t, (*got)["id"]), c.row) << c.d.dump();
    }
}

// The member has no right to create roles, yet a bad name or colour is what gets reported, which
// pins the order: input first, then rights, then rank and permission bits.
TEST(RoleCreate, NameAndColourComeBeforeRightsThenTheHierarchy) {
    Guild t;
    // The manager ranks at 35 and holds VIEW_CHANNEL, SEND_MESSAGES and MANAGE_ROLES.
    const std::int64_t low = t.add_role("Niedrig", perms::MANAGE_ROLES, 15);
    const std::int64_t low_user = t.add_user("lena", low);
    t.reload();
    // Calls are made by user id, so a user added by the test needs a client entered here first.
    t.clients[low_user] = t.connect(low_user);
    const std::int64_t count_before = std::stoll(t.count("roles"));
    const auto bad_color = err(ErrorKind::Validation, std::string(ops_guild::kColorMessage));
    struct Case {
        std::int64_t who;
        json d;
        ApiError want;
    };
    // A new role must rank strictly below the caller's highest. For the manager at 35, position 35
    // is refused and 34 would do, but the case with 34 asks for MANAGE_CHANNELS, a right he does
    // not hold, and fails on that.
    const Case cases[] = {
        {t.member, {{"name", ""}}, err(ErrorKind::Validation, "Rollenname: darf nicht leer sein")},
        {t.member, {{"name", "x"}, {"color", "#12345"}}, bad_color},
        {t.member,
         {{"name", testing::rep("r", 33)}},
         err(ErrorKind::Validation, "Rollenname: höchstens 32 Zeichen")},
        {t.member, {{"name", "x"}}, denied()},
        {t.manager, {{"name", "x"}, {"position", 35}}, denied()},
        {t.manager,
         {{"name", "x"}, {"position", 34}, {"permissions", perms::MANAGE_CHANNELS}},
         denied()},
        {low_user, {{"name", "x"}}, denied()},  // the default 15 is not below 15
        {t.owner,
         {{"name", "x"}, {"permissions", -1}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid value: integer `-1`, expected u64 at `permissions`")},
        {t.owner,
         {{"name", "x"}, {"permissions", 1.5}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid type: floating point `1.5`, expected u64 at "
             "`permissions`")},
        {t.owner,
         {{"name", "x"}, {"color", nullptr}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid type: null, expected a string at `color`")},
    };
    for (const auto& c : cases) {
        auto r = create(t, c.who, c.d);
        ASSERT_FALSE(r) << c.d.dump();
        EXPECT_EQ(r.error(), c.want) << c.d.dump();
    }
    // Three elements stop short of the position, and the array form needs at least four.
    auto short_array = create(t, t.owner, json::array({"x", 0, ""}));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().kind, ErrorKind::BadRequest);
    // Counts rows to show that none of the refused requests stored a role.
    EXPECT_EQ(std::stoll(t.count("roles")), count_before);

    // Within the hierarchy: just below one's top, and with bits of one's own.
    auto ok = create(t, t.manager, {{"name", "Helfer"}, {"position", 34}, {"permissions", 3}});
    // Permissions 3 is VIEW_CHANNEL and SEND_MESSAGES together, both held by the manager, and 34
    // is the highest position open to him.
    ASSERT_TRUE(ok) << ok.error().message;
    // The same request failed for the user ranked 15; from 35 the default position lies well
    // below.
    auto own_default = create(t, t.manager, {{"name", "Standard"}});
    ASSERT_TRUE(own_default) << own_default.error().message;
    // Administrators may give ADMINISTRATOR below their top.
    auto admin = create(
        t, t.admin, {{"name", "Vize"}, {"position", 39}, {"permissions", perms::ADMINISTRATOR}});
    ASSERT_TRUE(admin) << admin.error().message;
    EXPECT_EQ(role_row(t, (*admin)["id"]), "Vize|1073741824|39||0\n");
}

TEST(RoleUpdate, ChecksTheRoleBeforeAndAfterAndWritesEveryColumn) {
    Guild t;
    // Three roles for three outcomes: this one ranks below the manager and has just bits he holds,
    // the next is level with him at 35, and the third ranks lower but carries KICK_MEMBERS, which
    // he lacks.
    const std::int64_t helper =
        t.add_role("Helfer", perms::VIEW_CHANNEL | perms::SEND_MESSAGES, 20);
    const std::int64_t high = t.add_role("Hoch", 0, 35);
    const std::int64_t kicker = t.add_role("Rauswurf", perms::KICK_MEMBERS, 10);
    t.reload();
    t.drain();

    // Fields left out keep their values, so permissions stay 3 and the position stays 20 while
    // name and colour change.
    auto r =
        update(t, t.manager, {{"role_id", helper}, {"name", "Helfende"}, {"color", "#00ff00"}});
    ASSERT_TRUE(r) << r.error().message;
    // The answer is the complete role after the change, not just the fields that were sent.
    EXPECT_EQ(r->dump(),
              R"({"color":"#00ff00","id":)" + s(helper) +
                  R"(,"is_default":false,"name":"Helfende","permissions":3,"position":20})");
    EXPECT_EQ(role_row(t, helper), "Helfende|3|20|#00ff00|0\n");
    EXPECT_EQ(t.audit_rows(),
              s(t.manager) + "|role.update|role:" + s(helper) + "|Helfende perms:3\n");
    EXPECT_EQ(t.events(t.owner, "guild.sync").size(), 1u);

    // The array form names all six; null keeps a field.
    ASSERT_TRUE(update(t, t.manager, json::array({helper, nullptr, 1, nullptr, 5000000, true})) ==
                std::unexpected(denied()));
    // The request just refused to the manager goes through for the owner. Position 5,000,000 is
    // clamped to 1,000,000, the null name and colour stay as they were, and the role becomes a
    // default role.
    auto arr = update(t, t.owner, json::array({helper, nullptr, 1, nullptr, 5000000, true}));
    ASSERT_TRUE(arr);
    EXPECT_EQ(role_row(t, helper), "Helfende|1|1000000|#00ff00|1\n");
    ASSERT_TRUE(
        update(t, t.owner, {{"role_id", helper}, {"position", nullptr}, {"permissions", 3}}));
    EXPECT_EQ(role_row(t, helper), "Helfende|3|1000000|#00ff00|1\n");
    // Brings the role back under the manager's rank; left at 1,000,000, his cases below would be
    // refused for rank and not for the reason each one is meant to show.
    ASSERT_TRUE(update(t, t.owner, {{"role_id", helper}, {"position", 20}}));

    struct Case {
        std::int64_t who;
        json d;
        ApiError want;
    };
    // The role is judged twice, as it stands and as it would become. Moving helper to 35 fails on
    // the second look, though its present 20 is fine. Renaming kicker fails although the request
    // does not mention permissions, because the result would still hold a bit the manager lacks.
    const Case cases[] = {
        {t.member, {{"role_id", 999}}, kRolleFehlt},  // before any rights check
        {t.member, {{"role_id", helper}}, denied()},
        {t.manager, {{"role_id", high}, {"color", "#000000"}}, denied()},  // at the caller's top
        {t.manager, {{"role_id", helper}, {"position", 35}}, denied()},    // moved up to it
        {t.manager, {{"role_id", kicker}, {"name", "x"}}, denied()},       // keeps a bit not held
        {t.manager,
         {{"role_id", helper}, {"name", " "}},
         err(ErrorKind::Validation, "Rollenname: darf nicht leer sein")},
        {t.manager, json::array({helper, nullptr, nullptr, nullptr, nullptr}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 5, expected struct RoleUpdate with 6 elements")},
    };
    for (const auto& c : cases) {
        auto got = update(t, c.who, c.d);
        ASSERT_FALSE(got) << c.d.dump();
        EXPECT_EQ(got.error(), c.want) << c.d.dump();
    }
    // Removing the bit one lacks makes the change allowed.
    ASSERT_TRUE(update(t, t.manager, {{"role_id", kicker}, {"permissions", 0}}));
    EXPECT_EQ(role_row(t, kicker), "Rauswurf|0|10||0\n");
    // The refused requests left helper as the owner last wrote it, still a default role at
    // position 20.
    EXPECT_EQ(role_row(t, helper), "Helfende|3|20|#00ff00|1\n");
}

// RAISE(IGNORE) makes SQLite skip the row without an error, so the role is still there but the
// update changes nothing. The operation has to notice the zero changed rows; going by the absence
// of an error, it would report success.
TEST(RoleUpdate, ARoleGoneBeforeTheWriteIsNotFound) {
    Guild t;
    const std::int64_t helper = t.add_role("Helfer", 0, 5);
    t.reload();
    // The write finds no row, as when the role is deleted between the check and the write.
    t.exec("CREATE TEMP TRIGGER vanish BEFORE UPDATE ON roles BEGIN SELECT RAISE(IGNORE); END");
    t.drain();
    // The name is valid and the owner outranks the role, so the write is the one step left that
    // can fail.
    auto r = update(t, t.owner, {{"role_id", helper}, {"name", "Neu"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRolleFehlt);
    // A write that hit nothing must not be logged or announced as a change.
    EXPECT_EQ(t.count("audit_log"), "0\n");
    EXPECT_TRUE(t.events(t.member, "guild.sync").empty());
}

// The owner changes the role while a manager's rename or delete is under way, right after it
// looked at the role: the request is judged on the role as it is now, and a refused one leaves
// the owner's change.
TEST(RoleUpdateAndDelete, AChangeMadeAfterTheLookIsChecked) {
    // Both operations go through the same moves, so each is wrapped in a call taking the guild and
    // the role id.
    struct Op {
        std::string name;
        std::function<Result<json>(Guild&, std::int64_t)> call;
        // For the rename this row holds the new name together with the owner's colour; for the
        // delete it is empty because the role is gone.
        std::string row_when_recoloured;  // the row after the owner's harmless change
    };
    const Op ops[] = {
        {"rename",
         [](Guild& t, std::int64_t role) {
             return update(t, t.manager, {{"role_id", role}, {"name", "Helfende"}});
         },
         "Helfende|3|20|#ff0000|0\n"},
        {"delete",
         [](Guild& t, std::int64_t role) {
             return t.call(t.manager, &ops_guild::delete_role, {{"role_id", role}});
         },
         ""},
    };
    struct Case {
        std::string name;
        std::string move;  // the owner's write, {} being the role's id
        bool refused;
        std::string row;  // for a refused request
    };
    // The first two moves take the role out of the manager's reach, one by rank, 40 against his
    // 35, the other by adding a bit he lacks. The third changes nothing that matters for rights,
    // so the request must still succeed.
    const Case cases[] = {
        {"raised above the manager", "UPDATE roles SET position=40 WHERE id={}", true,
         "Helfer|3|40||0\n"},
        {"given a right the manager lacks",
         "UPDATE roles SET permissions=" + s(perms::VIEW_CHANNEL | perms::KICK_MEMBERS) +
             " WHERE id={}",
         true, "Helfer|" + s(perms::VIEW_CHANNEL | perms::KICK_MEMBERS) + "|20||0\n"},
        {"recoloured", "UPDATE roles SET color='#ff0000' WHERE id={}", false, ""},
    };
    for (const auto& op : ops) {
        for (const auto& c : cases) {
            SCOPED_TRACE(op.name + ", " + c.name);
            // Each of the six combinations gets its own guild, since a run changes or removes the
            // role and may write to the audit log.
            Guild t;
            const std::int64_t helper =
                t.add_role("Helfer", perms::VIEW_CHANNEL | perms::SEND_MESSAGES, 20);
            t.reload();
            // The role starts within the manager's reach, so a check made on the first look alone
            // would let every combination through. The text fragment has to fit the statement with
            // which the operations read the role.
            testing::MoveInBetween move{"is_default FROM roles", testing::with_id(c.move, helper),
                                        true};
            auto r = testing::call_with_move(t, move, [&] { return op.call(t, helper); });
            // Without this check a run could pass for the wrong reason: for a delete with the
            // recolour move, the row is empty at the end even if the owner's write never happened.
            ASSERT_TRUE(move.done);
            ASSERT_EQ(move.rc, SQLITE_OK);
            if (c.refused) {
                EXPECT_EQ(r, std::unexpected(denied()));
                EXPECT_EQ(t.count("audit_log"), "0\n");
                // The row shows the owner's write and the old name, so the refused request wrote
                // nothing over it.
                EXPECT_EQ(role_row(t, helper), c.row);
            } else {
                EXPECT_TRUE(r) << r.error().message;
                // After the rename the colour must be #ff0000. Writing back the colour seen in the
                // first look would undo the owner's change without any error.
                EXPECT_EQ(role_row(t, helper), op.row_when_recoloured);
            }
        }
    }
}

TEST(RoleDelete, TheSchemaTakesTheRoleFromMembersOverridesAndInvites) {
    Guild t;
    const std::int64_t helper = t.add_role("Helfer", perms::SEND_MESSAGES, 20);
    const std::int64_t kicker = t.add_role("Rauswurf", perms::KICK_MEMBERS, 10);
    // Puts the role in three places that refer to it: a member's roles, a channel override and an
    // invite.
    t.exec("INSERT INTO user_roles (user_id, role_id) VALUES (" + s(t.member) + ", " + s(helper) +
           ")");
    t.exec("INSERT INTO channel_overrides (channel_id, role_id, deny) VALUES (1, " + s(helper) +
           ", 2)");
    t.exec("INSERT INTO invites (code, created_by, created_at, role_id) VALUES ('ABCDEFGH', " +
           s(t.owner) + ", 1, " + s(helper) + ")");
    t.reload();
    t.drain();

    struct Case {
        std::int64_t who;
        std::int64_t role;
        ApiError want;
    };
    // A missing role is reported even to a member without rights. For the manager, ranking above a
    // role is not enough, as kicker at 10 shows, and his own role at 35 is not below him.
    const Case refusals[] = {
        {t.member, 999, kRolleFehlt},
        {t.member, helper, denied()},
        {t.manager, kicker, denied()},  // lacks KICK_MEMBERS
        {t.manager, t.manager_role, denied()},
    };
    for (const auto& c : refusals) {
        auto r = t.call(c.who, &ops_guild::delete_role, {{"role_id", c.role}});
        ASSERT_FALSE(r) << c.role;
        EXPECT_EQ(r.error(), c.want) << c.role;
    }

    auto r = t.call(t.manager, &ops_guild::delete_role, json::array({helper}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, json::object());
    EXPECT_EQ(t.shell("SELECT count(*) FROM roles WHERE id=" + s(helper)), "0\n");
    // Role 3, the ordinary member role, is what the member has left; the deleted role's row went
    // with it.
    EXPECT_EQ(t.shell("SELECT role_id FROM user_roles WHERE user_id=" + s(t.member)), "3\n");
    EXPECT_EQ(t.shell("SELECT count(*) FROM channel_overrides"), "0\n");
    // The invite outlives its role: the code stays and its role_id becomes NULL. The owner_setup
    // filter leaves other invites out of the comparison.
    EXPECT_EQ(t.shell("SELECT code, role_id IS NULL FROM invites WHERE owner_setup=0"),
              "ABCDEFGH|1\n");
    // The log holds this single row, so the refused attempts above were not recorded.
    EXPECT_EQ(t.audit_rows(), s(t.manager) + "|role.delete|role:" + s(helper) + "|Helfer\n");
    EXPECT_EQ(t.events(t.member, "guild.sync").size(), 1u);
    // The cache must have dropped the role too, or later checks would still count it.
    EXPECT_FALSE(t.state->access.read()->roles.contains(helper));
}

// ---------------------------------------------------------------------------------------
// Channel overrides

Result<json> set(Guild& t, std::int64_t who, std::int64_t channel, std::int64_t role, Perms allow,
                 Perms deny) {
    // Perms is unsigned, so a negative number cannot be sent through this helper; the test that
    // needs one builds its own array.
    return t.call(who, &ops_guild::set_channel_override,
                  {{"channel_id", channel}, {"role_id", role}, {"allow", allow}, {"deny", deny}});
}
// Gives "allow|deny" with a newline, or an empty string when no override is stored, which is how
// the tests recognise a deleted row.
std::string override_row(Guild& t, std::int64_t channel, std::int64_t role) {
    return t.shell("SELECT allow, deny FROM channel_overrides WHERE channel_id=" + s(channel) +
                   " AND role_id=" + s(role));
}

// Runs its cases on one channel and one role, in order, so each starts from the row the previous
// one left and also covers replacing or deleting it.
TEST(SetOverride, MasksStoresDeletesAndAnnounces) {
    Guild t;
    const std::int64_t ch = testing::kGeneralChannel;
    const std::int64_t role = testing::kMemberRole;
    t.drain();
    struct Case {
        std::int64_t who;
        Perms allow, deny;
        std::string answer, row;
    };
    // Two steps shape what is stored. Bits that a channel cannot override are masked off: 0x3ff is
    // 1023, and without the bits 0x10 and 0x20 it becomes 975. A bit in both sets then counts as
    // allowed, so allow 1 with deny 3 is stored as 1 and 2. If both sets end up empty the row is
    // deleted, as with 0x400, which lies outside the mask.
    const Case cases[] = {
        // An administrator's allow of CREATE_CHANNELS and MANAGE_CHANNELS is masked away.
        {t.admin, 0x3ff, 0, R"({"allow":975,"deny":0,"role_id":3})", "975|0\n"},
        {t.admin, 0x1, 0x3, R"({"allow":1,"deny":2,"role_id":3})", "1|2\n"},
        {t.owner, 0x1, 0x1, R"({"allow":1,"deny":0,"role_id":3})", "1|0\n"},
        // A deny the caller does not hold is fine; masked to nothing it deletes the row.
        {t.manager, 0, 0x20, R"({"allow":0,"deny":0,"role_id":3})", ""},
        {t.admin, 0, 0xffffffffffffffffull, R"({"allow":0,"deny":975,"role_id":3})", "0|975\n"},
        {t.admin, 0x400, 0, R"({"allow":0,"deny":0,"role_id":3})", ""},
        {t.manager, 0x2, 0x1, R"({"allow":2,"deny":1,"role_id":3})", "2|1\n"},
        {t.manager, 0, 0, R"({"allow":0,"deny":0,"role_id":3})", ""},
    };
    std::string audit;
    for (const auto& c : cases) {
        auto r = set(t, c.who, ch, role, c.allow, c.deny);
        ASSERT_TRUE(r) << c.allow << " " << r.error().message;
        EXPECT_EQ(r->dump(), c.answer);
        EXPECT_EQ(override_row(t, ch, role), c.row) << c.allow;
        // One sync goes out per call, even when the result is that no override remains.
        EXPECT_EQ(t.events(t.member, "guild.sync").size(), 1u);
        // The log line is built from the answer, so it must name the masked values and not the
        // ones requested.
        const auto stored = json::parse(c.answer);
        audit += s(c.who) + "|channel.override|channel:1|role:3 allow:" +
                 s(stored["allow"].get<std::int64_t>()) +
                 " deny:" + s(stored["deny"].get<std::int64_t>()) + "\n";
    }
    // Compares the whole log at once: one row per call, in the order of the calls.
    EXPECT_EQ(t.audit_rows(), audit);
}

TEST(SetOverride, RefusalsInTheirOrder) {
    Guild t;
    const std::int64_t dm = t.add_dm(t.member, t.manager);
    // A channel the manager's own role may not see, and one where it may not write.
    const std::int64_t secret = t.add_text_channel("geheim");
    const std::int64_t quiet = t.add_text_channel("ruhig");
    // Deny 1 is VIEW_CHANNEL and shuts the manager out of the first channel; deny 2 is
    // SEND_MESSAGES and lets him see the second without writing there.
    t.exec("INSERT INTO channel_overrides (channel_id, role_id, deny) VALUES (" + s(secret) + ", " +
           s(t.manager_role) + ", 1), (" + s(quiet) + ", " + s(t.manager_role) + ", 2)");
    const std::int64_t same_rank = t.add_role("Gleich", 0, 35);
    t.reload();
    // A snapshot of the overrides, compared again after the refusals.
    const std::string before =
        t.shell("SELECT * FROM channel_overrides ORDER BY channel_id, role_id");
    const auto role = testing::kMemberRole;
    // Rank and missing bits share the error kind PermissionDenied, so the message texts are what
    // shows which check refused.
    const auto above = err(ErrorKind::PermissionDenied, std::string(ops_guild::kRoleAboveMessage));
    const auto grant = err(ErrorKind::PermissionDenied, std::string(ops_guild::kGrantMessage));
    struct Case {
        std::int64_t who, channel, role;
        Perms allow, deny;
        ApiError want;
    };
    // Conversations take no overrides, not even from an administrator. The allowed bits are
    // checked as requested, before masking: 0x20 is refused here as an allow, while the same bit
    // as a deny is accepted from the manager in the test above.
    const Case cases[] = {
        {t.moderator, 1, role, 0, 0, denied()},  // no MANAGE_ROLES
        {t.admin, 99, role, 0, 0, kKanalFehlt},
        {t.admin, dm, role, 0, 0, denied()},
        {t.manager, dm, role, 0, 0, denied()},
        {t.admin, 1, 999, 0, 0, kRolleFehlt},
        {t.manager, 1, same_rank, 0, 0, above},
        {t.manager, 1, t.manager_role, 0, 0, above},
        {t.admin, 1, testing::kAdminRole, 0, 0, above},
        {t.manager, 1, role, 0x20, 0, grant},  // not held, even though the mask would drop it
        {t.manager, 1, role, perms::CONNECT, 0, grant},
        // Shut out of a channel: not found, whatever is asked.
        {t.manager, secret, role, perms::VIEW_CHANNEL, 0, kKanalFehlt},
        {t.manager, secret, role, 0, perms::SEND_MESSAGES, kKanalFehlt},
        // Allowed bits must be held in that channel, not only server-wide.
        {t.manager, quiet, role, perms::SEND_MESSAGES, 0, grant},
    };
    for (const auto& c : cases) {
        auto r = set(t, c.who, c.channel, c.role, c.allow, c.deny);
        ASSERT_FALSE(r) << c.channel << " " << c.role << " " << c.allow;
        EXPECT_EQ(r.error(), c.want) << c.channel << " " << c.role << " " << c.allow;
    }
    // The -1 stands in the place of allow. It is refused while the request is read, so even the
    // owner gets a malformed-request error.
    auto negative =
        t.call(t.owner, &ops_guild::set_channel_override, json::array({1, role, -1, 0}));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().kind, ErrorKind::BadRequest);
    // The array form has no optional tail here: channel, role, allow and deny must all be given.
    auto three = t.call(t.owner, &ops_guild::set_channel_override, json::array({1, role, 1}));
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(t.shell("SELECT * FROM channel_overrides ORDER BY channel_id, role_id"), before);
    EXPECT_EQ(t.count("audit_log"), "0\n");

    // The owner may set one for the highest role; the manager may deny in the quiet channel.
    EXPECT_TRUE(set(t, t.owner, 1, testing::kAdminRole, 1, 0));
    // A deny needs no held bit: the manager cannot write in this channel and may still forbid it
    // to others. The allowed VIEW_CHANNEL is one he does hold there.
    EXPECT_TRUE(set(t, t.manager, quiet, role, perms::VIEW_CHANNEL, perms::SEND_MESSAGES));
}

// The owner changed the role a moment ago and the access cache does not show it yet (its
// reload has not run): the manager's override is judged on the role as stored.
TEST(SetOverride, ARoleChangedButNotYetInTheCacheIsCheckedAsStored) {
    const auto above = err(ErrorKind::PermissionDenied, std::string(ops_guild::kRoleAboveMessage));
    // Each case changes the role in the database behind the back of the cache and then lets the
    // manager set an override for it.
    struct Case {
        std::string name;
        std::string meanwhile;  // {} being the role's id
        // Empty when the override must be accepted in spite of the change.
        std::optional<ApiError> want;
        std::string row;  // the stored override afterwards
    };
    // Position 35 is refused like 40, since the role must rank strictly below the manager. For the
    // deleted role the stale cache still knows the id, so the failure comes from the insert and is
    // an internal error, not a missing role.
    const Case cases[] = {
        {"raised above the manager", "UPDATE roles SET position=40 WHERE id={}", above, ""},
        {"raised to the manager's rank", "UPDATE roles SET position=35 WHERE id={}", above, ""},
        // The schema refuses an override for a role that is gone.
        {"deleted", "DELETE FROM roles WHERE id={}", error::internal(), ""},
        {"recoloured", "UPDATE roles SET color='#ff0000' WHERE id={}", std::nullopt, "0|2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Guild t;
        const std::int64_t helper = t.add_role("Helfer", perms::VIEW_CHANNEL, 20);
        // This reload puts the role into the cache at position 20, below the manager, and that
        // outdated picture is what the next write leaves in place.
        t.reload();
        t.exec(testing::with_id(c.meanwhile, helper));  // no reload
        // Requests a deny and no allow, so the check on granted bits cannot be the cause of a
        // refusal.
        auto r = set(t, t.manager, testing::kGeneralChannel, helper, 0, perms::SEND_MESSAGES);
        if (c.want) {
            EXPECT_EQ(r, std::unexpected(*c.want)) << (r ? r->dump() : r.error().message);
            EXPECT_EQ(t.count("audit_log"), "0\n");
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
        // In the refused cases this is empty: no override may be stored for the role.
        EXPECT_EQ(override_row(t, testing::kGeneralChannel, helper), c.row);
    }
}

TEST(ListOverrides, EveryStoredRowWithExactlyItsThreeKeys) {
    Guild t;
    const std::int64_t secret = t.add_text_channel("geheim");
    // Three rows belong to channel 1. The fourth denies VIEW_CHANNEL to the manager's role in the
    // other channel and is used at the end to shut him out.
    t.exec(
        "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (1, 2, 1, 0), "
        "(1, 3, 0, 2), (1, 4, 8, 4), (" +
        s(secret) + ", " + s(t.manager_role) + ", 0, 1)");
    const std::int64_t dm = t.add_dm(t.member, t.manager);
    t.reload();
    auto list = [&](std::int64_t who, std::int64_t channel) {
        return t.call(who, &ops_guild::list_channel_overrides, {{"channel_id", channel}});
    };
    auto r = list(t.manager, 1);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    // Collected into a map by role id, so the test does not depend on the order of the list.
    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& o : *r) {
        // Counting the keys catches an extra field that the lookups below would not notice.
        EXPECT_EQ(o.size(), 3u);
        got[o["role_id"].get<std::int64_t>()] = {o["allow"].get<std::uint64_t>(),
                                                 o["deny"].get<std::uint64_t>()};
    }
    EXPECT_EQ(got, (std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>>{
                       {2, {1, 0}}, {3, {0, 2}}, {4, {8, 4}}}));
    EXPECT_EQ(t.count("audit_log"), "0\n");

    // The lambda returns nothing, which ASSERT requires. A failure inside leaves the lambda only,
    // and the test goes on.
    auto empty_for_admin = [&](std::int64_t channel) {
        auto e = list(t.admin, channel);
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, json::array());
    };
    // For an administrator an unknown channel and a conversation both list as empty, whereas
    // setting an override there is refused.
    empty_for_admin(99);
    empty_for_admin(dm);
    auto secret_admin = list(t.admin, secret);
    ASSERT_TRUE(secret_admin);
    EXPECT_EQ(secret_admin->size(), 1u);

    // Even in a channel open to everyone here, listing overrides takes the right to manage roles,
    // which the moderator does not have.
    auto moderator = list(t.moderator, 1);
    ASSERT_FALSE(moderator);
    EXPECT_EQ(moderator.error(), denied());
    // A role manager shut out of a channel does not learn how it is closed.
    auto shut_out = list(t.manager, secret);
    // The administrator just read one row for this same channel; the manager is told that it does
    // not exist.
    ASSERT_FALSE(shut_out);
    EXPECT_EQ(shut_out.error(), kKanalFehlt);
}

}  // namespace
}  // namespace kestrum
