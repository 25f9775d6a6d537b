/*
 * Runs the voice handlers against a seeded server and pins four things: the answer, the frames
 * other clients receive, the seats left in the shared roster and the audit rows. The Voice fixture
 * builds users, channels and connections. A typical test takes seats with join, drains the frames
 * this queued, makes the call under test and then compares frames and roster. Time stands still
 * until a test moves the clock, so join times and spacing limits are checked to the millisecond.
 * DbHold and JoinInBetween force two interleavings that would otherwise depend on luck: a join
 * during a channel delete, and a seat that moves while rights are checked.
 */
#include "api/ops/ops_voice.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/ops/ops_guild.hpp"
#include "state_fixture.hpp"
#include "storage/perms.hpp"
#include "test_util.hpp"

namespace kestrum {
namespace {

using nlohmann::json;
using testing::err;
using testing::TestState;

// The table pins the limits from both sides: at least one character above U+007F, at most eight
// characters, no white space or control character anywhere, and well-formed UTF-8. Nine two-byte
// characters are refused at 18 bytes while eight four-byte ones pass at 32, so a byte limit alone
// cannot stand in for counting characters.
TEST(ValidEmoji, Table) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"😀", true},          {"👍🏽", true},  {"❤️", true},  // with a variation selector
        {"ä", true},                          // one character above U+007F is enough
        {"a😀", true},                         // ASCII beside it is allowed
        {"😀\u200b", true},                    // zero width space is no White_Space
        {"😀😀😀😀😀😀😀😀", true},                   // 8 characters, 32 bytes
        {"ääääääää", true},                   // 8 characters
        {"", false},          {":)", false},  // only ASCII
        {"<3", false},        {"😀 ", false},       {"😀\t", false},
        {"😀\u00a0", false},   {"😀\u0085", false},  {"😀\u2003", false},
        {"😀\u3000", false},   {"😀\u2028", false},  {"😀\x01", false},
        {"\x7f😀", false},     {"😀\u009f", false},  {"😀😀😀😀😀😀😀😀😀", false},  // 9 characters, 36 bytes
        {"äääääääää", false},                                             // 9 characters, 18 bytes
        {"äääääääa", true},   {"\xff\xfe", false},                        // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops_voice::valid_emoji(c.text), c.valid) << c.text;
    }
}

constexpr std::int64_t kLobby = 2;  // the seeded voice channel "Allgemein"

// A cap of three lets a test fill a channel with few users. It counts the seats of one channel and
// not of the whole server: VoiceModerate.RightsRankAndAudit seats five users in three channels
// under it.
config::Config small_voice() {
    auto cfg = config::default_config();
    cfg.media.max_voice_participants = 3;
    return cfg;
}

std::string s(std::int64_t v) {
    return std::to_string(v);
}

// A seeded server with voice channels: the lobby; "Zwei" with a user limit of 2; "Stumm",
// where members may neither speak nor use video; "Zu", which members may not join; a text
// channel and a conversation of anna and bernd. The users: the owner olga, the moderators
// mona and mia (same rank), the members anna, bernd and carla, and leser, who may only read.
// Every user has one connection; the clock stands at 1 000 000.
struct Voice : TestState {
    // The channels, overrides and the owner flag are written with plain SQL, so reload() has to
    // come after the last of these writes and before a handler runs. Rows added later by a test
    // need their own reload().
    Voice() : TestState(small_voice()) {
        owner = add_user("olga", 0);
        exec("UPDATE users SET is_owner=1 WHERE id=" + s(owner));
        mod = add_user("mona", testing::kModeratorRole);
        mod2 = add_user("mia", testing::kModeratorRole);
        a = add_user("anna");
        b = add_user("bernd");
        c = add_user("carla");
        reader = add_user("leser", add_reader_role());
        two = add_voice("Zwei", 2);
        mute_room = add_voice("Stumm", 0);
        closed = add_voice("Zu", 0);
        deny(mute_room, perms::SPEAK | perms::VIDEO);
        deny(closed, perms::CONNECT);
        dm = add_dm(a, b);
        reload();
        for (auto id : {owner, mod, mod2, a, b, c, reader}) clients[id] = connect(id);
    }

    // Returns the new channel's id, read in the same database callback as the insert so that no
    // other insert can come between. A user_limit of 0 sets no bound. A failure aborts the run,
    // because gtest's fatal assertions cannot be used in a function that returns a value.
    std::int64_t add_voice(const std::string& name, std::int64_t user_limit) {
        auto r = with([&](db::Sql& sql) -> Result<std::int64_t> {
            TRY(sql.execute(
                "INSERT INTO channels (kind, name, user_limit, created_at) VALUES ('voice', ?1, "
                "?2, 1)",
                name, user_limit));
            return sql.last_insert_rowid();
        });
        if (!r) std::abort();
        return *r;
    }
    // Denies the bits to the member role in one channel, where bits is a mask that may join
    // several rights. The handlers go by the new row only after reload().
    void deny(std::int64_t channel, Perms bits) {
        exec("INSERT INTO channel_overrides (channel_id, role_id, deny) VALUES (" + s(channel) +
             ", " + s(testing::kMemberRole) + ", " + std::to_string(bits) + ")");
    }

    // Runs a handler on the user's first connection, the one opened by the constructor. Tests that
    // need a user's second connection keep it themselves and use run() directly.
    Result<json> call(std::int64_t who, router::Handler h, const json& d) {
        return run(*clients.at(who), h, d);
    }
    Result<json> join(std::int64_t who, std::int64_t channel) {
        return call(who, &ops_voice::join, json{{"channel_id", channel}});
    }
    // Drops every frame queued so far.
    void drain() {
        for (auto& [id, cl] : clients) cl->texts();
    }
    // Reading empties the queue, so a second look at the same user shows only what arrived since.
    // This is why one frame can be expected per round in a loop without a drain() in between.
    std::vector<std::string> texts(std::int64_t who) { return clients.at(who)->texts(); }
    // Gives the "d" part of the frames with this name, so a test can look at single fields without
    // spelling out a whole frame.
    std::vector<json> events(std::int64_t who, std::string_view ev) {
        return clients.at(who)->events(ev);
    }
    // Hands out a copy taken under the roster's lock, so the result can be read after the lock is
    // gone. The roster is keyed by user, which is why a user has at most one seat on the whole
    // server.
    std::optional<VoiceState> seat(std::int64_t user) {
        std::lock_guard lock(state->voice->mu);
        auto it = state->voice->participants.find(user);
        if (it == state->voice->participants.end()) return std::nullopt;
        return it->second;
    }
    // The seat as the session's end leaves it for the grace time (without its release task,
    // whose wait would keep the handlers' runs from ending).
    void lose_connection(std::int64_t user) {
        std::lock_guard lock(state->voice->mu);
        // A conn of 0 marks a seat that no connection holds. It still counts towards the limits,
        // but rtc.signal refuses to deliver to it.
        state->voice->participants.at(user).conn = 0;
    }
    // Gives one line per row with the columns joined by "|", in the order of writing. An empty log
    // gives an empty string, which is how tests check that a refusal left no trace.
    std::string audit_rows() {
        return shell("SELECT actor_id, action, target, detail FROM audit_log ORDER BY id");
    }

    // Set before the constructor body runs, so the seeding and the connections made there already
    // see the fixed time.
    testing::ClockGuard clock{1'000'000};
    std::int64_t owner = 0, mod = 0, mod2 = 0, a = 0, b = 0, c = 0, reader = 0;
    std::int64_t two = 0, mute_room = 0, closed = 0, dm = 0;
    // Declared last and therefore destroyed first: the connections go while the clock guard and
    // the server state in the base class still exist.
    std::map<std::int64_t, std::unique_ptr<Client>> clients;
};

// The "voice.state" frame of a seat with every switch off but those named.
std::string state_frame(std::int64_t channel, std::int64_t user, std::int64_t joined_at, bool left,
                        bool muted = false, bool suppressed = false) {
    // std::to_string would turn a bool into "1" or "0", which is not what the JSON frame holds.
    auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
    // Tests compare this text with the received frame byte for byte, so the keys inside "d" must
    // stay in alphabetical order and without blanks. A new field in the frame has to be added here
    // at its sorted place.
    return R"({"ev":"voice.state","d":{"channel_id":)" + s(channel) +
           R"(,"deafened":false,"hand":null,"joined_at":)" + s(joined_at) + R"(,"left":)" +
           b(left) + R"(,"muted":)" + b(muted) +
           R"(,"screen":false,"server_deafened":false,"server_muted":false,"suppressed":)" +
           b(suppressed) + R"(,"user_id":)" + s(user) + R"(,"video":false}})";
}

TEST(VoiceJoin, TakesASeatAnnouncesItAndAnswersTheChannel) {
    Voice v;
    auto first = v.join(v.a, kLobby);
    ASSERT_TRUE(first) << first.error().message;
    // Puts the second join five milliseconds after the first. With equal times, 1000000 for both,
    // the expected order of the participants would not be settled by joined_at.
    v.clock.now += 5;
    v.drain();
    auto r = v.call(v.b, &ops_voice::join, json{{"channel_id", kLobby}, {"muted", true}});
    ASSERT_TRUE(r) << r.error().message;
    // The answer's keys in order, the participants by joined_at, the caller's seat as "self".
    EXPECT_EQ(
        r->dump(),
        R"({"channel_id":2,"ice":)" + hello::ice_json(*v.state).dump() +
            R"(,"participants":[{"channel_id":2,"deafened":false,"hand":null,"joined_at":1000000,"muted":false,"screen":false,"server_deafened":false,"server_muted":false,"suppressed":false,"user_id":)" +
            s(v.a) +
            R"(,"video":false},{"channel_id":2,"deafened":false,"hand":null,"joined_at":1000005,"muted":true,"screen":false,"server_deafened":false,"server_muted":false,"suppressed":false,"user_id":)" +
            s(v.b) +
            R"(,"video":false}],"self":{"channel_id":2,"deafened":false,"hand":null,"joined_at":1000005,"muted":true,"screen":false,"server_deafened":false,"server_muted":false,"suppressed":false,"user_id":)" +
            s(v.b) + R"(,"video":false}})");
    // Every viewer of the channel (the joining user and a reader included) gets the frame.
    const auto frame = state_frame(kLobby, v.b, 1'000'005, false, true);
    // The reader may not join voice but can see the channel, and the owner sits nowhere: seeing
    // the channel is enough to be told. Comparing the whole list also shows that each of the four
    // gets exactly one frame.
    for (auto who : {v.a, v.b, v.reader, v.owner}) {
        EXPECT_EQ(v.texts(who), std::vector<std::string>{frame}) << who;
    }
    // Asserted apart because the next line dereferences the optional.
    ASSERT_TRUE(v.seat(v.b));
    EXPECT_EQ(v.seat(v.b)->conn, v.clients[v.b]->conn_id);
}

TEST(VoiceJoin, RefusalsChangeNothingAndSendNothing) {
    Voice v;
    // This seat lets the test show that a refused join does not end the seat the caller already
    // holds. The same user is refused twice below, for the conversation and for the closed
    // channel.
    ASSERT_TRUE(v.join(v.c, v.two));
    v.drain();
    struct Case {
        std::int64_t who;
        json d;
        ApiError error;
    };
    // An outsider asking for the conversation gets the same answer as for the unknown id 999, so
    // the refusal does not reveal that the conversation exists. Malformed requests name the field
    // and the type that was found.
    const Case cases[] = {
        {v.a, json{{"channel_id", testing::kGeneralChannel}},
         err(ErrorKind::Validation, "Kein Sprachkanal")},
        {v.a, json{{"channel_id", 999}}, err(ErrorKind::NotFound, "Kanal nicht gefunden")},
        {v.c, json{{"channel_id", v.dm}}, err(ErrorKind::NotFound, "Kanal nicht gefunden")},
        // The permission comes before the kind.
        {v.reader, json{{"channel_id", testing::kGeneralChannel}}, error::permission_denied()},
        {v.reader, json{{"channel_id", kLobby}}, error::permission_denied()},
        {v.c, json{{"channel_id", v.closed}}, error::permission_denied()},
        {v.a, json::object(),
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `channel_id`")},
        {v.a, json{{"channel_id", "2"}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid type: string \"2\", expected i64 at `channel_id`")},
        {v.a, json{{"channel_id", kLobby}, {"muted", 1}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid type: integer `1`, expected a boolean at `muted`")},
    };
    for (const auto& cs : cases) {
        auto r = v.call(cs.who, &ops_voice::join, cs.d);
        ASSERT_FALSE(r) << cs.d.dump();
        EXPECT_EQ(r.error(), cs.error) << cs.d.dump();
    }
    EXPECT_FALSE(v.seat(v.a));
    EXPECT_FALSE(v.seat(v.reader));
    EXPECT_EQ(v.seat(v.c)->channel_id, v.two);
    for (auto& [id, cl] : v.clients) EXPECT_TRUE(cl->texts().empty()) << id;
}

TEST(VoiceJoin, ArrayFormAndNullsAsAbsent) {
    Voice v;
    // The array form takes the fields by position: channel_id, muted, deafened. The null in second
    // place counts as not given, so muted falls back to false while deafened is still read from
    // the third place.
    auto r = v.call(v.a, &ops_voice::join, json::array({kLobby, nullptr, true}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["self"]["muted"], false);
    EXPECT_EQ((*r)["self"]["deafened"], true);
}

TEST(VoiceJoin, AnotherChannelEndsTheOldSeatFirst) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    // Gives the old seat a flag that the new one must not inherit. The mute also sets the seat's
    // own muted switch, so both are true in the farewell frame.
    ASSERT_TRUE(v.call(v.mod, &ops_voice::moderate, json{{"user_id", v.a}, {"mute", true}}));
    v.clock.now += 10;
    v.drain();
    auto r = v.join(v.a, v.two);
    ASSERT_TRUE(r);
    // The moderator's flags stay behind with the old seat.
    auto old_frame =
        R"({"ev":"voice.state","d":{"channel_id":2,"deafened":false,"hand":null,"joined_at":1000000,"left":true,"muted":true,"screen":false,"server_deafened":false,"server_muted":true,"suppressed":false,"user_id":)" +
        s(v.a) + R"(,"video":false}})";
    // The order matters to a client that keeps one seat per user: first the end of the lobby seat
    // with its old joined_at of 1000000, then the new seat from 1000010. The other way round, the
    // closing frame would come last.
    EXPECT_EQ(v.texts(v.b),
              (std::vector<std::string>{old_frame, state_frame(v.two, v.a, 1'000'010, false)}));
    EXPECT_EQ((*r)["participants"].size(), 1u);
}

TEST(VoiceJoin, TheSameChannelRebindsTheSeatUnchanged) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    ASSERT_TRUE(v.call(v.a, &ops_voice::update, json{{"hand", true}, {"video", true}}));
    // A copy taken before the second connection joins. Moving the clock by 50 afterwards makes a
    // freshly created seat visible, since its joined_at would differ.
    const auto before = *v.seat(v.a);
    auto second = v.connect(v.a);
    v.clock.now += 50;
    v.drain();
    auto r = v.run(*second, &ops_voice::join, json{{"channel_id", kLobby}, {"deafened", true}});
    ASSERT_TRUE(r);
    auto after = *v.seat(v.a);
    EXPECT_EQ(after.conn, second->conn_id);
    // Only the binding to a connection may change. Putting the old value back into the copy lets
    // one comparison cover all other fields.
    after.conn = before.conn;
    EXPECT_EQ(after, before);  // same joined_at and switches; the request's switch is ignored
    EXPECT_EQ((*r)["self"], voice::voice_state_json(before));
    auto announced = v.events(v.b, "voice.state");
    // The rebinding is announced once as a present seat. There is no frame with left set to true,
    // so other clients do not see the user go and come back.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["left"], false);
}

TEST(VoiceJoin, LimitsCountSeatsWithoutConnection) {
    Voice v;
    // The user limit binds only those without MOVE_MEMBERS.
    ASSERT_TRUE(v.join(v.a, v.two));
    ASSERT_TRUE(v.join(v.b, v.two));
    v.lose_connection(v.b);  // a seat waiting for its release still counts
    auto full = v.join(v.c, v.two);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), err(ErrorKind::VoiceFull, "Sprachkanal ist voll (Limit 2)"));
    // The moderator takes the third seat in a channel limited to 2. This also reaches the
    // configured cap of 3, so the owner's attempt next meets the other refusal with its own text.
    ASSERT_TRUE(v.join(v.mod, v.two));
    // The server's maximum binds everybody.
    auto over = v.join(v.owner, v.two);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), err(ErrorKind::VoiceFull, "Sprachkanal ist voll (3 Teilnehmer)"));
    // A refused join leaves the caller's seat elsewhere in place.
    ASSERT_TRUE(v.join(v.c, kLobby));
    // The old seat may be ended only after the new channel has accepted the join. Ending it
    // earlier would throw the user out of the lobby for a join that then fails.
    EXPECT_FALSE(v.join(v.c, v.two));
    EXPECT_EQ(v.seat(v.c)->channel_id, kLobby);
}

TEST(VoiceJoin, WithoutSpeakTheSeatIsSuppressedAndMuted) {
    Voice v;
    // The request asks for an open microphone. Without the right to speak the join still succeeds,
    // but the seat starts muted and suppressed whatever was asked for.
    auto r = v.call(v.a, &ops_voice::join, json{{"channel_id", v.mute_room}, {"muted", false}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["self"]["muted"], true);
    EXPECT_EQ((*r)["self"]["suppressed"], true);
    // Unmuting without the right is not an error either: the update is accepted and the answer
    // shows that the switch stayed on. A client has to go by the answer and not by what it sent.
    auto unmute = v.call(v.a, &ops_voice::update, json{{"muted", false}});
    ASSERT_TRUE(unmute);
    EXPECT_EQ((*unmute)["muted"], true);
}

// Holds the database thread inside the statement that calls test_hold() until the test lets
// it go; a test that ends early lets it go on destruction, so the connection can close.
struct DbHold {
    // A promise can be fulfilled once, so one DbHold serves a single call of test_hold(). The
    // trigger's condition on one row id keeps it to that.
    std::promise<void> entered;
    std::promise<void> released;
    // Initialised from the promise above it, so the two members must stay in this order.
    std::shared_future<void> release = released.get_future().share();
    bool let_go = false;

    // Called by SQLite on the database thread. The object arrives as the user data given when the
    // function was registered. While it waits, that thread does no other work, so whatever a test
    // runs in the meantime must get by without the database.
    static void run(sqlite3_context* ctx, int, sqlite3_value**) {
        auto* self = static_cast<DbHold*>(sqlite3_user_data(ctx));
        self->entered.set_value();
        self->release.wait();
        sqlite3_result_null(ctx);
    }
    // May be called twice, by the test and again by the destructor. The flag prevents a second
    // set_value(), which would throw.
    void go() {
        if (!let_go) released.set_value();
        let_go = true;
    }
    ~DbHold() { go(); }
};

// The delete ends the seats it finds, then removes the row, and until the channel leaves the cache
// a join is still accepted. One sweep before the row delete would leave that late seat in a
// channel that no longer exists, so the seats must be swept again afterwards. The test stops the
// delete exactly in that gap.
TEST(VoiceJoin, AJoinWhileTheChannelIsDeletedLeavesNoSeatBehind) {
    Voice v;
    ASSERT_TRUE(v.join(v.b, kLobby));
    // Declared after the fixture and so destroyed before it: a failed assertion releases the
    // waiting statement before the fixture is torn down.
    DbHold hold;
    auto entered = hold.entered.get_future();
    auto armed = v.with([&](db::Sql& c) -> Result<void> {
        // Registers the function on the connection that will run the delete, since SQLite keeps
        // such functions per connection. It takes no arguments and gets the address of hold as its
        // user data.
        if (sqlite3_create_function_v2(c.raw(), "test_hold", 0, SQLITE_UTF8, &hold, &DbHold::run,
                                       nullptr, nullptr, nullptr) != SQLITE_OK) {
            return std::unexpected(error::internal());
        }
        // A temporary trigger also belongs to this connection alone and is not stored in the
        // database file. It fires before the row goes, so the channel is still in the table while
        // the delete is held.
        return c.exec("CREATE TEMP TRIGGER hold_delete BEFORE DELETE ON channels WHEN old.id = " +
                      s(kLobby) + " BEGIN SELECT test_hold(); END");
    });
    ASSERT_TRUE(armed) << armed.error().message;

    // The delete runs until its row delete waits on the database thread.
    auto deleted = boost::asio::co_spawn(
        v.io, ops_guild::delete_channel(v.clients[v.owner]->conn, json{{"channel_id", kLobby}}),
        boost::asio::use_future);
    // Runs the test's handlers until the future is ready (at most 5 s).
    auto drive = [&v](auto& fut) {
        // An io_context that ran out of work stays stopped, and its run functions then return at
        // once. It has to be restarted before it will run further handlers.
        v.io.restart();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Only looks at the future and never blocks on it. The delete resumes through handlers
        // that this very loop runs, so a plain wait would keep it from ever finishing.
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > until) return false;
            // The short limit brings the loop back to look at the future again, because the
            // database thread can fulfil it without any handler running here.
            v.io.run_one_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    ASSERT_TRUE(drive(entered)) << "the delete never reached its row";
    EXPECT_FALSE(v.seat(v.b)) << "the first sweep ends the seats already there";
    // The cache still holds the channel: the join is accepted.
    auto joined = v.run(ops_voice::join(v.clients[v.a]->conn, json{{"channel_id", kLobby}}));
    ASSERT_TRUE(joined) << joined.error().message;

    hold.go();
    ASSERT_TRUE(drive(deleted)) << "the delete never ended";
    auto answer = deleted.get();
    ASSERT_TRUE(answer) << answer.error().message;
    // With the trigger gone, no later delete can reach hold, whose promise is already used up.
    v.exec("DROP TRIGGER temp.hold_delete");
    EXPECT_EQ(v.shell("SELECT count(*) FROM channels WHERE id = " + s(kLobby)), "0\n");
    {
        // Kept to its own block because v.seat() below takes the same lock. The search by channel
        // would find a leftover seat of any user, not just of the one who joined late.
        std::lock_guard lock(v.state->voice->mu);
        EXPECT_TRUE(ops_voice::channel_participants(v.state->voice->participants, kLobby).empty())
            << "seat left in deleted channel";
    }
    EXPECT_FALSE(v.seat(v.a));
    // After the delete the cache has dropped the channel too, so the request that was accepted in
    // the gap is now refused like one for an unknown id.
    auto later = v.join(v.c, kLobby);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), err(ErrorKind::NotFound, "Kanal nicht gefunden"));
}

TEST(VoiceLeave, EndsTheSeatAndAnswersEmptyWithoutOne) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    v.drain();
    auto r = v.call(v.a, &ops_voice::leave, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), "{}");
    EXPECT_FALSE(v.seat(v.a));
    // The closing frame describes the seat as it was, with its original joined_at, and differs
    // from a live one by left being true.
    EXPECT_EQ(v.texts(v.b), std::vector<std::string>{state_frame(kLobby, v.a, 1'000'000, true)});
    v.drain();
    // Leaving twice is no error. The second call gives the same empty answer and sends nothing, so
    // a client may repeat it without knowing whether the first one worked.
    auto again = v.call(v.a, &ops_voice::leave, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), "{}");
    for (auto& [id, cl] : v.clients) EXPECT_TRUE(cl->texts().empty()) << id;
}

TEST(VoiceUpdate, SwitchesHandsAndModeratorFlags) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    v.clock.now = 1'000'100;
    auto up = v.call(v.a, &ops_voice::update, json{{"hand", true}});
    ASSERT_TRUE(up);
    // The request carries a boolean, but the seat stores the time the hand was raised, or null
    // when it is down. This gives clients an order among raised hands.
    EXPECT_EQ((*up)["hand"], 1'000'100);
    v.clock.now = 1'000'200;
    auto again = v.call(v.a, &ops_voice::update, json{{"hand", true}, {"video", true}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["hand"], 1'000'100);  // the first raise time stays
    EXPECT_EQ((*again)["video"], true);
    auto down = v.call(v.a, &ops_voice::update, json{{"hand", false}, {"screen", true}});
    ASSERT_TRUE(down);
    EXPECT_TRUE((*down)["hand"].is_null());
    EXPECT_EQ((*down)["screen"], true);

    ASSERT_TRUE(v.call(v.mod, &ops_voice::moderate,
                       json{{"user_id", v.a}, {"mute", true}, {"deafen", true}}));
    // While the moderator's flags are set, the user's own switches cannot be turned off. The
    // update succeeds all the same and the answer shows both still on.
    auto unmute = v.call(v.a, &ops_voice::update, json{{"muted", false}, {"deafened", false}});
    ASSERT_TRUE(unmute);
    EXPECT_EQ((*unmute)["muted"], true);
    EXPECT_EQ((*unmute)["deafened"], true);
    ASSERT_TRUE(v.call(v.mod, &ops_voice::moderate,
                       json{{"user_id", v.a}, {"mute", false}, {"deafen", false}}));
    EXPECT_TRUE(v.seat(v.a)->muted);  // clearing the flag does not unmute
    v.drain();
    // Only now, with both flags cleared and by the user's own request, do the switches go off.
    // Both change in one update, so the other member sees one frame and not two.
    auto free = v.call(v.a, &ops_voice::update, json{{"muted", false}, {"deafened", false}});
    ASSERT_TRUE(free);
    EXPECT_EQ((*free)["muted"], false);
    EXPECT_EQ((*free)["deafened"], false);
    EXPECT_EQ(v.events(v.b, "voice.state").size(), 1u);
}

TEST(VoiceUpdate, VideoAndScreenNeedTheirRightsOnlyToTurnOn) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, v.mute_room));
    v.drain();
    struct Case {
        json d;
        bool ok;
    };
    // The room denies SPEAK and VIDEO to members. Turning video off passes without the right, and
    // turning screen on passes as well, so it does not depend on VIDEO. The fourth case shows that
    // one refused switch refuses the whole request. That leaves four accepted cases out of six,
    // the number of frames expected at the end.
    const Case cases[] = {
        {json{{"video", false}}, true},  {json{{"screen", true}}, true},
        {json{{"video", true}}, false},  {json{{"video", true}, {"screen", false}}, false},
        {json{{"screen", false}}, true}, {json::object(), true},
    };
    for (const auto& cs : cases) {
        auto r = v.call(v.a, &ops_voice::update, cs.d);
        EXPECT_EQ(r.has_value(), cs.ok) << cs.d.dump();
        if (!cs.ok) {
            EXPECT_EQ(r.error(), error::permission_denied()) << cs.d.dump();
        }
    }
    EXPECT_FALSE(v.seat(v.a)->video);
    // Every accepted update is announced, an empty one included.
    EXPECT_EQ(v.events(v.b, "voice.state").size(), 4u);
}

TEST(VoiceUpdate, GainingSpeakUnsuppressesButKeepsTheMute) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, v.mute_room));
    v.exec("DELETE FROM channel_overrides");
    v.reload();
    // An empty update changes no switch but still works out suppressed from the current rights.
    // The change of rights alone does not have to reach the seat before that. The mute stays, so
    // the microphone opens only when the user asks for it.
    auto r = v.call(v.a, &ops_voice::update, json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["suppressed"], false);
    EXPECT_EQ((*r)["muted"], true);
}

TEST(VoiceUpdate, AnyConnectionOfTheUserChangesAndEndsTheSeat) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    auto other = v.connect(v.a);  // holds no seat
    v.drain();
    // A seat belongs to the user. Its conn says where signals are delivered, not who may control
    // it, so update from another connection works and does not rebind the seat. Only a join does
    // that.
    auto r = v.run(*other, &ops_voice::update, json{{"muted", true}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["muted"], true);
    EXPECT_EQ(v.seat(v.a)->conn, v.clients[v.a]->conn_id);  // still bound where it was
    auto left = v.run(*other, &ops_voice::leave, nullptr);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->dump(), "{}");
    EXPECT_FALSE(v.seat(v.a));
    auto announced = v.events(v.b, "voice.state");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0]["left"], false);
    EXPECT_EQ(announced[1]["left"], true);
}

TEST(VoiceUpdate, WithoutASeat) {
    Voice v;
    // Unlike leave, which answers with an empty object when there is no seat, update has nothing
    // to apply the change to and fails.
    auto r = v.call(v.a, &ops_voice::update, json{{"hand", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err(ErrorKind::NotFound, "Sprachverbindung nicht gefunden"));
}

TEST(VoiceModerate, RightsRankAndAudit) {
    Voice v;
    for (auto who : {v.a, v.owner, v.mod}) ASSERT_TRUE(v.join(who, kLobby));
    ASSERT_TRUE(v.join(v.mod2, v.two));
    // A seat in a conversation that the moderator is no part of. Moderating it must look like an
    // unknown channel.
    ASSERT_TRUE(v.join(v.b, v.dm));
    v.drain();
    struct Case {
        std::int64_t who;
        std::int64_t target;
        ApiError error;
    };
    const ApiError rank = error::make(ErrorKind::PermissionDenied, perms::kModerationDenied);
    // The order of the checks decides what a caller learns: first the right to moderate, then
    // whether the target has a seat, then whether the caller may see its channel, then rank.
    // Moderator against moderator fails because the rank has to be higher, not merely equal.
    const Case cases[] = {
        // Without the right nobody learns whether the target sits anywhere.
        {v.a, v.c, error::permission_denied()},
        {v.a, v.mod, error::permission_denied()},
        {v.mod, v.c, err(ErrorKind::NotFound, "Teilnehmer nicht gefunden")},
        {v.mod, v.b, err(ErrorKind::NotFound, "Kanal nicht gefunden")},  // a call of others
        {v.mod, v.owner, rank},
        {v.mod, v.mod2, rank},  // the same rank
    };
    for (const auto& cs : cases) {
        auto r = v.call(cs.who, &ops_voice::moderate, json{{"user_id", cs.target}, {"mute", true}});
        ASSERT_FALSE(r) << cs.who << " " << cs.target;
        EXPECT_EQ(r.error(), cs.error) << cs.who << " " << cs.target;
    }
    for (auto& [id, cl] : v.clients) EXPECT_TRUE(cl->texts().empty()) << id;

    auto muted = v.call(v.mod, &ops_voice::moderate, json{{"user_id", v.a}, {"mute", true}});
    ASSERT_TRUE(muted);
    EXPECT_EQ((*muted)["server_muted"], true);
    EXPECT_EQ((*muted)["muted"], true);
    EXPECT_EQ(v.events(v.c, "voice.state").size(), 1u);
    auto cleared = v.call(v.mod, &ops_voice::moderate, json{{"user_id", v.a}, {"mute", false}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["server_muted"], false);
    EXPECT_EQ((*cleared)["muted"], true);
    // Neither flag is given, so the seat stays as it was. The call still counts as a moderation:
    // it is announced, making three frames for the target, and it gets its own audit row with both
    // values as None.
    auto nothing = v.call(v.mod, &ops_voice::moderate, json{{"user_id", v.a}});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, *cleared);
    EXPECT_EQ(v.events(v.a, "voice.state").size(), 3u);
    // Oneself whatever the rank; the owner over a moderator.
    ASSERT_TRUE(v.call(v.mod, &ops_voice::moderate, json{{"user_id", v.mod}, {"deafen", true}}));
    // The array form again: user_id first, then mute. The missing third value counts as absent and
    // appears as deafen:None in the log.
    ASSERT_TRUE(v.call(v.owner, &ops_voice::moderate, json::array({v.mod2, false})));
    const auto m = s(v.mod);
    // Five rows for the five accepted calls, the one without flags included. The six refused calls
    // above left none.
    EXPECT_EQ(v.audit_rows(),
              m + "|voice.moderate|user:" + s(v.a) + "|mute:Some(true) deafen:None\n" + m +
                  "|voice.moderate|user:" + s(v.a) + "|mute:Some(false) deafen:None\n" + m +
                  "|voice.moderate|user:" + s(v.a) + "|mute:None deafen:None\n" + m +
                  "|voice.moderate|user:" + m + "|mute:None deafen:Some(true)\n" + s(v.owner) +
                  "|voice.moderate|user:" + s(v.mod2) + "|mute:Some(false) deafen:None\n");
}

// Another connection's voice.join landing between a handler's look at a seat and its change.
// The handlers read the clock first while they check rights, after that look, so the join's
// write runs there, once, as it would from the user's other connection. The clock runs under
// its own lock, and voice.join reads it under the roster's: here the roster is only tried, so
// the two locks are never waited for in the opposite order (nothing else holds it here).
struct JoinInBetween {
    JoinInBetween(Voice& voice, VoiceState fresh) : v(voice) {
        // The hook runs at every reading of the clock, so done, which lives in the lambda's own
        // copy, limits the write to the first one. The fresh seat is captured by value and does
        // not depend on the caller's variable.
        db::set_clock_for_testing([this, fresh, done = false]() mutable {
            if (!done) {
                done = true;
                // A handler that reads the clock while holding the roster's lock would deadlock
                // here with a plain lock. Trying it turns that into a reported test failure.
                std::unique_lock lock(v.state->voice->mu, std::try_to_lock);
                if (lock.owns_lock()) {
                    // Replaces the user's whole entry, which is what a join into another channel
                    // leaves in the roster. No frames are sent for it, so any frame seen
                    // afterwards comes from the handler under test.
                    v.state->voice->participants[fresh.user_id] = fresh;
                } else {
                    ADD_FAILURE() << "the roster is held while the clock is read";
                }
            }
            return v.clock.now;
        });
    }
    ~JoinInBetween() {
        db::set_clock_for_testing([this] { return v.clock.now; });
    }
    Voice& v;
};

// A handler looks at the seat, checks the rights for its channel and then takes the roster again
// to write. If it did not compare the seat at that point, rights held in the lobby would be
// applied to a seat in another channel. Both handlers must refuse and leave the new seat, the
// frames and the audit log untouched.
TEST(VoiceSeatChecks, ASeatThatMovedWhileTheRightsWereCheckedIsNotChanged) {
    struct Case {
        const char* name;
        // The fixture is built anew for each case, so user and channel ids are not known when the
        // table is written. Pointers to members name them and are resolved against the current
        // fixture.
        std::int64_t Voice::*who;
        router::Handler op;
        json d;                         // a "user_id" names anna
        std::int64_t Voice::*moved_to;  // where anna's other connection joins meanwhile
        bool speaks;                    // whether anna may speak there
        ApiError error;
    };
    const Case cases[] = {
        // Checked for the lobby; the fresh seat sits where she may neither speak nor film.
        {"update", &Voice::a, &ops_voice::update, json{{"muted", false}, {"video", true}},
         &Voice::mute_room, false, err(ErrorKind::NotFound, "Sprachverbindung nicht gefunden")},
        // Checked for the lobby; calls in a conversation are not moderated.
        {"moderate", &Voice::mod, &ops_voice::moderate, json{{"user_id", 0}, {"mute", true}},
         &Voice::dm, true, err(ErrorKind::NotFound, "Teilnehmer nicht gefunden")},
    };
    for (const auto& cs : cases) {
        Voice v;
        ASSERT_TRUE(v.join(v.a, kLobby));
        auto other = v.connect(v.a);
        v.clock.now += 10;
        VoiceState fresh = testing::make_seat(v.a, v.*cs.moved_to, v.clock.now, other->conn_id);
        // Sets both switches as a join would: true in the room where the user may not speak, false
        // in the conversation.
        fresh.muted = fresh.suppressed = !cs.speaks;
        v.drain();
        // drain() covers only the connections kept in the fixture, so the extra one is emptied by
        // hand.
        other->texts();
        json d = cs.d;
        if (d.contains("user_id")) d["user_id"] = v.a;
        // Declared outside the block so that it survives it. The block itself ends the clock hook
        // before the checks begin.
        Result<json> r;
        {
            JoinInBetween between(v, fresh);
            r = v.call(v.*cs.who, cs.op, d);
        }
        // The streamed part is evaluated only if the expectation fails, which is when r holds a
        // value, so the dereference is never reached on an error.
        EXPECT_FALSE(r) << cs.name << ": " << r->dump();
        if (!r) {
            EXPECT_EQ(r.error(), cs.error) << cs.name;
        }
        // The fresh seat as the join made it, with the switches of where it sits.
        auto now = v.seat(v.a);
        ASSERT_TRUE(now) << cs.name;
        // The JSON form does not contain the connection, which is therefore compared separately on
        // the next line.
        EXPECT_EQ(voice::voice_state_json(*now), voice::voice_state_json(fresh)) << cs.name;
        EXPECT_EQ(now->conn, fresh.conn) << cs.name;
        for (auto& [id, cl] : v.clients) EXPECT_TRUE(cl->texts().empty()) << cs.name << " " << id;
        EXPECT_TRUE(other->texts().empty()) << cs.name;
        EXPECT_EQ(v.audit_rows(), "") << cs.name;
    }
}

TEST(VoiceMove, TellsTheTargetThenEndsTheSeat) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    auto second = v.connect(v.a);  // every connection of the target hears of the move
    v.drain();
    // The server does not seat the target in the new channel. It names the destination, ends the
    // seat and leaves the join to the client, so the usual join checks apply there.
    auto r = v.call(v.mod, &ops_voice::move_member, json{{"user_id", v.a}, {"channel_id", v.two}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->dump(), "{}");
    const std::string moved =
        R"({"ev":"voice.moved","d":{"by":)" + s(v.mod) + R"(,"channel_id":)" + s(v.two) + "}}";
    const auto left = state_frame(kLobby, v.a, 1'000'000, true);
    // The move is told before the seat's end. A client that got the closing frame first could not
    // tell a move from a plain removal.
    EXPECT_EQ(v.texts(v.a), (std::vector<std::string>{moved, left}));
    EXPECT_EQ(second->texts(), (std::vector<std::string>{moved, left}));
    EXPECT_EQ(v.texts(v.b), std::vector<std::string>{left});
    EXPECT_FALSE(v.seat(v.a));  // the client joins by itself

    ASSERT_TRUE(v.join(v.b, kLobby));
    v.drain();
    ASSERT_TRUE(
        v.call(v.owner, &ops_voice::move_member, json{{"user_id", v.b}, {"channel_id", nullptr}}));
    const std::vector<json> moved_null = {json{{"by", v.owner}, {"channel_id", nullptr}}};
    EXPECT_EQ(v.events(v.b, "voice.moved"), moved_null);
    EXPECT_FALSE(v.seat(v.b));  // without a destination the move is a disconnect from voice
    // The detail holds the channel left and the destination: 2 is the lobby, and None stands for a
    // move without a destination.
    EXPECT_EQ(v.audit_rows(), s(v.mod) + "|voice.move|user:" + s(v.a) + "|2 -> Some(" + s(v.two) +
                                  ")\n" + s(v.owner) + "|voice.move|user:" + s(v.b) +
                                  "|2 -> None\n");
}

TEST(VoiceMove, Refusals) {
    Voice v;
    for (auto who : {v.a, v.owner, v.mod2}) ASSERT_TRUE(v.join(who, kLobby));
    v.drain();
    // One answer serves every unusable destination: the channel the target already sits in, a text
    // channel, a conversation even if the target is part of it, an unknown id, and a room the
    // target may not join.
    const ApiError unreachable =
        err(ErrorKind::Validation, "Zielkanal ist kein erreichbarer Sprachkanal");
    struct Case {
        std::int64_t who;
        json d;
        ApiError error;
    };
    const Case cases[] = {
        // The right is checked before the seat is looked up.
        {v.a, json{{"user_id", v.c}}, error::permission_denied()},
        {v.mod, json{{"user_id", v.c}}, err(ErrorKind::NotFound, "Teilnehmer nicht gefunden")},
        {v.mod, json{{"user_id", v.owner}},
         error::make(ErrorKind::PermissionDenied, perms::kModerationDenied)},
        {v.mod, json{{"user_id", v.mod2}},
         error::make(ErrorKind::PermissionDenied, perms::kModerationDenied)},
        {v.mod, json{{"user_id", v.a}, {"channel_id", kLobby}}, unreachable},
        {v.mod, json{{"user_id", v.a}, {"channel_id", testing::kGeneralChannel}}, unreachable},
        {v.mod, json{{"user_id", v.a}, {"channel_id", v.dm}}, unreachable},
        {v.mod, json{{"user_id", v.a}, {"channel_id", 999}}, unreachable},
        {v.mod, json{{"user_id", v.a}, {"channel_id", v.closed}}, unreachable},
    };
    for (const auto& cs : cases) {
        auto r = v.call(cs.who, &ops_voice::move_member, cs.d);
        ASSERT_FALSE(r) << cs.d.dump();
        EXPECT_EQ(r.error(), cs.error) << cs.d.dump();
    }
    EXPECT_TRUE(v.seat(v.a));
    for (auto& [id, cl] : v.clients) EXPECT_TRUE(cl->texts().empty()) << id;
    EXPECT_EQ(v.audit_rows(), "");
    // A room where the target may join but not speak is reachable; so is one's own move.
    ASSERT_TRUE(v.call(v.mod, &ops_voice::move_member,
                       json{{"user_id", v.a}, {"channel_id", v.mute_room}}));
    ASSERT_TRUE(v.join(v.mod, kLobby));
    // Nobody outranks themselves, yet moving oneself is allowed. The missing channel_id counts
    // like null, so this only ends the seat.
    ASSERT_TRUE(v.call(v.mod, &ops_voice::move_member, json{{"user_id", v.mod}}));
}

TEST(VoiceSound, NamesSeatsAndSpacing) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    v.drain();
    // A name has 1 to 24 characters. Capitals, hyphens, digits and letters outside ASCII are
    // refused, while lower-case letters and the underscore pass further down.
    const std::vector<std::string> bad_names = {
        "", std::string(25, 'a'), "Applause", "air-horn", "drum2", "ä"};
    for (const auto& bad : bad_names) {
        auto r = v.call(v.a, &ops_voice::play_sound, json{{"sound", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), err(ErrorKind::Validation, "Unbekannter Sound")) << bad;
    }
    auto none = v.call(v.b, &ops_voice::play_sound, json{{"sound", "applause"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), err(ErrorKind::NotFound, "Sprachverbindung nicht gefunden"));

    // A made-up name of the full 24 letters goes through, so names are checked by their form and
    // not against a list. It also shows that the refused requests before it, made at the same
    // clock time, did not start the waiting time.
    ASSERT_TRUE(v.call(v.a, &ops_voice::play_sound, json{{"sound", std::string(24, 'z')}}));
    const std::string frame = R"({"ev":"voice.sound","d":{"channel_id":2,"sound":")" +
                              std::string(24, 'z') + R"(","user_id":)" + s(v.a) + "}}";
    for (auto who : {v.a, v.b, v.reader}) EXPECT_EQ(v.texts(who), std::vector<std::string>{frame});
    // At 299 ms the request is too early, one millisecond later it passes. So the limit is
    // inclusive at 300, and a request turned away for its rate does not start the wait again.
    v.clock.now += 299;
    auto soon = v.call(v.a, &ops_voice::play_sound, json{{"sound", "air_horn"}});
    ASSERT_FALSE(soon);
    EXPECT_EQ(soon.error(), err(ErrorKind::RateLimited, "Zu viele Anfragen, bitte kurz warten"));
    v.clock.now += 1;  // 300 ms after the accepted one
    EXPECT_TRUE(v.call(v.a, &ops_voice::play_sound, json{{"sound", "air_horn"}}));
    v.clock.now += 300;
    EXPECT_TRUE(v.call(v.a, &ops_voice::play_sound, json::array({"applause"})));
}

TEST(VoiceSound, SuppressedAndServerMutedRecordNoTime) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, v.mute_room));
    ASSERT_TRUE(v.join(v.b, kLobby));
    ASSERT_TRUE(v.call(v.mod, &ops_voice::moderate, json{{"user_id", v.b}, {"mute", true}}));
    v.drain();
    // Two different grounds for the same refusal: the first seat is suppressed by its room, the
    // second is muted by a moderator. Both are checked before the time is recorded.
    for (auto who : {v.a, v.b}) {
        auto r = v.call(who, &ops_voice::play_sound, json{{"sound", "applause"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error::permission_denied());
    }
    EXPECT_TRUE(v.state->voice->last_sound.empty());
    // Lifted, the sound goes out at once: nothing was recorded.
    ASSERT_TRUE(v.call(v.mod, &ops_voice::moderate, json{{"user_id", v.b}, {"mute", false}}));
    // Clearing the flag leaves the seat's own mute on, as the moderation tests show. The sound
    // still goes out, so a mute of one's own does not block sounds.
    EXPECT_TRUE(v.call(v.b, &ops_voice::play_sound, json{{"sound", "applause"}}));
    EXPECT_EQ(v.events(v.c, "voice.sound").size(), 1u);
}

TEST(VoiceSound, ASpeakRefusalAfterTheRateStepStillCounts) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));  // not suppressed
    // The right is withdrawn after the seat was taken, and no update follows. The seat therefore
    // still says that it is not suppressed, and the request gets past that first check.
    v.deny(kLobby, perms::SPEAK);
    v.reload();
    v.drain();
    auto r = v.call(v.a, &ops_voice::play_sound, json{{"sound", "applause"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::permission_denied());
    // The time was recorded before the current right was checked, so this refused request uses up
    // the slot. The test above shows the opposite for refusals that come earlier.
    EXPECT_EQ(v.state->voice->last_sound.at(v.a), 1'000'000);
    v.exec("DELETE FROM channel_overrides WHERE channel_id=2");
    v.reload();
    // Only 100 of the 300 ms have passed, so the next request is refused for its rate although the
    // right is back and nothing was ever played.
    v.clock.now += 100;
    auto limited = v.call(v.a, &ops_voice::play_sound, json{{"sound", "applause"}});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, ErrorKind::RateLimited);
    for (auto& [id, cl] : v.clients) EXPECT_TRUE(cl->texts().empty()) << id;
}

TEST(VoiceReact, AnySeatMayReactSixHundredMillisecondsApart) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, v.mute_room));  // suppressed
    v.drain();
    // Reactions follow the rules of the emoji table: ASCII alone, a trailing blank, an empty text
    // and nine characters are refused. None of these refusals starts the waiting time, as the
    // first good reaction at the same clock time shows.
    const std::vector<std::string> bad_emoji = {":)", "ok", "😀 ", "", "😀😀😀😀😀😀😀😀😀"};
    for (const auto& bad : bad_emoji) {
        auto r = v.call(v.a, &ops_voice::react, json{{"emoji", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), err(ErrorKind::Validation, "Ungültiges Emoji")) << bad;
    }
    auto none = v.call(v.b, &ops_voice::react, json{{"emoji", "👍"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), err(ErrorKind::NotFound, "Sprachverbindung nicht gefunden"));
    ASSERT_TRUE(v.call(v.a, &ops_voice::react, json{{"emoji", "🇩🇪"}}));
    const std::string frame = R"({"ev":"voice.reaction","d":{"channel_id":)" + s(v.mute_room) +
                              R"(,"emoji":"🇩🇪","user_id":)" + s(v.a) + "}}";
    for (auto who : {v.a, v.b}) EXPECT_EQ(v.texts(who), std::vector<std::string>{frame});
    // The same inclusive limit as for sounds, but at 600 ms: refused at 599, accepted one
    // millisecond later, with the refusal in between not counted.
    v.clock.now += 599;
    auto soon = v.call(v.a, &ops_voice::react, json{{"emoji", "👍🏽"}});
    ASSERT_FALSE(soon);
    EXPECT_EQ(soon.error().kind, ErrorKind::RateLimited);
    v.clock.now += 1;
    EXPECT_TRUE(v.call(v.a, &ops_voice::react, json{{"emoji", "👍🏽"}}));
}

TEST(RtcSignal, PassesDataAsWrittenToTheSeatsConnectionOnly) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    ASSERT_TRUE(v.join(v.b, kLobby));
    auto other = v.connect(v.b);  // bernd's second connection holds no seat
    v.drain();
    // The data sits between two fixed parts and is compared as text. The sender's id comes from
    // the server, under "from", and is not part of what the client sent.
    const std::string head = R"({"ev":"rtc.signal","d":{"data":)";
    const std::string tail = R"(,"from":)" + s(v.a) + "}}";
    struct Case {
        std::string d_text;
        std::string data;  // as it must arrive
    };
    const std::string to = s(v.b);
    // Each case would change if the data were parsed and written again: blanks would vanish, keys
    // would be sorted, 2.50 would become 2.5 and the escape could turn into the letter itself. The
    // array form also shows that blanks and tabs around the value are cut off, and the last case
    // that a "to" inside the data is not taken for the target.
    const Case cases[] = {
        {R"({"to":)" + to +
             R"(,"data":  { "sdp" : "v=0\r\n",  "type":"offer" , "n":[1, 2.50,1e3] } })",
         R"({ "sdp" : "v=0\r\n",  "type":"offer" , "n":[1, 2.50,1e3] })"},
        {R"({ "data" :"\u00e4 x" , "to" : )" + to + " }", R"("\u00e4 x")"},
        {R"({"to":)" + to + R"(,"data":null})", "null"},
        {R"([ )" + to + R"( ,	{"z":1,"a":2}	])", R"({"z":1,"a":2})"},
        {R"({"data":{"d":{"to":1}},"to":)" + to + R"(,"extra":[1]})", R"({"d":{"to":1}})"},
    };
    for (const auto& cs : cases) {
        // Sends the raw request text. Going through a json value, as call() does, would already
        // lose the spelling that is being tested.
        auto r = v.run_text(*v.clients[v.a], &ops_voice::rtc_signal, cs.d_text);
        ASSERT_TRUE(r) << cs.d_text << " " << r.error().message;
        EXPECT_EQ(r->dump(), "{}");
        EXPECT_EQ(v.texts(v.b), std::vector<std::string>{head + cs.data + tail}) << cs.d_text;
        EXPECT_TRUE(other->texts().empty());
        EXPECT_TRUE(v.texts(v.a).empty());
    }
    // One's own seat is a seat like any other.
    ASSERT_TRUE(v.call(v.a, &ops_voice::rtc_signal, json{{"to", v.a}, {"data", 1}}));
    EXPECT_EQ(v.texts(v.a), std::vector<std::string>{head + "1" + tail});
}

TEST(RtcSignal, Refusals) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    ASSERT_TRUE(v.join(v.b, kLobby));
    ASSERT_TRUE(v.join(v.c, v.two));
    struct Case {
        std::int64_t who;
        json d;
        ApiError error;
    };
    // A target in another channel and a target without any seat get the same answer. Leaving data
    // out is an error, whereas a null given for it is passed on as data in the test above.
    const Case cases[] = {
        {v.owner, json{{"to", v.a}, {"data", 1}},
         err(ErrorKind::NotFound, "Sprachverbindung nicht gefunden")},
        {v.a, json{{"to", v.c}, {"data", 1}},
         err(ErrorKind::NotFound, "Teilnehmer nicht gefunden")},
        {v.a, json{{"to", v.owner}, {"data", 1}},
         err(ErrorKind::NotFound, "Teilnehmer nicht gefunden")},
        {v.a, json{{"to", v.b}},
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `data`")},
    };
    for (const auto& cs : cases) {
        auto r = v.call(cs.who, &ops_voice::rtc_signal, cs.d);
        ASSERT_FALSE(r) << cs.d.dump();
        EXPECT_EQ(r.error(), cs.error) << cs.d.dump();
    }
    // A seat whose connection was lost waits for its release and receives nothing.
    v.lose_connection(v.b);
    // The seat is still in the channel, so the answer is not that of an absent participant but one
    // that tells the sender the gap may be brief.
    auto lost = v.call(v.a, &ops_voice::rtc_signal, json{{"to", v.b}, {"data", 1}});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), err(ErrorKind::NotFound, "Teilnehmer ist kurzzeitig nicht verbunden"));
}

TEST(RtcSignal, AConnectionGoneFromTheHubIsAnsweredAsSent) {
    Voice v;
    ASSERT_TRUE(v.join(v.a, kLobby));
    ASSERT_TRUE(v.join(v.b, kLobby));
    // Unregistered, but its seat not yet detached: the moment between the session's two steps.
    hub::unregister_conn(v.state->hub, v.clients[v.b]->conn_id);
    // The seat still names its connection, so the checks pass and the frame simply finds nobody.
    // The empty answer therefore means that the signal was handed on, not that it arrived.
    auto r = v.call(v.a, &ops_voice::rtc_signal, json{{"to", v.b}, {"data", 1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), "{}");
}

}  // namespace
}  // namespace kestrum
