// Profiles, presence, member lookup and password change over real WebSocket clients.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "move_between.hpp"
#include "server_fixture.hpp"
#include "storage/auth.hpp"

namespace kestrum::testing {
namespace {

using nlohmann::json;

// Opens a connection and authenticates it with the given session token. The checks are EXPECT and
// not ASSERT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. A failed sign-in is therefore recorded, and the test goes on with the
// returned client.
WsClient signed_in(TestServer& server, const std::string& token) {
    WsClient c(server.port());
    EXPECT_TRUE(c.connect().upgraded);
    auto answer = c.auth(token);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return c;
}

// Sends one request and returns its answer (events on the way go to `events`).
json request(WsClient& c, const std::string& op, const json& d,
             std::vector<json>* events = nullptr) {
    // The counter is static, so the tests and clients that go through this helper draw from one
    // sequence that starts at 101. The hand-written id 1 that the account deletion tests send
    // directly cannot collide with it. It is a plain integer, so the helper must be called from
    // one thread at a time.
    static std::uint64_t next_id = 100;
    const auto id = ++next_id;
    c.send_json({{"id", id}, {"op", op}, {"d", d}});
    auto answer = c.receive_answer(events);
    // Matching the answer to the id shows up an answer left over from an earlier request on the
    // same connection, which would otherwise be judged as the answer to this one.
    EXPECT_EQ(answer["re"], id) << answer.dump();
    return answer;
}

// The next event named `name`; null when none came within the limit.
json next_event(WsClient& c, const std::string& name) {
    // Messages read on the way to the wanted event are consumed. A test that cares about two kinds
    // of event must ask for them in arrival order, or collect them with events_so_far. The three
    // seconds apply to each receive, so a busy connection can keep the loop going longer than
    // that.
    for (;;) {
        auto r = c.receive(std::chrono::seconds(3));
        // A timeout and a closed connection both end here. The nullptr becomes a JSON null, which
        // callers detect with is_object() or by comparing it with the expected object.
        if (r.kind != WsClient::Received::Kind::Text) return nullptr;
        // Parsing without exceptions yields a discarded value for malformed text. is_object() is
        // false for that value, so the message is skipped like one with another name.
        auto j = json::parse(r.text, nullptr, false);
        if (j.is_object() && j.value("ev", "") == name) return j["d"];
    }
}

// The events that reached the client before the answer to a ping sent now: everything queued
// for it so far, without waiting for silence.
std::vector<json> events_so_far(WsClient& c) {
    // The ping works as a barrier: request() gathers the events that arrive before the ping's
    // answer. A test can thus show that an event did not come without sitting through a timeout.
    std::vector<json> events;
    request(c, "ping", nullptr, &events);
    return events;
}

// Throws away what is already queued, so that a later look at this client's events concerns only
// what the test does next.
void drain(WsClient& c) {
    events_so_far(c);
}

// Checks a refusal by its code and its exact user-visible text, so rewording a message in the
// server means changing the tests too.
void expect_refused(const json& answer, const std::string& code, const std::string& msg) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    // The empty object as a fallback lets an answer without an error fail the two comparisons
    // below with readable output instead of failing on a missing key.
    const json err = answer.value("err", json::object());
    EXPECT_EQ(err.value("code", ""), code) << answer.dump();
    EXPECT_EQ(err.value("msg", ""), msg) << answer.dump();
}

// Each case expects the first complaint the server finds. The text lengths sit one above their
// limits: 33 against 32 for the name, 129 against 128 for the status and 191 against 190 for the
// bio. The banner cases cover a third colour, a leading space, a trailing comma, too few digits, a
// missing hash sign and a non-hex digit.
TEST(People, ProfileUpdateRefusesBadTextsAndBannersInOrder) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto c = signed_in(server, alice.token);
    const std::string too_long = "Anzeigename: höchstens 32 Zeichen";
    struct Case {
        json d;
        std::string msg;
    } cases[] = {
        {{{"display_name", std::string(33, 'x')}}, too_long},
        // the length is reported even when the banner is wrong too
        {{{"display_name", std::string(33, 'x')}, {"banner", "rot"}}, too_long},
        {{{"display_name", "a\nb"}}, "Anzeigename: enthält unzulässige Steuerzeichen"},
        {{{"status_text", std::string(129, 's')}}, "Statusmeldung: höchstens 128 Zeichen"},
        {{{"bio", std::string(191, 'b')}}, "Über mich: höchstens 190 Zeichen"},
        {{{"bio", "a\x01"}}, "Über mich: enthält unzulässige Steuerzeichen"},
        {{{"banner", "#112233,#445566,#778899"}}, "Banner: ungültige Farbe"},
        {{{"banner", " #112233"}}, "Banner: ungültige Farbe"},
        {{{"banner", "#112233,"}}, "Banner: ungültige Farbe"},
        {{{"banner", "#123"}}, "Banner: ungültige Farbe"},
        {{{"banner", "112233"}}, "Banner: ungültige Farbe"},
        {{{"banner", "#11223g"}}, "Banner: ungültige Farbe"},
    };
    for (const auto& k : cases) {
        expect_refused(request(c, "user.update", k.d), "VALIDATION", k.msg);
    }
    // After all the refusals both columns must still be empty, which makes the joined text just
    // the separator. A handler that stored one field before rejecting another would show up here.
    EXPECT_EQ(server.state()
                  .db
                  .with_connection([&](db::Sql& s) -> Result<std::string> {
                      auto row = TRY(s.query_row(
                          "SELECT display_name || '|' || banner FROM users WHERE id=?1", alice.id));
                      return TRY(row->text(0));
                  })
                  .value(),
              "|");
    // three elements are not the array form of four fields
    auto bad = request(c, "user.update", json::array({"x", nullptr, nullptr}));
    EXPECT_EQ(bad["err"]["code"], "BAD_REQUEST") << bad.dump();

    // The caller's record is loaded before any text is looked at: a database that cannot
    // load it answers so, even for a request whose texts are wrong too.
    server.state().db.close();
    // The name is one character over the limit, so a handler that validated first would answer
    // VALIDATION. This check stands last because the database stays closed for the rest of the
    // test.
    expect_refused(request(c, "user.update", {{"display_name", std::string(33, 'x')}}), "INTERNAL",
                   "Datenbank ist geschlossen");
}

TEST(People, ProfileUpdateStoresCleanedTextsAndTellsEveryone) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);

    // One request covers the cleaning rules: a name of spaces becomes empty, the status text loses
    // its outer spaces, CRLF in the bio becomes LF while the tab stays, and the banner colours are
    // lower-cased.
    auto answer = request(a, "user.update",
                          {{"display_name", "   "},
                           {"status_text", " Im Urlaub "},
                           {"bio", "Zeile 1\r\nZeile 2\t!"},
                           {"banner", "#A0b1C2,#ffffff"}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    // This is a reference into answer, which is assigned again further down. The checks through it
    // have to stay above that assignment.
    const json& me = answer["d"];
    EXPECT_EQ(me["display_name"], "");
    EXPECT_EQ(me["status_text"], "Im Urlaub");
    EXPECT_EQ(me["bio"], "Zeile 1\nZeile 2\t!");
    EXPECT_EQ(me["banner"], "#a0b1c2,#ffffff");
    EXPECT_EQ(me["presence_pref"], "online");

    // Others get the cleaned values, not the ones alice sent. They see her presence as a plain
    // field, while her own answer carries the preference she chose.
    auto seen = next_event(b, "member.updated");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["id"], alice.id);
    EXPECT_EQ(seen["banner"], "#a0b1c2,#ffffff");
    EXPECT_EQ(seen["presence"], "online");

    // The array form with one text and three nulls changes the display name only; {} keeps all.
    answer = request(a, "user.update", json::array({"Alice", nullptr, nullptr, nullptr}));
    EXPECT_EQ(answer["d"]["display_name"], "Alice");
    EXPECT_EQ(answer["d"]["bio"], "Zeile 1\nZeile 2\t!");
    // A copy, not a reference, because the next line overwrites answer and the two results are
    // then compared.
    const json renamed = answer["d"];
    answer = request(a, "user.update", json::object());
    EXPECT_EQ(answer["d"], renamed);
    // Two events are due here, one for the rename and one for the empty update. A request that
    // changes nothing is still announced to the others.
    EXPECT_TRUE(next_event(b, "member.updated").is_object());
    EXPECT_TRUE(next_event(b, "member.updated").is_object());

    // 190 characters of bio pass; the empty banner clears it.
    answer = request(a, "user.update", {{"bio", std::string(190, 'z')}, {"banner", ""}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["d"]["banner"], "");
}

// The roles are fixed: a1 makes the choice, a2 is a second connection of the same user and b is
// somebody else. For the choice invisible, b must see offline, while a2 is told invisible so that
// alice's own devices agree on the setting.
TEST(People, PresenceChoicesAsOthersAndTheOtherConnectionsSeeThem) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a1 = signed_in(server, alice.token);
    auto a2 = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);
    // Reads the column directly, because what the server stores can differ from both the choice
    // and what others are shown.
    auto stored = [&] {
        return server.state()
            .db
            .with_connection([&](db::Sql& s) -> Result<std::string> {
                auto row = TRY(s.query_row("SELECT presence FROM users WHERE id=?1", alice.id));
                return TRY(row->text(0));
            })
            .value();
    };

    // The order of the rows matters. Idle leaves the stored value alone, so its row expects dnd,
    // which is what the row before it stored. Moving the idle row would change its expected value.
    struct Case {
        std::string choice;
        std::string shown;
        std::string stored;
    } cases[] = {{"invisible", "offline", "invisible"},
                 {"dnd", "dnd", "dnd"},
                 {"idle", "idle", "dnd"},  // idle is never stored
                 {"online", "online", "online"}};
    for (const auto& k : cases) {
        // All three connections are emptied before each choice, so that the events checked below
        // belong to this round and not to the one before.
        for (auto* c : {&a1, &a2, &b}) drain(*c);
        std::vector<json> events;
        auto answer = request(a1, "user.presence", {{"presence", k.choice}}, &events);
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        ASSERT_EQ(answer["d"], json::object());
        // the calling connection got presence.update before its answer, and no self.presence
        bool own_update = false;
        for (const auto& e : events) {
            // self.presence is meant for the user's other connections. The calling one learns the
            // result from its answer.
            EXPECT_NE(e["ev"], "self.presence");
            if (e["ev"] == "presence.update" && e["d"]["user_id"] == alice.id) own_update = true;
        }
        EXPECT_TRUE(own_update) << k.choice;
        auto seen = next_event(b, "presence.update");
        ASSERT_TRUE(seen.is_object()) << k.choice;
        // The whole object is compared, so an additional field that gave away the real choice,
        // such as invisible, would fail the test.
        EXPECT_EQ(seen, (json{{"presence", k.shown}, {"user_id", alice.id}}));
        EXPECT_EQ(next_event(a2, "self.presence"), (json{{"presence", k.choice}}));
        EXPECT_EQ(stored(), k.stored);
    }

    // The names are matched exactly: a capital letter, an unknown word and an empty text are all
    // refused. The check after the loop finds the value of the last accepted choice still stored.
    for (std::string bad : {"Online", "away", ""}) {
        expect_refused(request(a1, "user.presence", {{"presence", bad}}), "VALIDATION",
                       "Unbekannter Status");
    }
    EXPECT_EQ(stored(), "online");
}

TEST(People, UserGetAnswersTheFirstHundredIdsInOrder) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto gone = server.add_user("gone", "deleted");
    auto a = signed_in(server, alice.token);

    // An empty list is a valid request here and gets an empty array, whereas e2e.keys refuses one.
    auto answer = request(a, "user.get", {{"ids", json::array()}});
    EXPECT_EQ(answer["d"], json::array());

    // Four ids give three members: 999999 belongs to nobody and is left out without an error, the
    // deleted account is still returned with its status, and the repeated id is answered twice.
    // The results keep the order of the request.
    json ids = json::array({gone.id, 999999, alice.id, gone.id});
    // The outer array is the positional form of the request with its single field, so the list of
    // ids has to be wrapped once more.
    answer = request(a, "user.get", json::array({ids}));
    ASSERT_EQ(answer["d"].size(), 3u) << answer.dump();
    EXPECT_EQ(answer["d"][0]["status"], "deleted");
    EXPECT_EQ(answer["d"][1]["id"], alice.id);
    EXPECT_EQ(answer["d"][2]["id"], gone.id);

    // alice's id sits at place 101 and is not looked at
    json many = json::array();
    // Repeats count towards the limit of 100, so a hundred copies of one id fill it and push
    // alice's id out. The surplus is dropped without an error.
    for (int i = 0; i < 100; ++i) many.push_back(gone.id);
    many.push_back(alice.id);
    answer = request(a, "user.get", {{"ids", many}});
    ASSERT_EQ(answer["d"].size(), 100u);
    for (const auto& m : answer["d"]) EXPECT_EQ(m["id"], gone.id);
}

// The minimum counts characters and the maximum counts bytes. Seven four-byte characters make 28
// bytes and are still too short. Sixty-four of them make 256 bytes and pass, while 65 make 260
// bytes and fail, as do 257 plain letters. Eight spaces pass, so the password is not trimmed.
TEST(People, PasswordRulesComeBeforeTheBucket) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto a = signed_in(server, alice.token);
    const std::string four_byte = "\xF0\x9F\x98\x80";  // one character, four bytes
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string shortm = "Passwort muss mindestens 8 Zeichen lang sein";
    const std::string longm = "Passwort ist zu lang";
    struct Case {
        std::string password;
        std::string msg;  // empty: passes the rules (and fails later on the old password)
    } cases[] = {
        {"1234567", shortm},        {times(four_byte, 7), shortm}, {"12345678", ""},
        {times(four_byte, 64), ""}, {times(four_byte, 65), longm}, {std::string(257, 'a'), longm},
        {std::string(8, ' '), ""},
    };
    for (const auto& k : cases) {
        auto answer =
            request(a, "user.password", {{"old_password", "falsch"}, {"new_password", k.password}});
        // Every request carries a wrong old password. INVALID_CREDENTIALS therefore shows that the
        // new password got past the rules, and VALIDATION shows that the rules were applied before
        // the old password was checked.
        if (k.msg.empty()) {
            expect_refused(answer, "INVALID_CREDENTIALS", "Aktuelles Passwort ist falsch");
        } else {
            expect_refused(answer, "VALIDATION", k.msg);
        }
    }
    // The positional form needs both passwords, and a single element is refused as malformed.
    auto bad = request(a, "user.password", json::array({"nur-eins"}));
    EXPECT_EQ(bad["err"]["code"], "BAD_REQUEST") << bad.dump();
}

TEST(People, PasswordChangeEndsTheOtherSessionsAndClosesTheirSockets) {
    TestServer server;
    auto alice = server.add_user("alice");
    // The test needs a password it knows, so it hashes one and writes it straight into the row.
    // This bypasses the handler and leaves the sessions alone.
    auto hash = auth::hash_password("altes-passwort");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(server.with_db([&](db::Sql& c) {
        return c.execute("UPDATE users SET password_hash=?2 WHERE id=?1", alice.id, *hash);
    }));
    // Together with the token from add_user this makes three sessions for alice, each with its own
    // socket below. The change is made on the first one.
    const std::string second = server.add_session(alice.id);
    const std::string third = server.add_session(alice.id);
    auto a1 = signed_in(server, alice.token);
    auto a2 = signed_in(server, second);
    auto a3 = signed_in(server, third);

    auto answer = request(a1, "user.password", json::array({"altes-passwort", "neues-passwort"}));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["d"], json::object());

    // The other sockets are closed by the server with an application close code and a reason.
    // Waiting for the end reads past whatever was queued before the close.
    for (auto* other : {&a2, &a3}) {
        auto end = other->wait_end();
        EXPECT_EQ(end.kind, WsClient::Received::Kind::Closed);
        EXPECT_EQ(end.close_code, 4001);
        EXPECT_EQ(end.close_reason, "session revoked");
    }
    EXPECT_TRUE(a1.open());
    // The open flag alone could lag behind a close that is on its way. An answered ping shows that
    // the server still serves this session.
    auto pong = request(a1, "ping", nullptr);
    EXPECT_EQ(pong["ok"], true);

    // One query gathers both counts: a single session is left, the caller's, and the change is
    // logged once with the user as its target, for example user:1 for id 1.
    auto rows = server.with_db([&](db::Sql& c) -> Result<std::string> {
        auto r = TRY(c.query_row(
            "SELECT (SELECT count(*) FROM sessions WHERE user_id=?1) || '|' || "
            "(SELECT count(*) FROM audit_log WHERE action='user.password' AND target=?2)",
            alice.id, "user:" + std::to_string(alice.id)));
        return TRY(r->text(0));
    });
    EXPECT_EQ(rows.value(), "1|1");
    auto stored = server.with_db([&](db::Sql& c) -> Result<std::string> {
        auto r = TRY(c.query_row("SELECT password_hash FROM users WHERE id=?1", alice.id));
        return TRY(r->text(0));
    });
    // The new password is verified against the stored hash and not compared as text.
    EXPECT_TRUE(auth::verify_password("neues-passwort", stored.value()));

    // The old password no longer proves anything; a wrong one costs a token each time.
    answer = request(a1, "user.password",
                     {{"old_password", "altes-passwort"}, {"new_password", "drittes-passwort"}});
    // The second change fails because the hash it is checked against is already that of the new
    // password.
    expect_refused(answer, "INVALID_CREDENTIALS", "Aktuelles Passwort ist falsch");
}

// ---- relationships

std::string row_kind(TestServer& server, std::int64_t user, std::int64_t target) {
    // Relationships are directed rows, one per side. This reads how the first user sees the
    // second, so a full picture of a pair takes two calls with the ids swapped.
    auto r = server.with_db([&](db::Sql& c) -> Result<std::string> {
        auto row = TRY(c.query_row(
            "SELECT kind FROM relationships WHERE user_id=?1 AND target_id=?2", user, target));
        // A missing row is reported with the same dash the transition table uses for no
        // relationship, so both can be compared as plain strings.
        if (!row) return std::string("-");
        return TRY(row->text(0));
    });
    return r.value();
}

// Puts the pair into a given state by writing the rows directly, so no handler runs and no event
// is sent. It empties the whole table first, which also removes relationships between other users.
// The first kind belongs to a's row towards b, the second to b's row towards a, and a dash writes
// no row.
void set_rows(TestServer& server, std::int64_t a, std::int64_t b, const std::string& ka,
              const std::string& kb) {
    auto r = server.with_db([&](db::Sql& c) -> Result<void> {
        TRY(c.execute("DELETE FROM relationships"));
        if (ka != "-") {
            TRY(c.execute("INSERT INTO relationships VALUES (?1, ?2, ?3)", a, b, ka));
        }
        if (kb != "-") {
            TRY(c.execute("INSERT INTO relationships VALUES (?1, ?2, ?3)", b, a, kb));
        }
        return {};
    });
    // An ASSERT in a helper returns from the helper only. The calling test continues, though it is
    // already marked as failed.
    ASSERT_TRUE(r);
}

// The kinds told by the relationship.update events a client got since the last call, in order.
std::vector<json> relationship_events(WsClient& c) {
    // A removed relationship is announced with kind null, so the result holds JSON values and not
    // strings.
    std::vector<json> out;
    for (const auto& e : events_so_far(c)) {
        if (e["ev"] == "relationship.update") out.push_back(e["d"]["kind"]);
    }
    return out;
}

// A server whose request buckets let a table of cases run on one connection.
void generous_buckets(config::Config& c) {
    // The transition table sends three requests per case on alice's connection, two of them pings,
    // which makes 84 for its 28 cases. The limits have to be well above that or cases would be
    // refused for their pace.
    c.limits.ops_per_sec = 1000;
    c.limits.ops_burst = 1000;
    c.limits.messages_per_sec = 1000;
    c.limits.messages_burst = 1000;
}

// Every starting state meets every operation. A request that meets an incoming one makes both
// sides friends. A block removes the other side's row unless that row is itself a block. Remove
// does not lift a block, only unblock does, and unblock leaves any other kind alone. Whoever is
// blocked hears at most that the relationship ended, with kind null.
TEST(People, RelationshipTransitionTable) {
    TestServer server(generous_buckets);
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);
    const json null = nullptr;
    // The before and after columns hold each side's own row. The told columns list the kinds in
    // the events each side gets, where an empty list means that the side must hear nothing. With
    // an error code set, the after columns repeat the before columns.
    struct Case {
        std::string before_a, before_b, op;
        std::string after_a, after_b;
        std::vector<json> told_a, told_b;  // kinds told to each side
        std::string error;                 // code of a refusal
    } cases[] = {
        // none
        {"-", "-", "request", "outgoing", "incoming", {"outgoing"}, {"incoming"}, ""},
        {"-", "-", "remove", "-", "-", {null}, {}, ""},
        {"-", "-", "block", "blocked", "-", {"blocked"}, {}, ""},
        {"-", "-", "unblock", "-", "-", {null}, {}, ""},
        // A asked
        {"outgoing", "incoming", "request", "outgoing", "incoming", {"outgoing"}, {"incoming"}, ""},
        {"outgoing", "incoming", "remove", "-", "-", {null}, {null}, ""},
        {"outgoing", "incoming", "block", "blocked", "-", {"blocked"}, {null}, ""},
        {"outgoing", "incoming", "unblock", "outgoing", "incoming", {"outgoing"}, {}, ""},
        // B asked
        {"incoming", "outgoing", "request", "friend", "friend", {"friend"}, {"friend"}, ""},
        {"incoming", "outgoing", "remove", "-", "-", {null}, {null}, ""},
        {"incoming", "outgoing", "block", "blocked", "-", {"blocked"}, {null}, ""},
        {"incoming", "outgoing", "unblock", "incoming", "outgoing", {"incoming"}, {}, ""},
        // friends
        {"friend", "friend", "request", "friend", "friend", {"friend"}, {"friend"}, ""},
        {"friend", "friend", "remove", "-", "-", {null}, {null}, ""},
        {"friend", "friend", "block", "blocked", "-", {"blocked"}, {null}, ""},
        {"friend", "friend", "unblock", "friend", "friend", {"friend"}, {}, ""},
        // A blocks
        {"blocked", "-", "request", "blocked", "-", {}, {}, "BLOCKED"},
        {"blocked", "-", "remove", "blocked", "-", {"blocked"}, {}, ""},
        {"blocked", "-", "block", "blocked", "-", {"blocked"}, {}, ""},
        {"blocked", "-", "unblock", "-", "-", {null}, {}, ""},
        // B blocks
        {"-", "blocked", "request", "-", "blocked", {}, {}, "BLOCKED"},
        {"-", "blocked", "remove", "-", "blocked", {null}, {}, ""},
        {"-", "blocked", "block", "blocked", "blocked", {"blocked"}, {}, ""},
        {"-", "blocked", "unblock", "-", "blocked", {null}, {}, ""},
        // both block
        {"blocked", "blocked", "request", "blocked", "blocked", {}, {}, "BLOCKED"},
        {"blocked", "blocked", "remove", "blocked", "blocked", {"blocked"}, {}, ""},
        {"blocked", "blocked", "block", "blocked", "blocked", {"blocked"}, {}, ""},
        {"blocked", "blocked", "unblock", "-", "blocked", {null}, {}, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.before_a + "/" + k.before_b + " " + k.op);
        set_rows(server, alice.id, bob.id, k.before_a, k.before_b);
        // The rows were just replaced without events, so what is still queued stems from the
        // previous case and is thrown away on both sides.
        relationship_events(a);
        relationship_events(b);
        std::vector<json> before_answer;
        auto answer = request(a, "relationship." + k.op, {{"user_id", bob.id}}, &before_answer);
        if (!k.error.empty()) {
            EXPECT_EQ(answer["err"]["code"], k.error) << answer.dump();
            // The text is the same whether alice, bob or both of them block, so the refusal does
            // not tell the caller which side it was.
            EXPECT_EQ(answer["err"]["msg"], "Anfrage nicht möglich");
        } else {
            EXPECT_EQ(answer["ok"], true) << answer.dump();
            // Only the request operation reports the resulting kind in its answer. For the others
            // the caller learns it from the event.
            if (k.op == "request") {
                EXPECT_EQ(answer["d"], (json{{"kind", k.after_a}}));
            }
        }
        EXPECT_EQ(row_kind(server, alice.id, bob.id), k.after_a);
        EXPECT_EQ(row_kind(server, bob.id, alice.id), k.after_b);
        // The caller's own event comes before its answer.
        std::vector<json> told_a;
        for (const auto& e : before_answer) {
            if (e["ev"] == "relationship.update") told_a.push_back(e["d"]["kind"]);
        }
        // Events that arrive after the answer are added to those that came before it, so a
        // duplicate sent late would make the list too long and fail the comparison.
        for (auto& more : relationship_events(a)) told_a.push_back(std::move(more));
        EXPECT_EQ(told_a, k.told_a);
        // Alice's answer has arrived by now, so the ping on bob's connection collects what the
        // operation queued for him. This works as long as the server queues the events before it
        // answers the caller.
        EXPECT_EQ(relationship_events(b), k.told_b);
    }
}

// Covers which targets the relationship operations accept. Request looks for an active account and
// refuses others, whereas remove and unblock accept any id, including the caller's own.
TEST(People, RelationshipTargetsAndRequestReading) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto banned = server.add_user("banned", "banned");
    auto pending = server.add_user("pending", "pending");
    auto a = signed_in(server, alice.token);
    expect_refused(request(a, "relationship.request", {{"user_id", alice.id}}), "VALIDATION",
                   "Das bist du selbst");
    expect_refused(request(a, "relationship.block", json::array({alice.id})), "VALIDATION",
                   "Das bist du selbst");
    // A banned account, one awaiting approval and an id that does not exist get the same answer,
    // so a caller cannot learn from it which of them it was.
    for (std::int64_t id : {banned.id, pending.id, std::int64_t{424242}}) {
        expect_refused(request(a, "relationship.request", {{"user_id", id}}), "NOT_FOUND",
                       "Benutzer nicht gefunden");
    }
    // blocking an id that names nobody fails at the foreign key
    auto nobody = request(a, "relationship.block", {{"user_id", 424242}});
    EXPECT_EQ(nobody["err"]["code"], "INTERNAL") << nobody.dump();
    // removing or unblocking oneself or nobody answers {} and tells the caller kind null
    for (const char* op : {"relationship.remove", "relationship.unblock"}) {
        for (std::int64_t id : {alice.id, std::int64_t{424242}}) {
            std::vector<json> events, told;
            EXPECT_EQ(request(a, op, {{"user_id", id}}, &events)["d"], json::object());
            for (const auto& e : events) {
                if (e["ev"] == "relationship.update") told.push_back(e["d"]);
            }
            // Exactly one event is expected, and its kind is null because there is no row to
            // report.
            EXPECT_EQ(told, std::vector<json>{json({{"kind", nullptr}, {"user_id", id}})}) << op;
        }
    }
    // The malformed forms are an id given as text, an empty array, an array with one element too
    // many and an object without the field.
    for (json d : {json{{"user_id", "1"}}, json::array(), json::array({1, 2}), json::object()}) {
        auto bad = request(a, "relationship.request", d);
        EXPECT_EQ(bad["err"]["code"], "BAD_REQUEST") << d.dump();
    }
}

// ---- peer signalling

TEST(People, PeerSignalsAreRelayedWithinTheSizeLimit) {
    // Bob has two connections and carol none. A signal to bob has to reach both of his, and carol
    // serves as the user who exists but is offline.
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto carol = server.add_user("carol");
    auto a = signed_in(server, alice.token);
    auto b1 = signed_in(server, bob.token);
    auto b2 = signed_in(server, bob.token);

    // The server passes the payload on without interpreting it, so strings, numbers, arrays,
    // objects and an explicit null must all arrive unchanged. A null counts as data, while leaving
    // the field out is refused further down.
    for (json data :
         {json("sdp"), json(7), json::array({1, 2}), json{{"z", 1}, {"a", 2}}, json(nullptr)}) {
        auto answer = request(a, "p2p.signal", json::array({bob.id, data}));
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        for (auto* b : {&b1, &b2}) {
            auto got = next_event(*b, "p2p.signal");
            EXPECT_EQ(got, (json{{"data", data}, {"from", alice.id}}));
        }
    }
    // A string of n characters has the compact JSON length n + 2.
    auto sized = [](std::size_t bytes) { return json(std::string(bytes - 2, 'x')); };
    EXPECT_EQ(request(a, "p2p.signal", {{"to", bob.id}, {"data", sized(65536)}})["ok"], true);
    // The receiver does not exist, yet the answer complains about the size, which shows that the
    // size is checked before the receiver is looked up.
    expect_refused(request(a, "p2p.signal", {{"to", 999999}, {"data", sized(65537)}}), "VALIDATION",
                   "Signal ist zu groß");
    expect_refused(request(a, "p2p.signal", {{"to", carol.id}, {"data", 1}}), "NOT_FOUND",
                   "Benutzer ist nicht online");
    expect_refused(request(a, "p2p.signal", {{"to", alice.id}, {"data", 1}}), "VALIDATION",
                   "Das bist du selbst");
    EXPECT_EQ(request(a, "p2p.signal", json::array({bob.id}))["err"]["code"], "BAD_REQUEST");
    EXPECT_EQ(request(a, "p2p.signal", {{"to", bob.id}})["err"]["code"], "BAD_REQUEST");
    // Carol blocks alice and is still offline. The answer changes from not online to BLOCKED, so
    // the block is checked before the connections are.
    set_rows(server, carol.id, alice.id, "blocked", "-");
    expect_refused(request(a, "p2p.signal", {{"to", carol.id}, {"data", 1}}), "BLOCKED",
                   "Direktübertragung mit diesem Benutzer ist nicht möglich");
}

// ---- direct-message conversations

TEST(People, DmOpenFindsOrCreatesOneConversationPerPair) {
    // A pair of users shares one conversation whichever of them opens it, and a user may also open
    // one with themselves. Opening is repeatable: later calls return the same channel.
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto gone = server.add_user("gone", "deleted");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);

    std::vector<json> events;
    auto self = request(a, "dm.open", {{"user_id", alice.id}}, &events);
    ASSERT_EQ(self["ok"], true) << self.dump();
    EXPECT_EQ(self["d"]["user_id"], alice.id);
    const auto self_channel = self["d"]["channel_id"].get<std::int64_t>();
    int created = 0;
    for (const auto& e : events) {
        if (e["ev"] == "dm.created") {
            ++created;
            EXPECT_EQ(e["d"], (json{{"channel_id", self_channel},
                                    {"last_message_id", nullptr},
                                    {"user_id", alice.id}}));
        }
    }
    // In a conversation with oneself both ends are the same user. Alice's single connection gets
    // the event twice, both times before the answer.
    EXPECT_EQ(created, 2);
    // Emptied so that the check below speaks for the second open alone. Finding an existing
    // conversation announces nothing to the caller.
    events.clear();
    EXPECT_EQ(request(a, "dm.open", json::array({alice.id}), &events)["d"]["channel_id"],
              self_channel);
    EXPECT_TRUE(events.empty());

    auto pair = request(a, "dm.open", {{"user_id", bob.id}});
    const auto channel = pair["d"]["channel_id"].get<std::int64_t>();
    EXPECT_NE(channel, self_channel);
    // Each side is told about the other: bob's event names alice, while the answer to alice's own
    // request concerns bob.
    EXPECT_EQ(next_event(b, "dm.created")["user_id"], alice.id);
    EXPECT_EQ(request(b, "dm.open", {{"user_id", alice.id}})["d"]["channel_id"], channel);
    // the new channel is known to the access cache: bob may send into it
    auto sent = request(b, "message.send", {{"channel_id", channel}, {"content", "hallo"}});
    EXPECT_EQ(sent["ok"], true) << sent.dump();

    expect_refused(request(a, "dm.open", {{"user_id", gone.id}}), "NOT_FOUND",
                   "Benutzer nicht gefunden");
    // The conversation with bob already exists at this point, so the block also refuses opening an
    // existing one and not just creating a new one.
    set_rows(server, bob.id, alice.id, "blocked", "-");
    expect_refused(request(a, "dm.open", {{"user_id", bob.id}}), "BLOCKED",
                   "Direktnachrichten mit diesem Benutzer sind nicht möglich");
    // The two channels are alice's own and the one she shares with bob. The repeated opens, the
    // one to the deleted account and the blocked one added none.
    EXPECT_EQ(server
                  .with_db([&](db::Sql& c) -> Result<std::int64_t> {
                      auto row = TRY(c.query_row("SELECT count(*) FROM channels WHERE kind='dm'"));
                      return TRY(row->int64(0));
                  })
                  .value(),
              2);
}

// The settings belong to one member of a conversation, not to the conversation itself. Each change
// is answered to the caller and sent to the same user's other connections, which a2 stands for.
TEST(People, DmPrefsClearAndReadReceipts) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto a2 = signed_in(server, alice.token);
    const auto channel = request(a, "dm.open", {{"user_id", bob.id}})["d"]["channel_id"];

    // The answer holds only the fields that the request set, so the archived flag, which was not
    // mentioned, is missing from it.
    auto pinned = request(a, "dm.prefs", {{"channel_id", channel}, {"pinned", true}});
    EXPECT_EQ(pinned["d"], (json{{"channel_id", channel}, {"pinned", true}}));
    EXPECT_EQ(next_event(a2, "dm.prefs"), pinned["d"]);
    // The positional order is channel, archived, pinned. The null leaves pinned as it is and also
    // keeps it out of the answer.
    auto both = request(a, "dm.prefs", json::array({channel, true, nullptr}));
    EXPECT_EQ(both["d"], (json{{"archived", true}, {"channel_id", channel}}));
    // An explicit null counts as not given, so this request has nothing left to change and is
    // refused. The array form must still have all three places filled, as the next check shows.
    expect_refused(request(a, "dm.prefs", {{"channel_id", channel}, {"archived", nullptr}}),
                   "VALIDATION", "Nichts zu ändern");
    EXPECT_EQ(request(a, "dm.prefs", json::array({channel, true}))["err"]["code"], "BAD_REQUEST");
    for (json id : {json(1), json(987654)}) {  // a text channel, a missing id
        expect_refused(request(a, "dm.prefs", {{"channel_id", id}, {"pinned", false}}), "NOT_FOUND",
                       "Unterhaltung nicht gefunden");
        expect_refused(request(a, "dm.clear", {{"channel_id", id}}), "NOT_FOUND",
                       "Unterhaltung nicht gefunden");
    }

    auto empty = request(a, "dm.clear", {{"channel_id", channel}});
    // With no messages in the conversation the mark stays 0. Otherwise it is the id of the newest
    // message, as the second clear below shows.
    EXPECT_EQ(empty["d"], (json{{"channel_id", channel}, {"cleared_before", 0}}));
    request(a, "message.send", {{"channel_id", channel}, {"content", "eins"}});
    auto second = request(a, "message.send", {{"channel_id", channel}, {"content", "zwei"}});
    const auto newest = second["d"]["id"];
    // Both flags are set first, so that finding them at zero afterwards shows that the clear reset
    // them.
    request(a, "dm.prefs", {{"channel_id", channel}, {"pinned", true}, {"archived", true}});
    drain(a2);
    auto cleared = request(a, "dm.clear", json::array({channel}));
    EXPECT_EQ(cleared["d"], (json{{"channel_id", channel}, {"cleared_before", newest}}));
    EXPECT_EQ(next_event(a2, "dm.cleared"), cleared["d"]);
    // The query picks the row by user alone, which works because alice is a member of just this
    // one conversation.
    auto flags = server.with_db([&](db::Sql& c) -> Result<std::string> {
        auto row = TRY(c.query_row(
            "SELECT archived || '|' || pinned FROM dm_members WHERE user_id=?1", alice.id));
        return TRY(row->text(0));
    });
    EXPECT_EQ(flags.value(), "0|0");
    // history honours the mark for alice only
    auto history = request(a, "message.history", {{"channel_id", channel}});
    // The two messages are not returned to alice any more, because their ids are not above her
    // mark.
    EXPECT_EQ(history["d"]["messages"].size(), 0u) << history.dump();

    auto off = request(a, "user.read_receipts", {{"enabled", false}});
    EXPECT_EQ(off["d"], (json{{"enabled", false}}));
    EXPECT_EQ(next_event(a2, "user.read_receipts"), (json{{"enabled", false}}));
    // The switch must be a JSON boolean. The text false is refused and not converted.
    EXPECT_EQ(request(a, "user.read_receipts", {{"enabled", "false"}})["err"]["code"],
              "BAD_REQUEST");
}

// Bob reads a message that alice wrote. Alice may be told only while both users have receipts
// switched on, so the four combinations are tried and just the first expects a notice.
TEST(People, ReadNoticesReachThePeerOnlyWhenBothKeepReceiptsOn) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);
    const std::int64_t channel = request(a, "dm.open", {{"user_id", bob.id}})["d"]["channel_id"];
    const std::int64_t message =
        request(a, "message.send", {{"channel_id", channel}, {"content", "gelesen?"}})["d"]["id"];
    struct Case {
        bool alice_on, bob_on, notice;
    };
    for (const Case tc : {Case{true, true, true}, Case{false, true, false},
                          Case{true, false, false}, Case{false, false, false}}) {
        SCOPED_TRACE(std::to_string(tc.alice_on) + "/" + std::to_string(tc.bob_on));
        // Both settings are written in every round, so no round depends on what the previous one
        // left behind.
        request(a, "user.read_receipts", {{"enabled", tc.alice_on}});
        request(b, "user.read_receipts", {{"enabled", tc.bob_on}});
        drain(a);
        auto acked = request(b, "channel.ack", {{"channel_id", channel}, {"message_id", message}});
        ASSERT_EQ(acked["ok"], true) << acked.dump();
        // The notice is queued for alice before bob's answer, so it is among her events by now.
        std::vector<json> notices;
        for (auto& e : events_so_far(a)) {
            if (e.value("ev", "") == "dm.read") notices.push_back(e["d"]);
        }
        if (tc.notice) {
            // Exactly one notice is expected. The ASSERT also protects the access to the first
            // element below.
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(
                notices[0],
                (json{{"channel_id", channel}, {"message_id", message}, {"user_id", bob.id}}));
        } else {
            EXPECT_TRUE(notices.empty()) << json(notices).dump();
        }
    }
}

// ---- account deletion

void set_password(TestServer& server, std::int64_t user, const std::string& password) {
    // Writes a known password for tests that have to prove it later. Existing sessions keep
    // working because the row is changed directly. A failed ASSERT leaves only this helper, not
    // the test that called it.
    auto hash = auth::hash_password(password);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(server.with_db([&](db::Sql& c) {
        return c.execute("UPDATE users SET password_hash=?2 WHERE id=?1", user, *hash);
    }));
}

// A server must keep at least one owner. The test goes through the refusals first, confirms that
// nothing was changed, and then shows that the owner may leave once there is a second one.
TEST(People, TheOnlyOwnerCannotDeleteTheAccountAndAWrongPasswordChangesNothing) {
    TestServer server;
    auto owner = server.add_user("owner");
    auto second = server.add_user("second");
    for (auto& u : {owner, second}) set_password(server, u.id, "geheim-geheim");
    ASSERT_TRUE(server.with_db([&](db::Sql& c) {
        return c.execute("UPDATE users SET is_owner=1 WHERE id=?1", owner.id);
    }));
    // The owner flag was written past the handlers, so the server has to reload its access data
    // before it acts on the new value.
    server.reload_access();
    auto o = signed_in(server, owner.token);
    // The password is wrong as well, yet the answer is CONFLICT. The owner rule is therefore
    // checked before the password.
    expect_refused(request(o, "user.delete_account", {{"password", "falsch"}}), "CONFLICT",
                   "Der einzige Serverinhaber kann sein Konto nicht löschen");
    auto s = signed_in(server, second.token);
    // The choice about the messages may be left out: an array with the password alone is accepted
    // as a request and fails only on the password.
    expect_refused(request(s, "user.delete_account", json::array({"falsch"})),
                   "INVALID_CREDENTIALS", "Passwort ist falsch");
    // Once the field about the messages is present it has to be a boolean. Null and text are
    // refused as malformed, and this happens before the wrong password is noticed.
    for (json d : {json{{"password", "x"}, {"delete_messages", nullptr}},
                   json{{"password", "x"}, {"delete_messages", "true"}}}) {
        EXPECT_EQ(request(s, "user.delete_account", d)["err"]["code"], "BAD_REQUEST");
    }
    auto status = server.with_db([&](db::Sql& c) -> Result<std::string> {
        auto row = TRY(c.query_row("SELECT group_concat(status) FROM users"));
        return TRY(row->text(0));
    });
    EXPECT_EQ(status.value(), "active,active");

    // With a second owner, the first may go.
    ASSERT_TRUE(server.with_db([&](db::Sql& c) {
        return c.execute("UPDATE users SET is_owner=1 WHERE id=?1", second.id);
    }));
    server.reload_access();
    // Sent without request(), because the server closes this connection as part of the deletion
    // and there may be no answer to wait for.
    o.send_json({{"id", 1}, {"op", "user.delete_account"}, {"d", {{"password", "geheim-geheim"}}}});
    auto end = o.wait_end();
    EXPECT_EQ(end.close_code, 4003);
}

// The account row is kept under a placeholder name so that messages which stay still have an
// author. The test first gives alice something in each place the deletion must clean, then runs
// once with her messages kept and once with them deleted.
TEST(People, AccountDeletionLeavesATombstoneAndClosesTheConnections) {
    for (bool with_messages : {false, true}) {
        SCOPED_TRACE(with_messages ? "with messages" : "messages kept");
        TestServer server;
        auto alice = server.add_user("alice");
        auto bob = server.add_user("bob");
        set_password(server, alice.id, "geheim-geheim");
        auto a = signed_in(server, alice.token);
        auto a2 = signed_in(server, server.add_session(alice.id));
        auto b = signed_in(server, bob.token);
        request(a, "relationship.request", {{"user_id", bob.id}});
        request(a, "user.update", {{"bio", "über mich"}, {"banner", "#aabbcc"}});
        auto sent =
            request(a, "message.send", {{"channel_id", 1}, {"content", "bleibt oder geht"}});
        const std::int64_t message = sent["d"]["id"];
        const std::string file_id = "0123456789abcdef0123456789abcdef";
        // These rows are inserted directly because the test only needs them to exist. The
        // attachment row uses the same id as the file written below, and the avatar column names
        // the second file, which is how the deletion can find both on disk.
        ASSERT_TRUE(server.with_db([&](db::Sql& c) -> Result<void> {
            TRY(c.execute("INSERT INTO e2e_keys VALUES (?1, 'k1', 'pub', 1)", alice.id));
            TRY(c.execute("UPDATE users SET avatar='av-alice' WHERE id=?1", alice.id));
            TRY(
                c.execute("INSERT INTO attachments VALUES (?1, ?2, 1, ?3, 'a.txt', 4, "
                          "'text/plain', 1)",
                          file_id, message, alice.id));
            return {};
        }));
        // Each file is written through a temporary stream that closes at the end of its statement,
        // so the content is on disk before the deletion runs.
        const auto attachment = server.uploads() / file_id;
        { std::ofstream(attachment) << "data"; }
        const auto avatar = server.dir().path() / "uploads" / "avatars" / "av-alice";
        { std::ofstream(avatar) << "png"; }
        // a name the tombstone would take already exists
        ASSERT_TRUE(server.with_db([&](db::Sql& c) {
            // With the plain placeholder name taken, the deletion has to pick a different one. The
            // later query therefore checks only that the name begins with the expected text.
            return c.execute(
                "INSERT INTO users (username, password_hash, status, created_at) VALUES (?1, '', "
                "'deleted', 1)",
                "geloescht-" + std::to_string(alice.id));
        }));

        // alice sits in the seeded voice channel
        ASSERT_EQ(request(a, "voice.join", {{"channel_id", 2}})["ok"], true);
        drain(b);

        // The close is queued before the answer: the deleting connection ends with it.
        a.send_json({{"id", 1},
                     {"op", "user.delete_account"},
                     {"d", {{"password", "geheim-geheim"}, {"delete_messages", with_messages}}}});
        // bob hears the seat's release, then the member's removal
        std::vector<json> told;
        // Reads bob's messages until the removal arrives and keeps the two kinds of interest.
        // Their order matters: the voice seat must be released before the member disappears. A
        // timeout ends the test through the ASSERT instead of looping on.
        for (;;) {
            auto r = b.receive(std::chrono::seconds(3));
            ASSERT_EQ(r.kind, WsClient::Received::Kind::Text);
            auto e = json::parse(r.text);
            if (e.value("ev", "") == "voice.state" || e.value("ev", "") == "member.removed") {
                told.push_back(e);
            }
            if (e.value("ev", "") == "member.removed") break;
        }
        ASSERT_EQ(told.size(), 2u) << json(told).dump();
        EXPECT_EQ(told[0]["d"]["user_id"], alice.id);
        EXPECT_EQ(told[0]["d"]["left"], true);
        EXPECT_EQ(told[1]["d"], (json{{"user_id", alice.id}}));
        // Both connections end, including the one that asked for the deletion and the one with a
        // session of its own. The close code differs from the 4001 used for a revoked session.
        for (auto* c : {&a, &a2}) {
            auto end = c->wait_end();
            EXPECT_EQ(end.close_code, 4003);
            EXPECT_EQ(end.close_reason, "account deleted");
        }
        const std::string id = std::to_string(alice.id);
        const std::string db = (server.dir().path() / "kestrum.db").string();
        // The expected line reads from left to right: the name matches, the display name is the
        // placeholder, the password hash is empty, the status is deleted, the avatar is NULL, the
        // status text is empty, the account is no owner, and bio and banner are empty.
        EXPECT_EQ(sqlite_shell(db, "SELECT username LIKE 'geloescht-" + id +
                                       "%', display_name, password_hash, status, avatar IS NULL, "
                                       "status_text, is_owner, bio, banner FROM users WHERE id=" +
                                       id),
                  "1|Gelöschter Benutzer||deleted|1||0||\n");
        // Sessions, relationships and keys must be gone in both runs. The fourth number is alice's
        // remaining message, 1 or 0 depending on the choice, and the audit entry's detail records
        // that choice.
        EXPECT_EQ(sqlite_shell(db, "SELECT (SELECT count(*) FROM sessions WHERE user_id=" + id +
                                       "), (SELECT count(*) FROM relationships), (SELECT count(*) "
                                       "FROM e2e_keys), (SELECT count(*) FROM messages WHERE "
                                       "author_id=" +
                                       id +
                                       "), (SELECT detail FROM audit_log WHERE "
                                       "action='user.delete')"),
                  std::string("0|0|0|") + (with_messages ? "0|with messages" : "1|") + "\n");
        // The avatar belongs to the account and not to a message, so its file is deleted in both
        // runs.
        EXPECT_FALSE(std::filesystem::exists(avatar));
        // The attachment's file goes with its message and stays with a kept one.
        EXPECT_EQ(std::filesystem::exists(attachment), !with_messages);
        EXPECT_EQ(sqlite_shell(db, "SELECT count(*) FROM attachments"),
                  with_messages ? "0\n" : "1\n");
    }
}

// ---- a move made between a handler's look and its write

// Installs `move` on the server's connection, runs `body`, and takes the hook off again.
template <class F>
void with_move(TestServer& server, MoveInBetween& move, F body) {
    // The hook is active only while the body runs. It comes off before the test reads the database
    // itself, so that the test's own queries cannot set the move off.
    ASSERT_TRUE(server.with_db([&](db::Sql& c) -> Result<void> {
        watch(c, move);
        return {};
    }));
    body();
    ASSERT_TRUE(server.with_db([&](db::Sql& c) -> Result<void> {
        unwatch(c);
        return {};
    }));
    // Without this check a test could pass although the statement it waits for was never run and
    // nothing moved in between. The line after it makes sure that the SQL of the move itself
    // succeeded.
    ASSERT_TRUE(move.done);
    ASSERT_EQ(move.rc, SQLITE_OK);
}

std::string hex_hash(const std::string& token) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two lower-case digits, the high half first: 0xAF gives af. The result
    // serves both as an SQL blob literal and as the id by which a device is revoked.
    for (auto b : auth::hash_token(token)) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Bob deletes his account right after alice's request looked at it: the request finds nobody
// and leaves no row towards the tombstone.
TEST(People, ARequestToAnAccountDeletedMeanwhileFindsNobody) {
    struct Case {
        std::string op;
        std::string left;  // counts the rows the request could leave
    };
    const Case cases[] = {
        {"relationship.request", "SELECT count(*) FROM relationships"},
        {"dm.open",
         "SELECT (SELECT count(*) FROM dm_members) + (SELECT count(*) FROM channels "
         "WHERE kind='dm')"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.op);
        TestServer server;
        auto alice = server.add_user("alice");
        auto bob = server.add_user("bob");
        auto a = signed_in(server, alice.token);
        // The first text picks the statement to react to and the second is the SQL to run at that
        // point. The final true places the move after the matching read, so the handler has
        // already seen an active account when it disappears. The profile test below leaves it out
        // and gets the move before the read.
        MoveInBetween move{"banner FROM users WHERE id=?1",
                           with_id("DELETE FROM relationships WHERE user_id={} OR target_id={}; "
                                   "UPDATE users SET status='deleted', username='geloescht-{}', "
                                   "password_hash='' WHERE id={}",
                                   bob.id),
                           true};
        // The answer and events are filled inside the callback but judged after the hook is off,
        // so they are declared outside it.
        json answer;
        std::vector<json> events;
        with_move(server, move, [&] {
            answer = request(a, tc.op, {{"user_id", bob.id}}, &events);
        });
        // The rows are checked as well as the answer, because a handler could refuse correctly and
        // still have written something first.
        EXPECT_EQ(server.sql(tc.left), "0\n");
        for (const auto& e : events) EXPECT_NE(e["ev"], "dm.created") << e.dump();
        expect_refused(answer, "NOT_FOUND", "Benutzer nicht gefunden");
    }
}

// The account is deleted on another device just before user.update reads it (its connections
// are closed only after the deletion is stored): the tombstone gets none of the profile back.
TEST(People, AProfileUpdateAfterTheAccountsDeletionWritesNothing) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);
    drain(b);
    // Here the move comes before the matching read, so the first thing the handler reads about the
    // account is already the tombstone. The session was accepted earlier and does not protect the
    // request from this.
    MoveInBetween move{"banner FROM users WHERE id=?1",
                       with_id("UPDATE users SET status='deleted', username='geloescht-{}', "
                               "password_hash='', display_name='Gelöschter Benutzer', bio='' "
                               "WHERE id={}",
                               alice.id)};
    json answer;
    with_move(server, move, [&] {
        answer = request(a, "user.update", {{"display_name", "Alice"}, {"bio", "über mich"}});
    });
    // The placeholder name and the empty bio must survive. If the request had gone through, Alice
    // and her bio text would be back on a deleted account.
    EXPECT_EQ(server.sql("SELECT display_name, bio, status FROM users WHERE id=" +
                         std::to_string(alice.id)),
              "Gelöschter Benutzer||deleted\n");
    for (const auto& e : events_so_far(b)) EXPECT_NE(e["ev"], "member.updated") << e.dump();
    expect_refused(answer, "NOT_FOUND", "Benutzer nicht gefunden");
}

// Alice's account is deleted on another device; her open connection is closed only after the
// deletion is stored, so a request from it can still arrive. It leaves nothing the deletion
// removed and tells nobody anything in the tombstone's name.
TEST(People, ARequestFromAnAccountDeletedMeanwhileLeavesNothingBehind) {
    struct Case {
        // The ids exist only after each case has set up its server, so the table holds
        // placeholders that are replaced before the request is sent. The counting query has two
        // kinds of them, and they are filled in separately.
        std::string op;
        json d;            // "{carol}", "{dm}" and "{msg}" stand for the ids set up below
        std::string left;  // counts what the request could leave; "{}" is alice's id
    };
    const std::string key(88, 'K');
    // For dm.open the existing conversation with bob is excluded from the count. Alice was already
    // a member of it before the deletion, and only a new membership would be something the request
    // left behind.
    const Case cases[] = {
        {"e2e.publish",
         {{"kid", "0123456789abcdef"}, {"key", key}},
         "SELECT count(*) FROM e2e_keys"},
        {"relationship.request", {{"user_id", "{carol}"}}, "SELECT count(*) FROM relationships"},
        {"relationship.block", {{"user_id", "{carol}"}}, "SELECT count(*) FROM relationships"},
        {"dm.open",
         {{"user_id", "{carol}"}},
         "SELECT count(*) FROM dm_members WHERE user_id={} AND channel_id != {dm}"},
        {"channel.ack",
         {{"channel_id", "{dm}"}, {"message_id", "{msg}"}},
         "SELECT count(*) FROM read_states WHERE user_id={}"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.op);
        TestServer server;
        auto alice = server.add_user("alice");
        auto bob = server.add_user("bob");
        auto carol = server.add_user("carol");
        auto a = signed_in(server, alice.token);
        auto b = signed_in(server, bob.token);
        auto c = signed_in(server, carol.token);
        // Bob opens the conversation and writes in it, so alice has a message she could mark as
        // read.
        const std::int64_t dm = request(b, "dm.open", {{"user_id", alice.id}})["d"]["channel_id"];
        const std::int64_t msg =
            request(b, "message.send", {{"channel_id", dm}, {"content", "hallo"}})["d"]["id"];
        // A copy, because the table is const and the placeholders are replaced in place. The loop
        // works on references to the values, so assigning an id changes the request itself.
        json d = tc.d;
        for (auto& [name, value] : d.items()) {
            if (value == "{carol}") value = carol.id;
            if (value == "{dm}") value = dm;
            if (value == "{msg}") value = msg;
        }
        ASSERT_TRUE(server.with_db([&](db::Sql& sql) -> Result<void> {
            // Calls the storage function directly, which removes the account's data but does not
            // close alice's socket. This holds open the short time between the stored deletion and
            // the close, in which her request can still arrive.
            TRY(store::delete_account(sql, alice.id, false));
            return {};
        }));
        // Bob and carol may still hold events from the setup, such as the new conversation. They
        // are dropped so that the search below sees only what alice's late request caused.
        drain(b);
        drain(c);

        auto answer = request(a, tc.op, d);
        // First the user's id goes into the empty braces, then the conversation's id replaces its
        // own placeholder of four characters, if the query has one.
        std::string left = with_id(tc.left, alice.id);
        if (auto at = left.find("{dm}"); at != std::string::npos) {
            left.replace(at, 4, std::to_string(dm));
        }
        EXPECT_EQ(server.sql(left), "0\n");
        for (auto* other : {&b, &c}) {
            for (const auto& e : events_so_far(*other)) {
                // These are the four kinds of event that the requests in the table could send to
                // others. None may reach anybody in the name of a deleted account.
                EXPECT_TRUE(e["ev"] != "e2e.key" && e["ev"] != "relationship.update" &&
                            e["ev"] != "dm.created" && e["ev"] != "dm.read")
                    << e.dump();
            }
        }
        expect_refused(answer, "NOT_FOUND", "Benutzer nicht gefunden");
    }
}

// Another device replaces the password (ending every other session) right after a request
// proving the old one read the stored hash: the old password proves nothing any more.
TEST(People, APasswordReplacedAfterTheLookProvesNothing) {
    struct Case {
        std::string op;
        json d;
        std::string msg;
    };
    const Case cases[] = {
        {"user.password", json::array({"altes-passwort", "neues-passwort"}),
         "Aktuelles Passwort ist falsch"},
        {"user.delete_account", {{"password", "altes-passwort"}}, "Passwort ist falsch"},
    };
    // Hashed once before the loop, because the move is plain SQL text and needs the finished hash.
    const auto third = auth::hash_password("drittes-passwort");
    ASSERT_TRUE(third);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        TestServer server;
        auto alice = server.add_user("alice");
        set_password(server, alice.id, "altes-passwort");
        // This session plays the other device. The move ends all sessions except this one,
        // including the one alice's request arrives on.
        const std::string other = server.add_session(alice.id);
        auto a = signed_in(server, alice.token);
        // The move runs after the stored hash was read. The handler then holds a hash that matches
        // the old password, although the row already has a different one, so it must notice the
        // replacement before it writes.
        MoveInBetween move{"SELECT password_hash FROM users WHERE id=?1",
                           with_id("UPDATE users SET password_hash='" + *third +
                                       "' WHERE id={}; DELETE FROM sessions WHERE user_id={} "
                                       "AND token_hash != x'" +
                                       hex_hash(other) + "'",
                                   alice.id),
                           true};
        json answer;
        with_move(server, move, [&] { answer = request(a, c.op, c.d); });
        const std::string id = std::to_string(alice.id);
        // The account is still active and one session is left, the other device's. Neither request
        // may delete the account or bring back an ended session.
        EXPECT_EQ(server.sql("SELECT status, (SELECT count(*) FROM sessions WHERE user_id=" + id +
                             ") FROM users WHERE id=" + id),
                  "active|1\n");
        auto stored = server.with_db([&](db::Sql& db) -> Result<std::string> {
            auto r = TRY(db.query_row("SELECT password_hash FROM users WHERE id=?1", alice.id));
            return TRY(r->text(0));
        });
        // The replacement must still be the password in force. If the late change had been
        // written, the stored hash would belong to the new password of that request.
        EXPECT_TRUE(auth::verify_password("drittes-passwort", stored.value()));
        expect_refused(answer, "INVALID_CREDENTIALS", c.msg);
    }
}

// ---- devices

struct CurlReply {
    // The status stays 0 when the output of curl could not be split, which no expected status
    // matches. The body is a discarded JSON value when the server's text was not JSON.
    int status = 0;
    json body;
};

// Calls the link endpoint over HTTPS with an external curl. The body goes through a file, so
// quotes and control characters in it need no escaping for the shell, and the counter gives each
// call a file of its own.
CurlReply curl_link(TestServer& server, const std::string& body) {
    static int counter = 0;
    auto file = server.dir().path() / ("link-" + std::to_string(counter++) + ".json");
    std::ofstream(file) << body;
    // The -w option appends a line break and the status code to the body, as in {"a":1} followed
    // by 401 on a line of its own. The -k option accepts a certificate curl cannot verify, and
    // --data-binary sends the file byte for byte.
    auto out = run_command(
        "curl -k -s --max-time 20 -w '\\n%{http_code}' -X POST "
        "-H 'Content-Type: text/plain' --data-binary @'" +
        file.string() + "' https://127.0.0.1:" + std::to_string(server.port()) +
        "/api/v1/auth/link");
    CurlReply r;
    // The search runs from the end, because the body may contain line breaks itself and only the
    // last one separates it from the status.
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = json::parse(out.substr(0, nl), nullptr, false);
    return r;
}

// Has the server make a link code for the user and session behind this client. An earlier code of
// the same user stops working, which the code tests rely on.
std::string new_code(WsClient& c) {
    auto answer = request(c, "device.link_create", nullptr);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["d"]["code"];
}

// Alice has three sessions and four sockets, two of which share a session. Revoking that session
// must close both of its sockets and leave the others alone.
TEST(Devices, ListAndRevokeCloseExactlyTheRevokedSessionsSockets) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    const std::string other = server.add_session(alice.id);
    const std::string third = server.add_session(alice.id);
    ASSERT_TRUE(server.with_db([&](db::Sql& c) -> Result<void> {
        // distinct last_seen values: alice's own session is the most recent, `third` the oldest
        TRY(c.execute("UPDATE sessions SET last_seen = ?2, device='' WHERE token_hash=?1",
                      db::Blob{auth::hash_token(third).data(), 32}, db::now_ms() - 2000));
        TRY(c.execute("UPDATE sessions SET last_seen = ?2 WHERE token_hash=?1",
                      db::Blob{auth::hash_token(other).data(), 32}, db::now_ms() - 1000));
        return {};
    }));
    auto a = signed_in(server, alice.token);
    auto on_other1 = signed_in(server, other);
    auto on_other2 = signed_in(server, other);
    auto on_third = signed_in(server, third);

    auto list = request(a, "device.list", nullptr)["d"]["devices"];
    ASSERT_EQ(list.size(), 3u) << list.dump();
    // signing in moved last_seen of every connected session; own first as the latest
    std::vector<std::string> ids;
    int current = 0;
    for (const auto& d : list) {
        ids.push_back(d["id"]);
        // A device's id is its token's hash in hex, so the 32 bytes give 64 digits. The token
        // itself is not listed.
        EXPECT_EQ(d["id"].get<std::string>().size(), 64u);
        if (d["current"] == true) ++current;
        EXPECT_EQ(d.size(), 5u);
    }
    EXPECT_EQ(current, 1);
    // Neighbours are compared with greater or equal, because two sign-ins can fall into the same
    // millisecond.
    for (std::size_t i = 1; i < list.size(); ++i) {  // most recently used first
        EXPECT_GE(list[i - 1]["last_seen"].get<std::int64_t>(),
                  list[i]["last_seen"].get<std::int64_t>());
    }
    const auto hex = [](const std::string& token) {
        auto h = auth::hash_token(token);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (auto b : h) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    // The caller's own session is refused here, and the message points to signing out instead.
    expect_refused(request(a, "device.revoke", {{"id", hex(alice.token)}}), "VALIDATION",
                   "Dieses Gerät meldest du über „Abmelden“ ab");
    std::string upper = hex(other);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The id is compared exactly, so the upper-case form of a valid one is not found. Bob's
    // session exists but belongs to someone else, and it gets the same answer as a malformed id.
    for (const std::string& id : {upper, hex(bob.token), std::string("abc")}) {
        expect_refused(request(a, "device.revoke", {{"id", id}}), "NOT_FOUND",
                       "Gerät nicht gefunden");
    }
    EXPECT_EQ(request(a, "device.revoke", {{"id", 5}})["err"]["code"], "BAD_REQUEST");

    auto revoked = request(a, "device.revoke", json::array({hex(other)}));
    EXPECT_EQ(revoked["ok"], true) << revoked.dump();
    for (auto* c : {&on_other1, &on_other2}) {
        auto end = c->wait_end();
        EXPECT_EQ(end.close_code, 4001);
        EXPECT_EQ(end.close_reason, "session revoked");
    }
    // The third session stays usable, and the list shrinks from three entries to two.
    EXPECT_EQ(request(on_third, "ping", nullptr)["ok"], true);
    EXPECT_EQ(request(a, "device.list", nullptr)["d"]["devices"].size(), 2u);
    // Only the successful revocation is logged. The refused attempts above left no entry.
    EXPECT_EQ(sqlite_shell(server.dir().path() / "kestrum.db",
                           "SELECT count(*) FROM audit_log WHERE action='session.revoke'"),
              "1\n");
}

TEST(Devices, LinkCodesSignInANewDeviceOnce) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto a = signed_in(server, alice.token);
    const std::string code = new_code(a);
    ASSERT_EQ(code.size(), 20u);
    for (char ch : code) {
        // The alphabet leaves out I, O, 0 and 1, which are easily mistaken for each other when a
        // code is typed from another screen.
        EXPECT_NE(std::string("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(ch), std::string::npos);
    }
    std::string lower = code;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string bad = "Der Code ist ungültig oder abgelaufen";
    // An empty msg means that only the status is checked. The second case pads the 20 characters
    // with 45 spaces to 65 bytes: trimming would make it valid, so the refusal shows that the
    // length is limited before trimming. A space inside the code is not removed. Requests of the
    // wrong shape get 400 and not 401.
    struct Case {
        std::string body;
        int status;
        std::string msg;
    } refused[] = {
        {json{{"code", lower}}.dump(), 401, bad},
        {json{{"code", code + std::string(45, ' ')}}.dump(), 401, bad},  // 65 bytes
        {json{{"code", code.substr(0, 10) + " " + code.substr(10)}}.dump(), 401, bad},
        {json::array({code, "x", "y"}).dump(), 400, ""},
        {json{{"code", code}, {"device", nullptr}}.dump(), 400, ""},
        {json{{"code", 5}}.dump(), 400, ""},
    };
    for (const auto& k : refused) {
        auto r = curl_link(server, k.body);
        EXPECT_EQ(r.status, k.status) << k.body << " " << r.body.dump();
        if (!k.msg.empty()) {
            EXPECT_EQ(r.body["error"]["msg"], k.msg);
        }
    }
    // None of those used the code up; white space around it is trimmed.
    auto linked = curl_link(server, json::array({" \t" + code + "\n", "Laptop\x01"}).dump());
    // The refused attempts above were made with variants of this same code, so success here shows
    // that none of them consumed it.
    ASSERT_EQ(linked.status, 200) << linked.body.dump();
    EXPECT_EQ(linked.body["user"]["id"], alice.id);
    // The device name contained a control character. The link still succeeds, and the name is
    // replaced by an empty one instead of being cleaned up.
    EXPECT_EQ(next_event(a, "device.linked"), (json{{"device", ""}}));
    // The returned token has to be a real session token, so a new client signs in with it.
    auto fresh = signed_in(server, linked.body["token"]);
    EXPECT_EQ(request(fresh, "ping", nullptr)["ok"], true);
    // A code that has been used gets the same answer as an unknown one.
    auto again = curl_link(server, json{{"code", code}}.dump());
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body["error"]["msg"], bad);

    // A second code replaces the first one of the same user.
    const std::string first = new_code(a);
    // Both codes are made before either is tried. The first has to fail because it was replaced,
    // not because it was used.
    const std::string second = new_code(a);
    EXPECT_EQ(curl_link(server, json{{"code", first}}.dump()).status, 401);
    auto named = curl_link(server, json{{"code", second}, {"device", "Telefon"}}.dump());
    EXPECT_EQ(named.status, 200);
    EXPECT_EQ(next_event(a, "device.linked"), (json{{"device", "Telefon"}}));
}

TEST(Devices, LinkCodesExpireAndInactiveAccountsAreRefused) {
    // The clock is atomic because the server may read it from its own threads while the test moves
    // it forward.
    std::atomic<std::int64_t> now{1'700'000'000'000};
    db::set_clock_for_testing([&] { return now.load(); });
    {
        TestServer server;
        auto alice = server.add_user("alice");
        auto a = signed_in(server, alice.token);
        const std::string code = new_code(a);
        // The clock counts milliseconds, so this is three minutes. The time lands exactly on the
        // limit, and a code of that age is already refused.
        now += 180000;  // expired from this instant on
        auto late = curl_link(server, json{{"code", code}}.dump());
        EXPECT_EQ(late.status, 401);
        EXPECT_EQ(late.body["error"]["msg"], "Der Code ist ungültig oder abgelaufen");

        const std::string banned = new_code(a);
        // The ban is written after the code was made, so the code itself is valid and only the
        // account's state can cause the refusal.
        ASSERT_TRUE(server.with_db([&](db::Sql& c) {
            return c.execute("UPDATE users SET status='banned' WHERE id=?1", alice.id);
        }));
        auto refused = curl_link(server, json{{"code", banned}}.dump());
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body["error"]["msg"], "Konto ist nicht aktiv");
        // The same code now gets the answer for an unknown one: the refused attempt used it up, so
        // a later unban would not make it valid again.
        EXPECT_EQ(curl_link(server, json{{"code", banned}}.dump()).body["error"]["msg"],
                  "Der Code ist ungültig oder abgelaufen");
    }
    // The clock callback refers to a local variable, so it is removed before the test returns. The
    // inner block has already destroyed the server by then.
    db::set_clock_for_testing({});
}

// With a burst of one, a single request exhausts the limiter. The malformed one is refused with
// 400 and still takes the token, so the request with the good code meets the limit.
TEST(Devices, TheAuthLimiterRefusesBeforeTheCodeIsTouched) {
    TestServer server([](config::Config& c) {
        c.limits.auth_per_min = 1;
        c.limits.auth_burst = 1;
    });
    auto alice = server.add_user("alice");
    auto a = signed_in(server, alice.token);
    const std::string code = new_code(a);
    EXPECT_EQ(curl_link(server, "{}").status, 400);  // takes the one token
    auto limited = curl_link(server, json{{"code", code}}.dump());
    EXPECT_EQ(limited.status, 429);
    // the code is still there
    std::lock_guard lock(server.state().link_codes.mu);
    EXPECT_EQ(server.state().link_codes.codes.count(code), 1u);
}

// The account is banned right after the link looked at it: the ban ended every session, and
// the link makes no new one.
TEST(Devices, AnAccountBannedAfterTheLinksLookGetsNoSession) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto a = signed_in(server, alice.token);
    const std::string code = new_code(a);
    // The move runs after the account was read as active. Creating the session must therefore
    // depend on the account's state at the time of the write.
    MoveInBetween move{"banner FROM users WHERE id=?1",
                       with_id("UPDATE users SET status='banned' WHERE id={}; DELETE FROM "
                               "sessions WHERE user_id={}",
                               alice.id),
                       true};
    CurlReply linked;
    with_move(server, move, [&] { linked = curl_link(server, json{{"code", code}}.dump()); });
    EXPECT_EQ(linked.status, 401) << linked.body.dump();
    EXPECT_EQ(linked.body["error"]["msg"], "Konto ist nicht aktiv");
    // The ban deleted alice's own session as well, so a count of one would mean that the link had
    // created a new one.
    EXPECT_EQ(server.sql("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(alice.id)),
              "0\n");
}

// A session that made a link code and is then ended (revoked from another device, or signed
// out by a password change there) cannot come back through that code.
TEST(Devices, AnEndedSessionsLinkCodeSignsNoDeviceIn) {
    const std::string ops[] = {"device.revoke", "user.password"};
    for (const auto& op : ops) {
        SCOPED_TRACE(op);
        TestServer server;
        auto alice = server.add_user("alice");
        set_password(server, alice.id, "altes-passwort");
        const std::string intruder_token = server.add_session(alice.id);
        auto a = signed_in(server, alice.token);
        auto intruder = signed_in(server, intruder_token);
        // The code is made by the session that is about to be ended, not by the one that ends it.
        // Both belong to the same user, so the code has to be tied to its session and not just to
        // the account.
        const std::string code = new_code(intruder);

        // The two operations take different fields. The revocation names the session by the hash
        // of its token, and the password change ends it along with all the others except the
        // caller's.
        const json d = op == "device.revoke" ? json{{"id", hex_hash(intruder_token)}}
                                             : json{{"old_password", "altes-passwort"},
                                                    {"new_password", "neues-passwort"}};
        auto ended = request(a, op, d);
        ASSERT_EQ(ended["ok"], true) << ended.dump();
        EXPECT_EQ(intruder.wait_end().close_code, 4001);

        auto linked = curl_link(server, json{{"code", code}}.dump());
        EXPECT_EQ(linked.status, 401) << linked.body.dump();
        EXPECT_EQ(linked.body["error"]["msg"], "Der Code ist ungültig oder abgelaufen");
        // Only the session that gave the order is left.
        EXPECT_EQ(
            server.sql("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(alice.id)),
            "1\n");
    }
}

// ---- end-to-end keys

TEST(Keys, PublishChecksTheFormAndKeepsTwentyNewest) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);
    const std::string key(80, 'A');
    const std::string bad = "Ungültiger Schlüssel";
    // The first four pairs break the id: 15 or 17 characters, a capital letter and a letter
    // outside the hex digits. The other four break the key: 79 and 201 characters are just outside
    // the range of 80 to 200, and a dot or a space is not accepted even at the right length.
    for (const auto& [kid, k] : std::vector<std::pair<std::string, std::string>>{
             {std::string(15, 'a'), key},
             {std::string(17, 'a'), key},
             {"0123456789abcdeF", key},
             {"0123456789abcdeg", key},
             {"0123456789abcdef", std::string(79, 'A')},
             {"0123456789abcdef", std::string(201, 'A')},
             {"0123456789abcdef", std::string(79, 'A') + "."},
             {"0123456789abcdef", std::string(79, 'A') + " "}}) {
        expect_refused(request(a, "e2e.publish", {{"kid", kid}, {"key", k}}), "VALIDATION", bad);
    }
    // Publication times from a clock the test moves, so "newest" is well defined.
    std::atomic<std::int64_t> t{db::now_ms()};
    db::set_clock_for_testing([&] { return t.load(); });
    EXPECT_EQ(
        request(a, "e2e.publish", json::array({"00000000000000aa", std::string(200, '_')}))["d"],
        (json{{"added", true}}));
    EXPECT_EQ(next_event(b, "e2e.key"), (json{{"kid", "00000000000000aa"}, {"user_id", alice.id}}));
    // the same id again changes nothing and tells nobody
    EXPECT_EQ(request(a, "e2e.publish", {{"kid", "00000000000000aa"}, {"key", key}})["d"],
              (json{{"added", false}}));

    for (int i = 0; i < 20; ++i) {
        ++t;
        char kid[17];
        // The buffer holds 16 digits and the terminating zero. The ids run from 0x100 to 0x113,
        // each one millisecond newer than the last.
        std::snprintf(kid, sizeof kid, "%016x", 0x100 + i);
        ASSERT_EQ(request(a, "e2e.publish", {{"kid", kid}, {"key", key}})["d"]["added"], true);
    }
    // Reset right after the last publication, because the callback refers to the local t, which is
    // destroyed before the server is.
    db::set_clock_for_testing({});
    auto keys = request(b, "e2e.keys", {{"user_ids", {alice.id}}})["d"]["keys"];
    // With the first key 21 were published, and the limit of 20 pushes out the oldest.
    ASSERT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys[0]["kid"], "0000000000000113");                       // newest first
    for (const auto& k : keys) EXPECT_NE(k["kid"], "00000000000000aa");  // the oldest went
    EXPECT_EQ(keys[0].size(), 4u);
}

// A publication whose pruning fails keeps no key: the retry adds it and tells the others.
TEST(Keys, AFailedPruneKeepsNoKey) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);
    const std::string key(80, 'A');
    const std::string kid = "00000000000000cc";
    // The trigger makes every deletion from the key table fail, which is how the test breaks the
    // pruning step without touching the insert before it.
    ASSERT_TRUE(server.with_db([](db::Sql& c) {
        return c.exec(
            "CREATE TRIGGER no_prune BEFORE DELETE ON e2e_keys BEGIN SELECT RAISE(ABORT, "
            "'refused'); END;");
    }));
    // Twenty stored keys, so the new one makes the prune delete the oldest.
    ASSERT_TRUE(server.with_db([&](db::Sql& c) -> Result<void> {
        for (int i = 0; i < 20; ++i) {
            char old_kid[17];
            std::snprintf(old_kid, sizeof old_kid, "%016x", 0x100 + i);
            // The stored times are 1 to 20, far older than the current clock, so the newly
            // published key is the newest and the prune has to delete one of these.
            TRY(c.execute("INSERT INTO e2e_keys VALUES (?1, ?2, 'pub', ?3)", alice.id,
                          std::string(old_kid), i + 1));
        }
        return {};
    }));
    // The caller gets a general text, and the trigger's own message does not reach them.
    expect_refused(request(a, "e2e.publish", {{"kid", kid}, {"key", key}}), "INTERNAL",
                   "Interner Serverfehler");
    ASSERT_TRUE(server.with_db([](db::Sql& c) { return c.exec("DROP TRIGGER no_prune"); }));
    // The added flag is what proves the rollback: had the first attempt left its key behind, this
    // call would find the id known and answer false.
    EXPECT_EQ(request(a, "e2e.publish", {{"kid", kid}, {"key", key}})["d"],
              (json{{"added", true}}));
    EXPECT_EQ(next_event(b, "e2e.key"), (json{{"kid", kid}, {"user_id", alice.id}}));
}

TEST(Keys, KeysAreListedInRequestOrderWithinBounds) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = signed_in(server, alice.token);
    auto b = signed_in(server, bob.token);
    const std::string key(90, 'k');
    request(a, "e2e.publish", {{"kid", "000000000000000a"}, {"key", key}});
    request(b, "e2e.publish", {{"kid", "000000000000000b"}, {"key", key}});
    // The list is wrapped twice because of the positional form. The keys follow the requested ids,
    // so bob's key comes twice, and 999 contributes nothing.
    auto keys = request(a, "e2e.keys",
                        json::array({json::array({bob.id, 999, alice.id, bob.id})}))["d"]["keys"];
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0]["user_id"], bob.id);
    EXPECT_EQ(keys[1]["user_id"], alice.id);
    EXPECT_EQ(keys[2]["user_id"], bob.id);
    EXPECT_EQ(request(a, "e2e.keys", {{"user_ids", {999}}})["d"], (json{{"keys", json::array()}}));
    // Fifty ids are accepted even if they belong to nobody. Fifty-one are refused and not cut
    // short, unlike in user.get, which ignores what exceeds its limit.
    json fifty = json::array(), fifty_one = json::array();
    for (int i = 0; i < 50; ++i) fifty.push_back(i);
    fifty_one = fifty;
    fifty_one.push_back(50);
    EXPECT_EQ(request(a, "e2e.keys", {{"user_ids", fifty}})["ok"], true);
    for (const json& ids : {json::array(), fifty_one}) {
        expect_refused(request(a, "e2e.keys", {{"user_ids", ids}}), "VALIDATION",
                       "user_ids: 1 bis 50 Einträge");
    }
    // An id must be a whole number: 1.5 makes the request malformed and is not rounded.
    EXPECT_EQ(request(a, "e2e.keys", {{"user_ids", {1.5}}})["err"]["code"], "BAD_REQUEST");
}

}  // namespace
}  // namespace kestrum::testing
