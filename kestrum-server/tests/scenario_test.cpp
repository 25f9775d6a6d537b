// Scenarios over a real TLS WebSocket client against a real server: what a client sees after
// auth, signing out over HTTPS, invite links and message nonces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace kestrum::testing {
namespace {

using json = nlohmann::json;
using Kind = WsClient::Received::Kind;

TEST(Scenario, HelloAfterAuthHasTheKnownKeysInOrder) {
    TestServer server;
    auto alice = server.add_user("alice");
    WsClient c(server.port());
    ASSERT_TRUE(c.connect().upgraded);
    c.send_json({{"id", 1}, {"op", "auth"}, {"d", {{"token", alice.token}}}});
    auto raw = c.receive_skipping_events();
    ASSERT_EQ(raw.kind, Kind::Text);
    // ordered_json keeps the order of the wire text.
    auto hello = nlohmann::ordered_json::parse(raw.text, nullptr, false);
    ASSERT_EQ(hello["ok"], true) << raw.text;
    ASSERT_TRUE(hello["d"].is_object()) << raw.text;
    std::vector<std::string> keys;
    for (auto it = hello["d"].begin(); it != hello["d"].end(); ++it) keys.push_back(it.key());
    // The list is alphabetical, so a new hello key belongs at its sorted place. Parsing with plain
    // json would sort the keys itself and hide a wrong order on the wire.
    const std::vector<std::string> expected = {
        "dms",      "guild",       "ice",           "me",     "members", "mention_counts",
        "protocol", "read_states", "relationships", "server", "voice"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(hello["d"]["me"]["id"], alice.id);
    EXPECT_EQ(hello["d"]["me"]["username"], "alice");
    EXPECT_EQ(hello["d"]["protocol"], 1);
    EXPECT_EQ(hello["d"]["server"]["version"], "1.0.2");
}

TEST(Scenario, LogoutOverHttpsClosesOnlyThatSessionsSocket) {
    TestServer server;
    auto alice = server.add_user("alice");
    // Same user id, different token: two sessions of one account. A logout that closed sockets by
    // user instead of by session would also end second_ws.
    TestUser second = alice;
    second.token = server.add_session(alice.id);
    auto first_ws = authed(server, alice);
    auto second_ws = authed(server, second);

    auto out = (server.dir().path() / "logout-status").string();
    auto cmd =
        "curl -k -s --max-time 10 -o /dev/null -w '%{http_code}' -X POST -H "
        "'Authorization: Bearer " +
        alice.token + "' https://127.0.0.1:" + std::to_string(server.port()) +
        "/api/v1/auth/logout > " + out;
    // The exit code only says that curl got a response; without -f it is 0 for an HTTP error too.
    // The status therefore goes through a file and is compared separately.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string status;
    in >> status;
    EXPECT_EQ(status, "200");

    auto end = first_ws.wait_end();
    EXPECT_EQ(end.kind, Kind::Closed);
    // 4001 lies in the 4000-4999 range that the WebSocket protocol leaves to applications.
    EXPECT_EQ(end.close_code, 4001);
    EXPECT_EQ(end.close_reason, "session revoked");

    // An answered ping proves that the other session's socket is still served; "re" repeats the
    // request's id.
    second_ws.send(R"({"id":7,"op":"ping"})");
    auto pong = second_ws.receive_answer();
    EXPECT_EQ(pong["re"], 7) << pong.dump();
    EXPECT_EQ(pong["ok"], true) << pong.dump();
}

TEST(Scenario, InviteCreateByTheOwnerGivesCodeAndPinnedLink) {
    TestServer server;
    auto owner = server.add_user("owner");
    auto set = server.with_db(
        [&](db::Sql& c) { return c.execute("UPDATE users SET is_owner=1 WHERE id=?1", owner.id); });
    ASSERT_TRUE(set);
    // The owner flag was written straight to the database, so the access cache has to be reloaded
    // before the owner's request is judged by it.
    server.reload_access();
    auto c = authed(server, owner);
    c.send(R"({"id":3,"op":"invite.create","d":{}})");
    auto answer = c.receive_answer();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_TRUE(answer["d"]["code"].is_string()) << answer.dump();
    EXPECT_EQ(answer["d"]["code"].get<std::string>().size(), 8u) << answer.dump();
    ASSERT_TRUE(server.state().fingerprint.has_value());
    EXPECT_EQ(answer["d"]["link"]["fingerprint"], *server.state().fingerprint) << answer.dump();
}

TEST(Scenario, LongNonceReachesTheOtherUserCutTo64Characters) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = authed(server, alice);
    auto b = authed(server, bob);
    std::string nonce;
    // 100 letters running a to z over and over. The first 64 start with "a" and end with "l" (63 %
    // 26 = 11), while the last 64 would start with "k" (36 % 26 = 10), so keeping the wrong end is
    // noticed.
    for (int i = 0; i < 100; ++i) nonce += static_cast<char>('a' + i % 26);
    a.send_json({{"id", 5},
                 {"op", "message.send"},
                 {"d", {{"channel_id", 1}, {"content", "hallo"}, {"nonce", nonce}}}});
    auto answer = a.receive_answer();
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    json seen;
    // Other events may reach bob first and are skipped. is_object() guards value(), which throws
    // on anything but an object, including the null that seen starts as. A null from receive_json
    // ends the loop and fails the assertion below.
    while (!(seen.is_object() && seen.value("ev", "") == "message.created")) {
        seen = b.receive_json();
        if (seen.is_null()) break;
    }
    ASSERT_FALSE(seen.is_null());
    // The nonce travels beside the message object in the event, not inside it.
    EXPECT_EQ(seen["d"]["nonce"], nonce.substr(0, 64)) << seen.dump();
    EXPECT_EQ(seen["d"]["message"]["content"], "hallo");
}

}  // namespace
}  // namespace kestrum::testing
