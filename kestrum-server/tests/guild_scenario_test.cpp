// The guild structure over a real server: TLS and WebSocket on loopback, an owner, a member
// and a role manager connected, the stored rows read with the sqlite3 shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "hub/state.hpp"
#include "hub/voice.hpp"
#include "server_fixture.hpp"
#include "storage/perms.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::authed;
using testing::TestServer;
using testing::TestUser;
using testing::WsClient;

// Checks how each change by the owner alters what two other users are sent, through one long test
// built on a few helpers. `request` sends an operation and collects the events that precede its
// answer, `drain` uses a ping to empty a client's queue, and `named` and `find_channel` pick out
// the payloads to compare. The steps build on each other: ids returned by early creations are used
// in later requests and in the expected audit text. This counter is shared by all clients and
// raised before use, so the first request carries id 101 and no two requests share one.
std::atomic<int> next_id{100};

// Sends one request and returns its answer; the events that came before it go to `events`.
json request(WsClient& c, std::string_view op, json d, std::vector<json>* events = nullptr) {
    const int id = ++next_id;
    c.send_json({{"id", id}, {"op", op}, {"d", std::move(d)}});
    auto answer = c.receive_answer(events);
    // A mismatch is only recorded, not fatal, so the caller still gets the answer and its own
    // checks print it too.
    EXPECT_EQ(answer["re"], id) << answer.dump();
    return answer;
}

// Everything sent to the client so far (a ping's answer comes after all of it).
std::vector<json> drain(WsClient& c) {
    std::vector<json> events;
    // The ping also marks a boundary: events returned here are consumed, so the next drain of the
    // same client begins with what was sent afterwards.
    auto answer = request(c, "ping", nullptr, &events);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return events;
}

std::vector<json> named(const std::vector<json>& events, std::string_view name) {
    std::vector<json> out;
    for (const auto& e : events) {
        // An event without "ev" counts as having an empty name and is passed over. A matching
        // event must carry "d", because reading a missing key of a const json object is undefined.
        if (e.value("ev", "") == name) out.push_back(e["d"]);
    }
    return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline still counts, while a closing newline adds no empty entry:
        // "b\na\n" gives {"a", "b"}, and empty text gives an empty list.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The result points into `guild`, so that object must outlive it; passing a temporary would leave
// the pointer dangling. Null means that the channel is not in this user's view.
const json* find_channel(const json& guild, std::int64_t id) {
    for (const auto& ch : guild["channels"]) {
        if (ch["id"] == id) return &ch;
    }
    return nullptr;
}

TEST(GuildScenario, StructureChangesReachEveryUserInTheirOwnView) {
    TestServer server;
    auto olga = server.add_user("olga");
    auto max = server.add_user("max");
    // A fixed id, because the expected audit text below spells it out as "role:9".
    const std::int64_t manager_role = 9;
    auto made = server.with_db([&](db::Sql& c) -> Result<void> {
        TRY(c.execute("UPDATE users SET is_owner=1 WHERE id=?1", olga.id));
        TRY(
            c.execute("INSERT INTO roles (id, name, permissions, position) VALUES (?1, "
                      "'Rollenverwaltung', ?2, 35)",
                      manager_role,
                      static_cast<std::int64_t>(perms::VIEW_CHANNEL | perms::SEND_MESSAGES |
                                                perms::MANAGE_ROLES)));
        return {};
    });
    ASSERT_TRUE(made);
    // The role row has to exist before rita is given its id.
    auto rita = server.add_user("rita", "active", manager_role);
    WsClient owner = authed(server, olga);
    WsClient member = authed(server, max);
    WsClient manager = authed(server, rita);
    // Everything the owner is sent before each answer.
    std::vector<json> seen_by_owner;

    auto category = request(owner, "category.create", {{"name", "Projekte"}}, &seen_by_owner);
    ASSERT_EQ(category["ok"], true) << category.dump();
    const std::int64_t category_id = category["d"]["id"];
    auto channel =
        request(owner, "channel.create",
                {{"kind", "text"}, {"name", " Neue   Ideen "}, {"category_id", category_id}},
                &seen_by_owner);
    ASSERT_EQ(channel["ok"], true) << channel.dump();
    // Outer spaces are dropped and the inner run of three becomes one hyphen; the audit row and
    // the stored channel carry this form as well.
    EXPECT_EQ(channel["d"]["name"], "Neue-Ideen");
    const std::int64_t channel_id = channel["d"]["id"];
    auto role = request(owner, "role.create",
                        json::array({"Leser", perms::VIEW_CHANNEL, "#A1b2C3", 25}), &seen_by_owner);
    ASSERT_EQ(role["ok"], true) << role.dump();
    const std::int64_t role_id = role["d"]["id"];

    // The member sees the new channel until its role is shut out of it.
    auto before = named(drain(member), "guild.sync");
    // One sync each for the category, the channel and the role. The check is fatal because back()
    // on an empty vector is undefined.
    ASSERT_EQ(before.size(), 3u);
    ASSERT_NE(find_channel(before.back(), channel_id), nullptr);
    bool role_listed = false;
    for (const auto& r : before.back()["roles"])
        role_listed |= r["id"] == role_id && r["color"] == "#A1b2C3";
    EXPECT_TRUE(role_listed);

    // Deny 1 is the VIEW_CHANNEL bit, the same value the audit text shows as "perms:1" for the new
    // role.
    for (std::int64_t shut : {testing::kMemberRole, manager_role}) {
        auto o = request(owner, "channel.set_override",
                         {{"channel_id", channel_id}, {"role_id", shut}, {"allow", 0}, {"deny", 1}},
                         &seen_by_owner);
        ASSERT_EQ(o["ok"], true) << o.dump();
        EXPECT_EQ(o["d"], (json{{"allow", 0}, {"deny", 1}, {"role_id", shut}}));
    }
    auto member_syncs = named(drain(member), "guild.sync");
    ASSERT_EQ(member_syncs.size(), 2u);
    EXPECT_EQ(find_channel(member_syncs.back(), channel_id), nullptr);
    // Only categories of visible channels reach a member who may not manage channels.
    for (const auto& cat : member_syncs.back()["categories"]) EXPECT_NE(cat["id"], category_id);
    auto owner_syncs = named(seen_by_owner, "guild.sync");
    // Three creations and two overrides. Only events ahead of an answer are collected here, so the
    // count also proves that the owner gets each sync before the answer to the request that caused
    // it.
    ASSERT_EQ(owner_syncs.size(), 5u);
    const json* seen = find_channel(owner_syncs.back(), channel_id);
    ASSERT_NE(seen, nullptr);
    // The owner keeps every permission despite the denied view bit; 1074266111 in the text below
    // is the same mask, 0x4007ffff.
    EXPECT_EQ((*seen)["perms"], perms::ALL_PERMS);
    // The dump has its keys in sorted order, so comparing text pins the exact set of fields as
    // well as their values.
    EXPECT_EQ(seen->dump(), R"({"category_id":)" + std::to_string(category_id) + R"(,"id":)" +
                                std::to_string(channel_id) +
                                R"(,"kind":"text","last_message_id":null,"name":"Neue-Ideen",)"
                                R"("perms":1074266111,"position":0,"slowmode":0,"topic":"",)"
                                R"("user_limit":0})");

    // A role manager shut out of the channel can neither open it nor read how it is closed.
    auto reopen = request(manager, "channel.set_override",
                          json::array({channel_id, testing::kMemberRole, 1, 0}));
    EXPECT_EQ(reopen["ok"], false);
    // The answer is the one for a channel that does not exist, not a permission error, although
    // rita's role carries MANAGE_ROLES.
    EXPECT_EQ(reopen["err"], (json{{"code", "NOT_FOUND"}, {"msg", "Kanal nicht gefunden"}}));
    auto peek = request(manager, "channel.overrides", {{"channel_id", channel_id}});
    EXPECT_EQ(peek["err"]["code"], "NOT_FOUND");
    auto listed = request(owner, "channel.overrides", {{"channel_id", channel_id}});
    ASSERT_EQ(listed["ok"], true);
    EXPECT_EQ(listed["d"].size(), 2u);

    // Deleting the seeded voice channel frees the seats in it.
    const std::int64_t voice_channel = 2;
    {
        auto& roster = *server.state().voice;
        // Server threads share the roster, so the seats are written under its mutex. The block
        // ends before the delete request is sent, since a handler needing the same mutex would
        // otherwise wait while this thread waits for its answer.
        std::lock_guard lock(roster.mu);
        for (auto [user, joined] : {std::pair{max.id, 10}, std::pair{rita.id, 20}}) {
            VoiceState seat;
            seat.user_id = user;
            seat.channel_id = voice_channel;
            seat.joined_at = joined;
            roster.participants[user] = seat;
        }
    }
    // Empties the member's queue so that the counts below cover the deletion alone.
    drain(member);
    std::vector<json> owner_events;
    auto gone = request(owner, "channel.delete", {{"channel_id", voice_channel}}, &owner_events);
    ASSERT_EQ(gone["ok"], true) << gone.dump();
    EXPECT_EQ(gone["d"], json::object());
    auto left = named(owner_events, "voice.state");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["user_id"], max.id);
    EXPECT_EQ(left[1]["user_id"], rita.id);
    for (const auto& l : left) EXPECT_EQ(l["left"], true);
    auto member_events = drain(member);
    EXPECT_EQ(named(member_events, "voice.state").size(), 2u);
    auto last_sync = named(member_events, "guild.sync");
    // One sync for the whole deletion, not one for each freed seat.
    ASSERT_EQ(last_sync.size(), 1u);
    EXPECT_EQ(find_channel(last_sync[0], voice_channel), nullptr);
    {
        auto& roster = *server.state().voice;
        std::lock_guard lock(roster.mu);
        EXPECT_TRUE(roster.participants.empty());
    }

    // The audit rows are written in the background; the last one shows that all are there.
    const auto db_file = server.dir().path() / "kestrum.db";
    const std::string want_last = std::to_string(olga.id) +
                                  "|channel.delete|channel:" + std::to_string(voice_channel) +
                                  "|Allgemein";
    std::string audit;
    ASSERT_TRUE(testing::eventually([&] {
        // `audit` lives outside the lambda so that a timeout prints the rows read last.
        audit = testing::sqlite_shell(db_file,
                                      "SELECT actor_id, action, target, detail FROM "
                                      "audit_log ORDER BY id");
        return audit.find(want_last) != std::string::npos;
    })) << audit;
    const std::string o = std::to_string(olga.id);
    const std::string c = std::to_string(channel_id);
    // Six rows, one for each successful change. The comparison is exact, so a row left by rita's
    // refused override would fail it.
    const std::string want = o + "|category.create|category:" + std::to_string(category_id) +
                             "|Projekte\n" + o + "|channel.create|channel:" + c + "|Neue-Ideen\n" +
                             o + "|role.create|role:" + std::to_string(role_id) +
                             "|Leser perms:1\n" + o + "|channel.override|channel:" + c +
                             "|role:3 allow:0 deny:1\n" + o + "|channel.override|channel:" + c +
                             "|role:9 allow:0 deny:1\n" + want_last + "\n";
    // Each row is written by a task of its own, so only the set of rows is certain.
    EXPECT_EQ(sorted_lines(audit), sorted_lines(want));
    // The voice channel's row is gone from the database too, not just from the views sent to
    // clients.
    EXPECT_EQ(
        testing::sqlite_shell(db_file, "SELECT kind, name, category_id FROM channels ORDER BY id"),
        "text|allgemein|1\ntext|Neue-Ideen|" + std::to_string(category_id) + "\n");
}

}  // namespace
}  // namespace kestrum
