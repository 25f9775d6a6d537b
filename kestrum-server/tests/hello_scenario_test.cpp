// Scenarios over real TLS WebSocket clients against a running server: the hello two users
// receive over a fixture database, the presence announcements of connecting and leaving
// clients, and a voice seat that outlives its connection for the grace time.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/ops/ops_voice.hpp"
#include "core/log.hpp"
#include "hub/hub.hpp"
#include "hub/voice.hpp"
#include "server_fixture.hpp"
#include "state_fixture.hpp"
#include "storage/db.hpp"

namespace kestrum::testing {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Kind = WsClient::Received::Kind;

constexpr std::int64_t kNow = 1'750'000'000'123;  // the fixed wall clock of the hello test

// Fixes db::now_ms for its lifetime; made before the server starts, gone after it stopped.
struct FixedClock {
    FixedClock() {
        db::set_clock_for_testing([] { return kNow; });
    }
    ~FixedClock() { db::set_clock_for_testing({}); }
};

// Lets DEBUG events through and captures every event while it lives.
struct DebugLog {
    DebugLog() { log::set_filter(*log::Filter::parse("debug")); }
    ~DebugLog() { log::set_filter(log::Filter::default_filter()); }
    log::ScopedCapture cap;
};

// The seat grace on a virtual clock that the test moves on; the server's tasks poll it, so
// it may be used from any of the server's threads. A cancelled wait ends as cancelled.
class VirtualSleep {
  public:
    VoiceSleep function() {
        return [this](std::chrono::milliseconds d) { return wait(this, d); };
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        now_ += d.count();
    }
    std::size_t waiting() const {
        std::lock_guard lock(mu_);
        return waiting_;
    }
    // The length of every wait asked for, in ms.
    std::vector<std::int64_t> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

  private:
    static boost::asio::awaitable<bool> wait(VirtualSleep* self, std::chrono::milliseconds d) {
        namespace asio = boost::asio;
        std::int64_t due = 0;
        {
            std::lock_guard lock(self->mu_);
            due = self->now_ + d.count();
            ++self->waiting_;
            self->asked_.push_back(d.count());
        }
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(self->mu_);
                if (self->now_ >= due) {
                    --self->waiting_;
                    co_return true;
                }
            }
            tick.expires_after(2ms);
            auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                std::lock_guard lock(self->mu_);
                --self->waiting_;
                co_return false;
            }
        }
    }

    mutable std::mutex mu_;
    std::int64_t now_ = 0;
    std::size_t waiting_ = 0;
    std::vector<std::int64_t> asked_;
};

// Everything the client has been sent so far: the events that arrive before the answer to a
// ping (the server answers in order, so earlier events come first).
std::vector<json> drain(WsClient& c) {
    static std::atomic<int> next_id{1000};
    c.send_json({{"id", ++next_id}, {"op", "ping"}});
    std::vector<json> events;
    auto answer = c.receive_answer(&events);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return events;
}

// The payloads of the events with this name.
std::vector<json> named(const std::vector<json>& events, std::string_view name) {
    std::vector<json> out;
    for (const auto& e : events) {
        if (e.value("ev", "") == name) out.push_back(e["d"]);
    }
    return out;
}

json plain(const ordered& j) {
    return json::parse(j.dump());
}

// The payload of the next event with this name, in wire order; others on the way are passed
// over. Null (and a failure) when none comes.
ordered next_event(WsClient& c, std::string_view name) {
    for (;;) {
        auto r = c.receive();
        EXPECT_EQ(r.kind, Kind::Text) << "waiting for " << name;
        if (r.kind != Kind::Text) return nullptr;
        auto j = ordered::parse(r.text, nullptr, false);
        if (j.is_object() && j.value("ev", "") == name) return j["d"];
    }
}

json presence(std::int64_t user, const char* shown) {
    return json{{"presence", shown}, {"user_id", user}};
}

// The path of the first object whose keys are not in ascending byte order; empty when all are.
std::string unsorted_at(const ordered& j, const std::string& path = "$") {
    if (j.is_object()) {
        std::string prev;
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first && !(prev < it.key())) return path + "." + it.key();
            prev = it.key();
            first = false;
            if (auto bad = unsorted_at(it.value(), path + "." + it.key()); !bad.empty()) return bad;
        }
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i) {
            if (auto bad = unsorted_at(j[i], path + "[" + std::to_string(i) + "]"); !bad.empty()) {
                return bad;
            }
        }
    }
    return {};
}

// The hello as the wire text orders it.
ordered raw_hello(TestServer& server, const TestUser& user) {
    WsClient c(server.port());
    EXPECT_TRUE(c.connect().upgraded);
    c.send_json({{"id", 1}, {"op", "auth"}, {"d", {{"token", user.token}}}});
    auto r = c.receive_skipping_events();
    EXPECT_EQ(r.kind, Kind::Text);
    auto answer = ordered::parse(r.text, nullptr, false);
    EXPECT_EQ(answer["ok"], true) << r.text;
    return answer["d"];
}

// base64(HMAC-SHA1(key, message)) straight from OpenSSL.
std::string hmac_sha1_base64(const std::string& key, const std::string& message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
    std::array<unsigned char, 64> text{};
    int n = EVP_EncodeBlock(text.data(), mac.data(), static_cast<int>(len));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

json sorted_by(json list, const char* key) {
    std::sort(list.begin(), list.end(),
              [key](const json& a, const json& b) { return a[key] < b[key]; });
    return list;
}

json sorted_roles(json members) {
    for (auto& m : members) {
        std::vector<std::int64_t> roles = m["roles"];
        std::sort(roles.begin(), roles.end());
        m["roles"] = roles;
    }
    return members;
}

std::optional<VoiceState> seat_of(ServerState& state, std::int64_t user) {
    std::lock_guard lock(state.voice->mu);
    auto it = state.voice->participants.find(user);
    if (it == state.voice->participants.end()) return std::nullopt;
    return it->second;
}

void put_seat(ServerState& state, const VoiceState& seat) {
    std::lock_guard lock(state.voice->mu);
    state.voice->participants[seat.user_id] = seat;
}

// The ids of the user's open connections, as the hub holds them.
std::vector<std::uint64_t> conns_of(ServerState& state, std::int64_t user) {
    auto maps = state.hub.read();
    auto it = maps->users.find(user);
    if (it == maps->users.end()) return {};
    return it->second;
}

bool releases_done(ServerState& state) {
    std::lock_guard lock(state.voice->mu);
    return std::all_of(state.voice->releases.begin(), state.voice->releases.end(),
                       [](const task::Handle& h) { return h.done(); });
}

// ---- the hello over a fixture database -----------------------------------------------------

// Seeded: roles 1 Administrator, 2 Moderator, 3 Mitglied (971), 4 Gast (195); categories
// 1 Textkanäle, 2 Sprachkanäle; channels 1 "allgemein" (text, category 1), 2 "Allgemein"
// (voice, category 2). The fixture adds:
//   categories 3 "Leer" (empty) and 4 "Archiv";
//   channel 3 "geheim" in Archiv, hidden from Mitglied; channel 4 "alt" in Textkanäle, hidden
//   from Gast after bert was mentioned there; channel 5 "Lounge", voice without category;
//   Gast may not send in channel 1;
//   users olga (owner), bert (Mitglied + Gast, a timeout that has ended), carla (a running
//   timeout), Dieter, and ida, emil, fritz who are pending, banned and deleted;
//   conversations 6 bert+carla, 7 bert+olga (olga has read receipts off, no message), 8 bert
//   alone, 11 bert+Dieter (Dieter has read it), 10 carla+Dieter;
//   voice seats: Dieter in 2 (no connection), olga in 3 (hand up), carla in call 10.
struct World {
    TestUser olga, bert, carla, dieter;
    std::int64_t ida = 0, emil = 0, fritz = 0;
    std::int64_t m1 = 0, m2 = 0, m3 = 0, m4 = 0, m5 = 0, m6 = 0, m7 = 0, m8 = 0;
    std::string turn_secret;
    std::uint16_t udp_port = 0;
};

World build_world(TestServer& server) {
    World w;
    w.olga = server.add_user("olga");
    w.bert = server.add_user("bert");
    w.carla = server.add_user("carla");
    w.dieter = server.add_user("Dieter");
    w.ida = server.add_user("ida", "pending", 0).id;
    w.emil = server.add_user("emil", "banned").id;
    w.fritz = server.add_user("fritz", "deleted").id;
    auto r = server.with_db([&](db::Sql& c) -> Result<void> {
        const auto olga = w.olga.id, bert = w.bert.id, carla = w.carla.id, dieter = w.dieter.id;
        TRY(c.execute("UPDATE users SET is_owner=1, read_receipts=0, presence='dnd' WHERE id=?1",
                      olga));
        TRY(
            c.execute("UPDATE users SET display_name='Bert B.', avatar='av-bert.png', "
                      "status_text='unterwegs', bio='Hallo', banner='#112233', timeout_until=?2 "
                      "WHERE id=?1",
                      bert, kNow - 1000));
        TRY(c.execute("UPDATE users SET timeout_until=?2 WHERE id=?1", carla, kNow + 3'600'000));
        TRY(c.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?1, 4)", bert));

        TRY(c.execute("INSERT INTO categories (id, name, position) VALUES (3, 'Leer', 2)"));
        TRY(c.execute("INSERT INTO categories (id, name, position) VALUES (4, 'Archiv', 3)"));
        TRY(
            c.execute("INSERT INTO channels (id, kind, name, category_id, position, created_at) "
                      "VALUES (3, 'text', 'geheim', 4, 0, 1), (4, 'text', 'alt', 1, 1, 1)"));
        TRY(
            c.execute("INSERT INTO channels (id, kind, name, position, user_limit, created_at) "
                      "VALUES (5, 'voice', 'Lounge', 5, 4, 1)"));
        TRY(
            c.execute("INSERT INTO channels (id, kind, name, created_at) VALUES (6, 'dm', '', 1), "
                      "(7, 'dm', '', 1), (8, 'dm', '', 1), (10, 'dm', '', 1), (11, 'dm', '', 1)"));
        TRY(
            c.execute("INSERT INTO dm_members (channel_id, user_id, archived, pinned, "
                      "cleared_before) VALUES (6, ?1, 1, 0, 0), (6, ?2, 0, 1, 9), "
                      "(7, ?1, 0, 1, 0), (7, ?3, 0, 0, 0), (8, ?1, 0, 0, 2), "
                      "(11, ?1, 0, 0, 0), (11, ?4, 0, 0, 0), (10, ?2, 0, 0, 0), (10, ?4, 0, 0, 0)",
                      bert, carla, olga, dieter));

        auto message = [&](std::int64_t channel, std::int64_t author) -> Result<std::int64_t> {
            TRY(
                c.execute("INSERT INTO messages (channel_id, author_id, content, created_at) "
                          "VALUES (?1, ?2, 'hallo', 1)",
                          channel, author));
            return c.last_insert_rowid();
        };
        auto mention = [&](std::int64_t msg, std::int64_t user, std::int64_t channel) {
            return c.execute(
                "INSERT INTO mentions (message_id, user_id, channel_id) VALUES (?1, ?2, ?3)", msg,
                user, channel);
        };
        w.m1 = TRY(message(1, carla));
        w.m2 = TRY(message(1, carla));
        w.m3 = TRY(message(1, carla));
        w.m4 = TRY(message(4, carla));
        w.m5 = TRY(message(4, carla));
        w.m6 = TRY(message(6, carla));
        w.m7 = TRY(message(8, bert));
        w.m8 = TRY(message(11, bert));
        TRY(mention(w.m1, bert, 1));  // read already
        TRY(mention(w.m3, bert, 1));
        TRY(mention(w.m4, bert, 4));  // channel 4 is hidden from bert by now
        TRY(mention(w.m5, bert, 4));
        TRY(mention(w.m5, carla, 4));
        TRY(
            c.execute("INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES "
                      "(?1, 1, ?3), (?1, 6, ?4), (?1, 11, ?5), (?2, 11, ?5)",
                      bert, dieter, w.m2, w.m6, w.m8));
        TRY(
            c.execute("INSERT INTO relationships (user_id, target_id, kind) VALUES "
                      "(?1, ?2, 'friend'), (?1, ?3, 'blocked'), (?1, ?4, 'outgoing'), "
                      "(?1, ?5, 'incoming'), (?2, ?1, 'friend')",
                      bert, carla, dieter, olga, w.ida));
        // Mitglied may not view "geheim"; Gast may not view "alt" nor send in "allgemein".
        TRY(
            c.execute("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES "
                      "(3, 3, 0, 1), (4, 4, 0, 1), (1, 4, 0, 2)"));
        auto secret = TRY(c.query_row("SELECT value FROM settings WHERE key='turn_secret'"));
        if (secret) w.turn_secret = TRY(secret->text(0));
        return {};
    });
    if (!r) throw std::runtime_error("fixture: " + r.error().message);
    server.reload_access();

    ServerSettings s;
    s.name = "Werkstatt";
    s.description = "Unsere Runde";
    s.registration_mode = RegistrationMode::Open;
    s.uploads_enabled = false;
    s.max_upload_mb = 7;
    s.icon = "icon-1.png";
    lib::replace_settings(server.state(), s);
    {
        std::unique_lock lock(server.state().turn_public_mu);
        server.state().turn_public = "203.0.113.5:40000";
    }
    auto dieter_seat = make_seat(w.dieter.id, 2, 1000, 0);
    dieter_seat.muted = true;
    put_seat(server.state(), dieter_seat);
    auto olga_seat = make_seat(w.olga.id, 3, 2000, 0);
    olga_seat.hand = 555;
    put_seat(server.state(), olga_seat);
    put_seat(server.state(), make_seat(w.carla.id, 10, 3000, 0));
    return w;
}

json seat_json(std::int64_t user, std::int64_t channel, std::int64_t joined_at, json hand,
               bool muted) {
    return json{{"channel_id", channel},    {"deafened", false},     {"hand", hand},
                {"joined_at", joined_at},   {"muted", muted},        {"screen", false},
                {"server_deafened", false}, {"server_muted", false}, {"suppressed", false},
                {"user_id", user},          {"video", false}};
}

json channel(std::int64_t id, const char* kind, const char* name, json category,
             std::int64_t position, json last_message, std::int64_t perms, const char* topic = "",
             std::int64_t user_limit = 0) {
    return json{{"category_id", category},
                {"id", id},
                {"kind", kind},
                {"last_message_id", last_message},
                {"name", name},
                {"perms", perms},
                {"position", position},
                {"slowmode", 0},
                {"topic", topic},
                {"user_limit", user_limit}};
}

json member(const TestUser& u, const char* presence, std::vector<std::int64_t> roles,
            json timeout = nullptr, bool is_owner = false) {
    return json{{"avatar", nullptr},
                {"banner", ""},
                {"bio", ""},
                {"display_name", ""},
                {"id", u.id},
                {"is_owner", is_owner},
                {"presence", presence},
                {"roles", roles},
                {"status", "active"},
                {"status_text", ""},
                {"timeout_until", timeout},
                {"username", u.name}};
}

TEST(HelloScenario, FixtureDatabaseAsTwoUsersSeeIt) {
    FixedClock clock;
    const auto udp_port = free_media_port();
    TestServer server([&](config::Config& cfg) {
        cfg.media.turn_enabled = true;
        cfg.media.stun_enabled = false;
        cfg.media.udp_port = udp_port;
        cfg.media.max_voice_participants = 7;
        config::IceServer plain;
        plain.urls = {"stun:stun.example.org:3478"};
        config::IceServer with_login;
        with_login.urls = {"turn:turn.example.org:3478", "turns:turn.example.org:5349"};
        with_login.username = "gast";
        with_login.credential = "geheim";
        cfg.media.ice_servers = {plain, with_login};
    });
    auto w = build_world(server);
    ASSERT_EQ(w.turn_secret.size(), 64u);

    // bert's hello, on his first connection: every object with sorted keys on the wire.
    auto raw = raw_hello(server, w.bert);
    EXPECT_EQ(unsorted_at(raw), "") << raw.dump();
    std::vector<std::string> keys;
    for (auto it = raw.begin(); it != raw.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dms", "guild", "ice", "me", "members",
                                              "mention_counts", "protocol", "read_states",
                                              "relationships", "server", "voice"}));
    // Channel ids as keys come out in text order.
    std::vector<std::string> read_keys;
    for (auto it = raw["read_states"].begin(); it != raw["read_states"].end(); ++it) {
        read_keys.push_back(it.key());
    }
    EXPECT_EQ(read_keys, (std::vector<std::string>{"1", "11", "6"}));
    json hello = plain(raw);

    EXPECT_EQ(hello["protocol"], 1);
    EXPECT_EQ(hello["server"], (json{{"description", "Unsere Runde"},
                                     {"icon", "icon-1.png"},
                                     {"max_message_len", 4000},
                                     {"max_upload_mb", 7},
                                     {"max_voice_participants", 7},
                                     {"name", "Werkstatt"},
                                     {"protocol", 1},
                                     {"registration_mode", "open"},
                                     {"uploads_enabled", false},
                                     {"version", "1.0.2"}}));
    EXPECT_EQ(hello["me"], (json{{"avatar", "av-bert.png"},
                                 {"banner", "#112233"},
                                 {"bio", "Hallo"},
                                 {"created_at", 1},
                                 {"display_name", "Bert B."},
                                 {"id", w.bert.id},
                                 {"is_owner", false},
                                 {"presence", "online"},
                                 {"presence_pref", "online"},
                                 {"read_receipts", true},
                                 {"status", "active"},
                                 {"status_text", "unterwegs"},
                                 {"timeout_until", kNow - 1000},  // stored, though passed
                                 {"username", "bert"}}));

    const json roles = json::array({
        {{"color", "#e5484d"},
         {"id", 1},
         {"is_default", false},
         {"name", "Administrator"},
         {"permissions", 1073741824},
         {"position", 40}},
        {{"color", "#3e9b4f"},
         {"id", 2},
         {"is_default", false},
         {"name", "Moderator"},
         {"permissions", 511967},
         {"position", 30}},
        {{"color", ""},
         {"id", 3},
         {"is_default", true},
         {"name", "Mitglied"},
         {"permissions", 971},
         {"position", 20}},
        {{"color", "#8b8d98"},
         {"id", 4},
         {"is_default", false},
         {"name", "Gast"},
         {"permissions", 195},
         {"position", 10}},
    });
    const json cat_text = {{"id", 1}, {"name", "Textkanäle"}, {"position", 0}};
    const json cat_voice = {{"id", 2}, {"name", "Sprachkanäle"}, {"position", 1}};
    const json cat_empty = {{"id", 3}, {"name", "Leer"}, {"position", 2}};
    const json cat_archive = {{"id", 4}, {"name", "Archiv"}, {"position", 3}};
    // Neither the empty category nor the one whose only channel bert cannot view.
    EXPECT_EQ(hello["guild"],
              (json{{"categories", {cat_text, cat_voice}},
                    {"channels",
                     {channel(1, "text", "allgemein", 1, 0, w.m3, 969, "Allgemeiner Austausch"),
                      channel(2, "voice", "Allgemein", 2, 0, nullptr, 971),
                      channel(5, "voice", "Lounge", nullptr, 5, nullptr, 971, "", 4)}},
                    {"is_owner", false},
                    {"perms", 971},
                    {"roles", roles}}));

    // Active users only, in the column's case-blind order; presence and timeouts from memory.
    auto bert_member = member(w.bert, "online", {3, 4});
    bert_member["avatar"] = "av-bert.png";
    bert_member["banner"] = "#112233";
    bert_member["bio"] = "Hallo";
    bert_member["display_name"] = "Bert B.";
    bert_member["status_text"] = "unterwegs";
    EXPECT_EQ(
        sorted_roles(hello["members"]),
        (json{bert_member, member(w.carla, "offline", {3}, kNow + 3'600'000),
              member(w.dieter, "offline", {3}), member(w.olga, "offline", {3}, nullptr, true)}));

    EXPECT_EQ(sorted_by(hello["dms"], "channel_id"),
              (json{{{"archived", true},
                     {"channel_id", 6},
                     {"cleared_before", 0},
                     {"last_message_id", w.m6},
                     {"peer_read", 0},  // carla never read it
                     {"pinned", false},
                     {"user_id", w.carla.id}},
                    {{"archived", false},
                     {"channel_id", 7},
                     {"cleared_before", 0},
                     {"last_message_id", nullptr},
                     {"peer_read", nullptr},  // olga has read receipts off
                     {"pinned", true},
                     {"user_id", w.olga.id}},
                    {{"archived", false},
                     {"channel_id", 8},
                     {"cleared_before", 2},
                     {"last_message_id", w.m7},
                     {"peer_read", nullptr},
                     {"pinned", false},
                     {"user_id", w.bert.id}},
                    {{"archived", false},
                     {"channel_id", 11},
                     {"cleared_before", 0},
                     {"last_message_id", w.m8},
                     {"peer_read", w.m8},
                     {"pinned", false},
                     {"user_id", w.dieter.id}}}));
    EXPECT_EQ(hello["read_states"], (json{{"1", w.m2}, {"11", w.m8}, {"6", w.m6}}));
    // The hidden channel's mentions still count.
    EXPECT_EQ(hello["mention_counts"], (json{{"1", 1}, {"4", 2}}));
    EXPECT_EQ(sorted_by(hello["relationships"], "user_id"),
              sorted_by(json{{{"kind", "friend"}, {"user_id", w.carla.id}},
                             {{"kind", "blocked"}, {"user_id", w.dieter.id}},
                             {{"kind", "outgoing"}, {"user_id", w.olga.id}},
                             {{"kind", "incoming"}, {"user_id", w.ida}}},
                        "user_id"));
    // Only the seat in a channel bert may view, also without a connection.
    EXPECT_EQ(hello["voice"], json::array({seat_json(w.dieter.id, 2, 1000, nullptr, true)}));

    // The credential, recomputed from the stored secret with OpenSSL's HMAC.
    const std::string username = std::to_string(kNow / 1000 + 43200);
    const json ice = {{"servers",
                       {{{"urls", {"stun:stun.example.org:3478"}}},
                        {{"credential", "geheim"},
                         {"urls", {"turn:turn.example.org:3478", "turns:turn.example.org:5349"}},
                         {"username", "gast"}}}},
                      {"stun_port", udp_port},
                      {"turn",
                       {{"credential", hmac_sha1_base64(w.turn_secret, username)},
                        {"port", udp_port},
                        {"public", "203.0.113.5:40000"},
                        {"tcp", true},
                        {"username", username}}}};
    EXPECT_EQ(hello["ice"], ice);
    EXPECT_EQ(hello["ice"]["turn"]["credential"].get<std::string>().size(), 28u);

    // olga, the owner, on her first connection once bert's has gone again.
    ASSERT_TRUE(eventually([&] { return conns_of(server.state(), w.bert.id).empty(); }));
    auto owner = plain(raw_hello(server, w.olga));
    EXPECT_EQ(owner["guild"]["perms"], 1074266111);
    EXPECT_EQ(owner["guild"]["is_owner"], true);
    EXPECT_EQ(owner["guild"]["roles"], roles);
    EXPECT_EQ(owner["guild"]["categories"], (json{cat_text, cat_voice, cat_empty, cat_archive}));
    const std::int64_t all = 0x4007ffff;
    EXPECT_EQ(owner["guild"]["channels"],
              (json{channel(1, "text", "allgemein", 1, 0, w.m3, all, "Allgemeiner Austausch"),
                    channel(2, "voice", "Allgemein", 2, 0, nullptr, all),
                    channel(3, "text", "geheim", 4, 0, nullptr, all),
                    channel(4, "text", "alt", 1, 1, w.m5, all),
                    channel(5, "voice", "Lounge", nullptr, 5, nullptr, all, "", 4)}));
    EXPECT_EQ(owner["me"]["presence"], "dnd");
    EXPECT_EQ(owner["me"]["presence_pref"], "dnd");
    EXPECT_EQ(owner["me"]["is_owner"], true);
    EXPECT_EQ(owner["me"]["read_receipts"], false);
    EXPECT_EQ(owner["dms"], json::array({json{{"archived", false},
                                              {"channel_id", 7},
                                              {"cleared_before", 0},
                                              {"last_message_id", nullptr},
                                              {"peer_read", nullptr},
                                              {"pinned", false},
                                              {"user_id", w.bert.id}}}));
    EXPECT_EQ(owner["read_states"], json::object());
    EXPECT_EQ(owner["mention_counts"], json::object());
    EXPECT_EQ(owner["relationships"], json::array());
    // Her own member object shows "dnd" now that she is connected; bert has left.
    for (const auto& m : owner["members"]) {
        if (m["id"] == w.olga.id) {
            EXPECT_EQ(m["presence"], "dnd");
        }
        if (m["id"] == w.bert.id) {
            EXPECT_EQ(m["presence"], "offline");
        }
    }
    // The owner sees the seat in "geheim" too, but not the call of two others.
    EXPECT_EQ(sorted_by(owner["voice"], "user_id"),
              sorted_by(json{seat_json(w.dieter.id, 2, 1000, nullptr, true),
                             seat_json(w.olga.id, 3, 2000, 555, false)},
                        "user_id"));
    EXPECT_EQ(owner["ice"], ice);  // the same clock, the same credential

    // carla (the conversation's member) sees the call; she cannot view "geheim".
    json carla_hello;
    auto carla_ws = authed(server, w.carla, &carla_hello);
    EXPECT_EQ(sorted_by(carla_hello["voice"], "user_id"),
              sorted_by(json{seat_json(w.dieter.id, 2, 1000, nullptr, true),
                             seat_json(w.carla.id, 10, 3000, nullptr, false)},
                        "user_id"));
    EXPECT_EQ(carla_hello["dms"].size(), 2u);  // 6 with bert and 10 with Dieter
    EXPECT_EQ(carla_hello["mention_counts"], (json{{"4", 1}}));
}

// ---- presence ------------------------------------------------------------------------------

void store_presence(TestServer& server, std::int64_t user, const std::string& value) {
    auto r = server.with_db([&](db::Sql& c) {
        return c.execute("UPDATE users SET presence=?2 WHERE id=?1", user, value);
    });
    ASSERT_TRUE(r);
}

std::string stored_presence(TestServer& server, std::int64_t user) {
    auto r = server.with_db([&](db::Sql& c) -> Result<std::string> {
        auto row = TRY(c.query_row("SELECT presence FROM users WHERE id=?1", user));
        if (!row) return std::string("-");
        return TRY(row->text(0));
    });
    return r ? *r : "error";
}

json member_in(const json& hello, std::int64_t user) {
    for (const auto& m : hello["members"]) {
        if (m["id"] == user) return m;
    }
    return nullptr;
}

TEST(HelloScenario, StoredInvisibleIsShownAsOffline) {
    TestServer server;
    auto anna = server.add_user("anna");
    auto bernd = server.add_user("bernd");
    store_presence(server, anna.id, "invisible");
    auto b = authed(server, bernd);
    EXPECT_EQ(named(drain(b), "presence.update"),
              (std::vector<json>{presence(bernd.id, "online")}));

    json hello;
    auto a = authed(server, anna, &hello);
    EXPECT_EQ(hello["me"]["presence"], "invisible");
    EXPECT_EQ(hello["me"]["presence_pref"], "invisible");
    EXPECT_EQ(member_in(hello, anna.id)["presence"], "offline");
    EXPECT_EQ(member_in(hello, bernd.id)["presence"], "online");
    // Everybody, anna included, is told "offline".
    EXPECT_EQ(named(drain(a), "presence.update"),
              (std::vector<json>{presence(anna.id, "offline")}));
    EXPECT_EQ(named(drain(b), "presence.update"),
              (std::vector<json>{presence(anna.id, "offline")}));
    // A third client's member list says the same while she is connected.
    json third;
    auto b2 = authed(server, bernd, &third);
    EXPECT_EQ(member_in(third, anna.id)["presence"], "offline");
    EXPECT_EQ(stored_presence(server, anna.id), "invisible");
}

TEST(HelloScenario, IdleSecondConnectionAndTheLastDisconnect) {
    TestServer server;
    auto anna = server.add_user("anna");
    auto bernd = server.add_user("bernd");
    auto b = authed(server, bernd);
    drain(b);
    auto a1 = authed(server, anna);
    EXPECT_EQ(named(drain(b), "presence.update"), (std::vector<json>{presence(anna.id, "online")}));
    EXPECT_EQ(named(drain(a1), "presence.update"),
              (std::vector<json>{presence(anna.id, "online")}));

    // A second connection announces nothing, to anyone.
    auto a2 = authed(server, anna);
    EXPECT_TRUE(named(drain(b), "presence.update").empty());
    EXPECT_TRUE(named(drain(a1), "presence.update").empty());
    EXPECT_TRUE(named(drain(a2), "presence.update").empty());

    // "idle" as the presence choice makes it: the hub entry only, then the announcement.
    ASSERT_TRUE(hub::set_presence(server.state().hub, anna.id, "idle"));
    hub::broadcast_presence(server.state().hub, anna.id);
    for (auto* c : {&b, &a1, &a2}) {
        EXPECT_EQ(named(drain(*c), "presence.update"),
                  (std::vector<json>{presence(anna.id, "idle")}));
    }
    EXPECT_EQ(stored_presence(server, anna.id), "online");
    json third;
    auto a3 = authed(server, anna, &third);
    EXPECT_EQ(third["me"]["presence"], "online");  // the stored choice
    EXPECT_EQ(member_in(third, anna.id)["presence"], "idle");

    // Closing all but one announces nothing.
    a1.close();
    a3.close();
    EXPECT_TRUE(eventually([&] { return conns_of(server.state(), anna.id).size() == 1; }));
    EXPECT_TRUE(named(drain(b), "presence.update").empty());

    // The last one: "offline", once; reconnecting shows the stored choice, not "idle".
    a2.close();
    EXPECT_EQ(plain(next_event(b, "presence.update")), presence(anna.id, "offline"));
    auto a4 = authed(server, anna);
    EXPECT_EQ(plain(next_event(b, "presence.update")), presence(anna.id, "online"));
    EXPECT_TRUE(named(drain(b), "presence.update").empty());
}

// ---- a voice seat across a reconnect -------------------------------------------------------

constexpr std::int64_t kVoiceChannel = 2;  // the seeded voice channel

TEST(HelloScenario, VoiceSeatSurvivesAReconnectAndIsReleasedAfterTheGrace) {
    VirtualSleep grace;  // outlives the server
    DebugLog log;
    TestServer server;
    {
        std::lock_guard lock(server.state().voice->mu);
        server.state().voice->sleep = grace.function();
    }
    auto anna = server.add_user("anna");
    auto bernd = server.add_user("bernd");
    auto b = authed(server, bernd);
    auto a1 = authed(server, anna);
    auto first = conns_of(server.state(), anna.id);
    ASSERT_EQ(first.size(), 1u);
    auto held = make_seat(anna.id, kVoiceChannel, 4242, first[0]);
    held.video = true;
    put_seat(server.state(), held);  // as voice.join leaves it
    drain(b);

    // The connection ends: the seat stays without a connection, nothing is announced.
    a1.close();
    ASSERT_TRUE(eventually([&] { return grace.waiting() == 1; }));
    ASSERT_TRUE(seat_of(server.state(), anna.id));
    EXPECT_EQ(seat_of(server.state(), anna.id)->conn, 0u);
    EXPECT_TRUE(named(drain(b), "voice.state").empty());

    // Within the grace anna connects again; her hello lists the seat, she takes it back.
    json hello;
    auto a2 = authed(server, anna, &hello);
    auto seat_object = seat_json(anna.id, kVoiceChannel, 4242, nullptr, false);
    seat_object["video"] = true;
    EXPECT_EQ(hello["voice"], json::array({seat_object}));
    auto second = conns_of(server.state(), anna.id);
    ASSERT_EQ(second.size(), 1u);
    {
        std::lock_guard lock(server.state().voice->mu);
        server.state().voice->participants[anna.id].conn = second[0];
    }
    grace.advance(20'000ms);
    ASSERT_TRUE(eventually([&] { return grace.waiting() == 0 && releases_done(server.state()); }));
    ASSERT_TRUE(seat_of(server.state(), anna.id));
    EXPECT_EQ(seat_of(server.state(), anna.id)->conn, second[0]);
    EXPECT_TRUE(named(drain(b), "voice.state").empty());
    EXPECT_TRUE(log.cap.find("voice seat released after disconnect").empty());

    // Lost again and not taken back: kept for 20 s, then released and announced.
    a2.close();
    ASSERT_TRUE(eventually([&] { return grace.waiting() == 1; }));
    EXPECT_EQ(grace.asked(), (std::vector<std::int64_t>{20'000, 20'000}));
    grace.advance(19'999ms);
    EXPECT_TRUE(seat_of(server.state(), anna.id));
    grace.advance(1ms);
    ASSERT_TRUE(eventually([&] { return releases_done(server.state()); }));
    EXPECT_FALSE(seat_of(server.state(), anna.id));

    auto lines = log.cap.find("voice seat released after disconnect", "kestrum_server::ops_voice");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(log::field(lines[0], "user"), std::to_string(anna.id));

    // bernd hears of it, with the seat's last switches and its keys in order.
    auto left = next_event(b, "voice.state");
    auto expected = seat_object;
    expected["left"] = true;
    EXPECT_EQ(plain(left), expected);
    EXPECT_EQ(unsorted_at(left), "") << left.dump();
    EXPECT_TRUE(named(drain(b), "voice.state").empty());
}

// A pending release does not keep a stopped server alive until it wakes.
TEST(HelloScenario, ShutdownEndsAPendingSeatRelease) {
    TestServer server;  // the real 20 s timer
    auto anna = server.add_user("anna");
    auto a = authed(server, anna);
    auto conns = conns_of(server.state(), anna.id);
    ASSERT_EQ(conns.size(), 1u);
    put_seat(server.state(), make_seat(anna.id, kVoiceChannel, 1, conns[0]));
    a.close();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(server.state().voice->mu);
        return server.state().voice->releases.size() == 1;
    }));
    std::weak_ptr<ServerState> weak = server.state_ptr();
    server.stop();
    server.drop_state();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace kestrum::testing
