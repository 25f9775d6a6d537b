// Voice with real clients: a server on a loopback port, TLS WebSocket clients of four users
// (the owner olga, the moderator mona, the members anna and bernd), the roster read from the
// running server and the audit rows from the database file with the sqlite3 shell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub/state.hpp"
#include "hub/voice.hpp"
#include "server_fixture.hpp"
#include "storage/db.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::authed;
using testing::TestServer;
using testing::TestUser;
using testing::WsClient;

constexpr std::int64_t kLobby = 2;  // the seeded voice channel

// db::now_ms for the server's threads, moved by the test; made before the server starts.
struct MovableClock {
    MovableClock() : now(db::now_ms()) {
        db::set_clock_for_testing([this] { return now.load(); });
    }
    ~MovableClock() { db::set_clock_for_testing({}); }
    std::atomic<std::int64_t> now;
};

std::atomic<int> next_id{100};

// Sends the request text with a fresh id in front of `rest` ("op" and "d" as written) and
// returns the answer; the texts of the events that came first go to `events`.
json request_text(WsClient& c, const std::string& rest,
                  std::vector<std::string>* events = nullptr) {
    const int id = ++next_id;
    c.send(R"({"id":)" + std::to_string(id) + "," + rest + "}");
    for (;;) {
        auto r = c.receive();
        EXPECT_EQ(r.kind, WsClient::Received::Kind::Text);
        if (r.kind != WsClient::Received::Kind::Text) return nullptr;
        auto j = json::parse(r.text);
        if (j.contains("ev")) {
            if (events) events->push_back(r.text);
            continue;
        }
        EXPECT_EQ(j["re"], id) << r.text;
        return j;
    }
}

json request(WsClient& c, std::string_view op, const json& d,
             std::vector<std::string>* events = nullptr) {
    return request_text(c, R"("op":)" + json(op).dump() + R"(,"d":)" + d.dump(), events);
}

// The event texts sent to the client so far (a ping's answer comes after all of them).
std::vector<std::string> drain(WsClient& c) {
    std::vector<std::string> events;
    auto answer = request(c, "ping", nullptr, &events);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return events;
}

json ok(const json& answer) {
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["d"];
}

void refused(const json& answer, std::string_view code, std::string_view message) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["err"]["code"], code) << answer.dump();
    EXPECT_EQ(answer["err"]["msg"], message) << answer.dump();
}

std::string s(std::int64_t v) {
    return std::to_string(v);
}

// The "voice.state" text of a seat, in the event's key order.
std::string state_text(std::int64_t channel, std::int64_t user, std::int64_t joined_at, bool left,
                       bool muted = false) {
    auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
    return R"({"ev":"voice.state","d":{"channel_id":)" + s(channel) +
           R"(,"deafened":false,"hand":null,"joined_at":)" + s(joined_at) + R"(,"left":)" +
           b(left) + R"(,"muted":)" + b(muted) +
           R"(,"screen":false,"server_deafened":false,"server_muted":false,"suppressed":false,"user_id":)" +
           s(user) + R"(,"video":false}})";
}

std::uint64_t seat_conn(ServerState& state, std::int64_t user) {
    std::lock_guard lock(state.voice->mu);
    auto it = state.voice->participants.find(user);
    return it == state.voice->participants.end() ? 0 : it->second.conn;
}

TEST(VoiceScenario, SeatsModerationSoundsAndSignalling) {
    MovableClock clock;
    const std::int64_t t0 = clock.now;
    TestServer server([](config::Config& cfg) { cfg.media.max_voice_participants = 3; });
    ASSERT_TRUE(server.ok());
    TestUser olga = server.add_user("olga", "active", 0);
    TestUser mona = server.add_user("mona", "active", testing::kModeratorRole);
    TestUser anna = server.add_user("anna");
    TestUser bernd = server.add_user("bernd");
    auto two_made = server.with_db([&](db::Sql& c) -> Result<std::int64_t> {
        TRY(c.execute("UPDATE users SET is_owner=1 WHERE id=?1", olga.id));
        TRY(
            c.exec("INSERT INTO channels (kind, name, user_limit, created_at) VALUES ('voice', "
                   "'Zwei', 1, 1)"));
        return c.last_insert_rowid();
    });
    ASSERT_TRUE(two_made);
    const std::int64_t two = *two_made;
    server.reload_access();

    WsClient o = authed(server, olga);
    WsClient m = authed(server, mona);
    WsClient a1 = authed(server, anna);
    WsClient a2 = authed(server, anna);
    WsClient b = authed(server, bernd);
    for (auto* c : {&o, &m, &a1, &a2, &b}) drain(*c);

    // Joins: the answer lists the channel, every viewer sees the seat.
    auto joined = ok(request(a1, "voice.join", json{{"channel_id", kLobby}}));
    EXPECT_EQ(joined["channel_id"], kLobby);
    EXPECT_TRUE(joined.contains("ice"));
    EXPECT_EQ(joined["participants"].size(), 1u);
    const auto anna_seat = state_text(kLobby, anna.id, t0, false);
    EXPECT_EQ(drain(m), std::vector<std::string>{anna_seat});
    EXPECT_EQ(drain(a2), std::vector<std::string>{anna_seat});
    clock.now += 1;
    ok(request(b, "voice.join", json::array({kLobby})));
    clock.now += 1;
    auto third = ok(request(o, "voice.join", json{{"channel_id", kLobby}}));
    EXPECT_EQ(third["participants"].size(), 3u);
    EXPECT_EQ(third["participants"][0]["user_id"], anna.id);
    EXPECT_EQ(third["participants"][2]["user_id"], olga.id);

    // The server's maximum binds the moderator; the user limit does not.
    refused(request(m, "voice.join", json{{"channel_id", kLobby}}), "VOICE_FULL",
            "Sprachkanal ist voll (3 Teilnehmer)");
    ok(request(m, "voice.join", json{{"channel_id", two}}));
    refused(request(b, "voice.join", json{{"channel_id", two}}), "VOICE_FULL",
            "Sprachkanal ist voll (Limit 1)");
    for (auto* c : {&o, &m, &a1, &a2, &b}) drain(*c);
    clock.now += 1;
    ok(request(o, "voice.join", json{{"channel_id", two}}));  // the owner holds MOVE_MEMBERS
    EXPECT_EQ(drain(a1), (std::vector<std::string>{state_text(kLobby, olga.id, t0 + 2, true),
                                                   state_text(two, olga.id, t0 + 3, false)}));

    // Hands keep their first time; a server mute outlasts the user's own unmute.
    clock.now = t0 + 100;
    EXPECT_EQ(ok(request(b, "voice.update", json{{"hand", true}}))["hand"], t0 + 100);
    clock.now = t0 + 200;
    EXPECT_EQ(ok(request(b, "voice.update", json{{"hand", true}}))["hand"], t0 + 100);
    refused(request(a1, "voice.moderate", json{{"user_id", bernd.id}, {"mute", true}}),
            "PERMISSION_DENIED", "Keine Berechtigung");
    refused(request(m, "voice.moderate", json{{"user_id", olga.id}, {"mute", true}}),
            "PERMISSION_DENIED", "Du kannst nur Benutzer unterhalb deiner Rolle moderieren");
    auto muted = ok(request(m, "voice.moderate",
                            json{{"user_id", bernd.id}, {"mute", true}, {"deafen", true}}));
    EXPECT_EQ(muted["server_muted"], true);
    auto still = ok(request(b, "voice.update", json{{"muted", false}, {"deafened", false}}));
    EXPECT_EQ(still["muted"], true);
    EXPECT_EQ(still["deafened"], true);

    // Sounds and reactions: a server-muted seat plays nothing; spacing at the boundaries.
    refused(request(b, "voice.sound", json{{"sound", "applause"}}), "PERMISSION_DENIED",
            "Keine Berechtigung");
    for (auto* c : {&o, &m, &a1, &a2, &b}) drain(*c);
    clock.now = t0 + 1000;
    ok(request(a1, "voice.sound", json{{"sound", "air_horn"}}));
    const std::string sound =
        R"({"ev":"voice.sound","d":{"channel_id":2,"sound":"air_horn","user_id":)" + s(anna.id) +
        "}}";
    EXPECT_EQ(drain(b), std::vector<std::string>{sound});
    EXPECT_EQ(drain(m), std::vector<std::string>{sound});  // a viewer sitting elsewhere
    clock.now = t0 + 1299;
    refused(request(a1, "voice.sound", json{{"sound", "air_horn"}}), "RATE_LIMITED",
            "Zu viele Anfragen, bitte kurz warten");
    clock.now = t0 + 1300;
    ok(request(a2, "voice.sound", json{{"sound", "air_horn"}}));  // any of the user's connections
    clock.now = t0 + 2000;
    ok(request(b, "voice.react", json{{"emoji", "👍"}}));  // muted seats may react
    EXPECT_EQ(drain(a1).back(),
              R"({"ev":"voice.reaction","d":{"channel_id":2,"emoji":"👍","user_id":)" + s(bernd.id) +
                  "}}");
    clock.now = t0 + 2599;
    refused(request(b, "voice.react", json{{"emoji", "👍"}}), "RATE_LIMITED",
            "Zu viele Anfragen, bitte kurz warten");
    clock.now = t0 + 2600;
    ok(request(b, "voice.react", json{{"emoji", "👍"}}));
    for (auto* c : {&o, &m, &a1, &a2, &b}) drain(*c);

    // Signalling goes to the one connection holding the seat, the data exactly as written.
    const std::string data = R"({ "type" : "offer",	"sdp":"v=0\r\n" ,"n" : [1 , 2.50, -0e0] })";
    auto sent = request_text(b, R"("op" : "rtc.signal" , "d" : { "data" : )" + data +
                                    R"( , "to" : )" + s(anna.id) + " }");
    EXPECT_EQ(sent.dump(), R"({"d":{},"ok":true,"re":)" + s(sent["re"]) + "}");
    const std::string signal =
        R"({"ev":"rtc.signal","d":{"data":)" + data + R"(,"from":)" + s(bernd.id) + "}}";
    EXPECT_EQ(drain(a1), std::vector<std::string>{signal});
    EXPECT_TRUE(drain(a2).empty());
    // The second connection takes the seat over, and with it the signalling.
    ok(request(a2, "voice.join", json{{"channel_id", kLobby}}));
    for (auto* c : {&o, &m, &a1, &a2, &b}) drain(*c);
    ok(request_text(b, R"("op":"rtc.signal","d":[)" + s(anna.id) + R"(, "x y" ])"));
    EXPECT_EQ(drain(a2),
              std::vector<std::string>{R"({"ev":"rtc.signal","d":{"data":"x y","from":)" +
                                       s(bernd.id) + "}}"});
    EXPECT_TRUE(drain(a1).empty());
    refused(request(b, "rtc.signal", json{{"to", olga.id}, {"data", 1}}), "NOT_FOUND",
            "Teilnehmer nicht gefunden");

    // A seat whose connection ended waits for its user, and cannot be signalled meanwhile.
    b.close();
    ASSERT_TRUE(testing::eventually([&] { return seat_conn(server.state(), bernd.id) == 0; }));
    refused(request(a2, "rtc.signal", json{{"to", bernd.id}, {"data", nullptr}}), "NOT_FOUND",
            "Teilnehmer ist kurzzeitig nicht verbunden");

    // Moves: the rank rule, then the target's clients hear of it before the seat ends.
    refused(request(m, "voice.move", json{{"user_id", olga.id}, {"channel_id", kLobby}}),
            "PERMISSION_DENIED", "Du kannst nur Benutzer unterhalb deiner Rolle moderieren");
    refused(request(m, "voice.move", json{{"user_id", anna.id}, {"channel_id", 1}}), "VALIDATION",
            "Zielkanal ist kein erreichbarer Sprachkanal");
    for (auto* c : {&o, &m, &a1, &a2}) drain(*c);
    ok(request(m, "voice.move", json{{"user_id", anna.id}, {"channel_id", two}}));
    const std::string moved =
        R"({"ev":"voice.moved","d":{"by":)" + s(mona.id) + R"(,"channel_id":)" + s(two) + "}}";
    const std::string left = state_text(kLobby, anna.id, t0, true);
    EXPECT_EQ(drain(a1), (std::vector<std::string>{moved, left}));
    EXPECT_EQ(drain(a2), (std::vector<std::string>{moved, left}));
    EXPECT_EQ(drain(o), std::vector<std::string>{left});
    EXPECT_EQ(seat_conn(server.state(), anna.id), 0u);  // no seat: the client rejoins itself

    const std::string expected_audit = s(mona.id) + "|voice.moderate|user:" + s(bernd.id) +
                                       "|mute:Some(true) deafen:Some(true)\n" + s(mona.id) +
                                       "|voice.move|user:" + s(anna.id) + "|2 -> Some(" + s(two) +
                                       ")\n";
    const std::string query =
        "SELECT actor_id, action, target, detail FROM audit_log WHERE action LIKE 'voice.%' "
        "ORDER BY id";
    EXPECT_TRUE(testing::eventually([&] { return server.sql(query) == expected_audit; }))
        << server.sql(query);
}

}  // namespace
}  // namespace kestrum
