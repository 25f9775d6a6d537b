/*
 * Builds a small server over a test database, asks for the hello of different users and compares
 * it with exact JSON, down to keys, ids and permission numbers. HelloWorld is the shared starting
 * point of all tests but the table of ICE switches: its constructor writes rows, fixes the clock
 * and seats users in voice, and open() then yields a client holding its hello. The expected values
 * follow from those rows, so a change in the constructor moves results in several tests at once.
 * The GuildSync tests go on from there: they change the channel structure while clients are
 * connected and check which guild.sync events arrive, including when two broadcasts overlap.
 */
#include "api/hello.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "api/ops/ops_admin.hpp"
#include "api/ops/ops_read.hpp"
#include "net_helpers.hpp"
#include "state_fixture.hpp"
#include "storage/perms.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::ClockGuard;
using testing::TestState;

// Milliseconds, ending in 999 on purpose of the second arithmetic: dividing by 1000 drops the
// remainder, so both this value and the one 999 lower fall in second 1'700'000'000.
constexpr std::int64_t kNow = 1'700'000'000'999;
// Used as text, not decoded from hex: the same 64 characters go into the server state and into
// openssl's -hmac argument. Both sides must get the identical string or the credentials differ.
constexpr std::string_view kSecret =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The first ICE server has no username and no credential, the second has both, so one rendering
// shows that missing values leave their keys out instead of becoming null. The limit of 7 voice
// participants reappears in the hello's server section.
config::Config ice_config() {
    config::Config cfg;
    cfg.media.stun_enabled = true;
    cfg.media.turn_enabled = true;
    cfg.media.udp_port = 3478;
    cfg.media.max_voice_participants = 7;
    cfg.media.ice_servers = {{{"stun:stun.example.org"}, std::nullopt, std::nullopt},
                             {{"turn:t.example.org", "turns:t.example.org"}, "u", "c"}};
    return cfg;
}

// nlohmann::json keeps object members in a std::map by default, so the names come out in ascending
// byte order. Expected lists must be written in that order, whatever order the object was built
// in.
std::vector<std::string> keys(const json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

// Keeps the order of the list, so comparing the result also checks sorting. Each element must be
// an object that has the key with a number in it; voice seats have no "id" and are read with
// "user_id".
std::vector<std::int64_t> ids(const json& list, const char* key = "id") {
    std::vector<std::int64_t> out;
    for (const auto& e : list) out.push_back(e[key].get<std::int64_t>());
    return out;
}

// Every object in the rendered text has its keys in ascending byte order.
bool keys_sorted(const json& v) {
    if (v.is_object()) {
        std::string prev;
        bool first = true;
        // The comparison is strict, so two equal neighbouring keys fail too. The first flag
        // exempts the first key, which would otherwise be rejected if it were the empty string, as
        // that is not less than the empty prev. Scalars fall through to true, and arrays are only
        // descended into, since their order is free.
        for (const auto& [k, child] : v.items()) {
            if (!first && !(prev < k)) return false;
            prev = k;
            first = false;
            if (!keys_sorted(child)) return false;
        }
    } else if (v.is_array()) {
        for (const auto& child : v) {
            if (!keys_sorted(child)) return false;
        }
    }
    return true;
}

// The server of the hello tests: users in every status, three kinds of conversations, read
// positions, mentions in a channel hidden from members, relationships, an empty category,
// channels hidden from the member role, and seats in visible and hidden channels.
struct HelloWorld : TestState {
    // The base class is set up from the ICE settings before the clock member pins the time to
    // kNow. Everything in the body, and each hello built later, then sees the pinned time.
    HelloWorld() : TestState(ice_config()), clock(kNow) {
        state->turn_secret = std::string(kSecret);
        {
            // The relay address is written under its own mutex, and the inner block releases it
            // before the database work begins.
            std::unique_lock lock(state->turn_public_mu);
            state->turn_public = "relay.example.net:41000";
        }
        // Role 0 leaves olga without a role, which shows as an empty roles array later; what she
        // may do comes from the owner flag set below. The others get the member role by default.
        // "Bernd" has a capital letter so that a byte-wise sort, which would put him before
        // "anna", is told apart from the case-blind one.
        olga = add_user("olga", 0);
        anna = add_user("anna");
        bernd = add_user("Bernd");
        carla = add_user("carla");
        emil = add_user("emil");
        add_user("paul", testing::kMemberRole, "pending");
        add_user("bert", testing::kMemberRole, "banned");
        add_user("dora", testing::kMemberRole, "deleted");
        const auto u = [](std::int64_t id) { return std::to_string(id); };
        exec("UPDATE users SET is_owner=1 WHERE id=" + u(olga));
        exec(
            "UPDATE users SET presence='dnd', status_text='hier', bio='b', banner='x.png', "
            "avatar='a.png' WHERE id=" +
            u(anna));
        // One timeout lies a second before the pinned clock and the other a minute after it. The
        // hello shows the first as null and the second as its stored number, so expired timeouts
        // are filtered when rendering, not by changing the row.
        exec("UPDATE users SET read_receipts=0, timeout_until=" + std::to_string(kNow - 1000) +
             " WHERE id=" + u(carla));
        exec("UPDATE users SET timeout_until=" + std::to_string(kNow + 60000) +
             " WHERE id=" + u(bernd));

        // Category 3 stays without channels and category 4 receives only channel 3. They are the
        // two ways a category can have nothing to show to a member.
        exec("INSERT INTO categories (id, name, position) VALUES (3, 'Leer', 2), (4, 'Intern', 3)");
        exec(
            "INSERT INTO channels (id, kind, name, category_id, position, created_at) VALUES "
            "(3, 'text', 'intern', 4, 0, 1), (4, 'voice', 'Stab', 2, 1, 1)");
        // The deny value 1 takes the lowest bit from role 3. The role's permissions, 971, are odd
        // and so contain that bit; losing it hides channels 3 and 4 from anna, while the owner
        // still sees them.
        exec(
            "INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES "
            "(3, 3, 0, 1), (4, 3, 0, 1)");

        // The ids grow in order of creation, and the hello test relies on this when it sorts by
        // channel_id and expects bernd, carla and then the conversation with herself.
        dm_bernd = add_dm(anna, bernd);
        dm_carla = add_dm(anna, carla);
        dm_self = add_dm(anna, anna);
        // Limited to anna's own membership row, because archiving, pinning and clearing are kept
        // per member. Without the user_id condition carla's row would change as well.
        exec("UPDATE dm_members SET archived=1, pinned=1, cleared_before=5 WHERE channel_id=" +
             u(dm_carla) + " AND user_id=" + u(anna));
        dm_msg = add_message(dm_bernd, bernd, "hallo");
        add_message(dm_carla, carla, "hi");

        // The order matters: the read position set below is m2, so m1 must have a smaller id and
        // m3 a greater one.
        m1 = add_message(1, bernd, "@anna eins");
        m2 = add_message(1, bernd, "zwei");
        m3 = add_message(1, bernd, "@anna drei");
        m4 = add_message(3, olga, "@anna vier");
        m5 = add_message(3, olga, "@anna fünf");
        // m2 mentions nobody and gets no row. These rows, not the "@anna" in the text, are what
        // the counting query reads.
        for (auto m : {m1, m3}) {
            exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" + u(m) + ", " +
                 u(anna) + ", 1)");
        }
        for (auto m : {m4, m5}) {
            exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" + u(m) + ", " +
                 u(anna) + ", 3)");
        }
        // In channel 1 anna has read up to m2, so of the mentions in m1 and m3 only m3 counts and
        // the result is 1. Channel 3 gets no row at all, its position is taken as 0, and both m4
        // and m5 count, which gives 2.
        exec("INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (" + u(anna) +
             ", 1, " + u(m2) + "), (" + u(anna) + ", " + u(dm_bernd) + ", " + u(dm_msg) + ")");
        // Bernd's row points back at anna. The hello selects by user_id, so this third row must
        // not add an entry to her list.
        exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + u(anna) + ", " +
             u(bernd) + ", 'friend'), (" + u(anna) + ", " + u(carla) + ", 'blocked'), (" +
             u(bernd) + ", " + u(anna) + ", 'friend')");
        // Comes after the last direct write, so that the channels, roles and overrides it loads
        // are the ones set up above. Moved further up, the hidden channels would not be known as
        // hidden.
        reload();

        // Held to the end of the constructor, since all three seats are changed under the mutex
        // that guards the participants map.
        std::lock_guard lock(state->voice->mu);
        auto& seats = state->voice->participants;
        // The third argument of make_seat ends up as joined_at. It differs for each seat, which
        // lets the test sort the seats into a fixed order. One seat is in a visible channel, one
        // in a hidden channel and one in a conversation between anna and carla.
        seats[bernd] = testing::make_seat(bernd, 2, 10, 0);
        seats[bernd].muted = true;
        seats[bernd].hand = 77;
        seats[olga] = testing::make_seat(olga, 4, 11, 99);
        seats[carla] = testing::make_seat(carla, dm_carla, 12, 98);
    }

    // A member of the derived struct, so it is created after TestState and destroyed before it.
    // Tests move the time by writing to clock.now.
    ClockGuard clock;
    std::int64_t olga, anna, bernd, carla, emil;
    std::int64_t dm_bernd, dm_carla, dm_self, dm_msg;
    std::int64_t m1, m2, m3, m4, m5;
};

// Computes the expected credential outside the server code: HMAC-SHA1 over the username, then
// base64. printf %s adds no line feed to the signed text, but base64 adds one to the result, which
// callers cut off. The username is placed between single quotes in a shell command, so it must not
// contain one; the tests pass only digits.
std::string openssl_credential(const std::string& username) {
    return testing::run_command("printf %s '" + username + "' | openssl dgst -sha1 -hmac '" +
                                std::string(kSecret) + "' -binary | base64");
}

TEST(Hello, EveryKeyOfAMembersHello) {
    HelloWorld w;
    auto client = w.open(w.anna);
    ASSERT_TRUE(client->hello) << client->hello.error().message;
    const json& h = *client->hello;
    // The hello travels as the answer frame's d; its text must keep every object sorted.
    auto frame = frames::reply_frame(1, *client->hello);
    EXPECT_TRUE(keys_sorted(json::parse(*frame)["d"]));
    EXPECT_TRUE(keys_sorted(h));
    EXPECT_EQ(keys(h), (std::vector<std::string>{"dms", "guild", "ice", "me", "members",
                                                 "mention_counts", "protocol", "read_states",
                                                 "relationships", "server", "voice"}));
    EXPECT_EQ(h["protocol"], 1);

    // me: the record unchanged plus the stored presence and the read-receipt switch.
    EXPECT_EQ(h["me"], (json{{"avatar", "a.png"},
                             {"banner", "x.png"},
                             {"bio", "b"},
                             {"created_at", 1},
                             {"display_name", ""},
                             {"id", w.anna},
                             {"is_owner", false},
                             {"presence", "dnd"},
                             {"presence_pref", "dnd"},
                             {"read_receipts", true},
                             {"status", "active"},
                             {"status_text", "hier"},
                             {"timeout_until", nullptr},
                             {"username", "anna"}}));

    // Name, version, limits and registration mode are not set by HelloWorld, except for the
    // participant limit, so these are the defaults of a fresh server. Changing such a default
    // means changing this expectation.
    EXPECT_EQ(h["server"], (json{{"description", ""},
                                 {"icon", nullptr},
                                 {"max_message_len", 4000},
                                 {"max_upload_mb", 25},
                                 {"max_voice_participants", 7},
                                 {"name", "Quendra-Server"},
                                 {"protocol", 1},
                                 {"registration_mode", "invite"},
                                 {"uploads_enabled", true},
                                 {"version", "1.0.2"}}));

    // guild: the member role cannot see the channels with a deny override, nor the empty
    // category or the one holding only a hidden channel.
    const json& g = h["guild"];
    EXPECT_EQ(keys(g),
              (std::vector<std::string>{"categories", "channels", "is_owner", "perms", "roles"}));
    // Channels 3 and 4 are absent because of the deny overrides, and the conversations are absent
    // because the channel query leaves out the kind 'dm'. They are listed under dms instead.
    EXPECT_EQ(ids(g["channels"]), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ids(g["categories"]), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(g["categories"][0], (json{{"id", 1}, {"name", "Textkanäle"}, {"position", 0}}));
    EXPECT_EQ(g["perms"], 971);
    EXPECT_EQ(g["is_owner"], false);
    EXPECT_EQ(ids(g["roles"]), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(g["roles"][2], (json{{"color", ""},
                                   {"id", 3},
                                   {"is_default", true},
                                   {"name", "Mitglied"},
                                   {"permissions", 971},
                                   {"position", 20}}));
    // last_message_id is m3, the greatest id in the channel, and does not depend on how far anna
    // has read. A channel without messages, such as channel 2 below, has null there.
    EXPECT_EQ(g["channels"][0], (json{{"category_id", 1},
                                      {"id", 1},
                                      {"kind", "text"},
                                      {"last_message_id", w.m3},
                                      {"name", "allgemein"},
                                      {"perms", 971},
                                      {"position", 0},
                                      {"slowmode", 0},
                                      {"topic", "Allgemeiner Austausch"},
                                      {"user_limit", 0}}));
    EXPECT_EQ(g["channels"][1]["last_message_id"], nullptr);

    // members: active users only, in the database's case-blind name order.
    std::vector<std::string> names;
    for (const auto& m : h["members"]) names.push_back(m["username"]);
    // The users with status pending, banned and deleted are missing here. The positions in this
    // list are used as indexes below: 1 is Bernd, 2 is carla and 4 is olga.
    EXPECT_EQ(names, (std::vector<std::string>{"anna", "Bernd", "carla", "emil", "olga"}));
    const json& anna_m = h["members"][0];
    EXPECT_EQ(keys(anna_m),
              (std::vector<std::string>{"avatar", "banner", "bio", "display_name", "id", "is_owner",
                                        "presence", "roles", "status", "status_text",
                                        "timeout_until", "username"}));
    EXPECT_EQ(anna_m["presence"], "dnd");  // registered before the hello was built
    EXPECT_EQ(anna_m["roles"], json({3}));
    // Bernd has no open client, so he counts as offline although he sits in a voice channel.
    EXPECT_EQ(h["members"][1]["presence"], "offline");
    EXPECT_EQ(h["members"][1]["timeout_until"], kNow + 60000);
    EXPECT_EQ(h["members"][2]["timeout_until"], nullptr);  // ended a second ago
    EXPECT_EQ(h["members"][4]["is_owner"], true);
    EXPECT_EQ(h["members"][4]["roles"], json::array());

    // dms: the peer's read position (0 when none) only when both share receipts.
    auto dms = h["dms"].get<std::vector<json>>();
    // Sorted here because the test does not count on any order of the conversations in the hello.
    // The same goes for the relationships and the voice seats further down.
    std::sort(dms.begin(), dms.end(), [](const json& a, const json& b) {
        return a["channel_id"].get<std::int64_t>() < b["channel_id"].get<std::int64_t>();
    });
    ASSERT_EQ(dms.size(), 3u);
    // Both users share receipts but bernd has no read position in this conversation, hence 0. For
    // carla, who has receipts off, and for the conversation with oneself the value is null, so 0
    // and null must stay distinct.
    EXPECT_EQ(dms[0], (json{{"archived", false},
                            {"channel_id", w.dm_bernd},
                            {"cleared_before", 0},
                            {"last_message_id", w.dm_msg},
                            {"peer_read", 0},
                            {"pinned", false},
                            {"user_id", w.bernd}}));
    EXPECT_EQ(dms[1]["archived"], true);
    EXPECT_EQ(dms[1]["pinned"], true);
    EXPECT_EQ(dms[1]["cleared_before"], 5);
    EXPECT_EQ(dms[1]["peer_read"], nullptr);  // carla has receipts off
    EXPECT_EQ(dms[1]["user_id"], w.carla);
    EXPECT_EQ(dms[2], (json{{"archived", false},
                            {"channel_id", w.dm_self},
                            {"cleared_before", 0},
                            {"last_message_id", nullptr},
                            {"peer_read", nullptr},
                            {"pinned", false},
                            {"user_id", w.anna}}));

    // JSON object keys are strings, so channel ids appear here as decimal text, unlike the numeric
    // channel_id fields elsewhere.
    EXPECT_EQ(h["read_states"], (json{{"1", w.m2}, {std::to_string(w.dm_bernd), w.dm_msg}}));
    // The hidden channel's mentions count as well.
    EXPECT_EQ(h["mention_counts"], (json{{"1", 1}, {"3", 2}}));
    auto rel = h["relationships"].get<std::vector<json>>();
    std::sort(rel.begin(), rel.end(), [](const json& a, const json& b) {
        return a["user_id"].get<std::int64_t>() < b["user_id"].get<std::int64_t>();
    });
    EXPECT_EQ(rel, (std::vector<json>{{{"kind", "friend"}, {"user_id", w.bernd}},
                                      {{"kind", "blocked"}, {"user_id", w.carla}}}));

    // voice: the seat in the visible channel (without a connection) and in anna's own call.
    auto seats = h["voice"].get<std::vector<json>>();
    std::sort(seats.begin(), seats.end(), [](const json& a, const json& b) {
        return a["joined_at"].get<std::int64_t>() < b["joined_at"].get<std::int64_t>();
    });
    // Two of the three seats remain: olga's is in channel 4, which anna cannot see.
    ASSERT_EQ(seats.size(), 2u);
    EXPECT_EQ(seats[0], (json{{"channel_id", 2},
                              {"deafened", false},
                              {"hand", 77},
                              {"joined_at", 10},
                              {"muted", true},
                              {"screen", false},
                              {"server_deafened", false},
                              {"server_muted", false},
                              {"suppressed", false},
                              {"user_id", w.bernd},
                              {"video", false}}));
    EXPECT_EQ(seats[1]["channel_id"], w.dm_carla);
}

TEST(Hello, IceCarriesACredentialOpenSslAgreesWith) {
    HelloWorld w;
    auto client = w.open(w.anna);
    ASSERT_TRUE(client->hello);
    const json& ice = (*client->hello)["ice"];
    // The username is the second at which the credential runs out, written in decimal:
    // 1'700'000'000'999 / 1000 + 43200 = 1'700'043'200. Integer division drops the milliseconds.
    const std::string username = std::to_string(kNow / 1000 + 43200);
    const std::string expected = openssl_credential(username);
    ASSERT_EQ(expected.size(), 29u);  // 28 characters and the line feed of base64(1)
    EXPECT_EQ(ice, (json{{"servers",
                          {{{"urls", {"stun:stun.example.org"}}},
                           {{"credential", "c"},
                            {"urls", {"turn:t.example.org", "turns:t.example.org"}},
                            {"username", "u"}}}},
                         {"stun_port", 3478},
                         {"turn",
                          {{"credential", expected.substr(0, 28)},
                           {"port", 3478},
                           {"public", "relay.example.net:41000"},
                           {"tcp", true},
                           {"username", username}}}}));

    // Within the same second the same name; a second later a name one greater.
    w.clock.now -= 999;  // the start of the same second
    EXPECT_EQ(hello::ice_json(*w.state)["turn"]["username"], username);
    // From 1'700'000'000'000 to 1'700'000'001'000: the second advances by one, so the username
    // becomes 1'700'043'201 and the credential, being computed over it, changes too.
    w.clock.now += 1000;
    auto later = hello::ice_json(*w.state)["turn"];
    EXPECT_EQ(later["username"], std::to_string(kNow / 1000 + 43201));
    EXPECT_EQ(later["credential"], openssl_credential(later["username"]).substr(0, 28));
}

// Each case gets a fresh state and its own clock. The STUN port is null only when both switches
// are off; with TURN alone it is still given, as both use the same port. At clock 0 the turn entry
// is null even though TURN is enabled, while the STUN port stays.
TEST(Hello, IceWithoutTurnOrStun) {
    struct Case {
        bool stun, turn, public_addr;
        std::int64_t clock;
        json stun_port;
        bool has_turn;
    };
    const Case cases[] = {
        {true, false, false, kNow, 3478, false},
        {false, false, false, kNow, nullptr, false},
        {false, true, false, kNow, 3478, true},
        {true, true, false, 0, 3478, false},  // a clock at or before the epoch: no credential
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.media.stun_enabled = c.stun;
        cfg.media.turn_enabled = c.turn;
        TestState w(cfg);
        ClockGuard clock(c.clock);
        auto ice = hello::ice_json(*w.state);
        EXPECT_EQ(ice["servers"], json::array());
        EXPECT_EQ(ice["stun_port"], c.stun_port);
        EXPECT_EQ(ice["turn"].is_object(), c.has_turn);
        if (c.has_turn) {
            // Nothing set a public relay address in this state, so the key is present with null
            // instead of being left out.
            EXPECT_EQ(ice["turn"]["public"], nullptr);
            EXPECT_EQ(ice["turn"]["tcp"], true);
            EXPECT_EQ(ice["turn"]["port"], ice["stun_port"]);
        } else {
            EXPECT_EQ(ice["turn"], nullptr);
        }
    }
}

TEST(Hello, TheOwnerSeesEverything) {
    HelloWorld w;
    auto client = w.open(w.olga);
    ASSERT_TRUE(client->hello);
    const json& g = (*client->hello)["guild"];
    // Checked against the number as well as the constant, so that adding or removing a bit in
    // ALL_PERMS fails here instead of passing unnoticed on both sides.
    EXPECT_EQ(g["perms"], 1074266111);
    EXPECT_EQ(g["perms"], perms::ALL_PERMS);
    EXPECT_EQ(g["is_owner"], true);
    EXPECT_EQ(ids(g["channels"]), (std::vector<std::int64_t>{1, 2, 3, 4}));
    for (const auto& ch : g["channels"]) EXPECT_EQ(ch["perms"], 1074266111);
    // Every category, the empty one included.
    EXPECT_EQ(ids(g["categories"]), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Seats in the hidden voice channel, not in a call of others.
    EXPECT_EQ(ids((*client->hello)["voice"], "user_id").size(), 2u);
    for (const auto& seat : (*client->hello)["voice"]) EXPECT_NE(seat["user_id"], w.carla);
    // The mention rows all belong to anna. Olga wrote m4 and m5 but gets no count from them.
    EXPECT_EQ((*client->hello)["mention_counts"], json::object());
}

TEST(Hello, CategoriesFollowChannelRights) {
    // Without the channel rights only categories holding a visible channel are listed.
    HelloWorld w;
    // guild_json takes its rights from the cache but its categories and channels from the
    // arguments, so hand-made lists can be combined with the rights HelloWorld loaded. The ids
    // must match real channels: channel 3 is hidden here only because the cache knows its
    // override.
    auto cache = w.state->access.read();
    std::vector<Category> cats = {{1, "a", 0}, {3, "leer", 2}, {4, "intern", 3}};
    auto channel = [](std::int64_t id, std::int64_t category) {
        Channel ch;
        ch.id = id;
        ch.kind = "text";
        ch.category_id = category;
        return ch;
    };
    std::vector<Channel> chans = {channel(1, 1), channel(3, 4)};
    auto member = hello::guild_json(*cache, w.anna, {}, cats, chans);
    // Category 3 has no channel in the list, and category 4 has only channel 3, which anna may not
    // see. Both drop out for the same reason: no channel that survived the filter names them.
    EXPECT_EQ(ids(member["categories"]), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ids(member["channels"]), (std::vector<std::int64_t>{1}));
    EXPECT_FALSE(hello::channel_json(*cache, w.anna, chans[1]).has_value());
    // The first argument true lists a category whatever the channels are. With false, one of the
    // rendered channels must carry its id, here 3; a channel without a category has null and
    // matches none.
    EXPECT_TRUE(hello::category_visible(true, json::array(), cats[1]));
    EXPECT_FALSE(
        hello::category_visible(false, json::array({{{"category_id", nullptr}}}), cats[1]));
    EXPECT_TRUE(hello::category_visible(false, json::array({{{"category_id", 3}}}), cats[1]));
}

TEST(Hello, AUserWithNothingGetsEmptyCollections) {
    HelloWorld w;
    auto client = w.open(w.emil);
    ASSERT_TRUE(client->hello);
    // A default-constructed nlohmann::json is null, so a collection filled only in a loop over
    // rows would be null for emil. Clients must get [] or {} of the right kind instead.
    const json& h = *client->hello;
    EXPECT_EQ(h["dms"], json::array());
    EXPECT_EQ(h["read_states"], json::object());
    EXPECT_EQ(h["mention_counts"], json::object());
    EXPECT_EQ(h["relationships"], json::array());
    EXPECT_EQ(h["me"]["presence"], "online");
}

TEST(Hello, OneUnitOfWorkWithTheNineQueries) {
    HelloWorld w;
    auto texts = w.with([&](db::Sql& c) -> Result<std::vector<std::string>> {
        // Must exist before build_ready_state runs, as it gathers the statements executed on this
        // connection. The test fixes their number, order and wording, so an added query or one run
        // per row shows up at once.
        testing::StatementCounter counter(c);
        TRY(hello::build_ready_state(c, w.anna));
        return counter.texts();
    });
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->size(), 9u);
    const auto& t = *texts;
    EXPECT_EQ(t[0],
              "SELECT id, name, permissions, position, color, is_default FROM roles ORDER BY "
              "position DESC, id");
    EXPECT_EQ(t[1], "SELECT id, name, position FROM categories ORDER BY position, id");
    EXPECT_EQ(t[2],
              "SELECT c.id, c.kind, c.name, c.topic, c.category_id, c.position,\n    (SELECT "
              "max(m.id) FROM messages m WHERE m.channel_id = c.id), c.slowmode, c.user_limit "
              "FROM channels c WHERE c.kind != 'dm' ORDER BY c.position, c.id");
    EXPECT_EQ(t[3],
              "SELECT id, username, display_name, avatar, status_text, is_owner, status, "
              "presence, created_at, timeout_until, bio, banner FROM users WHERE status=?1 "
              "ORDER BY username");
    // This long statement is pinned by its length, its start, its end and its line breaks instead
    // of its full text. Even a changed space in the middle alters the length and fails the test.
    EXPECT_EQ(t[4].size(), 928u);
    EXPECT_TRUE(t[4].starts_with("SELECT x.channel_id, y.user_id, (SELECT max(m.id)"));
    EXPECT_TRUE(t[4].ends_with("GROUP BY channel_id HAVING count(*) = 1)"));
    EXPECT_EQ(std::count(t[4].begin(), t[4].end(), '\n'), 11);
    EXPECT_EQ(t[5], "SELECT channel_id, last_read_id FROM read_states WHERE user_id=?1");
    // The line breaks and the indentation are part of the SQL string and have to match exactly.
    // The left join keeps mentions in channels without a read position, and coalesce turns that
    // missing position into 0.
    EXPECT_EQ(t[6],
              "SELECT mn.channel_id, count(*) FROM mentions mn\n"
              "         LEFT JOIN read_states rs ON rs.user_id = mn.user_id AND rs.channel_id = "
              "mn.channel_id\n"
              "         WHERE mn.user_id = ?1 AND mn.message_id > coalesce(rs.last_read_id, 0)\n"
              "         GROUP BY mn.channel_id");
    EXPECT_EQ(t[7], "SELECT target_id, kind FROM relationships WHERE user_id=?1");
    EXPECT_EQ(t[8], "SELECT read_receipts FROM users WHERE id=?1");
}

TEST(Hello, ReadReceiptsWhenTheUserRowIsMissingAndWhenOff) {
    HelloWorld w;
    auto r = w.with([&](db::Sql& c) -> Result<std::pair<bool, bool>> {
        // No user has the id 99999, and the answer is then true: receipts count as on unless a
        // stored row says otherwise. Carla's row holds 0.
        return std::pair{TRY(store::read_receipts_enabled(c, 99999)),
                         TRY(store::read_receipts_enabled(c, w.carla))};
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->first);
    EXPECT_FALSE(r->second);
}

TEST(Hello, DatabaseFailuresAnswerInsteadOfTheHello) {
    {
        HelloWorld w;
        // The record has to be fetched while the database is still open, since build_hello takes
        // it as an argument. This leaves the queries inside build_hello as the step that fails.
        auto record = w.user(w.anna);
        w.db.close();
        auto r = w.run(hello::build_hello(*w.state, record, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error::make(ErrorKind::Internal, "Datenbank ist geschlossen"));
    }
    {
        // A stored value of the wrong type is a database failure.
        HelloWorld w;
        auto record = w.user(w.anna);
        // SQLite keeps text that is not a number even in an integer column of an ordinary table,
        // so the update succeeds and the failure appears only when the hello reads the row. The
        // answer is the general internal error, without the specific message of the closed
        // database.
        w.exec("UPDATE read_states SET last_read_id='x' WHERE channel_id=1");
        log::ScopedCapture cap;
        auto r = w.run(hello::build_hello(*w.state, record, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error::internal());
    }
}

// Another change lands right after the channel list of a broadcast was read: its own
// broadcast sees it and is sent first. The older one, sent after it, must not undo it.
struct ChannelAfterTheRead {
    // A copy of the path, needed to open the same database a second time. The test thread polls
    // done, which is atomic and set after rc, so once done reads true the value of rc is settled.
    std::string file;
    std::atomic<bool> done{false};
    int rc = SQLITE_OK;
};

// A trace callback that SQLite calls with the finished statement. It recognises the channel list
// by a piece of its SQL and acts once: done makes later calls return at once, also the one for the
// channel list that the second broadcast reads.
int add_channel_after_the_read(unsigned, void* ctx, void* stmt, void*) {
    auto* self = static_cast<ChannelAfterTheRead*>(ctx);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (self->done || !text || !std::string_view(text).contains("c.kind != 'dm'")) return 0;
    sqlite3* other = nullptr;
    // A connection of its own makes the insert a separate change, committed by itself. The flags
    // do not allow creating a file, so a wrong path gives an error in rc instead of an empty
    // database.
    self->rc = sqlite3_open_v2(self->file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    if (self->rc == SQLITE_OK) {
        sqlite3_busy_timeout(other, 2000);
        self->rc = sqlite3_exec(other,
                                "INSERT INTO channels (id, kind, name, position, created_at) "
                                "VALUES (40, 'text', 'neu', 9, 1)",
                                nullptr, nullptr, nullptr);
    }
    // SQLite wants the handle closed even after a failed open. Setting done after a failure too
    // lets the waiting test go on and report rc instead of running into its time limit.
    sqlite3_close(other);
    self->done = true;
    return 0;
}

TEST(GuildSync, AnOlderListSentAfterANewerOneIsNotSent) {
    HelloWorld w;
    auto olga = w.open(w.olga);
    // Takes the frames that arrived on opening, so that only what the broadcasts send is looked at
    // below.
    olga->frames();
    ChannelAfterTheRead hook;
    ASSERT_TRUE(w.state->db.with_connection([&](db::Sql& c) -> Result<void> {
        hook.file = sqlite3_db_filename(c.raw(), "main");
        // SQLITE_TRACE_PROFILE reports a statement when it finishes, which places the insert after
        // the list was read. The hook lives on the test's stack and must stay alive until the
        // trace is removed near the end.
        sqlite3_trace_v2(c.raw(), SQLITE_TRACE_PROFILE, add_channel_after_the_read, &hook);
        return {};
    }));
    // The first broadcast reads its lists; its resumption waits on the test's io_context.
    auto older =
        boost::asio::co_spawn(w.io, hello::broadcast_guild_sync(*w.state), boost::asio::use_future);
    // restart() makes the context usable again after an earlier run. poll() then runs only what is
    // ready and returns, so the broadcast starts its read but cannot continue until this test runs
    // the context again.
    w.io.restart();
    w.io.poll();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!hook.done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(hook.done);
    ASSERT_EQ(hook.rc, SQLITE_OK);
    // The second change's broadcast runs to its end on a context of its own.
    boost::asio::io_context second;
    auto newer = boost::asio::co_spawn(second, ops_admin::after_structure_change(*w.state),
                                       boost::asio::use_future);
    // Only the second context runs here, so the newer broadcast finishes while the older one is
    // still held back. Running w.io at this point would give up the order the test is about.
    second.run_for(std::chrono::seconds(5));
    ASSERT_EQ(newer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_TRUE(newer.get());
    // Then the first one resumes and comes to its end.
    w.io.restart();
    while (older.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until + std::chrono::seconds(5)) {
        // Waits in steps of at most 50 ms, so the loop looks at the future and the time limit
        // again after each handler.
        w.io.run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(older.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_TRUE(older.get());
    // Takes the hook off before its object goes out of scope.
    w.state->db.with_connection([](db::Sql& c) -> Result<void> {
        sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
        return {};
    });
    auto syncs = olga->events("guild.sync");
    ASSERT_FALSE(syncs.empty());
    // Only the last event counts, because that is the state a client ends up with. If the older
    // list had been sent after the newer one, channel 40 would be missing here. Olga is used
    // because as owner she sees the new channel without any override.
    EXPECT_EQ(ids(syncs.back()["channels"]), (std::vector<std::int64_t>{1, 2, 3, 4, 40}));
}

TEST(GuildSync, EveryConnectedUserGetsItsOwnGuildAfterAStructureChange) {
    HelloWorld w;
    auto anna = w.open(w.anna);
    auto anna2 = w.open(w.anna);
    auto olga = w.open(w.olga);
    // Drains all three clients, including the two that belong to anna, so the counts of exactly
    // one sync below cover only the structure change.
    for (auto* c : {anna.get(), anna2.get(), olga.get()}) c->frames();

    // The member role may see the internal channel again; the cache still says otherwise
    // until the change's reload.
    w.exec("DELETE FROM channel_overrides WHERE channel_id=3");
    auto r = w.run(ops_admin::after_structure_change(*w.state));
    ASSERT_TRUE(r) << r.error().message;
    for (auto* c : {anna.get(), anna2.get()}) {
        auto syncs = c->events("guild.sync");
        ASSERT_EQ(syncs.size(), 1u);
        // Channel 3 is now visible and brings category 4 with it. Channel 4 keeps its override,
        // and category 3 is still empty, so both stay out.
        EXPECT_EQ(ids(syncs[0]["channels"]), (std::vector<std::int64_t>{1, 2, 3}));
        EXPECT_EQ(ids(syncs[0]["categories"]), (std::vector<std::int64_t>{1, 2, 4}));
        EXPECT_EQ(syncs[0]["perms"], 971);
        EXPECT_EQ(ids(syncs[0]["roles"]), (std::vector<std::int64_t>{1, 2, 3, 4}));
    }
    auto owner = olga->events("guild.sync");
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(owner[0]["is_owner"], true);
    EXPECT_EQ(ids(owner[0]["categories"]), (std::vector<std::int64_t>{1, 2, 3, 4}));

    // A failing reload ends the step with its error and sends nothing.
    w.db.close();
    auto failed = w.run(ops_admin::after_structure_change(*w.state));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), error::make(ErrorKind::Internal, "Datenbank ist geschlossen"));
    // The earlier syncs have already been taken from the clients, so any frame found here would
    // come from the failed call.
    EXPECT_TRUE(anna->frames().empty());
    EXPECT_TRUE(olga->frames().empty());
}

}  // namespace
}  // namespace kestrum
