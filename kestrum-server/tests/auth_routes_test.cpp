// Registration, login and logout against a running server, with the rows they leave behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "api/http/http.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "hub/hub.hpp"
#include "move_between.hpp"
#include "server_fixture.hpp"
#include "storage/auth.hpp"
#include "storage/db.hpp"
#include "storage/store.hpp"

namespace kestrum {
namespace {

using testing::https_request;
using testing::TestServer;
using bverb = boost::beast::http::verb;
using nlohmann::json;

// One parsed reply. code() and msg() give an empty string when the body has no "error" member,
// which lets the case tables use an empty code for success. An empty code means no more than that,
// so tests that care also check the status or the body.
struct Answer {
    int status = 0;
    json body;
    std::string code() const { return body.contains("error") ? body["error"]["code"] : ""; }
    std::string msg() const { return body.contains("error") ? body["error"]["msg"] : ""; }
};

// Takes the body as raw text, so tests can send duplicate keys, positional arrays and text that
// isn't JSON at all.
Answer post(TestServer& s, const std::string& path, const std::string& body,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = https_request(s.port(), bverb::post, path, body, headers);
    Answer a;
    a.status = r.status;
    // With exceptions turned off, an unreadable reply becomes a discarded value instead of ending
    // the test. contains() is false on it, so code() is then empty.
    a.body = json::parse(r.body, nullptr, false);
    return a;
}

Answer post_json(TestServer& s, const std::string& path, const json& body) {
    return post(s, path, body.dump());
}

// Changes the mode on a running server. The settings are replaced as a whole, so the current ones
// are copied first and the rest keep their values.
void set_mode(TestServer& s, RegistrationMode mode) {
    auto settings = lib::settings_snapshot(s.state());
    settings.registration_mode = mode;
    lib::replace_settings(s.state(), settings);
}

// Upper-case digits, because the result is compared with SQLite's hex(), which writes upper case.
// The high half of a byte comes first: 0x3F gives "3" and then "F".
std::string hex(const auth::TokenHash& h) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : h) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// A registered connection as the WebSocket session would make it.
struct FakeConn {
    TestServer& server;
    hub::OutboxReceiver rx;
    std::shared_ptr<hub::KickSignal> kick;
    std::uint64_t id = 0;

    // Keeps the receiving end of the outbox and hands the sending end to the hub, so the test
    // reads exactly what the hub queued for this connection. The kick signal is shared with the
    // hub, so a test can see it being raised.
    FakeConn(TestServer& s, std::int64_t user_id, const auth::TokenHash& token_hash)
        : server(s), kick(std::make_shared<hub::KickSignal>(s.runtime().executor())) {
        auto box = hub::make_outbox(s.runtime().executor());
        rx = std::move(box.receiver);
        id = hub::register_conn(s.state().hub, user_id, boost::asio::ip::make_address("127.0.0.1"),
                                token_hash, std::move(box.sender), kick, "online")
                 .conn_id;
    }
    // Unregistering needs the hub, so a FakeConn must be declared after its TestServer and thereby
    // be destroyed before it.
    ~FakeConn() { hub::unregister_conn(server.state().hub, id); }

    // Takes what is queued now without waiting, and leaves the outbox empty. A later call
    // therefore returns only what arrived in between.
    std::vector<hub::Outbound> drain() {
        std::vector<hub::Outbound> out;
        while (auto item = rx.try_receive()) out.push_back(std::move(*item));
        return out;
    }
};

// Returns the "d" payload of the text frames whose "ev" matches, in queue order. Items of another
// kind, such as a Close, are skipped.
std::vector<json> events_named(const std::vector<hub::Outbound>& items, const std::string& ev) {
    std::vector<json> out;
    for (const auto& item : items) {
        if (const auto* t = std::get_if<hub::Text>(&item)) {
            auto j = json::parse(*t->frame);
            if (j["ev"] == ev) out.push_back(j["d"]);
        }
    }
    return out;
}

// The query result ends in a newline, at which stoll stops. An unknown name gives an empty result,
// and stoll then throws.
std::int64_t role_id(TestServer& s, const std::string& name) {
    return std::stoll(s.sql("SELECT id FROM roles WHERE name='" + name + "'"));
}

// Stores an invite in any state a test needs. An absent expiry or maximum means no such limit, and
// expires_at is an absolute time in milliseconds. The code is stored as given, so pass it in upper
// case if it is to be found from lower-case input.
void insert_invite(TestServer& s, const std::string& code, std::optional<std::int64_t> expires_at,
                   std::optional<std::int64_t> max_uses, std::int64_t uses,
                   std::optional<std::int64_t> role, bool owner_setup) {
    auto work = [&](db::Sql& c) -> Result<void> {
        // The insert takes no use count, so the update after it sets one. That is how an invite
        // can start out used up.
        TRY(store::insert_invite(c, code, std::nullopt, expires_at, max_uses, role, owner_setup));
        TRY(c.execute("UPDATE invites SET uses=?2 WHERE code=?1", code, uses));
        return {};
    };
    // The call is awaited, so the row is there before the next request goes out. A failed ASSERT
    // leaves this helper only; the calling test carries on.
    ASSERT_TRUE(s.runtime().await(db::call(s.state().db, std::move(work))));
}

// The kinds of invite a case can present. The trace prints the kind as a number in this order,
// from 0 for None to 6 for OwnerSetup, so "invite 3" in a failure means Expired.
enum class Inv { None, Ordinary, WithRole, Expired, ExpiresNow, UsedUp, OwnerSetup };

// One row of the matrix: the mode and the invite going in, then the reply and the stored rows that
// must come out. Refused cases leave user, roles and audit empty, which the checks read as
// "nothing was stored".
struct MatrixCase {
    RegistrationMode mode;
    Inv invite;
    int status;
    std::string code;  // error code; empty for success
    std::string msg;
    std::string user;  // "status|is_owner" of the stored row, empty when none
    std::string roles;
    bool session;
    std::string audit;  // action|detail
};

// Holds the database clock at one moment for a test.
struct FrozenDbClock {
    // The member is set before the body runs, and the lambda copies its value, so the installed
    // clock doesn't refer to this object.
    FrozenDbClock() : at(db::now_ms()) {
        db::set_clock_for_testing([t = at] { return t; });
    }
    // The empty function takes the fixed clock away again, so that later tests in the same process
    // see time move.
    ~FrozenDbClock() { db::set_clock_for_testing({}); }
    std::int64_t at;
};

// All cases share one server, so each gets its own user name and invite code. The raised burst
// keeps the many requests from one address from being refused as RATE_LIMITED, which the default
// burst of 10 would do.
TEST(Registration, ModeAndInviteMatrix) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    // An invite that expires at this very moment is still good.
    FrozenDbClock frozen;
    ASSERT_TRUE(server.running().setup_code);
    using M = RegistrationMode;
    // Expected when no invite is given, in closed mode as well as in invite mode. kClosed is for
    // closed mode with a good invite that doesn't set up an owner. A used-up invite gets the same
    // text as an expired one.
    const std::string kOnlyInvite = "Registrierung nur mit Einladung möglich";
    const std::string kClosed = "Registrierung ist geschlossen";
    const std::string kExpired = "Einladung ist abgelaufen";
    // In closed mode a good ordinary invite is refused with 403 but an expired one with 400, so
    // the invite must be judged before the mode is. An owner set-up invite gets through in each
    // mode, and in approval mode a good invite skips the waiting state. Keep the first row first:
    // the loop gives the seeded code to case 1.
    const MatrixCase cases[] = {
        // The first owner case uses the seeded set-up code.
        {M::Closed, Inv::OwnerSetup, 200, "", "", "active|1", "Administrator", true,
         "owner.setup|active"},
        {M::Closed, Inv::None, 403, "REGISTRATION_CLOSED", kOnlyInvite, "", "", false, ""},
        {M::Closed, Inv::Ordinary, 403, "REGISTRATION_CLOSED", kClosed, "", "", false, ""},
        {M::Closed, Inv::WithRole, 403, "REGISTRATION_CLOSED", kClosed, "", "", false, ""},
        {M::Closed, Inv::Expired, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Closed, Inv::UsedUp, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Invite, Inv::None, 403, "REGISTRATION_CLOSED", kOnlyInvite, "", "", false, ""},
        {M::Invite, Inv::Ordinary, 200, "", "", "active|0", "Mitglied", true,
         "user.register|active"},
        {M::Invite, Inv::WithRole, 200, "", "", "active|0", "Moderator", true,
         "user.register|active"},
        {M::Invite, Inv::Expired, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Invite, Inv::ExpiresNow, 200, "", "", "active|0", "Mitglied", true,
         "user.register|active"},
        {M::Invite, Inv::UsedUp, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Invite, Inv::OwnerSetup, 200, "", "", "active|1", "Administrator", true,
         "owner.setup|active"},
        {M::Approval, Inv::None, 200, "", "", "pending|0", "", false, "user.register|pending"},
        {M::Approval, Inv::Ordinary, 200, "", "", "active|0", "Mitglied", true,
         "user.register|active"},
        {M::Approval, Inv::WithRole, 200, "", "", "active|0", "Moderator", true,
         "user.register|active"},
        {M::Approval, Inv::Expired, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Approval, Inv::UsedUp, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Approval, Inv::OwnerSetup, 200, "", "", "active|1", "Administrator", true,
         "owner.setup|active"},
        {M::Open, Inv::None, 200, "", "", "active|0", "Mitglied", true, "user.register|active"},
        {M::Open, Inv::Ordinary, 200, "", "", "active|0", "Mitglied", true, "user.register|active"},
        {M::Open, Inv::WithRole, 200, "", "", "active|0", "Moderator", true,
         "user.register|active"},
        {M::Open, Inv::Expired, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Open, Inv::UsedUp, 400, "INVALID_INVITE", kExpired, "", "", false, ""},
        {M::Open, Inv::OwnerSetup, 200, "", "", "active|1", "Administrator", true,
         "owner.setup|active"},
    };
    // Looked up by name, since the id is whatever the database assigned when the role was created.
    const auto moderator = role_id(server, "Moderator");
    const auto setup_file = server.dir() / "setup-code.txt";
    // The file must exist now, or its absence after the first case would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(setup_file));
    // Someone already connected sees every new active member.
    FakeConn watcher(server, 999, auth::hash_token("watcher"));

    int n = 0;
    for (const auto& c : cases) {
        ++n;
        const std::string name = "user" + std::to_string(n);
        SCOPED_TRACE(name + " mode " + std::string(settings::registration_mode_text(c.mode)) +
                     " invite " + std::to_string(static_cast<int>(c.invite)));
        // Set anew for each case, because the mode stays in the server from one case to the next.
        set_mode(server, c.mode);
        std::string code = "CODE" + std::to_string(n);
        const std::int64_t now = db::now_ms();
        switch (c.invite) {
            case Inv::None:
                break;
            case Inv::Ordinary:
                // Good for another minute, with 0 of 5 uses spent, so neither limit can be the
                // reason for a refusal.
                insert_invite(server, code, now + 60000, 5, 0, std::nullopt, false);
                break;
            case Inv::WithRole:
                insert_invite(server, code, std::nullopt, std::nullopt, 0, moderator, false);
                break;
            case Inv::Expired:
                // One millisecond past its expiry. Together with ExpiresNow, which uses now
                // itself, this pins the boundary: now is accepted, now - 1 is not. Both depend on
                // the frozen clock, as real time would move on before the request arrives.
                insert_invite(server, code, now - 1, std::nullopt, 0, std::nullopt, false);
                break;
            case Inv::ExpiresNow:
                insert_invite(server, code, now, std::nullopt, 0, std::nullopt, false);
                break;
            case Inv::UsedUp:
                // Two uses allowed and two made; there is no expiry, so the count alone must
                // refuse it.
                insert_invite(server, code, std::nullopt, 2, 2, std::nullopt, false);
                break;
            case Inv::OwnerSetup:
                // The seeded code can be spent once, and the first case spends it. Later owner
                // cases insert a set-up invite of their own.
                if (n == 1) {
                    code = *server.running().setup_code;
                } else {
                    insert_invite(server, code, std::nullopt, std::nullopt, 0, std::nullopt, true);
                }
                break;
        }
        // The blanks around the device name must be gone from the stored session, which is
        // compared with "Laptop" below.
        json body = {{"username", name}, {"password", "passwort123"}, {"device", " Laptop "}};
        // Invites are found in any letter case and with blanks around them.
        std::string given = code;
        // The cast to unsigned char is needed because tolower is undefined for negative values.
        // CODE7 is sent as "code7" with blanks around it.
        for (auto& ch : given) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Without an invite the field is sent as null rather than left out, and null must count as
        // no invite.
        body["invite"] = c.invite == Inv::None ? json(nullptr) : json("  " + given + " ");
        auto a = post_json(server, "/api/v1/auth/register", body);

        EXPECT_EQ(a.status, c.status) << a.body.dump();
        EXPECT_EQ(a.code(), c.code);
        if (!c.code.empty()) {
            EXPECT_EQ(a.msg(), c.msg);
        }
        // The query helper ends each row with a newline and returns an empty string for no rows,
        // so a new owner reads "active|1\n" and a refused name reads "".
        const std::string row =
            server.sql("SELECT status || '|' || is_owner FROM users WHERE username='" + name + "'");
        EXPECT_EQ(row, c.user.empty() ? "" : c.user + "\n");
        const std::string id = server.sql("SELECT id FROM users WHERE username='" + name + "'");
        // Cuts the newline off the id. When no user was stored, -1 stands in and matches no row,
        // so the queries below run unchanged and must find nothing.
        const std::string uid = id.empty() ? "-1" : id.substr(0, id.size() - 1);
        // group_concat without a matching row still yields one row holding NULL, so a user without
        // roles gives "\n" and not an empty string.
        EXPECT_EQ(server.sql("SELECT group_concat(r.name) FROM user_roles ur JOIN roles r ON "
                             "r.id = ur.role_id WHERE ur.user_id=" +
                             uid),
                  c.roles + "\n");
        EXPECT_EQ(server.sql("SELECT count(*) FROM sessions WHERE user_id=" + uid),
                  c.session ? "1\n" : "0\n");
        // The expected row is put together from the case and the new id: "user.register|active"
        // for user 7 becomes "user.register|user:7|active\n". It is read once without polling, so
        // the row must be stored by the time the reply arrives.
        EXPECT_EQ(server.sql("SELECT action || '|' || target || '|' || detail FROM audit_log "
                             "WHERE actor_id=" +
                             uid),
                  c.audit.empty() ? ""
                                  : c.audit.substr(0, c.audit.find('|')) + "|user:" + uid + "|" +
                                        c.audit.substr(c.audit.find('|') + 1) + "\n");

        // The invite's own row: uses counted only on success, the set-up invite consumed.
        const std::string uses = server.sql("SELECT uses FROM invites WHERE code='" + code + "'");
        switch (c.invite) {
            case Inv::Ordinary:
            case Inv::WithRole:
            case Inv::ExpiresNow:
                // In closed mode even a good invite is refused, and the refusal must not cost it a
                // use.
                EXPECT_EQ(uses, c.status == 200 ? "1\n" : "0\n");
                break;
            case Inv::Expired:
                EXPECT_EQ(uses, "0\n");
                break;
            case Inv::UsedUp:
                EXPECT_EQ(uses, "2\n");
                break;
            case Inv::OwnerSetup:
                // An empty result means the row is gone. A set-up invite is deleted on success
                // instead of having its uses counted up.
                EXPECT_EQ(uses, "");
                break;
            case Inv::None:
                break;
        }

        // Drained for refused cases too, so that an unexpected event is pinned to the case that
        // caused it and can't show up in the next one.
        auto seen = events_named(watcher.drain(), "member.updated");
        if (c.status == 200) {
            ASSERT_TRUE(a.body.contains("user"));
            EXPECT_EQ(a.body["user"]["username"], name);
            if (c.session) {
                ASSERT_TRUE(a.body.contains("token"));
                const std::string token = a.body["token"];
                EXPECT_EQ(token.size(), 43u);
                EXPECT_FALSE(a.body.contains("pending"));
                // The session row holds a hash of the token and not the token itself, so the hash
                // of what the client received is compared.
                EXPECT_EQ(server.sql("SELECT hex(token_hash) || '|' || device FROM sessions "
                                     "WHERE user_id=" +
                                     uid),
                          hex(auth::hash_token(token)) + "|Laptop\n");
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0]["username"], name);
            } else {
                // A pending account is a success without a session: status 200, a pending flag and
                // no token. Connected members hear nothing, as it isn't an active member yet.
                EXPECT_EQ(a.body["pending"], true);
                EXPECT_FALSE(a.body.contains("token"));
                EXPECT_TRUE(seen.empty());
            }
        } else {
            EXPECT_TRUE(seen.empty());
        }
        // The second try gets "ungültig" and not "abgelaufen" because the invite's row no longer
        // exists. The server is still in closed mode here, so this also shows that an unknown code
        // is reported before the mode is considered.
        if (n == 1) {
            EXPECT_FALSE(std::filesystem::exists(setup_file));
            // The spent set-up code is unknown from now on.
            auto again =
                post_json(server, "/api/v1/auth/register",
                          {{"username", "zweiter"}, {"password", "passwort123"}, {"invite", code}});
            EXPECT_EQ(again.code(), "INVALID_INVITE");
            EXPECT_EQ(again.msg(), "Einladung ist ungültig");
        }
    }
}

// The string constructor can only repeat a single char, and "ä" is two bytes in UTF-8. Repeating
// it 100 times gives 200 bytes.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Bodies are written as raw text because several could not be built from a json object: a repeated
// key, positional arrays and plain words. The cases run in order on one server, and names that
// were accepted stay taken.
TEST(Registration, RefusalsBeforeHashingAndNameRules) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    set_mode(server, RegistrationMode::Open);
    // Anna must exist first, so that "ANNA" further down is refused as the same name in another
    // letter case.
    ASSERT_EQ(post_json(server, "/api/v1/auth/register",
                        {{"username", "Anna"}, {"password", "passwort123"}})
                  .status,
              200);
    const std::string kLen = "Benutzername muss 2 bis 32 Zeichen lang sein";
    const std::string kChars =
        "Benutzername darf nur Buchstaben, Ziffern, '_', '-' und '.' enthalten";
    const std::string kBegin = "Benutzername darf nicht mit '.' oder '-' beginnen";
    const std::string kTaken = "Benutzername ist bereits vergeben";
    // One request body with its expected outcome. For an accepted body, stored is the user name
    // after trimming.
    struct Case {
        std::string body;
        std::string code;  // empty: accepted
        std::string msg;   // or the message prefix for BAD_REQUEST
        std::string stored;
    };
    const std::string pw = R"("password":"passwort123")";
    // Names of 1 and 33 characters sit just outside the range of 2 to 32. Names beginning with
    // "geloescht-" are reported as taken in any letter case, though no such user exists. An array
    // fills username, password, invite and device by position: two elements are too few, and three
    // with a null invite will do. A null device is refused, while a null invite is not.
    const Case cases[] = {
        {R"({"username":"  bob.  ",)" + pw + "}", "", "", "bob."},
        {R"({"username":"_x",)" + pw + "}", "", "", "_x"},
        {R"({"username":"a",)" + pw + "}", "VALIDATION", kLen, ""},
        {R"({"username":")" + std::string(33, 'a') + "\"," + pw + "}", "VALIDATION", kLen, ""},
        {R"({"username":"a b",)" + pw + "}", "VALIDATION", kChars, ""},
        {R"({"username":"José",)" + pw + "}", "VALIDATION", kChars, ""},
        {R"({"username":".ab",)" + pw + "}", "VALIDATION", kBegin, ""},
        {R"({"username":"-ab",)" + pw + "}", "VALIDATION", kBegin, ""},
        {R"({"username":"ANNA",)" + pw + "}", "USERNAME_TAKEN", kTaken, ""},
        {R"({"username":"geloescht-12",)" + pw + "}", "USERNAME_TAKEN", kTaken, ""},
        {R"({"username":"GeLoescht-x",)" + pw + "}", "USERNAME_TAKEN", kTaken, ""},
        {R"({"username":"carl","password":"kurz"})", "VALIDATION",
         "Passwort muss mindestens 8 Zeichen lang sein", ""},
        {R"({"username":"carl","password":"äöüäöüäö"})", "", "", "carl"},
        {R"({"username":"dora","password":")" + std::string(257, 'x') + "\"}", "VALIDATION",
         "Passwort ist zu lang", ""},
        // 257 bytes in 157 characters: the byte count decides.
        {R"({"username":"dora","password":")" + repeat("ä", 100) + std::string(57, 'x') + "\"}",
         "VALIDATION", "Passwort ist zu lang", ""},
        {R"({"username":"emil","password":"passwort123","device":null})", "BAD_REQUEST",
         "Ungültige Anfrage: ", ""},
        {R"({"username":"emil","username":"x","password":"passwort123"})", "BAD_REQUEST",
         "Ungültige Anfrage: ", ""},
        {R"(["emil","passwort123"])", "BAD_REQUEST",
         "Ungültige Anfrage: invalid length 2, expected struct RegisterReq with 4 elements", ""},
        {R"(["fritz","passwort123",null])", "", "", "fritz"},
        {R"(["gert","passwort123","  ","Handy"])", "", "", "gert"},
        {"nicht json", "BAD_REQUEST", "Ungültige Anfrage: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        auto a = post(server, "/api/v1/auth/register", c.body);
        EXPECT_EQ(a.code(), c.code) << a.body.dump();
        if (c.code.empty()) {
            EXPECT_EQ(a.body["user"]["username"], c.stored);
        } else if (c.code == "BAD_REQUEST") {
            // Only the beginning is compared, since the text after it depends on what was wrong
            // with the body.
            EXPECT_TRUE(a.msg().starts_with(c.msg)) << a.msg();
        } else {
            EXPECT_EQ(a.msg(), c.msg);
        }
    }
    // Gert's array had a blank invite third and "Handy" fourth, so this shows that the fourth
    // element is the device.
    EXPECT_EQ(server.sql("SELECT device FROM sessions s JOIN users u ON u.id=s.user_id WHERE "
                         "u.username='gert'"),
              "Handy\n");
    // Modes that need an invite refuse an empty or blank one before any hashing.
    set_mode(server, RegistrationMode::Invite);
    const auto before = server.sql("SELECT count(*) FROM users");
    // An empty string, blanks around a tab, and null. The doubled backslash puts a JSON escape
    // into the body, which the server decodes to a tab. Name and password are valid, so the
    // missing invite is the sole reason to refuse.
    for (std::string invite : {"\"\"", "\" \\t \"", "null"}) {
        auto a = post(server, "/api/v1/auth/register",
                      R"({"username":"hans","password":"passwort123","invite":)" + invite + "}");
        EXPECT_EQ(a.msg(), "Registrierung nur mit Einladung möglich");
    }
    // The count stays the same, so none of the three attempts left a user behind.
    EXPECT_EQ(server.sql("SELECT count(*) FROM users"), before);
}

// The new owner must get the role with the highest position among those carrying the administrator
// bit, 1073741824. If there is no such role, the owner account is still created, just without a
// role.
TEST(Registration, OwnerGetsTheHighestAdministratorRoleOrNone) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    set_mode(server, RegistrationMode::Closed);
    // Chef's value is the administrator bit plus 1, so the role must be found by testing the bit
    // and not by comparing the whole number. At position 50 Chef stands above Tief at 5.
    server.sql(
        "INSERT INTO roles (name, permissions, position) VALUES ('Chef', 1073741825, 50), "
        "('Tief', 1073741824, 5)");
    struct Case {
        std::string before;  // SQL run first
        std::string roles;
    };
    // The first statement changes nothing. The second removes all roles with the administrator bit
    // for good, so it has to come last.
    const Case cases[] = {
        {"SELECT 1", "Chef"},
        {"DELETE FROM roles WHERE permissions & 1073741824", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "chef" + std::to_string(++n);
        SCOPED_TRACE(name);
        server.sql(c.before);
        insert_invite(server, "OWNER" + std::to_string(n), std::nullopt, std::nullopt, 0,
                      std::nullopt, true);
        auto a = post_json(server, "/api/v1/auth/register",
                           {{"username", name},
                            {"password", "passwort123"},
                            {"invite", "owner" + std::to_string(n)}});
        ASSERT_EQ(a.status, 200) << a.body.dump();
        // Ownership is a column of its own and is set in both cases, with or without a role.
        EXPECT_EQ(server.sql("SELECT is_owner FROM users WHERE username='" + name + "'"), "1\n");
        EXPECT_EQ(server.sql("SELECT group_concat(r.name) FROM user_roles ur JOIN roles r ON "
                             "r.id = ur.role_id JOIN users u ON u.id = ur.user_id WHERE "
                             "u.username='" +
                             name + "'"),
                  c.roles + "\n");
    }
}

// Creates an active account through the route (open mode) and returns its token.
std::string register_user(TestServer& s, const std::string& name, const std::string& pw) {
    // The server stays in open mode afterwards; a test that needs another mode has to set it
    // again.
    set_mode(s, RegistrationMode::Open);
    auto a = post_json(s, "/api/v1/auth/register", {{"username", name}, {"password", pw}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    // The EXPECT above doesn't stop the test, so an object without a token gives an empty string
    // here instead of throwing.
    return a.body.value("token", "");
}

// An unknown name must cost one password verification, just as a wrong password does, and get the
// same reply. Otherwise the time taken or the text would tell a caller which names exist.
TEST(Login, OneVerificationPerAttemptAndTheSameAnswer) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    register_user(server, "Anna", "richtig-123");
    // Added after Anna was registered, so the sink holds the events of the login attempts and none
    // from the set-up.
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);

    struct Case {
        std::string username;
        std::string password;
        bool ok;
    };
    // The last name differs from "Anna" in letter case and has blanks around it, yet must find the
    // account. The reply shows the name as stored.
    const Case cases[] = {
        {"niemand", "richtig-123", false},  // the first unknown name also makes the decoy hash
        {"niemand2", "richtig-123", false},
        {"Anna", "falsch-1234", false},
        {"  aNNa ", "richtig-123", true},
    };
    std::vector<json> failures;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username);
        // The counter keeps running across attempts, so the difference is compared. Making the
        // decoy hash must not count as a verification, or the first case would give 2.
        const auto before = auth::verification_count();
        auto a = post_json(server, "/api/v1/auth/login",
                           {{"username", c.username}, {"password", c.password}});
        EXPECT_EQ(auth::verification_count() - before, 1u);
        if (c.ok) {
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.body["token"].get<std::string>().size(), 43u);
            EXPECT_EQ(a.body["user"]["username"], "Anna");
        } else {
            failures.push_back(a.body);
            EXPECT_EQ(a.status, 401);
        }
    }
    // Whole bodies are compared, so any extra field that differs between an unknown name and a
    // wrong password is noticed.
    for (const auto& f : failures) EXPECT_EQ(f, failures.front());
    EXPECT_EQ(failures.front()["error"]["code"], "INVALID_CREDENTIALS");
    EXPECT_EQ(failures.front()["error"]["msg"], "Benutzername oder Passwort falsch");
    auto warned = sink->find("failed login", "kestrum_server::http");
    // Events come in the order of the attempts, so index 2 is the wrong password for Anna.
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(warned[2].level, log::Level::Warn);
    EXPECT_EQ(log::render_line(warned[2]), "failed login username=Anna ip=127.0.0.1");
    // Looks through all captured events, not just the warnings, and fails if a password, right or
    // wrong, shows up in any of them.
    for (const auto& e : sink->events()) {
        EXPECT_EQ(log::render_line(e).find("richtig-123"), std::string::npos);
        EXPECT_EQ(log::render_line(e).find("falsch-1234"), std::string::npos);
    }
    // One success gives one "login" event; the three "failed login" events must not be counted
    // here.
    EXPECT_EQ(sink->find("login", "kestrum_server::http").size(), 1u);
    // The sink would otherwise stay registered and go on collecting during later tests.
    log::remove_sink(sink);
}

// A ban or a pending state may be told only to someone who knows the password. With a wrong one,
// the banned and the pending account answer just as any failed login does.
TEST(Login, AccountStatusOnlyAfterACorrectPassword) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    register_user(server, "bert", "passwort-b");
    register_user(server, "carla", "passwort-c");
    register_user(server, "dora", "passwort-d");
    // Set directly in the database, because registering in open mode makes active accounts.
    server.sql("UPDATE users SET status='banned' WHERE username='bert'");
    server.sql("UPDATE users SET status='pending' WHERE username='carla'");
    server.sql("UPDATE users SET status='deleted' WHERE username='dora'");
    // Taken after the three registrations, each of which opened a session. An unchanged count at
    // the end means no login added one.
    const auto sessions = server.sql("SELECT count(*) FROM sessions");
    struct Case {
        std::string user, pw, code, msg;
    };
    const std::string kBad = "Benutzername oder Passwort falsch";
    // The deleted account is refused as bad credentials even with its right password, so its
    // former existence isn't revealed.
    const Case cases[] = {
        {"bert", "falsch-xyz", "INVALID_CREDENTIALS", kBad},
        {"bert", "passwort-b", "ACCOUNT_BANNED", "Konto ist gesperrt"},
        {"carla", "falsch-xyz", "INVALID_CREDENTIALS", kBad},
        {"carla", "passwort-c", "ACCOUNT_PENDING", "Konto wartet auf Freischaltung"},
        {"dora", "passwort-d", "INVALID_CREDENTIALS", kBad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " " + c.pw);
        auto a =
            post_json(server, "/api/v1/auth/login", {{"username", c.user}, {"password", c.pw}});
        EXPECT_EQ(a.code(), c.code);
        EXPECT_EQ(a.msg(), c.msg);
    }
    EXPECT_EQ(server.sql("SELECT count(*) FROM sessions"), sessions) << "nothing stored";
}

// A move made while the password is being checked, right after the login looked at the
// account: a new password, a ban or a kick ends every session, and the login makes no new one.
TEST(Login, AMoveMadeWhileThePasswordIsCheckedWins) {
    // A real hash of a different password, made once before the loop, since hashing is slow on
    // purpose.
    const auto replaced = auth::hash_password("neues-passwort");
    ASSERT_TRUE(replaced);
    struct Case {
        std::string name, move, code, msg;
    };
    const Case cases[] = {
        {"password replaced", "UPDATE users SET password_hash='" + *replaced + "' WHERE id={}",
         "INVALID_CREDENTIALS", "Benutzername oder Passwort falsch"},
        {"banned", "UPDATE users SET status='banned' WHERE id={}", "ACCOUNT_BANNED",
         "Konto ist gesperrt"},
        {"kicked", "UPDATE users SET status='pending' WHERE id={}", "ACCOUNT_PENDING",
         "Konto wartet auf Freischaltung"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, as the move changes the account and its sessions.
        TestServer server([](config::Config& cfg) { cfg.limits.auth_burst = 1000; });
        ASSERT_TRUE(server.ok());
        register_user(server, "anna", "richtig-123");
        const auto id = server.scalar("SELECT id FROM users WHERE username='anna'");
        // The first text names the login's lookup, the statement after which the move is made. The
        // move also deletes the user's sessions, as a real password change, ban or kick would. The
        // id replaces each {} in the SQL.
        testing::MoveInBetween move{
            "password_hash FROM users WHERE username=?1",
            testing::with_id(c.move + "; DELETE FROM sessions WHERE user_id={}", id), true};
        // Set only now, so that neither the registration nor the id query above can trigger the
        // move.
        ASSERT_TRUE(server.with_db([&](db::Sql& sql) -> Result<void> {
            testing::watch(sql, move);
            return {};
        }));
        auto a = post_json(server, "/api/v1/auth/login",
                           {{"username", "anna"}, {"password", "richtig-123"}});
        // The watch refers to the local move object, so it must be removed before that goes out of
        // scope.
        ASSERT_TRUE(server.with_db([&](db::Sql& sql) -> Result<void> {
            testing::unwatch(sql);
            return {};
        }));
        // Without these two checks a move that never ran, or whose SQL failed, would make the
        // results below meaningless.
        ASSERT_TRUE(move.done);
        ASSERT_EQ(move.rc, SQLITE_OK);
        // The password sent matches the hash that the lookup returned, so these codes come out
        // only if the login looks at the account again after checking the password.
        EXPECT_EQ(a.code(), c.code) << a.body.dump();
        EXPECT_EQ(a.msg(), c.msg);
        // The move deleted the session from the registration, so any row left would have been made
        // by this login.
        EXPECT_EQ(server.sql("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(id)),
                  "0\n");
    }
}

// Covers the accepted shapes of a login body and what becomes of the device name, with a new
// session for each success.
TEST(Login, RequestFormsAndDeviceNames) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    register_user(server, "anna", "passwort-a");
    struct Case {
        std::string body;
        std::string code;  // empty: success
        // Holds the stored device name for a success and the beginning of the message for a
        // refusal.
        std::string device_or_msg;
    };
    // A device name of 65 characters or one with a line break doesn't fail the login; the name is
    // left blank instead. A null device does fail. The array form works with two or three
    // elements, because the device may be missing, while one or four are refused. So is text after
    // the closing brace.
    const Case cases[] = {
        {R"({"username":"anna","password":"passwort-a","device":"  Laptop "})", "", "Laptop"},
        {R"({"username":"anna","password":"passwort-a"})", "", ""},
        {R"({"username":"anna","password":"passwort-a","device":")" + std::string(65, 'x') + "\"}",
         "", ""},
        {R"({"username":"anna","password":"passwort-a","device":"a\nb"})", "", ""},
        {R"(["anna","passwort-a"])", "", ""},
        {R"(["anna","passwort-a","Handy"])", "", "Handy"},
        {R"({"username":"anna","password":"passwort-a","device":null})", "BAD_REQUEST",
         "Ungültige Anfrage: "},
        {R"(["anna"])", "BAD_REQUEST",
         "Ungültige Anfrage: invalid length 1, expected struct LoginReq with 3 elements"},
        {R"(["anna","passwort-a","x","y"])", "BAD_REQUEST", "Ungültige Anfrage: "},
        {R"({"password":"passwort-a"})", "BAD_REQUEST", "Ungültige Anfrage: "},
        {R"({"username":"anna","password":"passwort-a"} x)", "BAD_REQUEST", "Ungültige Anfrage: "},
    };
    std::set<std::string> tokens;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        // Sent as text/plain on purpose: the body must be read as JSON whatever the header says.
        auto a = post(server, "/api/v1/auth/login", c.body, {{"Content-Type", "text/plain"}});
        EXPECT_EQ(a.code(), c.code) << a.body.dump();
        if (c.code.empty()) {
            const std::string token = a.body["token"];
            // insert reports false for a value already in the set, so a token handed out twice
            // fails here.
            EXPECT_TRUE(tokens.insert(token).second) << "every login gets its own token";
            EXPECT_EQ(a.body["user"]["username"], "anna");
            EXPECT_EQ(server.sql("SELECT device FROM sessions WHERE hex(token_hash)='" +
                                 hex(auth::hash_token(token)) + "'"),
                      c.device_or_msg + "\n");
        } else {
            EXPECT_TRUE(a.msg().starts_with(c.device_or_msg)) << a.msg();
        }
    }
}

// Requests over the byte limits must be refused before the account is looked up and before a
// password is checked.
TEST(Login, ByteLimitsRefuseWithoutDatabaseOrHash) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    // With the database closed, every request that reaches the lookup says so.
    server.state().db.close();
    struct Case {
        std::size_t user_bytes, pw_bytes;
        std::string msg;
    };
    // With the database closed, the message tells how far a request got: kBad means the size check
    // stopped it, kClosed means it went on to the lookup.
    const std::string kBad = "Benutzername oder Passwort falsch";
    const std::string kClosed = "Datenbank ist geschlossen";
    // 64 bytes for the name and 256 for the password are still allowed; one more of either is
    // refused.
    const Case cases[] = {
        {65, 10, kBad},
        {10, 257, kBad},
        {64, 256, kClosed},
        {62, 10, kClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.user_bytes) + "/" + std::to_string(c.pw_bytes));
        std::string user(c.user_bytes, 'u');
        if (c.user_bytes == 62) user = " " + user + " ";  // trimmed only after the check: 64 bytes
        const auto before = auth::verification_count();
        auto a = post_json(server, "/api/v1/auth/login",
                           {{"username", user}, {"password", std::string(c.pw_bytes, 'p')}});
        EXPECT_EQ(a.msg(), c.msg);
        // Holds for both outcomes: neither a refusal by size nor a failed lookup may reach the
        // password check.
        EXPECT_EQ(auth::verification_count(), before);
    }
    // A name of 64 bytes with blanks around it is 66 bytes and refused.
    auto padded = post_json(server, "/api/v1/auth/login",
                            {{"username", " " + std::string(64, 'u') + " "}, {"password", "x"}});
    EXPECT_EQ(padded.msg(), kBad);
    // Neither oversized requests nor those that met the closed database count as failed logins in
    // the log.
    EXPECT_TRUE(sink->find("failed login").empty());
    log::remove_sink(sink);
}

TEST(AuthLimiter, EleventhAttemptAcrossLoginAndRegisterIsRefused) {
    // The limiter's clock stands still, so no token grows back during the test.
    const auto frozen = ratelimit::now();
    // The lambda copies the time point, so it goes on returning the same moment for as long as it
    // is installed.
    ratelimit::set_clock_for_testing([frozen] { return frozen; });
    {
        // The inner block ends the server before the clock is handed back, so the server runs on
        // the fixed clock throughout.
        TestServer server;  // default limits: burst 10
        ASSERT_TRUE(server.ok());
        // The account exists without any route having been used.
        auto hashed = auth::hash_password("richtig-123");
        ASSERT_TRUE(hashed);
        auto insert = [&](db::Sql& c) {
            return c.execute(
                "INSERT INTO users (username, password_hash, created_at) VALUES ('anna', ?1, 1)",
                *hashed);
        };
        ASSERT_TRUE(server.runtime().await(db::call(server.state().db, std::move(insert))));
        auto sink = std::make_shared<log::CaptureSink>();
        log::add_sink(sink);
        // Five rounds of one registration and one login make 10 attempts, which uses up the burst.
        // Requests refused for their content, like the one-letter name here, must take a token as
        // well.
        for (int i = 0; i < 5; ++i) {
            auto a = post(server, "/api/v1/auth/register", R"({"username":"x","password":"p"})");
            EXPECT_EQ(a.code(), "VALIDATION");
            auto b = post_json(server, "/api/v1/auth/login",
                               {{"username", "anna"}, {"password", "falsch-123"}});
            EXPECT_EQ(b.code(), "INVALID_CREDENTIALS");
        }
        // The password is right this time, so the limit alone can be the reason for the refusal.
        auto eleventh = post_json(server, "/api/v1/auth/login",
                                  {{"username", "anna"}, {"password", "richtig-123"}});
        EXPECT_EQ(eleventh.status, 429);
        EXPECT_EQ(eleventh.code(), "RATE_LIMITED");
        EXPECT_EQ(eleventh.msg(), "Zu viele Anfragen, bitte kurz warten");
        auto hit = sink->find("login rate limit hit");
        ASSERT_EQ(hit.size(), 1u);
        EXPECT_EQ(log::render_line(hit[0]), "login rate limit hit ip=127.0.0.1");
        // Registration shares the bucket and is refused before its body is looked at.
        auto reg = post(server, "/api/v1/auth/register", "kein json");
        // A body that isn't JSON would give BAD_REQUEST if it were read, so this code shows that
        // the limit comes first.
        EXPECT_EQ(reg.code(), "RATE_LIMITED");
        log::remove_sink(sink);
    }
    ratelimit::set_clock_for_testing({});
}

// One user has two sessions, and logging out of the first must leave the second alone, both its
// connection and its token.
TEST(Logout, ClosesOnlyThatTokensConnections) {
    TestServer server([](config::Config& c) { c.limits.auth_burst = 1000; });
    ASSERT_TRUE(server.ok());
    const std::string first = register_user(server, "anna", "passwort-a");
    auto second_login =
        post_json(server, "/api/v1/auth/login", {{"username", "anna"}, {"password", "passwort-a"}});
    const std::string second = second_login.body["token"];
    const auto uid = std::stoll(server.sql("SELECT id FROM users WHERE username='anna'"));
    // Two connections share the first token and one uses the second, all for the same user.
    // Closing by user would hit b as well, and closing just one connection would miss a or a2.
    FakeConn a(server, uid, auth::hash_token(first));
    FakeConn a2(server, uid, auth::hash_token(first));
    FakeConn b(server, uid, auth::hash_token(second));

    auto out = post(server, "/api/v1/auth/logout", "", {{"Authorization", "Bearer " + first}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, json::object());
    for (FakeConn* conn : {&a, &a2}) {
        auto items = conn->drain();
        // Exactly one item, so the close isn't preceded by other events and isn't sent twice.
        ASSERT_EQ(items.size(), 1u);
        const auto* close = std::get_if<hub::Close>(&items[0]);
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(close->code, 4001);
        EXPECT_EQ(close->reason, "session revoked");
        // The kick signal is separate from the outbox, so a connection must get both the Close
        // item and the signal.
        EXPECT_TRUE(conn->kick->try_take());
    }
    EXPECT_TRUE(b.drain().empty());
    EXPECT_FALSE(b.kick->try_take());
    // Reads the whole table: the row for the first token is gone and the second is the only one
    // left.
    EXPECT_EQ(server.sql("SELECT hex(token_hash) FROM sessions"),
              hex(auth::hash_token(second)) + "\n");

    // The other session still signs in.
    auto req = serve::Request{bverb::get, "/", 11};
    req.set(boost::beast::http::field::authorization, "Bearer " + second);
    EXPECT_TRUE(server.runtime().await(http::authenticate(server.state(), req)));
    // set replaces the header instead of adding another, so the request now carries the revoked
    // token alone.
    req.set(boost::beast::http::field::authorization, "Bearer " + first);
    auto gone = server.runtime().await(http::authenticate(server.state(), req));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Sitzung ungültig oder abgelaufen");
}

}  // namespace
}  // namespace kestrum
