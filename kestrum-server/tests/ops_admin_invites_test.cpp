/*
 * Checks creating, listing and deleting invites: who may do it, which limits apply, and what ends
 * up in the reply, the invites table, the audit log and the process log. Most tests build the
 * seeded state below, run a handler as one of its connected users, and compare the JSON answer
 * with rows read back through SQL. Time is held at kNow, so expiry times can be compared exactly.
 * Refused calls are also checked for leaving no row behind. Smaller tests cover code normalisation
 * and role lookup on their own, and the last one goes through a running HTTPS server.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/ops/ops_admin.hpp"
#include "core/log.hpp"
#include "server_fixture.hpp"
#include "state_fixture.hpp"
#include "storage/perms.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::ClockGuard;
using testing::kAdminRole;
using testing::kMemberRole;
using testing::kModeratorRole;

// Times are in milliseconds: the default validity of 168 hours is 604,800,000, so an invite made
// at kNow expires at 1,700,604,800,000.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;
const std::string kFingerprint = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// Host and port differ from the defaults (an empty host and 7878), so a link built from an unset
// configuration would fail the comparison.
config::Config public_config() {
    config::Config cfg;
    cfg.public_host = "chat.example.org";
    cfg.port = 8443;
    cfg.tls.enabled = true;
    return cfg;
}

ApiError denied() {
    return error::permission_denied();
}

// A seeded server (whose owner set-up invite is still stored) with one user per kind of
// caller: an owner, an administrator, a moderator (invites, but neither roles nor server), a
// plain member (no invites) and a role manager ranking at 35.
struct Invites : testing::TestState {
    // Roles are added before users because rita needs the id of manager_role. Tests that want
    // another link pass their own configuration and fingerprint.
    Invites(config::Config cfg = public_config(), std::optional<std::string> fp = kFingerprint)
        : TestState(std::move(cfg), std::move(fp)), clock(kNow) {
        manager_role = add_role("Rollenverwaltung",
                                perms::VIEW_CHANNEL | perms::SEND_MESSAGES | perms::CREATE_INVITES |
                                    perms::MANAGE_ROLES,
                                35);
        // The manager may give this role away: 15 is below 35 and both bits are among the
        // manager's own.
        helper_role = add_role("Helfer", perms::VIEW_CHANNEL | perms::SEND_MESSAGES, 15);
        // Ranks lowest but carries ADMINISTRATOR. A check of rank alone would let the manager (35)
        // hand it out, so this role shows that the bits are compared as well.
        low_admin_role = add_role("Verwaltung", perms::ADMINISTRATOR, 5);
        owner = add_user("olga", 0);
        exec("UPDATE users SET is_owner=1 WHERE id=" + std::to_string(owner));
        admin = add_user("adam", kAdminRole);
        moderator = add_user("mona", kModeratorRole);
        member = add_user("max", kMemberRole);
        manager = add_user("rita", manager_role);
        // Comes after the last role and user row, since add_role and the owner UPDATE write
        // straight to the tables.
        reload();
        for (auto id : {owner, admin, moderator, member, manager}) clients[id] = connect(id);
    }

    // Reads the new id in the same unit of work as the INSERT, so last_insert_rowid belongs to
    // this row.
    std::int64_t add_role(const std::string& name, Perms bits, std::int64_t position) {
        auto r = with([&](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute("INSERT INTO roles (name, permissions, position) VALUES (?1, ?2, ?3)",
                          name, static_cast<std::int64_t>(bits), position));
            return c.last_insert_rowid();
        });
        // ASSERT_TRUE contains a plain return and cannot be used in a function that gives back a
        // value. Without the id nothing later would make sense, so the run stops here.
        if (!r) std::abort();
        return *r;
    }
    // Writes the row directly, past the checks of create_invite. That allows rows the operation
    // would not make at kNow, such as one already expired, one used up or one without a creator.
    // An empty optional is stored as NULL.
    void add_invite(const std::string& code, std::optional<std::int64_t> by,
                    std::int64_t created_at, std::optional<std::int64_t> expires_at = {},
                    std::optional<std::int64_t> max_uses = {}, std::int64_t uses = 0,
                    std::optional<std::int64_t> role = {}) {
        auto r = with([&](db::Sql& c) {
            return c.execute(
                "INSERT INTO invites (code, created_by, created_at, expires_at, max_uses, uses, "
                "role_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                code, by, created_at, expires_at, max_uses, uses, role);
        });
        // A failure leaves only this helper; the calling test is marked as failed but runs on.
        ASSERT_TRUE(r.has_value());
    }

    // Calls the handler by its address, not through the router. `who` must be one of the five
    // connected users, otherwise at() throws.
    Result<json> create(std::int64_t who, const json& d) {
        return run(*clients.at(who), &ops_admin::create_invite, d);
    }
    Result<json> list(std::int64_t who) {
        return run(*clients.at(who), &ops_admin::list_invites, nullptr);
    }
    Result<json> remove(std::int64_t who, const json& d) {
        return run(*clients.at(who), &ops_admin::delete_invite, d);
    }
    // The result still ends in the shell's line break, so a caller that needs the bare code cuts
    // it to 12 characters.
    std::string setup_code() { return shell("SELECT code FROM invites WHERE owner_setup=1"); }
    // Leaves out the set-up invite, so a fresh state gives "0\n". t.count("invites") in the delete
    // test does include it.
    std::string invites_created() {
        return shell("SELECT count(*) FROM invites WHERE owner_setup=0");
    }
    // One line per row in the order written, with columns split by "|". A creation gives
    // "<actor>|invite.create|invite:<code>|", where the end is the empty detail.
    std::string audit_rows() {
        return shell("SELECT actor_id, action, target, detail FROM audit_log ORDER BY id");
    }

    // Set after the TestState base is built but before the constructor body, so the roles and
    // users are added under the fixed time. A test moves time on by assigning clock.now.
    ClockGuard clock;
    std::int64_t manager_role, helper_role, low_admin_role;
    std::int64_t owner, admin, moderator, member, manager;
    // Keyed by user id. Declared last, so the clients are destroyed before the clock and before
    // the TestState base they are connected to.
    std::map<std::int64_t, std::unique_ptr<Client>> clients;
};

bool is_invite_code(const std::string& code) {
    if (code.size() != 8) return false;
    for (char ch : code) {
        if (std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(ch) == std::string::npos) {
            return false;
        }
    }
    return true;
}

TEST(InviteCreate, EmptyRequestGivesAWeekLongUnlimitedInviteWithTheServersLink) {
    Invites t;
    // Must be in place before the call, as the log events of the creation are examined below.
    log::ScopedCapture capture;
    auto r = t.create(t.owner, json::object());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string code = (*r)["code"].get<std::string>();
    EXPECT_TRUE(is_invite_code(code)) << code;
    const json want = {{"code", code},
                       {"expires_at", kNow + 168 * kHour},
                       {"link",
                        {{"fingerprint", kFingerprint},
                         {"host", "chat.example.org"},
                         {"port", 8443},
                         {"tls", true}}},
                       {"max_uses", nullptr},
                       {"role_id", nullptr}};
    EXPECT_EQ(*r, want);
    EXPECT_EQ(r->dump().find("{\"code\""), 0u);  // keys go out in ascending order

    const std::string owner = std::to_string(t.owner);
    // ifnull turns NULL into the word null, so a missing limit or role shows up clearly in the
    // compared text.
    EXPECT_EQ(t.shell("SELECT created_by, created_at, expires_at, ifnull(max_uses, 'null'), uses, "
                      "ifnull(role_id, 'null'), owner_setup FROM invites WHERE code='" +
                      code + "'"),
              owner + "|" + std::to_string(kNow) + "|" + std::to_string(kNow + 168 * kHour) +
                  "|null|0|null|0\n");
    EXPECT_EQ(t.audit_rows(), owner + "|invite.create|invite:" + code + "|\n");
    auto logged = capture.find("audit", "kestrum_server::ws");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Info);
    EXPECT_EQ(log::field(logged[0], "actor"), "olga");
    EXPECT_EQ(log::field(logged[0], "action"), "invite.create");
    // Unlike the audit row, which names the invite by its code, the log entry says only "invite".
    EXPECT_EQ(log::field(logged[0], "target"), "invite");
    // The code is enough to register an account, so it may not appear in any message or field
    // captured during the creation.
    for (const auto& e : capture.sink().events()) {
        for (const auto& f : e.fields)
            EXPECT_EQ(f.value.find(code), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find(code), std::string::npos);
    }

    // Two draws in a row give two different codes.
    auto again = t.create(t.owner, json::object());
    ASSERT_TRUE(again.has_value());
    EXPECT_NE((*again)["code"], code);
}

// Without a fingerprint the link holds null instead of dropping the key, and an unset host is
// given as an empty string.
TEST(InviteCreate, LinkFollowsTheConfigurationAndFingerprint) {
    Invites plain(config::Config{}, std::nullopt);
    auto r = plain.create(plain.owner, json::object());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["link"],
              (json{{"fingerprint", nullptr}, {"host", ""}, {"port", 7878}, {"tls", true}}));

    config::Config cfg;
    cfg.public_host = "192.0.2.7";
    cfg.port = 9000;
    cfg.tls.enabled = false;
    // Asks through the list this time, which must build the same link object as a creation does.
    Invites no_tls(cfg, std::nullopt);
    auto l = no_tls.list(no_tls.moderator);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(
        (*l)["link"],
        (json{{"fingerprint", nullptr}, {"host", "192.0.2.7"}, {"port", 9000}, {"tls", false}}));
}

TEST(InviteCreate, LimitsDefaultsAndRights) {
    struct Case {
        const char* name;
        int who;  // 0 owner, 1 admin, 2 moderator, 3 member
        json d;
        // Empty means the call must succeed. The two values below are then compared with the reply
        // and with the stored row.
        std::optional<ApiError> error;
        json max_uses;    // stored on success
        json expires_at;  // stored on success
    };
    const ApiError uses_msg = error::validation(ops_admin::kMaxUsesMessage);
    const ApiError hours_msg = error::validation(ops_admin::kValidityMessage);
    const json week = kNow + 168 * kHour;
    // Together the cases fix the limits. Uses of 0 or less mean unlimited, and 10000 is the most.
    // Hours run from 1 to 8760, while 0 means no expiry and needs MANAGE_SERVER. The right to
    // invite is checked first, then the uses, then role and hours. The array form is uses, hours,
    // role: [5, 24, null] gives 5 uses and an expiry at kNow + 86,400,000.
    const Case cases[] = {
        {"max 0 is unlimited", 2, {{"max_uses", 0}}, {}, nullptr, week},
        {"negative max is unlimited", 2, {{"max_uses", -5}}, {}, nullptr, week},
        {"max 1", 2, {{"max_uses", 1}}, {}, 1, week},
        {"max 10000", 2, {{"max_uses", 10000}}, {}, 10000, week},
        {"max 10001", 2, {{"max_uses", 10001}}, uses_msg, nullptr, nullptr},
        {"null fields count as absent",
         2,
         {{"max_uses", nullptr}, {"expires_hours", nullptr}, {"role_id", nullptr}},
         {},
         nullptr,
         week},
        {"1 hour", 2, {{"expires_hours", 1}}, {}, nullptr, kNow + kHour},
        {"a year", 2, {{"expires_hours", 8760}}, {}, nullptr, kNow + 8760 * kHour},
        {"8761 hours", 2, {{"expires_hours", 8761}}, hours_msg, nullptr, nullptr},
        {"-1 hours", 2, {{"expires_hours", -1}}, hours_msg, nullptr, nullptr},
        {"never without MANAGE_SERVER", 2, {{"expires_hours", 0}}, denied(), nullptr, nullptr},
        {"never by an administrator", 1, {{"expires_hours", 0}}, {}, nullptr, nullptr},
        {"never by the owner", 0, {{"expires_hours", 0}, {"max_uses", 3}}, {}, 3, nullptr},
        {"uses checked before the role",
         0,
         {{"max_uses", 20000}, {"role_id", 999}},
         uses_msg,
         nullptr,
         nullptr},
        {"uses checked before the hours",
         2,
         {{"max_uses", 20000}, {"expires_hours", 0}},
         uses_msg,
         nullptr,
         nullptr},
        {"array form", 2, json::array({5, 24, nullptr}), {}, 5, kNow + 24 * kHour},
        {"member without CREATE_INVITES", 3, json::object(), denied(), nullptr, nullptr},
        {"rights checked before limits", 3, {{"max_uses", 20000}}, denied(), nullptr, nullptr},
    };
    // One state serves the whole table, so invites pile up from case to case. Refusals are
    // therefore compared with the count taken just before the call, not with zero.
    Invites t;
    // The order must match the numbers used in Case::who.
    const std::int64_t users[] = {t.owner, t.admin, t.moderator, t.member};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = t.invites_created();
        auto r = t.create(users[c.who], c.d);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_EQ(t.invites_created(), before);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ((*r)["max_uses"], c.max_uses);
        EXPECT_EQ((*r)["expires_at"], c.expires_at);
        const std::string code = (*r)["code"];
        auto stored = t.shell(
            "SELECT ifnull(max_uses, 'null'), ifnull(expires_at, 'null'), created_by FROM invites "
            "WHERE code='" +
            code + "'");
        // The JSON numbers are dumped to the same digits the shell prints, so "max 1" expects
        // "1|1700604800000|" and the moderator's id.
        EXPECT_EQ(stored, (c.max_uses.is_null() ? "null" : c.max_uses.dump()) + "|" +
                              (c.expires_at.is_null() ? "null" : c.expires_at.dump()) + "|" +
                              std::to_string(users[c.who]) + "\n");
    }
}

TEST(InviteCreate, UnreadableRequestsAreBadRequests) {
    Invites t;
    // Null fields count as absent, but a null body is no substitute for an empty object. Values
    // are not converted either: the string "5" and the fraction 1.5 are both refused.
    const json cases[] = {
        json::array({5, 24, nullptr, 1}),  // one value too many
        json::array({5, 24}),              // the role must be given in the array form
        json("alles"),
        json(nullptr),
        {{"max_uses", "5"}},
        {{"expires_hours", 1.5}},
    };
    for (const json& d : cases) {
        SCOPED_TRACE(d.dump());
        auto r = t.create(t.owner, d);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
        // Only the start is compared, because the rest of the text depends on what was wrong with
        // the request.
        EXPECT_TRUE(r.error().message.starts_with("Ungültige Anfrage: ")) << r.error().message;
    }
    EXPECT_EQ(t.invites_created(), "0\n");
    EXPECT_EQ(t.audit_rows(), "");
}

TEST(InviteCreate, RoleNeedsManageRolesRankAndTheRolesBits) {
    Invites t;
    struct Case {
        const char* name;
        std::int64_t who;
        std::int64_t role;
        std::optional<ApiError> error;
    };
    // An unknown role is reported before the caller's rights are looked at. After that the role
    // must rank strictly below the caller, so 35 may not give 35, and its bits must be covered by
    // the caller's. An administrator passes the bit check but still not the rank check; the owner
    // is bound by neither.
    const Case cases[] = {
        {"missing role before rights", t.moderator, 999, error::not_found("Rolle")},
        {"missing role for the owner", t.owner, 999, error::not_found("Rolle")},
        {"no MANAGE_ROLES", t.moderator, t.helper_role, denied()},
        {"lower role within own bits", t.manager, t.helper_role, {}},
        {"own position", t.manager, t.manager_role, denied()},
        {"higher role", t.manager, kAdminRole, denied()},
        {"lower role with bits the caller lacks", t.manager, kModeratorRole, denied()},
        {"lower administrator role", t.manager, t.low_admin_role, denied()},
        {"administrator gives a lower administrator role", t.admin, t.low_admin_role, {}},
        {"administrator at own position", t.admin, kAdminRole, denied()},
        {"owner gives the top role", t.owner, kAdminRole, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = t.invites_created();
        auto r = t.create(c.who, {{"role_id", c.role}});
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_EQ(t.invites_created(), before);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ((*r)["role_id"], c.role);
        EXPECT_EQ(t.shell("SELECT role_id FROM invites WHERE code='" +
                          (*r)["code"].get<std::string>() + "'"),
                  std::to_string(c.role) + "\n");
    }
}

TEST(InviteCreate, ExistingCodesAreDrawnAgainAtMostFiveTimes) {
    Invites t;
    // Stores TAKEN002 to TAKEN006, the same five codes as in `taken` below.
    for (int i = 0; i < 5; ++i) t.add_invite("TAKEN00" + std::to_string(i + 2), t.admin, 1);
    // Gives a generator that hands out the listed codes in turn. The counter is held by reference,
    // so the test can read it afterwards. Drawing past the end of the list makes at() throw.
    auto draws_from = [](std::vector<std::string> codes, int& calls) {
        return [codes = std::move(codes), &calls] { return codes.at(calls++); };
    };
    std::vector<std::string> taken = {"TAKEN002", "TAKEN003", "TAKEN004", "TAKEN005", "TAKEN006"};

    int calls = 0;
    auto ok_codes = taken;
    // The first draw and four repeats hit stored codes; the fifth repeat, the sixth call in all,
    // finds this free one and succeeds.
    ok_codes.push_back("FRESH234");
    auto draw = draws_from(ok_codes, calls);
    auto r = t.with([&](db::Sql& c) {
        return ops_admin::insert_new_invite(c, draw, t.moderator, std::nullopt, 2, std::nullopt);
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "FRESH234");
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(t.shell("SELECT created_by, max_uses FROM invites WHERE code='FRESH234'"),
              std::to_string(t.moderator) + "|2\n");

    calls = 0;
    auto bad_codes = taken;
    // Now the sixth code is taken too, which must end in an internal error. NEVERUSE is free, so a
    // seventh draw would succeed and be noticed, both by the result and by the count of 6.
    bad_codes.push_back("TAKEN002");
    bad_codes.push_back("NEVERUSE");
    auto bad_draw = draws_from(bad_codes, calls);
    auto failed = t.with([&](db::Sql& c) {
        return ops_admin::insert_new_invite(c, bad_draw, t.moderator, std::nullopt, std::nullopt,
                                            std::nullopt);
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), error::internal());
    EXPECT_EQ(calls, 6);
    // The five stored at the start and FRESH234; the failed attempt added nothing.
    EXPECT_EQ(t.invites_created(), "6\n");
    // The stored rows are untouched.
    EXPECT_EQ(t.shell("SELECT count(*) FROM invites WHERE created_by=" + std::to_string(t.admin)),
              "5\n");
}

TEST(InviteList, NewestFirstWithExpiredAndUsedUpButNeverTheSetUpInvite) {
    Invites t;
    ASSERT_EQ(t.setup_code().size(), 13u);                 // 12 characters and the line break
    // The rows go in with creation times 100, 300, 200 and 400, so neither the order of insertion
    // nor its reverse would match the expected list.
    t.add_invite("OLDXPIRD", t.owner, 100, 200);           // expired
    t.add_invite("USEDUP22", t.moderator, 300, {}, 2, 2);  // used up
    t.add_invite("NOCREATR", std::nullopt, 200);           // no creator
    t.add_invite("WITHROLE", t.admin, 400, {}, {}, 0, t.helper_role);
    // Makes the next invite the newest, with creation time kNow + 5 and an expiry counted from
    // there.
    t.clock.now = kNow + 5;
    auto made = t.create(t.moderator, {{"max_uses", 3}});
    ASSERT_TRUE(made.has_value());
    const std::string code = (*made)["code"];

    auto r = t.list(t.moderator);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const json link = {
        {"fingerprint", kFingerprint}, {"host", "chat.example.org"}, {"port", 8443}, {"tls", true}};
    // Builds one expected entry; null stands for no creator, no expiry, no limit or no role.
    auto inv = [](std::string c, json by, std::int64_t at, json exp, json max, json role,
                  std::int64_t uses) {
        return json{{"code", c},       {"created_at", at}, {"created_by", by}, {"expires_at", exp},
                    {"max_uses", max}, {"role_id", role},  {"uses", uses}};
    };
    // Sorted by creation time from kNow + 5 down to 100. The link is given once beside the list,
    // not in each entry.
    json want = {{"invites",
                  {inv(code, t.moderator, kNow + 5, kNow + 5 + 168 * kHour, 3, nullptr, 0),
                   inv("WITHROLE", t.admin, 400, nullptr, nullptr, t.helper_role, 0),
                   inv("USEDUP22", t.moderator, 300, nullptr, 2, nullptr, 2),
                   inv("NOCREATR", nullptr, 200, nullptr, nullptr, nullptr, 0),
                   inv("OLDXPIRD", t.owner, 100, 200, nullptr, nullptr, 0)}},
                 {"link", link}};
    EXPECT_EQ(*r, want);

    // A deleted role leaves its invites without one.
    t.exec("DELETE FROM roles WHERE id=" + std::to_string(t.helper_role));
    auto after = t.list(t.owner);
    ASSERT_TRUE(after.has_value());
    // WITHROLE (400) stays second, right behind the invite made at kNow + 5: the row survives and
    // only its role becomes null.
    EXPECT_EQ((*after)["invites"][1]["code"], "WITHROLE");
    EXPECT_EQ((*after)["invites"][1]["role_id"], nullptr);

    auto refused = t.list(t.member);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), denied());

    // Listing writes no audit row.
    EXPECT_EQ(t.audit_rows(),
              std::to_string(t.moderator) + "|invite.create|invite:" + code + "|\n");
}

TEST(InviteDelete, NormalisesTheCodeAndChecksWhoseInviteItIs) {
    Invites t;
    t.add_invite("MODR2345", t.moderator, 1);
    t.add_invite("MODR6789", t.moderator, 2);
    t.add_invite("ADMN2345", t.admin, 3);
    t.add_invite("NOCREATR", std::nullopt, 4);
    t.add_invite("MEMB2345", t.member, 5);
    // Cuts off the line break, as the code goes into a request and into the final comparison.
    const std::string setup = t.setup_code().substr(0, 12);
    struct Case {
        const char* name;
        std::int64_t who;
        json d;
        std::optional<ApiError> error;  // an empty message stands for any BAD_REQUEST
        std::string gone;               // the stored code the success removes
    };
    const ApiError none = error::not_found("Einladung");
    // The order matters. MODR2345 must be deleted before the case that looks for it again, and
    // MEMB2345 and NOCREATR are first refused to one caller and later deleted by another. The
    // set-up invite is answered as not found even for the owner, just like an unknown code.
    const Case cases[] = {
        {"lower case and padded",
         t.moderator,
         {{"code", " \t\u00a0modr2345\u3000 "}},
         {},
         "MODR2345"},
        {"again after it is gone", t.moderator, {{"code", "MODR2345"}}, none, ""},
        {"array form", t.moderator, json::array({"Modr6789"}), {}, "MODR6789"},
        {"someone else's", t.moderator, {{"code", "ADMN2345"}}, denied(), ""},
        {"one without creator", t.moderator, {{"code", "NOCREATR"}}, denied(), ""},
        {"own invite without CREATE_INVITES", t.member, {{"code", "MEMB2345"}}, denied(), ""},
        {"inner white space stays", t.admin, {{"code", "ADMN 2345"}}, none, ""},
        {"the set-up invite", t.owner, {{"code", setup}}, none, ""},
        {"unknown", t.owner, {{"code", "ZZZZ2345"}}, none, ""},
        {"missing code", t.owner, json::object(), ApiError{}, ""},
        {"administrator deletes another's", t.admin, {{"code", "MEMB2345"}}, {}, "MEMB2345"},
        {"owner deletes one without creator", t.owner, {{"code", "nocreatr"}}, {}, "NOCREATR"},
    };
    // Collects the expected audit text. Only successful deletions add a line, so a row written for
    // a refusal would break the comparison at the end.
    std::string audit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = t.count("invites");
        auto r = t.remove(c.who, c.d);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            if (c.error->message.empty()) {
                EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
            } else {
                EXPECT_EQ(r.error(), *c.error);
            }
            EXPECT_EQ(t.count("invites"), before);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, json::object());
        EXPECT_EQ(t.shell("SELECT count(*) FROM invites WHERE code='" + c.gone + "'"), "0\n");
        // The audit row must name the stored form of the code: a request for "nocreatr" is
        // recorded as invite:NOCREATR.
        audit += std::to_string(c.who) + "|invite.delete|invite:" + c.gone + "|\n";
    }
    EXPECT_EQ(t.audit_rows(), audit);
    // The set-up code is random, so list the fixed code first whatever it sorts as.
    EXPECT_EQ(t.shell("SELECT code FROM invites ORDER BY owner_setup, code"),
              "ADMN2345\n" + setup + "\n");
}

// The tests above pass the handlers by address. Here they come from the router's table, so an
// operation tied to the wrong handler would show up.
TEST(InviteDelete, OpsAreRoutedToTheInviteHandlers) {
    Invites t;
    auto& c = *t.clients.at(t.owner);
    auto made = t.run(c, router::handler_for(router::Op::InviteCreate), {{"max_uses", 2}});
    ASSERT_TRUE(made.has_value());
    auto listed = t.run(c, router::handler_for(router::Op::InviteList), nullptr);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)["invites"][0]["code"], (*made)["code"]);
    auto gone =
        t.run(c, router::handler_for(router::Op::InviteDelete), {{"code", (*made)["code"]}});
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(t.invites_created(), "0\n");
}

TEST(InviteCode, Normalisation) {
    // The no-break, em and ideographic spaces take several bytes in UTF-8, so trimming has to
    // recognise whole characters. Space inside the code is kept, and blank input becomes an empty
    // string, not an error.
    const std::pair<std::string, std::string> cases[] = {
        {"abcd2345", "ABCD2345"},
        {"  AbCd2345\n", "ABCD2345"},
        {"\u2003\u00a0abc\u3000", "ABC"},
        {"äbc", "äBC"},  // only ASCII letters change
        {"a b", "A B"},
        {" \t ", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(ops_admin::normalise_invite_code(in), want) << in;
}

// The cache is filled by hand and no database takes part, so a role counts as existing only when
// it has an entry here.
TEST(FindRole, FindsCachedRolesOnly) {
    AccessCache cache;
    cache.roles[7] = RoleAccess{perms::CREATE_INVITES, 12};
    auto r = ops_admin::find_role(cache, 7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->permissions, perms::CREATE_INVITES);
    EXPECT_EQ(r->position, 12);
    auto missing = ops_admin::find_role(cache, 8);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), error::make(ErrorKind::NotFound, "Rolle nicht gefunden"));
}

namespace live {

using testing::https_request;
using testing::TestServer;
using bverb = boost::beast::http::verb;

// Uses EXPECT because the function gives back a value. Parsing with exceptions off turns a body
// that is not JSON into a discarded value instead of throwing.
json register_user(TestServer& s, const json& body) {
    auto r = https_request(s.port(), bverb::post, "/api/v1/auth/register", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
}

// The owner's invite admits a second member over HTTPS, who then counts as one use.
TEST(InviteLive, SecondMemberRegistersWithTheOwnersInvite) {
    TestServer server([](config::Config& c) { c.public_host = "127.0.0.1"; });
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.running().setup_code.has_value());
    auto owner = register_user(server, {{"username", "olga"},
                                        {"password", "passwort123"},
                                        {"invite", *server.running().setup_code}});
    const std::int64_t owner_id = owner["user"]["id"];
    // Brings the access cache up to date with the newly registered owner before the handler is
    // called directly below.
    auto reloaded = server.runtime().await(lib::reload_access_cache(server.state()));
    ASSERT_TRUE(reloaded.has_value());

    // Stands in for a logged-in socket: the handlers are called with it directly, without a
    // WebSocket session. It lives to the end of the test and await blocks, so it outlasts the
    // calls that use it.
    ws::Connection conn;
    conn.state = server.running().state;
    conn.user_id = owner_id;
    conn.conn_id = 1;
    auto made = server.runtime().await(ops_admin::create_invite(conn, {{"max_uses", 2}}));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const std::string code = (*made)["code"];
    EXPECT_TRUE(is_invite_code(code));
    EXPECT_EQ((*made)["link"], (json{{"fingerprint", *server.running().fingerprint},
                                     {"host", "127.0.0.1"},
                                     {"port", server.state().config.port},
                                     {"tls", true}}));
    // The link takes its port from the configuration, so that must be the port the server really
    // listens on.
    EXPECT_EQ(server.state().config.port, server.port());

    std::string typed = "  " + code + " ";
    // Padding and small letters show that registration normalises the code as well. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto second = register_user(
        server, {{"username", "zweiter"}, {"password", "passwort123"}, {"invite", typed}});
    EXPECT_EQ(second["user"]["username"], "zweiter");
    // One of the two allowed uses is taken by the second member.
    EXPECT_EQ(server.sql("SELECT uses, max_uses FROM invites WHERE code='" + code + "'"), "1|2\n");
    EXPECT_EQ(server.sql("SELECT status FROM users WHERE username='zweiter'"), "active\n");

    auto listed = server.runtime().await(ops_admin::list_invites(conn, nullptr));
    ASSERT_TRUE(listed.has_value());
    // Just the new invite: the set-up invite the owner registered with does not appear.
    ASSERT_EQ((*listed)["invites"].size(), 1u);
    EXPECT_EQ((*listed)["invites"][0]["uses"], 1);
}

}  // namespace live

}  // namespace
}  // namespace kestrum
