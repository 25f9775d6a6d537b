#include <gtest/gtest.h>

#include "hub/hub.hpp"
#include "state_fixture.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::TestState;

json update(std::int64_t user, const char* presence) {
    return json{{"presence", presence}, {"user_id", user}};
}

// The member object of one user in a hello.
json member_of(const json& hello, std::int64_t user) {
    for (const auto& m : hello["members"]) {
        if (m["id"] == user) return m;
    }
    return nullptr;
}

struct Two : TestState {
    Two() {
        anna = add_user("anna");
        bernd = add_user("bernd");
        reload();
    }
    void set_stored(std::int64_t user, const std::string& presence) {
        exec("UPDATE users SET presence='" + presence + "' WHERE id=" + std::to_string(user));
    }
    std::string stored(std::int64_t user) {
        return shell("SELECT presence FROM users WHERE id=" + std::to_string(user));
    }
    std::int64_t anna = 0, bernd = 0;
};

TEST(Presence, ShownValueOfEachChoice) {
    struct Case {
        const char* chosen;
        const char* shown;
    };
    const Case cases[] = {{"online", "online"},     {"idle", "idle"},   {"dnd", "dnd"},
                          {"invisible", "offline"}, {"busy", "online"}, {"", "online"},
                          {"DND", "online"}};
    for (const auto& c : cases) {
        EXPECT_EQ(hub::shown_presence(c.chosen), c.shown) << c.chosen;
        // The same through a real first connection with that stored choice.
        Two t;
        t.set_stored(t.anna, c.chosen);
        auto bernd = t.open(t.bernd);
        bernd->frames();
        EXPECT_EQ(hub::effective_presence(t.state->hub, t.anna), "offline");
        auto anna = t.open(t.anna);
        EXPECT_EQ(hub::effective_presence(t.state->hub, t.anna), c.shown) << c.chosen;
        EXPECT_EQ(bernd->events("presence.update"), (std::vector<json>{update(t.anna, c.shown)}));
    }
}

TEST(Presence, InvisibleIsAnnouncedAndShownAsOffline) {
    Two t;
    t.set_stored(t.anna, "invisible");
    auto bernd = t.open(t.bernd);
    EXPECT_EQ(bernd->events("presence.update"), (std::vector<json>{update(t.bernd, "online")}));
    auto anna = t.open(t.anna);
    // Everybody, anna included, hears "offline".
    EXPECT_EQ(anna->events("presence.update"), (std::vector<json>{update(t.anna, "offline")}));
    EXPECT_EQ(bernd->events("presence.update"), (std::vector<json>{update(t.anna, "offline")}));
    // Her member object says so while she is connected; her own "me" keeps the choice.
    EXPECT_EQ(member_of(*bernd->hello, t.anna)["presence"], "offline");  // not yet connected
    EXPECT_EQ(member_of(*anna->hello, t.anna)["presence"], "offline");
    EXPECT_EQ(member_of(*anna->hello, t.bernd)["presence"], "online");
    EXPECT_EQ((*anna->hello)["me"]["presence"], "invisible");
    EXPECT_EQ((*anna->hello)["me"]["presence_pref"], "invisible");
}

TEST(Presence, IdleIsBroadcastNotStoredAndOfflineIsAnnouncedOnce) {
    Two t;
    auto bernd = t.open(t.bernd);
    auto a1 = t.open(t.anna);
    auto a2 = t.open(t.anna);  // a second connection announces nothing
    EXPECT_FALSE(a2->first);
    EXPECT_EQ(bernd->events("presence.update"),
              (std::vector<json>{update(t.bernd, "online"), update(t.anna, "online")}));
    EXPECT_TRUE(a2->events("presence.update").empty());
    a1->frames();

    // The presence operation's steps for "idle": the hub entry only, then the announcement.
    ASSERT_TRUE(hub::set_presence(t.state->hub, t.anna, "idle"));
    hub::broadcast_presence(t.state->hub, t.anna);
    for (auto* c : {bernd.get(), a1.get(), a2.get()}) {
        EXPECT_EQ(c->events("presence.update"), (std::vector<json>{update(t.anna, "idle")}));
    }
    EXPECT_EQ(t.stored(t.anna), "online\n");

    // A third connection's hello carries the stored choice while the hub says idle.
    auto a3 = t.open(t.anna);
    EXPECT_EQ((*a3->hello)["me"]["presence"], "online");
    EXPECT_EQ(member_of(*a3->hello, t.anna)["presence"], "idle");
    EXPECT_TRUE(bernd->events("presence.update").empty());

    // Closing all but one announces nothing; the last one announces "offline" once.
    t.close(*a1);
    t.close(*a3);
    EXPECT_TRUE(bernd->events("presence.update").empty());
    t.close(*a2);
    t.close(*a2);  // a second end of the same connection changes nothing
    EXPECT_EQ(bernd->events("presence.update"), (std::vector<json>{update(t.anna, "offline")}));
    EXPECT_EQ(hub::effective_presence(t.state->hub, t.anna), "offline");
    EXPECT_FALSE(hub::set_presence(t.state->hub, t.anna, "dnd"));  // no entry without a connection

    // Reconnecting shows the stored choice again, not "idle".
    auto a4 = t.open(t.anna);
    EXPECT_EQ(bernd->events("presence.update"), (std::vector<json>{update(t.anna, "online")}));
}

TEST(Presence, FailedHelloAnnouncesNothingAtTheStart) {
    Two t;
    auto bernd = t.open(t.bernd);
    bernd->frames();
    auto record = t.user(t.anna);
    t.db.close();
    auto anna = t.open(record);
    EXPECT_FALSE(anna->hello);
    EXPECT_TRUE(bernd->events("presence.update").empty());
    // The session then ends: its unregistration announces "offline".
    t.close(*anna);
    EXPECT_EQ(bernd->events("presence.update"), (std::vector<json>{update(t.anna, "offline")}));
}

TEST(Presence, PayloadText) {
    Two t;
    auto box = hub::make_outbox(t.io.get_executor());
    auto reg = hub::register_conn(t.state->hub, 7, boost::asio::ip::make_address("127.0.0.1"), {},
                                  std::move(box.sender), nullptr, "online");
    ASSERT_TRUE(reg.first);
    hub::broadcast_presence(t.state->hub, 7);
    auto item = box.receiver.try_receive();
    ASSERT_TRUE(item);
    EXPECT_EQ(*std::get<hub::Text>(*item).frame,
              R"({"ev":"presence.update","d":{"presence":"online","user_id":7}})");
}

}  // namespace
}  // namespace kestrum
