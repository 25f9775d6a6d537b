// Member moderation as clients see it on a real server: bans and kicks close the member's
// sockets and end its sessions, restoring needs the rank, and a timeout outlives a restart and
// still ends with its announcements.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "server_fixture.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::authed;
using testing::kAdminRole;
using testing::kGeneralChannel;
using testing::kModeratorRole;
using testing::TestServer;
using testing::WsClient;

json request(WsClient& c, const std::string& op, const json& d) {
    static std::uint64_t next_id = 500;
    const auto id = ++next_id;
    c.send_json({{"id", id}, {"op", op}, {"d", d}});
    auto answer = c.receive_answer();
    EXPECT_EQ(answer["re"], id) << answer.dump();
    return answer;
}

void expect_refused(const json& answer, const std::string& code, const std::string& msg) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["err"]["code"], code) << answer.dump();
    EXPECT_EQ(answer["err"]["msg"], msg) << answer.dump();
}

// The next event named `name`; null when none came in time.
json next_event(WsClient& c, const std::string& name) {
    for (;;) {
        auto r = c.receive(std::chrono::seconds(4));
        if (r.kind != WsClient::Received::Kind::Text) return nullptr;
        auto j = json::parse(r.text, nullptr, false);
        if (j.is_object() && j.value("ev", "") == name) return j["d"];
    }
}

void expect_closed(WsClient& c, const std::string& reason) {
    auto end = c.wait_end();
    EXPECT_EQ(end.kind, WsClient::Received::Kind::Closed);
    EXPECT_EQ(end.close_code, 4003);
    EXPECT_EQ(end.close_reason, reason);
}

// The wall clock moved by an offset the test chooses; it keeps running with real time, so that
// the server's timers and its permission checks agree.
struct ShiftedClock {
    std::atomic<std::int64_t> offset{0};
    ShiftedClock() {
        db::set_clock_for_testing([this] { return real_ms() + offset.load(); });
    }
    ~ShiftedClock() { db::set_clock_for_testing({}); }
    static std::int64_t real_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t now() const { return real_ms() + offset.load(); }
};

TEST(MembersScenario, BanKickAndRestoreOnTheWire) {
    TestServer server;
    auto owner = server.add_user(testing::NewUser{.name = "olga", .role = 0, .owner = true});
    auto admin = server.add_user("adam", "active", kAdminRole);
    auto mod = server.add_user("mona", "active", kModeratorRole);
    auto max = server.add_user("max");
    const auto second = server.add_session(max.id);
    auto o = authed(server, owner);
    auto m = authed(server, mod);
    auto a = authed(server, admin);
    auto x1 = authed(server, max);
    auto x2 = authed(server, second);

    expect_refused(request(m, "member.ban", {{"user_id", admin.id}}), "PERMISSION_DENIED",
                   "Du kannst nur Benutzer unterhalb deiner Rolle sperren");
    auto banned = request(m, "member.ban", {{"user_id", max.id}, {"reason", "spam"}});
    EXPECT_EQ(banned["ok"], true) << banned.dump();
    expect_closed(x1, "banned");
    expect_closed(x2, "banned");
    EXPECT_EQ(next_event(o, "member.removed"), (json{{"user_id", max.id}}));
    const std::string id = std::to_string(max.id);
    EXPECT_EQ(server.sql("SELECT status, (SELECT count(*) FROM sessions WHERE user_id=" + id +
                         ") FROM users WHERE id=" + id),
              "banned|0\n");
    // The old token signs in no more.
    WsClient again(server.port());
    ASSERT_TRUE(again.connect().upgraded);
    EXPECT_EQ(again.auth(max.token)["ok"], false);

    // The owner bans the administrator; the moderator cannot bring them back, the owner can.
    EXPECT_EQ(request(o, "member.ban", {{"user_id", admin.id}})["ok"], true);
    expect_closed(a, "banned");
    expect_refused(request(m, "member.unban", {{"user_id", admin.id}}), "PERMISSION_DENIED",
                   "Du kannst nur Benutzer unterhalb deiner Rolle moderieren");
    EXPECT_EQ(request(o, "member.unban", {{"user_id", admin.id}})["ok"], true);
    EXPECT_EQ(server.sql("SELECT status FROM users WHERE id=" + std::to_string(admin.id)),
              "active\n");

    // A kick sends the member back to approval; approval restores it with the default role.
    auto kurt = server.add_user("kurt", "active", testing::kGuestRole);
    auto k = authed(server, kurt);
    EXPECT_EQ(request(m, "member.kick", json::array({kurt.id}))["ok"], true);
    expect_closed(k, "kicked");
    const std::string kid = std::to_string(kurt.id);
    EXPECT_EQ(server.sql("SELECT status FROM users WHERE id=" + kid), "pending\n");
    auto pending = request(m, "member.list_status", {{"status", "pending"}});
    ASSERT_EQ(pending["d"].size(), 1u) << pending.dump();
    EXPECT_EQ(pending["d"][0]["id"], kurt.id);
    EXPECT_EQ(request(m, "member.approve", {{"user_id", kurt.id}})["ok"], true);
    auto updated = next_event(o, "member.updated");
    while (!updated.is_null() && updated["id"] != kurt.id)
        updated = next_event(o, "member.updated");
    ASSERT_FALSE(updated.is_null());
    EXPECT_EQ(updated["roles"], json::array({testing::kMemberRole, testing::kGuestRole}));
    EXPECT_EQ(server.sql("SELECT status, (SELECT group_concat(role_id) FROM (SELECT role_id FROM "
                         "user_roles WHERE user_id=" +
                         kid + " ORDER BY role_id)) FROM users WHERE id=" + kid),
              "active|3,4\n");

    auto audit = request(o, "audit.list", json::object());
    ASSERT_EQ(audit["ok"], true) << audit.dump();
    std::vector<std::string> actions;
    for (const auto& e : audit["d"]) actions.push_back(e["action"]);
    EXPECT_EQ(actions, (std::vector<std::string>{"member.approve", "member.kick", "member.unban",
                                                 "member.ban", "member.ban"}));
    EXPECT_EQ(audit["d"][4]["detail"], "max spam");
}

TEST(MembersScenario, TimeoutSurvivesARestartAndEndsWithAnnouncements) {
    ShiftedClock clock;
    TestServer server;
    auto mod = server.add_user("mona", "active", kModeratorRole);
    auto max = server.add_user("max");
    const json hello_msg = {{"channel_id", kGeneralChannel}, {"content", "hallo"}};
    std::int64_t end = 0;
    {
        auto m = authed(server, mod);
        auto x = authed(server, max);
        auto set = request(m, "member.timeout", {{"user_id", max.id}, {"minutes", 1}});
        ASSERT_EQ(set["ok"], true) << set.dump();
        end = set["d"]["timeout_until"];
        EXPECT_EQ(server.sql("SELECT timeout_until FROM users WHERE id=" + std::to_string(max.id)),
                  std::to_string(end) + "\n");
        expect_refused(request(x, "message.send", hello_msg), "PERMISSION_DENIED",
                       "Keine Berechtigung");
    }

    // Down and up again, shortly before the end: the timeout still runs after the start. The
    // room before the end is three times what a restart and two sign-ins took just now (at least
    // 3 s), so a slow machine or a sanitizer build does not reach the end before the checks.
    const auto timed = std::chrono::steady_clock::now();
    server.restart();
    (void)authed(server, mod);
    (void)authed(server, max);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - timed)
                          .count();
    const std::int64_t room = std::max<std::int64_t>(3000, 3 * took);
    ASSERT_LT(room, 50'000) << "a restart took " << took << " ms";
    clock.offset += end - room - clock.now();
    server.restart();
    auto m = authed(server, mod);
    json hello;
    auto x = authed(server, max, &hello);
    bool listed = false;
    for (const auto& member : hello["members"]) {
        if (member["id"] == max.id) {
            listed = true;
            EXPECT_EQ(member["timeout_until"], end) << member.dump();
        }
    }
    EXPECT_TRUE(listed) << hello.dump();
    expect_refused(request(x, "message.send", hello_msg), "PERMISSION_DENIED",
                   "Keine Berechtigung");

    // The end task the start rebuilt announces the end.
    EXPECT_FALSE(next_event(m, "guild.sync").is_null());
    auto updated = next_event(m, "member.updated");
    ASSERT_FALSE(updated.is_null());
    EXPECT_EQ(updated["id"], max.id);
    EXPECT_EQ(updated["timeout_until"], nullptr);
    EXPECT_EQ(request(x, "message.send", hello_msg)["ok"], true);
}

}  // namespace
}  // namespace kestrum
