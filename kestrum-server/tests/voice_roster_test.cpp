/*
 * Puts voice seats straight into the roster, a map from user id to seat guarded by voice->mu, then
 * ends connections or calls the voice functions and checks both the map and the voice.state events
 * that clients receive. A seat whose connection closes stays in the map with conn 0 while a
 * release task sleeps for 20 seconds. The fixture's sleeper is advanced by hand, so those seconds
 * pass without real waiting and their edges can be hit to the millisecond.
 */
#include <gtest/gtest.h>

#include "api/ops/ops_voice.hpp"
#include "core/log.hpp"
#include "hub/voice.hpp"
#include "state_fixture.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ClockGuard;
using testing::TestState;

constexpr std::int64_t kVoiceChannel = 2;  // the seeded voice channel

// Lets DEBUG events through while it lives.
struct DebugLog {
    // The capture member is built before this body runs and destroyed after the destructor's body,
    // so it covers the whole time the debug filter is set. The release message is logged at debug
    // level, so the tests that look for it need this.
    DebugLog() { log::set_filter(*log::Filter::parse("debug")); }
    ~DebugLog() { log::set_filter(log::Filter::default_filter()); }
    log::ScopedCapture cap;
};

struct Room : TestState {
    // Users and the conversation are added before reload(), and clients open only after it. anna
    // gets no client here: a test opens hers when it needs one, because the connection id decides
    // what happens to her seat.
    Room() : clock(5000) {
        anna = add_user("anna");
        bernd = add_user("bernd");
        carla = add_user("carla");
        dm = add_dm(anna, bernd);
        reload();
        cb = open(bernd);
        cc = open(carla);
    }
    // A seat as voice.join makes it: held by the joining connection.
    void seat(std::int64_t user, std::int64_t channel, std::uint64_t conn,
              std::int64_t joined_at = 100) {
        // The map is keyed by user, so a second call for the same user replaces the seat instead
        // of adding one. A conn of 0 makes a seat that no connection holds.
        std::lock_guard lock(state->voice->mu);
        state->voice->participants[user] = testing::make_seat(user, channel, joined_at, conn);
    }
    // Returns a copy, so the caller can look at the seat after the lock is released; no seat gives
    // nullopt.
    std::optional<VoiceState> seat_of(std::int64_t user) {
        std::lock_guard lock(state->voice->mu);
        auto it = state->voice->participants.find(user);
        if (it == state->voice->participants.end()) return std::nullopt;
        return it->second;
    }
    // Reading takes the frames out of a client, so later checks see only what arrives after this
    // call.
    void drop_frames() {
        cb->frames();
        cc->frames();
    }

    ClockGuard clock;
    std::int64_t anna = 0, bernd = 0, carla = 0, dm = 0;
    std::unique_ptr<Client> cb, cc;
};

TEST(VoiceRoster, SeatObjectAndItsAnnouncement) {
    Room r;
    auto ca = r.open(r.anna);
    r.drop_frames();
    ca->frames();
    // This seat never enters the roster: the serializer and the broadcast work from the value they
    // are given.
    VoiceState s = testing::make_seat(r.anna, kVoiceChannel, 5, 42);
    s.muted = true;
    s.video = true;
    s.suppressed = true;
    s.server_deafened = true;
    EXPECT_EQ(voice::voice_state_json(s).dump(),
              R"({"channel_id":2,"deafened":false,"hand":null,"joined_at":5,"muted":true,)"
              R"("screen":false,"server_deafened":true,"server_muted":false,"suppressed":true,)"
              R"("user_id":)" +
                  std::to_string(r.anna) + R"(,"video":true})");
    s.hand = 1234;
    EXPECT_EQ(hello::voice_participants_json({s})[0]["hand"], 1234);
    EXPECT_EQ(hello::voice_participants_json({}), json::array());

    voice::broadcast_voice_state(*r.state, s, false);
    auto expected = voice::voice_state_json(s);
    // The event is the plain seat object with one more key, "left", which tells a departure from a
    // join or an update.
    expected["left"] = false;
    for (auto* c : {ca.get(), r.cb.get(), r.cc.get()}) {
        EXPECT_EQ(c->events("voice.state"), (std::vector<json>{expected}));
    }

    // A call in a conversation reaches its members only, the seat's own user included.
    s.channel_id = r.dm;
    voice::broadcast_voice_state(*r.state, s, true);
    // The earlier events() call already took the first event, so a count of 1 here is the
    // conversation's event alone.
    EXPECT_EQ(ca->events("voice.state").size(), 1u);
    EXPECT_EQ(r.cb->events("voice.state").at(0)["left"], true);
    EXPECT_TRUE(r.cc->events("voice.state").empty());
}

TEST(VoiceRoster, ForceLeave) {
    Room r;
    r.drop_frames();
    voice::force_leave(*r.state, r.anna);  // no seat: nothing at all
    EXPECT_TRUE(r.cb->frames().empty());
    EXPECT_TRUE(r.cc->frames().empty());

    // The seat has conn 0, so leaving does not depend on a live connection. The odd join time 77
    // must come back in the event, which shows that the announcement describes the seat that was
    // removed.
    r.seat(r.anna, kVoiceChannel, 0, 77);
    voice::force_leave(*r.state, r.anna);
    EXPECT_FALSE(r.seat_of(r.anna));
    auto ev = r.cb->events("voice.state");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["left"], true);
    EXPECT_EQ(ev[0]["joined_at"], 77);
    EXPECT_EQ(r.cc->events("voice.state").size(), 1u);
}

TEST(VoiceRoster, ChannelParticipantsByJoinTime) {
    std::unordered_map<std::int64_t, VoiceState> seats;
    // Join times in channel 2 are 30, 10 and 20 for users 1, 2 and 4, which gives the order 2, 4,
    // 1. User 3 joined first of all but sits in channel 9 and is filtered out; user 2 is listed
    // although its seat has conn 0.
    seats[1] = testing::make_seat(1, 2, 30, 5);
    seats[2] = testing::make_seat(2, 2, 10, 0);
    seats[3] = testing::make_seat(3, 9, 1, 6);
    seats[4] = testing::make_seat(4, 2, 20, 7);
    std::vector<std::int64_t> users;
    for (const auto& s : ops_voice::channel_participants(seats, 2)) users.push_back(s.user_id);
    EXPECT_EQ(users, (std::vector<std::int64_t>{2, 4, 1}));
    EXPECT_TRUE(ops_voice::channel_participants(seats, 77).empty());
}

TEST(VoiceRoster, SeatSurvivesAReconnectWithinTheGrace) {
    Room r;
    DebugLog log;
    auto c1 = r.open(r.anna);
    r.seat(r.anna, kVoiceChannel, c1->conn_id);
    r.drop_frames();

    r.close(*c1);
    EXPECT_EQ(r.seat_of(r.anna)->conn, 0u);  // kept, without a connection
    EXPECT_EQ(r.sleeper.waiting(), 1u);
    // One millisecond short of the 20,000 ms grace, so the release task must still be asleep.
    r.sleeper.advance(19'999ms);
    EXPECT_TRUE(r.seat_of(r.anna));
    EXPECT_TRUE(r.cb->events("voice.state").empty());  // nothing at disconnect time

    // The web client joins again on its new connection and takes the seat back.
    auto c2 = r.open(r.anna);
    {
        std::lock_guard lock(r.state->voice->mu);
        r.state->voice->participants[r.anna].conn = c2->conn_id;
    }
    // The task wakes at exactly 20,000 ms, finds a connection on the seat again and leaves it
    // alone. No sleeper remains, so it has finished rather than gone back to waiting.
    r.sleeper.advance(1ms);
    EXPECT_EQ(r.sleeper.waiting(), 0u);
    ASSERT_TRUE(r.seat_of(r.anna));
    EXPECT_EQ(r.seat_of(r.anna)->conn, c2->conn_id);
    EXPECT_TRUE(r.cb->events("voice.state").empty());
    EXPECT_TRUE(log.cap.find("voice seat released after disconnect").empty());
}

TEST(VoiceRoster, SeatIsReleasedAfterTheGrace) {
    Room r;
    DebugLog log;
    auto c1 = r.open(r.anna);
    r.seat(r.anna, kVoiceChannel, c1->conn_id, 321);
    r.drop_frames();

    r.close(*c1);
    r.sleeper.advance(20'000ms);
    EXPECT_FALSE(r.seat_of(r.anna));
    auto events = log.cap.find("voice seat released after disconnect", "kestrum_server::ops_voice");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(log::field(events[0], "user"), std::to_string(r.anna));
    // Each viewer gets a single event, sent at the release and not at the disconnect, and it still
    // carries the original join time 321.
    for (auto* c : {r.cb.get(), r.cc.get()}) {
        auto ev = c->events("voice.state");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0]["left"], true);
        EXPECT_EQ(ev[0]["user_id"], r.anna);
        EXPECT_EQ(ev[0]["joined_at"], 321);
        EXPECT_EQ(ev[0]["channel_id"], kVoiceChannel);
    }
}

TEST(VoiceRoster, AnOlderReleaseFreesASeatLostAgain) {
    // The release task does not remember its disconnect: the first one to wake releases a
    // seat that was taken back and lost again, before the second grace has passed.
    Room r;
    DebugLog log;
    auto c1 = r.open(r.anna);
    r.seat(r.anna, kVoiceChannel, c1->conn_id);
    r.close(*c1);  // t = 0
    r.sleeper.advance(5'000ms);
    auto c2 = r.open(r.anna);
    {
        std::lock_guard lock(r.state->voice->mu);
        r.state->voice->participants[r.anna].conn = c2->conn_id;
    }
    r.sleeper.advance(10'000ms);
    r.drop_frames();
    r.close(*c2);  // t = 15 s
    // Taking the seat back did not cancel the first task, so both sleep now: one is due at 20 s,
    // the other at 15 + 20 = 35 s.
    EXPECT_EQ(r.sleeper.waiting(), 2u);
    r.sleeper.advance(5'000ms);  // t = 20 s: the first task
    EXPECT_FALSE(r.seat_of(r.anna));
    EXPECT_EQ(log.cap.find("voice seat released after disconnect").size(), 1u);
    EXPECT_EQ(r.cb->events("voice.state").size(), 1u);
    r.sleeper.advance(15'000ms);  // t = 35 s: the second finds nothing
    EXPECT_EQ(r.sleeper.waiting(), 0u);
    EXPECT_EQ(log.cap.find("voice seat released after disconnect").size(), 1u);
    EXPECT_TRUE(r.cb->events("voice.state").empty());
}

TEST(VoiceRoster, TheEndOfAnotherConnectionLeavesTheSeat) {
    Room r;
    auto c1 = r.open(r.anna);
    auto c2 = r.open(r.anna);
    r.seat(r.anna, kVoiceChannel, c2->conn_id);
    // The seat names c2, so closing c1 neither clears its conn nor starts a release task, although
    // both connections belong to the same user.
    r.close(*c1);
    EXPECT_EQ(r.seat_of(r.anna)->conn, c2->conn_id);
    EXPECT_EQ(r.sleeper.waiting(), 0u);
    hello::detach_voice_seat(*r.state, r.bernd, r.cb->conn_id);  // no seat: nothing
    EXPECT_EQ(r.sleeper.waiting(), 0u);
}

}  // namespace
}  // namespace kestrum
