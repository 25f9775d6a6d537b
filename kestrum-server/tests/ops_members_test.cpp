// member.set_roles, member.list_status, approve, reject, ban, kick, unban, member.timeout with
// its end tasks, and audit.list, over a seeded database file read back with the sqlite3 shell.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/ops/ops_audit.hpp"
#include "api/ops/ops_members.hpp"
#include "guild_fixture.hpp"
#include "hub/state.hpp"
#include "move_between.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::denied;
using testing::err;
using testing::Guild;
using testing::kAdminRole;
using testing::kGuestRole;
using testing::kMemberRole;
using testing::kModeratorRole;
using testing::s;

// The first five share the kind PermissionDenied, so the message alone tells which rule refused.
// The tests compare the entire ApiError, and a check that fires in the wrong order shows up as a
// different constant.
const ApiError kManage = err(ErrorKind::PermissionDenied, std::string(ops_members::kManageDenied));
const ApiError kBan = err(ErrorKind::PermissionDenied, std::string(ops_members::kBanDenied));
const ApiError kModerate = err(ErrorKind::PermissionDenied, std::string(perms::kModerationDenied));
const ApiError kAbove = err(ErrorKind::PermissionDenied, std::string(ops_guild::kRoleAboveMessage));
const ApiError kGrant = err(ErrorKind::PermissionDenied, std::string(ops_guild::kGrantMessage));
const ApiError kNoUser = error::not_found("Benutzer");
const ApiError kNoRole = error::not_found("Rolle");

// The guild fixture with the clock held and the end tasks' sleeps recorded: a sleep ends at
// once, as passed when `wake` is set and else as cancelled (so no task outlives a call). The
// end itself is run by hand with end_timeout_later.
struct Members : Guild {
    // Milliseconds. Expected ends are counted from this start: a timeout of 30 minutes set at once
    // ends at 1'000'000 + 30 * 60000 = 2'800'000. Tests move time by writing clock.now.
    testing::ClockGuard clock{1'000'000};
    std::vector<std::int64_t> sleeps;  // ms, in the order asked for
    bool wake = false;

    Members() {
        // The stored function keeps a pointer to this fixture, so a Members has to stay where it
        // was built; the tests hold it as a local and pass it by reference.
        state->timeout_timers.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d.count());
            // The flag is read when the sleep is asked for and handed over by value, so changing
            // wake afterwards has no effect on a sleep already answered.
            return woken(wake);
        };
    }
    // A static coroutine with a by-value parameter: the bool is copied into the coroutine frame
    // and does not depend on the lambda that made the call.
    static boost::asio::awaitable<bool> woken(bool passed) { co_return passed; }

    // The member's end task as it runs once its sleep is over; the events it sent.
    std::vector<std::string> end_task(std::int64_t end, std::int64_t user, std::int64_t who) {
        // Empties the queues first, so the names returned come from this run and not from the call
        // that set the timeout.
        drain();
        // Raised for this one run, so that a sleep asked for meanwhile counts as passed. It is
        // lowered again below, because later calls of the test expect their own end tasks to be
        // cancelled at once.
        wake = true;
        run(ops_members::end_timeout_later(state, end, user));
        wake = false;
        return event_names(who);
    }

    // A further user with one connection; the cache is reloaded.
    std::int64_t join(const std::string& name, std::int64_t role = kMemberRole,
                      const std::string& status = "active") {
        // A role of 0 gives an account without roles; the tests read back an empty role list for
        // it.
        auto id = add_user(name, role, status);
        reload();
        // An account that is not active gets no connection and no entry in clients, so closes and
        // event_names, which use clients.at, cannot be asked about it.
        if (status == "active") clients[id] = connect(id);
        return id;
    }
    std::string roles_of(std::int64_t user) {
        // The inner query sorts, so the list comes out by role id, as in "2,4". Without rows
        // group_concat yields NULL, which the shell prints as an empty line; the tests therefore
        // compare with "\n" for a user without roles.
        return shell(
            "SELECT group_concat(role_id, ',') FROM (SELECT role_id FROM user_roles WHERE "
            "user_id=" +
            s(user) + " ORDER BY role_id)");
    }
    std::string status_of(std::int64_t user) {
        return shell("SELECT status FROM users WHERE id=" + s(user));
    }
    std::string last_audit() {
        // The shell joins the columns with "|" and ends the row with a newline, so expectations
        // have the form actor|action|target|detail\n. Ordering by id finds the newest row even
        // though the held clock can give several rows the same time.
        return shell(
            "SELECT actor_id, action, target, detail FROM audit_log ORDER BY id DESC LIMIT 1");
    }
    // The closes queued for one connection (its text frames are dropped).
    std::vector<std::pair<std::uint16_t, std::string>> closes(std::int64_t who) {
        std::vector<std::pair<std::uint16_t, std::string>> out;
        // Receives until the queue is empty, so text frames of this user that a test still wants
        // must be read before this call.
        while (auto item = clients.at(who)->rx.try_receive()) {
            if (auto* c = std::get_if<hub::Close>(&*item)) out.emplace_back(c->code, c->reason);
        }
        return out;
    }
    // The names of the events queued for one user, in order.
    std::vector<std::string> event_names(std::int64_t who) {
        std::vector<std::string> out;
        for (const auto& t : clients.at(who)->texts()) {
            auto j = json::parse(t);
            // Frames without "ev" are passed over, so the expected lists hold event names alone. A
            // frame that is not JSON makes json::parse throw and fails the test.
            if (j.contains("ev")) out.push_back(j["ev"]);
        }
        return out;
    }
};

std::string text_of(const Result<json>& r) {
    // The failure messages stream this for both outcomes, and error() may not be read while the
    // result holds a value, hence the branch.
    return r ? r->dump() : r.error().message;
}

// ---------------------------------------------------------------------------------------
// member.set_roles

TEST(SetRoles, HierarchyAndBitRules) {
    Members t;
    // rita (MANAGE_ROLES, VIEW, SEND; rank 35): roles below her with her bits, one above
    // with them, one below with a bit she lacks.
    const auto below = t.add_role("unter", perms::VIEW_CHANNEL | perms::SEND_MESSAGES, 34);
    // Equal to rita's own rank of 35. The rule asks for a role strictly below the caller, so 34
    // passes and 35 is refused.
    const auto level = t.add_role("gleich", perms::VIEW_CHANNEL, 35);
    // Its rank of 34 passes the rank check, so a refusal can come only from BAN_MEMBERS, the bit
    // rita does not hold.
    const auto foreign = t.add_role("fremd", perms::VIEW_CHANNEL | perms::BAN_MEMBERS, 34);
    const auto plain = t.join("paul", 0);
    const auto pending = t.join("petra", 0, "pending");
    t.reload();
    struct Case {
        std::string name;
        std::int64_t who;
        std::int64_t target;
        // An empty list has to be written json::array(), since {} would build a JSON null. A
        // braced list of plain numbers such as {below, 999} becomes an array.
        json role_ids;
        std::optional<ApiError> error;
        std::string stored;  // the target's roles after the call
    };
    // The rows run in order on one database, and later ones build on earlier ones. Paul holds
    // below after "below, own bits", then the moderator role, which the refused "administrator,
    // own rank" row must leave in place. Moving a row means working out the stored column again.
    // The list {below, below} also shows that a repeated id is stored once.
    const Case cases[] = {
        {"no MANAGE_ROLES", t.moderator, plain, {below}, denied(), ""},
        {"own roles", t.manager, t.manager, json::array(), kManage, s(t.manager_role)},
        {"owner's roles", t.manager, t.owner, {below}, kManage, ""},
        {"higher member", t.manager, t.admin, json::array(), kManage, s(kAdminRole)},
        {"unknown role", t.manager, plain, {below, 999}, kNoRole, ""},
        {"unknown role, owner", t.owner, plain, {999}, kNoRole, ""},
        {"role at own rank", t.manager, plain, {level}, kAbove, ""},
        {"bit not held", t.manager, plain, {foreign}, kGrant, ""},
        {"bit not held, seeded Gast", t.manager, plain, {kGuestRole}, kGrant, ""},
        {"pending account after the rank checks", t.manager, pending, {below}, kNoUser, ""},
        {"below, own bits", t.manager, plain, {below, below}, std::nullopt, s(below)},
        // Mitglied (bits rita lacks) is kept: untested; removing it needs only the rank.
        {"kept role untested",
         t.manager,
         t.member,
         {kMemberRole, below},
         std::nullopt,
         s(kMemberRole) + "," + s(below)},
        {"removal without bit test", t.manager, t.member, {below}, std::nullopt, s(below)},
        {"administrator gives any lower role",
         t.admin,
         plain,
         {kModeratorRole},
         std::nullopt,
         s(kModeratorRole)},
        {"administrator, own rank", t.admin, plain, {kAdminRole}, kAbove, s(kModeratorRole)},
        {"owner, own roles", t.owner, t.owner, {kAdminRole}, std::nullopt, s(kAdminRole)},
        {"owner, any role to anyone",
         t.owner,
         plain,
         {level, foreign},
         std::nullopt,
         s(level) + "," + s(foreign)},
    };
    for (const auto& c : cases) {
        auto r = t.call(c.who, &ops_members::set_roles,
                        {{"user_id", c.target}, {"role_ids", c.role_ids}});
        if (c.error) {
            EXPECT_EQ(r, std::unexpected(*c.error)) << c.name << ": " << text_of(r);
        } else {
            EXPECT_EQ(r, json::object()) << c.name << ": " << text_of(r);
        }
        // Read back after refusals too, so a call that reports an error but has already written
        // part of the new set is caught.
        EXPECT_EQ(t.roles_of(c.target), c.stored + "\n") << c.name;
    }
}

TEST(SetRoles, StoresTheSortedSetAuditsAndAnnounces) {
    Members t;
    t.drain();
    // Arguments given by position instead of by name. The ids arrive as 4, 2, 4, unsorted and with
    // a repeat, and must be stored as the set 2, 4.
    auto r = t.call(t.owner, &ops_members::set_roles,
                    json::array({t.member, {kGuestRole, kModeratorRole, kGuestRole}}));
    ASSERT_EQ(r, json::object()) << text_of(r);
    EXPECT_EQ(t.roles_of(t.member), "2,4\n");
    // The logged list has a blank after the comma, unlike json::dump, which would write [2,4];
    // code that builds this detail has to keep that form.
    EXPECT_EQ(t.last_audit(), s(t.owner) + "|member.roles|user:" + s(t.member) + "|[2, 4]\n");
    // guild.sync first, then member.updated with the roles of the reloaded cache.
    EXPECT_EQ(t.event_names(t.admin), (std::vector<std::string>{"guild.sync", "member.updated"}));
    auto other = t.events(t.moderator, "member.updated");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]["id"], t.member);
    EXPECT_EQ(other[0]["roles"], json::array({kModeratorRole, kGuestRole}));

    // An empty list is a valid request that takes the last role away. It is logged as [], and the
    // role query then returns an empty line.
    ASSERT_EQ(t.call(t.owner, &ops_members::set_roles,
                     {{"user_id", t.member}, {"role_ids", json::array()}}),
              json::object());
    EXPECT_EQ(t.roles_of(t.member), "\n");
    EXPECT_EQ(t.last_audit(), s(t.owner) + "|member.roles|user:" + s(t.member) + "|[]\n");
}

// What another manager stored a moment ago while the access cache still shows the old state
// (its reload has not run yet) is checked as stored: rita (rank 35) can neither strip a
// member who now outranks her nor hand out a role that now ranks at her level or carries a
// bit she lacks.
TEST(SetRoles, AChangeStoredButNotYetInTheCacheIsCheckedAsStored) {
    struct Case {
        std::string name;
        std::string meanwhile;  // {paul}, {extra} are replaced by the ids
        json role_ids;          // "below" and "extra" stand for their ids
        std::optional<ApiError> error;
        std::string stored;  // paul's roles afterwards, with the same stand-ins
    };
    // In the first three rows the stale cache would allow the request and the stored rows forbid
    // it. In the last row the request names below alone, so the extra role given meanwhile is
    // removed again: the call replaces the stored set and does not merge with it.
    const Case cases[] = {
        {"paul raised above her",
         "INSERT INTO user_roles (user_id, role_id) VALUES ({paul}, " + s(kAdminRole) + ")",
         json::array(), kManage, s(kAdminRole) + ",below"},
        {"role moved up to her rank", "UPDATE roles SET position=35 WHERE id={extra}",
         json::array({"below", "extra"}), kAbove, "below"},
        {"role given a bit she lacks",
         "UPDATE roles SET permissions=" + s(perms::VIEW_CHANNEL | perms::BAN_MEMBERS) +
             " WHERE id={extra}",
         json::array({"below", "extra"}), kGrant, "below"},
        // A change she may make herself stays allowed: the role given meanwhile ranks below.
        {"role below her given meanwhile",
         "INSERT INTO user_roles (user_id, role_id) VALUES ({paul}, {extra})",
         json::array({"below"}), std::nullopt, "below"},
    };
    for (const auto& c : cases) {
        // A fresh guild for each row, because the write made behind the cache would otherwise
        // carry over into the next row.
        Members t;
        // Both roles start under rank 35 with a bit rita holds, so without the write in between
        // she could hand out either of them.
        const auto below = t.add_role("unter", perms::VIEW_CHANNEL, 34);
        const auto extra = t.add_role("extra", perms::VIEW_CHANNEL, 30);
        const auto paul = t.join("paul", below);  // reloads the cache
        auto fill = [&](std::string text) {
            // The order of the keys matters: "{extra}" has to be replaced before the bare "extra",
            // or an id of 12 would leave "{12}" in the SQL text.
            for (auto [key, id] : {std::pair<std::string, std::int64_t>{"{paul}", paul},
                                   {"{extra}", extra},
                                   {"extra", extra},
                                   {"below", below}}) {
                // Searching from the start again after each replacement ends safely, because an id
                // consists of digits and cannot contain a key.
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                    text.replace(at, key.size(), s(id));
            }
            return text;
        };
        t.exec(fill(c.meanwhile));  // no reload
        json ids = json::array();
        // The ids are not known when the table is built, so the rows carry names; anything other
        // than "below" is taken as extra.
        for (const auto& r : c.role_ids) ids.push_back(r == "below" ? below : extra);
        auto r = t.call(t.manager, &ops_members::set_roles, {{"user_id", paul}, {"role_ids", ids}});
        if (c.error) {
            EXPECT_EQ(r, std::unexpected(*c.error)) << c.name << ": " << text_of(r);
        } else {
            EXPECT_EQ(r, json::object()) << c.name << ": " << text_of(r);
        }
        // Sorted by id: kAdminRole (1) comes first, below before extra.
        EXPECT_EQ(t.roles_of(paul), fill(c.stored) + "\n") << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// member.list_status

TEST(ListStatus, ListsByNameWithoutCaseAndRefusesOtherStatuses) {
    Members t;
    t.join("zora", kMemberRole, "pending");
    // The capital tells the two orders apart: sorted by byte, "Bert" would come before "anton",
    // since upper-case letters have the lower codes.
    t.join("Bert", kMemberRole, "pending");
    t.join("anton", kMemberRole, "pending");
    const auto banned = t.join("boris", kMemberRole, "banned");
    auto r = t.call(t.moderator, &ops_members::list_status, {{"status", "pending"}});
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> names;
    for (const auto& u : *r) names.push_back(u["username"]);
    EXPECT_EQ(names, (std::vector<std::string>{"anton", "Bert", "zora"}));

    r = t.call(t.moderator, &ops_members::list_status, json::array({"banned"}));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], hello::user_json(t.user(banned)));
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical. The
    // comparison above uses user_json on both sides and would not notice a new field; this fixed
    // list fails as soon as one is added, which guards what moderators are sent about an account.
    for (auto it = (*r)[0].begin(); it != (*r)[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "avatar", "banner", "bio", "created_at", "display_name", "id", "is_owner",
                        "presence_pref", "status", "status_text", "timeout_until", "username"}));

    const ApiError status = error::validation(std::string(ops_members::kStatusMessage));
    struct Case {
        std::int64_t who;
        json d;
        ApiError error;
    };
    // The status must match exactly: other case, a leading blank and the valid but unlisted
    // "active" are refused alike. The two member rows show that permission is checked first, since
    // even "nonsense" is answered with the denial and not with the validation message.
    const Case cases[] = {
        {t.moderator, {{"status", "Pending"}}, status},
        {t.moderator, {{"status", "active"}}, status},
        {t.moderator, {{"status", " banned"}}, status},
        {t.member, {{"status", "pending"}}, denied()},
        {t.member, {{"status", "nonsense"}}, denied()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.call(c.who, &ops_members::list_status, c.d), std::unexpected(c.error))
            << c.d.dump();
    }
    EXPECT_FALSE(t.call(t.moderator, &ops_members::list_status, json::object()));
}

TEST(ListStatus, EmptyListIsAnEmptyArray) {
    Members t;
    // An empty result must still be an array: a JSON null does not compare equal to json::array().
    EXPECT_EQ(t.call(t.admin, &ops_members::list_status, {{"status", "banned"}}), json::array());
}

// ---------------------------------------------------------------------------------------
// Account moves

TEST(Moderation, BanSignsOutDisconnectsAndAnnounces) {
    Members t;
    // Two sessions on different devices, so that a ban which signs out just one of them leaves a
    // count of 1 below.
    t.exec(
        "INSERT INTO sessions (token_hash, user_id, created_at, last_seen, device) VALUES "
        "(x'01', " +
        s(t.member) + ", 1, 1, 'a'), (x'02', " + s(t.member) + ", 1, 1, 'b')");
    // The seat carries the connection id of the member's own client, the connection the ban is
    // about to close.
    t.state->voice->participants[t.member] =
        testing::make_seat(t.member, testing::kVoiceChannel, 1, t.clients.at(t.member)->conn_id);
    t.drain();
    // The blanks around the reason are trimmed before logging: " spam " ends up as "max spam", the
    // user name, one space and the reason.
    auto r = t.call(t.moderator, &ops_members::ban, {{"user_id", t.member}, {"reason", " spam "}});
    ASSERT_EQ(r, json::object()) << text_of(r);
    EXPECT_EQ(t.status_of(t.member), "banned\n");
    EXPECT_EQ(t.shell("SELECT count(*) FROM sessions WHERE user_id=" + s(t.member)), "0\n");
    EXPECT_EQ(t.roles_of(t.member), s(kMemberRole) + "\n");  // kept for an unban
    EXPECT_EQ(t.last_audit(), s(t.moderator) + "|member.ban|user:" + s(t.member) + "|max spam\n");
    EXPECT_FALSE(t.state->voice->participants.contains(t.member));
    // Ban and kick close with the same code 4003; the reason text "banned" or "kicked" is what
    // tells them apart.
    EXPECT_EQ(t.closes(t.member),
              (std::vector<std::pair<std::uint16_t, std::string>>{{4003, "banned"}}));
    for (auto who : {t.owner, t.admin, t.moderator}) {
        EXPECT_EQ(t.events(who, "member.removed"), (std::vector<json>{{{"user_id", t.member}}}));
    }
    // The role rows stay in the database, yet the reloaded access cache must no longer list the
    // member, so the kept roles give a banned account no rights.
    EXPECT_TRUE(t.state->access.read()->member_roles.count(t.member) == 0);
}

TEST(Moderation, BanAndKickRefusals) {
    Members t;
    const auto peer = t.join("moritz", kModeratorRole);
    const auto pending = t.join("pia", kMemberRole, "pending");
    const std::string long_reason(257, 'x');
    struct Case {
        std::string name;
        router::Handler op;
        std::int64_t who;
        json d;
        ApiError error;
    };
    // Each row breaks one rule. An equal rank is refused like a higher one, and the owner is out
    // of reach even for an administrator. A pending account is answered exactly like a missing
    // one. Ban and kick refuse on rank with different messages, kBan and kModerate.
    const Case cases[] = {
        {"ban without the bit", &ops_members::ban, t.member, {{"user_id", t.manager}}, denied()},
        {"ban oneself", &ops_members::ban, t.moderator, {{"user_id", t.moderator}}, kBan},
        {"ban an administrator", &ops_members::ban, t.moderator, {{"user_id", t.admin}}, kBan},
        {"ban the owner", &ops_members::ban, t.admin, {{"user_id", t.owner}}, kBan},
        {"ban an equal", &ops_members::ban, t.moderator, {{"user_id", peer}}, kBan},
        {"ban a pending account", &ops_members::ban, t.moderator, {{"user_id", pending}}, kNoUser},
        {"ban a missing account", &ops_members::ban, t.moderator, {{"user_id", 999}}, kNoUser},
        {"kick without the bit", &ops_members::kick, t.manager, {{"user_id", t.member}}, denied()},
        {"kick oneself", &ops_members::kick, t.moderator, {{"user_id", t.moderator}}, kModerate},
        {"kick the owner", &ops_members::kick, t.admin, {{"user_id", t.owner}}, kModerate},
        {"kick an equal", &ops_members::kick, t.moderator, {{"user_id", peer}}, kModerate},
        {"kick a pending account",
         &ops_members::kick,
         t.moderator,
         {{"user_id", pending}},
         kNoUser},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.call(c.who, c.op, c.d), std::unexpected(c.error)) << c.name;
    }
    // Refused calls leave no audit row. This has to stand before the kick at the end of the test,
    // which does write one.
    EXPECT_EQ(t.shell("SELECT count(*) FROM audit_log"), "0\n");
    // Malformed arguments: no user at all, one entry too many, and a reason of null, which is not
    // treated like a reason left out.
    for (const json& d : {json::array(), json::array({t.member, "a", "b"}),
                          json{{"user_id", t.member}, {"reason", nullptr}}}) {
        auto r = t.call(t.moderator, &ops_members::ban, d);
        ASSERT_FALSE(r) << d.dump();
        EXPECT_EQ(r.error().kind, ErrorKind::BadRequest) << d.dump();
    }
    // A refused reason leaves the user name and one space.
    ASSERT_EQ(t.call(t.moderator, &ops_members::kick, json::array({t.member, long_reason})),
              json::object());
    EXPECT_EQ(t.last_audit(), s(t.moderator) + "|member.kick|user:" + s(t.member) + "|max \n");
}

TEST(Moderation, KickReturnsToPendingAndApprovalRestoresWithDefaultRoles) {
    Members t;
    const auto target = t.join("kurt", kGuestRole);
    t.drain();
    ASSERT_EQ(t.call(t.moderator, &ops_members::kick, json::array({target})), json::object());
    EXPECT_EQ(t.status_of(target), "pending\n");
    EXPECT_EQ(t.closes(target),
              (std::vector<std::pair<std::uint16_t, std::string>>{{4003, "kicked"}}));
    EXPECT_EQ(t.events(t.admin, "member.removed"), (std::vector<json>{{{"user_id", target}}}));
    // Without a reason the detail keeps the separating space, "kurt ", while approve, which takes
    // no reason, logs the bare name.
    EXPECT_EQ(t.last_audit(), s(t.moderator) + "|member.kick|user:" + s(target) + "|kurt \n");

    ASSERT_EQ(t.call(t.moderator, &ops_members::approve, {{"user_id", target}}), json::object());
    EXPECT_EQ(t.status_of(target), "active\n");
    // The kick left the guest role in place and the approval added the member role to it, so both
    // are held afterwards.
    EXPECT_EQ(t.roles_of(target), s(kMemberRole) + "," + s(kGuestRole) + "\n");
    EXPECT_EQ(t.last_audit(), s(t.moderator) + "|member.approve|user:" + s(target) + "|kurt\n");
    auto updated = t.events(t.admin, "member.updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]["id"], target);
    EXPECT_EQ(updated[0]["roles"].size(), 2u);
    EXPECT_EQ(t.state->access.read()->member_roles.at(target).size(), 2u);

    // The account is active by now, and approve looks for a pending one, so a repeated approval
    // finds nobody.
    EXPECT_EQ(t.call(t.moderator, &ops_members::approve, {{"user_id", target}}),
              std::unexpected(kNoUser));
}

TEST(Moderation, RestoringNeedsARankAboveEveryHeldRole) {
    Members t;
    // The owner bans the administrator and kicks a second one.
    const auto admin2 = t.join("alma", kAdminRole);
    ASSERT_EQ(t.call(t.owner, &ops_members::ban, {{"user_id", t.admin}}), json::object());
    ASSERT_EQ(t.call(t.owner, &ops_members::kick, {{"user_id", admin2}}), json::object());
    // The moderator can restore neither; no rank is needed for an account without roles.
    EXPECT_EQ(t.call(t.moderator, &ops_members::unban, {{"user_id", t.admin}}),
              std::unexpected(kModerate));
    EXPECT_EQ(t.call(t.moderator, &ops_members::approve, {{"user_id", admin2}}),
              std::unexpected(kModerate));
    EXPECT_EQ(t.status_of(t.admin), "banned\n");
    EXPECT_EQ(t.status_of(admin2), "pending\n");
    const auto fresh = t.join("neu", 0, "pending");
    EXPECT_EQ(t.call(t.moderator, &ops_members::approve, {{"user_id", fresh}}), json::object());
    // A restored owner flag is refused even to an owner.
    t.exec("UPDATE users SET is_owner=1 WHERE id=" + s(admin2));
    EXPECT_EQ(t.call(t.owner, &ops_members::approve, {{"user_id", admin2}}),
              std::unexpected(kModerate));
    t.exec("UPDATE users SET is_owner=0 WHERE id=" + s(admin2));

    t.drain();
    ASSERT_EQ(t.call(t.owner, &ops_members::unban, {{"user_id", t.admin}}), json::object());
    EXPECT_EQ(t.status_of(t.admin), "active\n");
    EXPECT_EQ(t.roles_of(t.admin), s(kAdminRole) + "\n");
    EXPECT_EQ(t.last_audit(), s(t.owner) + "|member.unban|user:" + s(t.admin) + "|adam\n");
    EXPECT_EQ(t.events(t.moderator, "member.updated").size(), 1u);
    EXPECT_EQ(t.call(t.owner, &ops_members::unban, {{"user_id", t.admin}}),
              std::unexpected(kNoUser));
    // The account does not exist, but a caller without the permission gets the denial, so the
    // answer does not reveal whether an id is in use.
    EXPECT_EQ(t.call(t.member, &ops_members::unban, {{"user_id", 999}}), std::unexpected(denied()));
}

TEST(Moderation, ApproveLosesToABanOrRejectionMadeMeanwhile) {
    struct Case {
        std::string name;
        std::string move;  // the other moderator's write, {} being the account's id
        std::string status;
    };
    const Case cases[] = {
        {"ban", "UPDATE users SET status='banned' WHERE id={}", "banned\n"},
        {"reject",
         "UPDATE users SET status='deleted', username='geloescht-{}', password_hash='' WHERE "
         "id={}",
         "deleted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Members t;
        const auto pending = t.join("pia", 0, "pending");
        // Run when the approve reads the account's roles, after its status check and before
        // its status write.
        testing::MoveInBetween move{"coalesce(max(r.position)", testing::with_id(c.move, pending)};
        auto answer = testing::call_with_move(t, move, [&] {
            return t.call(t.moderator, &ops_members::approve, {{"user_id", pending}});
        });
        // Without these two checks a move that did not run, or whose write failed, would let the
        // test judge an approval that met no competing change.
        ASSERT_TRUE(move.done);
        ASSERT_EQ(move.rc, SQLITE_OK);
        EXPECT_EQ(answer, std::unexpected(kNoUser));
        EXPECT_EQ(t.status_of(pending), c.status);
        // Approving also hands out the default role, so an empty list shows that no role was left
        // behind on the banned or deleted account.
        EXPECT_EQ(t.roles_of(pending), "\n");
        EXPECT_EQ(t.shell("SELECT count(*) FROM audit_log WHERE action='member.approve'"), "0\n");
    }
}

// A failing second statement of a status move takes the first one back: the account keeps its
// status, and the caller is told the error.
TEST(Moderation, AFailedSecondWriteKeepsTheStatus) {
    Members t;
    // Kai holds just the guest role, so approving him has to insert the member role, and that
    // insert is what the trigger refuses.
    const auto kicked = t.join("kai", kGuestRole, "pending");
    t.exec(
        "INSERT INTO sessions (token_hash, user_id, created_at, last_seen, device) VALUES "
        "(x'01', " +
        s(t.member) + ", 1, 1, 'a')");
    // Created after the session and the accounts are in place, as their own inserts would be
    // refused too. SQLite triggers fire per row, so the session row above is needed: with no row
    // to delete, ban and kick would pass the trigger and succeed.
    t.exec(
        "CREATE TRIGGER no_session_delete BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;"
        "CREATE TRIGGER no_role_insert BEFORE INSERT ON user_roles BEGIN SELECT RAISE(ABORT, "
        "'refused'); END;");
    struct Case {
        std::string name;
        router::Handler op;
        std::int64_t user;
        std::string status;
    };
    const Case cases[] = {
        {"ban", &ops_members::ban, t.member, "active\n"},
        {"kick", &ops_members::kick, t.member, "active\n"},
        {"approve", &ops_members::approve, kicked, "pending\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.call(t.owner, c.op, {{"user_id", c.user}}), std::unexpected(error::internal()))
            << c.name;
        EXPECT_EQ(t.status_of(c.user), c.status) << c.name;
    }
    // The rollback leaves the session as well as the status untouched, and a move that failed is
    // not logged.
    EXPECT_EQ(t.shell("SELECT count(*) FROM sessions WHERE user_id=" + s(t.member)), "1\n");
    EXPECT_EQ(t.shell("SELECT count(*) FROM audit_log"), "0\n");
}

TEST(Moderation, RejectDeletesThePendingAccountWithItsFiles) {
    Members t;
    const auto pending = t.join("rudi", kMemberRole, "pending");
    t.exec("UPDATE users SET avatar='av-rudi' WHERE id=" + s(pending));
    std::filesystem::create_directories(t.uploads() / "avatars");
    const auto avatar = t.uploads() / "avatars" / "av-rudi";
    { std::ofstream(avatar) << "png"; }
    // Reject takes pending accounts only; an active member is answered as not found and must not
    // be deleted.
    EXPECT_EQ(t.call(t.moderator, &ops_members::reject, {{"user_id", t.member}}),
              std::unexpected(kNoUser));
    ASSERT_EQ(t.call(t.moderator, &ops_members::reject, {{"user_id", pending}}), json::object());
    // The row itself stays, marked deleted, while its roles and its avatar file are gone.
    EXPECT_EQ(t.status_of(pending), "deleted\n");
    EXPECT_EQ(t.roles_of(pending), "\n");
    EXPECT_FALSE(std::filesystem::exists(avatar));
    EXPECT_EQ(t.last_audit(), s(t.moderator) + "|member.reject|user:" + s(pending) + "|rudi\n");
}

// ---------------------------------------------------------------------------------------
// member.timeout

TEST(Timeout, BoundsAndRank) {
    Members t;
    const auto peer = t.join("moritz", kModeratorRole);
    const ApiError bound = error::validation(std::string(ops_members::kTimeoutBoundMessage));
    struct Case {
        std::int64_t who;
        json d;
        std::optional<ApiError> error;
    };
    // 40320 minutes, 28 days, is the highest value accepted; 40321 and -1 are refused. Zero is
    // missing here because it clears a timeout and is covered in a later test.
    const Case cases[] = {
        {t.member, {{"user_id", t.manager}, {"minutes", 5}}, denied()},
        {t.moderator, {{"user_id", t.moderator}, {"minutes", 5}}, kModerate},
        {t.moderator, {{"user_id", peer}, {"minutes", 5}}, kModerate},
        {t.moderator, {{"user_id", t.admin}, {"minutes", 5}}, kModerate},
        {t.admin, {{"user_id", t.owner}, {"minutes", 5}}, kModerate},
        {t.moderator, {{"user_id", t.member}, {"minutes", 40321}}, bound},
        {t.moderator, {{"user_id", t.member}, {"minutes", -1}}, bound},
        {t.moderator, {{"user_id", 999}, {"minutes", 5}}, kNoUser},
        {t.moderator, json::array({t.member, 40320}), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = t.call(c.who, &ops_members::timeout, c.d);
        if (c.error) {
            EXPECT_EQ(r, std::unexpected(*c.error)) << c.d.dump() << ": " << text_of(r);
        } else {
            // The sum is 1'000'000 + 2'419'200'000 = 2'420'200'000, more than a 32-bit int can
            // hold, hence the LL: plain int arithmetic would overflow.
            EXPECT_EQ(r, (json{{"timeout_until", 1'000'000 + 40320LL * 60000}})) << text_of(r);
        }
    }
    // Too few entries, a fraction of a minute, and too many entries are refused as malformed,
    // apart from the bounds message for a whole number out of range.
    for (const json& d : {json::array({t.member}), json{{"user_id", t.member}, {"minutes", 1.5}},
                          json::array({t.member, 1, "a", "b"})}) {
        auto r = t.call(t.moderator, &ops_members::timeout, d);
        ASSERT_FALSE(r) << d.dump();
        EXPECT_EQ(r.error().kind, ErrorKind::BadRequest) << d.dump();
    }
}

TEST(Timeout, SilencesSuppressesAndEndsWithAnnouncements) {
    Members t;
    const std::uint64_t seat_conn = t.clients.at(t.member)->conn_id;
    t.state->voice->participants[t.member] =
        testing::make_seat(t.member, testing::kVoiceChannel, 1, seat_conn);
    t.drain();
    auto r = t.call(t.moderator, &ops_members::timeout,
                    {{"user_id", t.member}, {"minutes", 30}, {"reason", "spam"}});
    const std::int64_t end = 1'000'000 + 30 * 60000;
    ASSERT_EQ(r, (json{{"timeout_until", end}})) << text_of(r);
    EXPECT_EQ(t.shell("SELECT timeout_until FROM users WHERE id=" + s(t.member)), s(end) + "\n");
    EXPECT_EQ(t.last_audit(),
              s(t.moderator) + "|member.timeout|user:" + s(t.member) + "|30 min spam\n");
    // voice.state is sent because the member sits in a voice channel; a timeout change for a
    // member without a seat gives guild.sync and member.updated alone.
    EXPECT_EQ(t.event_names(t.admin),
              (std::vector<std::string>{"guild.sync", "voice.state", "member.updated"}));
    auto seat = t.events(t.member, "voice.state");
    ASSERT_EQ(seat.size(), 1u);
    EXPECT_EQ(seat[0]["suppressed"], true);
    EXPECT_EQ(seat[0]["muted"], true);
    // The member is silenced but keeps the seat; a timeout does not remove anyone from the voice
    // channel.
    EXPECT_EQ(seat[0]["left"], false);
    auto refused = t.call(t.member, &ops_chat::send_message,
                          {{"channel_id", testing::kGeneralChannel}, {"content", "hallo"}});
    EXPECT_EQ(refused, std::unexpected(denied()));
    // The end task sleeps until 500 ms after the end.
    EXPECT_EQ(t.sleeps, (std::vector<std::int64_t>{30 * 60000 + 500}));

    // Woken early (the end not reached), it announces nothing.
    t.clock.now = end - 1;
    EXPECT_TRUE(t.end_task(end, t.member, t.admin).empty());
    t.clock.now = end + 500;
    EXPECT_EQ(t.end_task(end, t.member, t.admin),
              (std::vector<std::string>{"guild.sync", "voice.state", "member.updated"}));
    auto after = t.state->voice->participants.at(t.member);
    EXPECT_FALSE(after.suppressed);
    // The end lifts the suppression but leaves the mute on, so a microphone does not open by
    // itself when the timeout runs out.
    EXPECT_TRUE(after.muted);
    auto sent = t.call(t.member, &ops_chat::send_message,
                       {{"channel_id", testing::kGeneralChannel}, {"content", "wieder da"}});
    EXPECT_TRUE(sent) << text_of(sent);
}

TEST(Timeout, ALaterTimeoutOutlastsTheEarlierEndAndClearingAnnouncesAtOnce) {
    Members t;
    ASSERT_TRUE(t.call(t.moderator, &ops_members::timeout, json::array({t.member, 60})));
    const std::int64_t first = 1'000'000 + 60 * 60000;
    // The second timeout is counted from the moved clock: 1'600'000 + 7'200'000 = 8'800'000, well
    // after the first end at 4'600'000.
    t.clock.now += 10 * 60000;
    ASSERT_TRUE(t.call(t.moderator, &ops_members::timeout, json::array({t.member, 120})));
    const std::int64_t second = t.clock.now + 120 * 60000;
    EXPECT_EQ(t.sleeps, (std::vector<std::int64_t>{60 * 60000 + 500, 120 * 60000 + 500}));
    // The first end passes unannounced; the second is announced.
    t.clock.now = first + 500;
    // At 4'600'500 the first end is past, but the row now holds 8'800'000, so the task of the
    // replaced timeout must stay silent.
    EXPECT_TRUE(t.end_task(first, t.member, t.admin).empty());
    t.clock.now = second + 500;
    t.drain();
    t.wake = true;
    // Run by hand instead of through end_task, which returns just the names; here the content of
    // the event is checked.
    t.run(ops_members::end_timeout_later(t.state, second, t.member));
    t.wake = false;
    auto updated = t.events(t.admin, "member.updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]["id"], t.member);
    EXPECT_EQ(updated[0]["timeout_until"], nullptr);

    // Clearing: NULL stored, announced at once, no end task started.
    t.sleeps.clear();
    ASSERT_TRUE(t.call(t.moderator, &ops_members::timeout, json::array({t.member, 5})));
    t.drain();
    // Zero minutes clears the timeout: the answer holds null, and the log still notes it as "0
    // min" with the reason.
    auto cleared = t.call(t.moderator, &ops_members::timeout, json::array({t.member, 0, "gut"}));
    EXPECT_EQ(cleared, (json{{"timeout_until", nullptr}}));
    EXPECT_EQ(t.shell("SELECT timeout_until IS NULL FROM users WHERE id=" + s(t.member)), "1\n");
    EXPECT_EQ(t.last_audit(),
              s(t.moderator) + "|member.timeout|user:" + s(t.member) + "|0 min gut\n");
    EXPECT_EQ(t.event_names(t.admin), (std::vector<std::string>{"guild.sync", "member.updated"}));
    EXPECT_EQ(t.sleeps.size(), 1u);  // only the 5 minutes
    EXPECT_FALSE(perms::timeout_active(*t.state->access.read(), t.member));
}

// End-task sleeps that last until the test ends them; each knows the clock time it ends at.
struct HeldSleeps {
    struct Held {
        explicit Held(boost::asio::io_context& io)
            : timer(io, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        std::int64_t due = 0;
        bool done = false;
        // Set by pass_all before it cancels the timer. A sleep cancelled from elsewhere leaves
        // this false and so reports that it was cut short.
        bool passed = false;
    };
    boost::asio::io_context& io;
    // A reference to the fixture's clock, so a sleep begun after the test moved time gets the
    // right due value. The fixture must outlive this object.
    const std::int64_t& now;
    // Shared with the waiting coroutine, so an entry can still be read after its sleep has
    // returned.
    std::vector<std::shared_ptr<Held>> all;

    TimerSleep function() {
        // The pointer is passed as a parameter to a static coroutine and lives in its frame, so a
        // waiting sleep does not depend on the lambda's captures.
        return [this](std::chrono::milliseconds d) { return wait(this, d); };
    }
    static boost::asio::awaitable<bool> wait(HeldSleeps* self, std::chrono::milliseconds d) {
        auto held = std::make_shared<Held>(self->io);
        // A sleep of 7'200'500 ms asked for at 1'000'000 is due at 8'200'500, the form in which
        // the test compares it.
        held->due = self->now + d.count();
        self->all.push_back(held);
        // With as_tuple a cancelled wait comes back as an error value and not as an exception, so
        // the lines that mark the sleep as done still run.
        co_await held->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        held->done = true;
        co_return held->passed;
    }
    // The clock times the sleeps still running end at.
    std::vector<std::int64_t> running() {
        // A context that ran out of work has to be restarted before it runs handlers again. poll
        // then resumes the sleeps already cancelled without blocking, so they are marked done
        // before the list is built.
        io.restart();
        io.poll();
        std::vector<std::int64_t> out;
        for (const auto& h : all) {
            if (!h->done) out.push_back(h->due);
        }
        return out;
    }
    // Ends the running sleeps as passed.
    void pass_all() {
        for (const auto& h : all) {
            if (h->done) continue;
            // Must be set before the cancel, and the cancel merely queues the wake-up: the tasks
            // go on when the io_context runs next, which the join in the test brings about.
            h->passed = true;
            h->timer.cancel();
        }
    }
};

// A second moderator's member.timeout lands (its row written, its end task scheduled) while the
// first one's handler reloads the access cache, between its own write and the scheduling of its
// end task. The end task left running must be the one of the stored end, and announce it then.
TEST(Timeout, TheEndTaskLeftRunningIsTheOneOfTheStoredTimeout) {
    struct Case {
        std::string name;
        std::int64_t first;   // minutes of the handler that runs; 0 clears
        std::int64_t second;  // minutes of the one landing in between
    };
    const Case cases[] = {
        {"a longer timeout lands", 60, 120},
        {"a shorter timeout lands", 120, 60},
        {"a timeout lands on a clear", 0, 60},
    };
    // The handler runs with t.run: the held sleeps keep the io_context from running idle.
    auto check = [](Members& t, HeldSleeps& held, const Case& c) {
        // In each case the timeout landing in between is the last one written, so its end is the
        // one expected in the row and in the task left running.
        const std::int64_t second_end = t.clock.now + c.second * 60000;
        struct Between {
            testing::MoveInBetween move;
            std::function<void()> then;
        } between{{"WHERE timeout_until > ?1 AND status='active'",
                   "UPDATE users SET timeout_until=" + s(second_end) + " WHERE id=" + s(t.member)},
                  [&] { ops_members::schedule_timeout_end(*t.state, t.member, second_end); }};
        // SQLite takes a plain function pointer, so the lambda captures nothing and reaches its
        // data through ctx.
        auto hook = [](unsigned kind, void* ctx, void* stmt, void* x) -> int {
            auto* b = static_cast<Between*>(ctx);
            // The hook is called for each statement that starts. Comparing done before and after
            // makes the follow-up run once, right after the other moderator's row was written, as
            // that moderator's own handler would do it.
            const bool before = b->move.done;
            testing::run_move_in_between(kind, &b->move, stmt, x);
            if (!before && b->move.done) b->then();
            return 0;
        };
        t.with([&](db::Sql& sql) -> Result<void> {
            between.move.file = sqlite3_db_filename(sql.raw(), "main");
            sqlite3_trace_v2(sql.raw(), SQLITE_TRACE_STMT, hook, &between);
            return {};
        });
        auto answer = t.run(ops_members::timeout(t.clients.at(t.moderator)->conn,
                                                 json::array({t.member, c.first})));
        // SQLite still holds a pointer to the local variable between, so the hook is removed here,
        // ahead of the asserts that may leave the function early.
        t.with([&](db::Sql& sql) -> Result<void> {
            testing::unwatch(sql);
            return {};
        });
        // A failed ASSERT returns from this lambda alone, so the caller still reaches the step
        // that cancels the remaining end tasks.
        ASSERT_TRUE(answer) << text_of(answer);
        ASSERT_TRUE(between.move.done);
        ASSERT_EQ(between.move.rc, SQLITE_OK);
        EXPECT_EQ(t.shell("SELECT timeout_until FROM users WHERE id=" + s(t.member)),
                  s(second_end) + "\n");

        // Exactly one sleep may be left. In the first case that is 1'000'000 + 7'200'000 + 500 =
        // 8'200'500; the first handler must neither replace this task with its own nor, when it
        // clears, cancel it.
        EXPECT_EQ(held.running(), (std::vector<std::int64_t>{second_end + 500}));
        task::Handle running;
        {
            // The task map is guarded by this mutex. The handle is copied out and joined after the
            // lock is released, so the task can take the lock while it finishes.
            std::lock_guard lock(t.state->timeout_timers.mu);
            if (auto it = t.state->timeout_timers.tasks.find(t.member);
                it != t.state->timeout_timers.tasks.end()) {
                running = it->second;
            }
        }
        // Moved before the sleeps are let through, because the task checks the clock when it wakes
        // and would announce nothing before the end.
        t.clock.now = second_end + 500;
        t.drain();
        held.pass_all();
        t.run(running.join());
        auto updated = t.events(t.admin, "member.updated");
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_EQ(updated[0]["timeout_until"], nullptr);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Members t;
        HeldSleeps held{t.io, t.clock.now, {}};
        t.state->timeout_timers.sleep = held.function();
        check(t, held, c);
        // held is destroyed before the fixture, and the sleeps point into it, so leftover end
        // tasks have to be stopped while it still exists.
        t.run(ops_members::cancel_timeout_ends(*t.state));
    }
}

TEST(Timeout, RunningTimeoutsGetTheirEndTasksBackAndShutdownStopsNewOnes) {
    Members t;
    t.exec("UPDATE users SET timeout_until=1300000 WHERE id=" + s(t.member));
    t.exec("UPDATE users SET timeout_until=900000 WHERE id=" + s(t.manager));  // already over
    t.exec("UPDATE users SET timeout_until=9000000 WHERE id=" +
           s(t.join("pia", kMemberRole, "banned")));
    t.reload();
    t.run(ops_members::restore_timeout_ends(*t.state));
    // One task for three stored ends: 1'300'000 - 1'000'000 + 500 = 300'500. The end at 900'000
    // has passed, and the banned account gets no task though its end lies ahead.
    EXPECT_EQ(t.sleeps, (std::vector<std::int64_t>{300'500}));

    t.run(ops_members::cancel_timeout_ends(*t.state));
    t.sleeps.clear();
    // After the shutdown's step no end task starts any more.
    ASSERT_TRUE(t.call(t.moderator, &ops_members::timeout, json::array({t.member, 5})));
    EXPECT_TRUE(t.sleeps.empty());
}

TEST(Timeout, EndTasksStayUntilTheirEndAndAreCancelledByTheShutdown) {
    // A real timer: the registry holds one task per member, a newer one replaces it and the
    // shutdown's step ends every sleeping task at once.
    Members t;
    t.state->timeout_timers.sleep = nullptr;
    // One and two hours away, so none of these tasks can end by itself while the test runs and a
    // finished one must have been cancelled.
    ops_members::schedule_timeout_end(*t.state, t.member, 1'000'000 + 3'600'000);
    ops_members::schedule_timeout_end(*t.state, t.member, 1'000'000 + 7'200'000);
    ops_members::schedule_timeout_end(*t.state, t.manager, 1'000'000 + 3'600'000);
    std::vector<task::Handle> handles;
    {
        std::lock_guard lock(t.state->timeout_timers.mu);
        // Copied before the shutdown step, so the tasks can be asked for their state whatever that
        // step does with the map.
        for (const auto& [user, h] : t.state->timeout_timers.tasks) handles.push_back(h);
    }
    EXPECT_EQ(handles.size(), 2u);
    t.run(ops_members::cancel_timeout_ends(*t.state));
    for (const auto& h : handles) EXPECT_TRUE(h.done());
}

// ---------------------------------------------------------------------------------------
// audit.list

TEST(AuditList, PagesNewestFirst) {
    Members t;
    // Ids 1 to 250 with ts = 1000 + id and actor 3, except that row 7 has no actor, to cover an
    // entry whose actor is NULL.
    t.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) INSERT INTO "
        "audit_log (id, ts, actor_id, action, target, detail) SELECT i, 1000 + i, CASE WHEN i = 7 "
        "THEN NULL ELSE 3 END, 'a' || i, 't', 'd' FROM n");
    auto ids = [&](const json& d) {
        auto r = t.call(t.moderator, &ops_audit::list_audit, d);
        // EXPECT and not ASSERT, because a GoogleTest ASSERT cannot be used in a function that
        // returns a value; the check of r below keeps a refused call from being read.
        EXPECT_TRUE(r) << d.dump();
        std::vector<std::int64_t> out;
        if (r) {
            for (const auto& e : *r) out.push_back(e["id"]);
        }
        return out;
    };
    auto range = [](std::int64_t hi, std::int64_t lo) {
        std::vector<std::int64_t> out;
        for (auto i = hi; i >= lo; --i) out.push_back(i);
        return out;
    };
    // A page holds 100 entries, and before is exclusive: 250 to 151, then before 151 gives 150 to
    // 51, then before 51 gives 50 to 1. A client passes the last id it got to fetch the next page.
    // A null counts like a missing value.
    EXPECT_EQ(ids(json::object()), range(250, 151));
    EXPECT_EQ(ids(json::array({nullptr})), range(250, 151));
    EXPECT_EQ(ids({{"before", nullptr}}), range(250, 151));
    EXPECT_EQ(ids({{"before", 151}}), range(150, 51));
    EXPECT_EQ(ids(json::array({51})), range(50, 1));
    // Ids start at 1, so nothing lies below these values; the answer is an empty page and not an
    // error, even for a negative one.
    for (std::int64_t before : {0, 1, -5}) EXPECT_TRUE(ids({{"before", before}}).empty());

    auto page = t.call(t.moderator, &ops_audit::list_audit, {{"before", 8}});
    ASSERT_TRUE(page);
    // Row 7 comes first for before 8, with its missing actor sent as null instead of being left
    // out. The keys are in alphabetical order because nlohmann::json sorts them.
    EXPECT_EQ((*page)[0].dump(),
              R"({"action":"a7","actor_id":null,"detail":"d","id":7,"target":"t","ts":1007})");
    EXPECT_EQ((*page)[1]["actor_id"], 3);

    EXPECT_EQ(t.call(t.member, &ops_audit::list_audit, json::object()), std::unexpected(denied()));
    // An empty array is refused although an empty object is accepted: in the positional form the
    // entry has to be there, if only as null.
    auto bad = t.call(t.moderator, &ops_audit::list_audit, json::array());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::BadRequest);
}

}  // namespace
}  // namespace kestrum
