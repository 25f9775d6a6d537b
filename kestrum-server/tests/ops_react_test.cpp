/*
 * Runs the request handlers for reactions, pinned messages and polls against a test server and
 * checks three things per call: the reply or error, the events that reach connected clients, and
 * the rows left in the database. World connects seven clients for six users. A test adds messages,
 * sends a JSON body through t.run, and then reads each client's texts(), which hands over the
 * waiting events and empties the queue. Because of that, old events must be read or drained before
 * a check for silence or for an exact event count. Time is the clock in World, moved by hand in
 * milliseconds, so pin times and poll ends can be compared exactly.
 */
#include "api/ops/ops_react.hpp"

#include <gtest/gtest.h>

#include "move_between.hpp"
#include "state_fixture.hpp"

namespace kestrum {
namespace {

using testing::err;
using testing::ids_of;
using testing::kGeneralChannel;
using testing::rep;
using testing::s;
using testing::TestState;
using json = nlohmann::json;

// The shared members plus anna's own notes.
struct World : testing::Members {
    // Runs as a member initializer, so this conversation of a with herself exists before the
    // constructor body reloads and connects anyone.
    std::int64_t notes = t.add_dm(a, a);
    // The clients are members of the derived struct and the server state t sits in the base, so
    // the clients are destroyed before the state they were connected to. ca2 is a second
    // connection of the same user as ca.
    std::unique_ptr<TestState::Client> ca, ca2, cb, cc, cr, cm, cp;

    World() {
        t.reload();
        ca = t.connect(a);
        ca2 = t.connect(a);
        cb = t.connect(b);
        cc = t.connect(c);
        cr = t.connect(reader);
        cm = t.connect(mod);
        cp = t.connect(paused);
    }
    // Throws away the waiting events of every client. Call it after setup steps, so that the next
    // check counts only what the call under test sent.
    void drain() {
        for (auto* x : all()) x->texts();
    }
    // Pointers stay owned by World and must not outlive it. The list includes the acting client
    // and its twin ca2, so a loop over it also proves that the sender gets its own event.
    std::vector<TestState::Client*> all() {
        return {ca.get(), ca2.get(), cb.get(), cc.get(), cr.get(), cm.get(), cp.get()};
    }
};

// Follows one emoji through add, repeated add, removal by someone who never set it, and real
// removal. The changed flag in the reply and the event go together: false means no client hears
// anything.
TEST(Reactions, AddRemoveAndTheirEvents) {
    World w;
    auto& t = w.t;
    auto m = t.add_message(kGeneralChannel, w.b, "hallo");
    auto add = [&](TestState::Client& c, json d) { return t.run(c, &ops_react::add_reaction, d); };
    auto remove = [&](TestState::Client& c, json d) {
        return t.run(c, &ops_react::remove_reaction, d);
    };

    auto r = add(*w.ca, {{"message_id", m}, {"emoji", "👍"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->dump(), R"({"changed":true})");
    // Compared as raw text, so the key order counts too: ev stands before d, and the keys inside d
    // are alphabetical.
    const std::string added = R"({"ev":"reaction.update","d":{"added":true,"channel_id":1,)"
                              R"("emoji":"👍","message_id":)" +
                              s(m) + R"(,"user_id":)" + s(w.a) + "}}";
    // Reading the events here also empties the queues, which the check for silence further down
    // depends on.
    for (auto* x : w.all()) EXPECT_EQ(x->texts(), std::vector<std::string>{added});

    // Repeated: unchanged and silent. Removing what is not there: the same.
    auto again = add(*w.ca, json::array({m, "👍"}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), R"({"changed":false})");
    auto none = remove(*w.cb, {{"message_id", m}, {"emoji", "👍"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->dump(), R"({"changed":false})");
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());

    // Stored byte for byte: with and without a variation selector are two emoji.
    w.clock.now += 1;
    ASSERT_TRUE(add(*w.cb, {{"message_id", m}, {"emoji", "❤️"}}));
    ASSERT_TRUE(add(*w.cb, {{"message_id", m}, {"emoji", "❤"}}));
    ASSERT_TRUE(add(*w.cc, {{"message_id", m}, {"emoji", "👍"}}));
    w.drain();
    auto loaded = t.with([&](db::Sql& c) { return store::load_message(c, m); });
    ASSERT_TRUE(loaded && *loaded);
    // The three groups are the thumb and the two forms of the heart. The thumb is expected first:
    // a set it one millisecond before the hearts came, and c joins that group although c's
    // reaction was stored last.
    ASSERT_EQ((*loaded)->reactions.size(), 3u);
    EXPECT_EQ((*loaded)->reactions[0].users, (std::vector<std::int64_t>{w.a, w.c}));

    auto gone = remove(*w.ca, {{"message_id", m}, {"emoji", "👍"}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->dump(), R"({"changed":true})");
    const std::string removed = R"({"ev":"reaction.update","d":{"added":false,"channel_id":1,)"
                                R"("emoji":"👍","message_id":)" +
                                s(m) + R"(,"user_id":)" + s(w.a) + "}}";
    EXPECT_EQ(w.cb->texts(), std::vector<std::string>{removed});
    // shell gives one line per row with the columns joined by a bar. Only c's thumb remains, so
    // the removal took a's row and not the whole emoji.
    EXPECT_EQ(t.shell("SELECT user_id, emoji FROM reactions WHERE emoji='👍'"), s(w.c) + "|👍\n");
}

// Each row of the table goes through both add and remove, which must refuse it with the same
// error. Afterwards the table of reactions has to be empty and every client silent.
TEST(Reactions, RefusalsInTheirOrder) {
    World w;
    auto& t = w.t;
    auto m = t.add_message(kGeneralChannel, w.b, "hallo");
    // Only the two members of this conversation may know of it. For c the answer is a missing
    // channel, not a missing right, so the reply doesn't confirm that the conversation exists.
    auto in_dm = t.add_message(w.dm, w.b, "privat");
    struct Case {
        const char* what;
        TestState::Client* client;
        json d;
        ApiError want;
    };
    const auto bad_emoji = err(ErrorKind::Validation, "Ungültiges Emoji");
    // The length cases both repeat a character nine times: in UTF-8 that makes 18 bytes for the
    // two-byte letter and 36 for the four-byte emoji. The reader and timeout rows send a valid
    // body, so only the user's rights can refuse them.
    const Case cases[] = {
        {"ascii", w.ca.get(), {{"message_id", m}, {"emoji", ":)"}}, bad_emoji},
        {"empty", w.ca.get(), {{"message_id", m}, {"emoji", ""}}, bad_emoji},
        {"blank inside", w.ca.get(), {{"message_id", m}, {"emoji", "👍 👍"}}, bad_emoji},
        {"nine characters", w.ca.get(), {{"message_id", m}, {"emoji", rep("ä", 9)}}, bad_emoji},
        {"too many bytes", w.ca.get(), {{"message_id", m}, {"emoji", rep("😀", 9)}}, bad_emoji},
        {"no emoji",
         w.ca.get(),
         {{"message_id", m}},
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `emoji`")},
        {"short array", w.ca.get(), json::array({m}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 1, expected struct ReactionReq with 2 elements")},
        {"unknown message",
         w.ca.get(),
         {{"message_id", 999}, {"emoji", "👍"}},
         error::not_found("Nachricht")},
        {"foreign conversation",
         w.cc.get(),
         {{"message_id", in_dm}, {"emoji", "👍"}},
         error::not_found("Kanal")},
        {"reader", w.cr.get(), {{"message_id", m}, {"emoji", "👍"}}, error::permission_denied()},
        {"timeout", w.cp.get(), {{"message_id", m}, {"emoji", "👍"}}, error::permission_denied()},
    };
    for (const auto& c : cases) {
        // Both handlers share one signature, so a single loop can pass either as op.
        for (auto op : {&ops_react::add_reaction, &ops_react::remove_reaction}) {
            auto r = t.run(*c.client, op, c.d);
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.want) << c.what;
        }
    }
    EXPECT_EQ(t.count("reactions"), "0\n");
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());

    // A refused emoji takes no token; an unknown message does.
    w.ca->conn.message_bucket = ratelimit::TokenBucket::full(0.001, 1);
    // The bucket starts with one token and the clock stands still. The bad emoji is refused first,
    // the valid one then still passes, and the third call is limited. Had the refusal cost the
    // token, the second call would fail already.
    EXPECT_EQ(
        t.run(*w.ca, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", ":)"}}).error(),
        bad_emoji);
    EXPECT_TRUE(t.run(*w.ca, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", "👍"}}));
    EXPECT_EQ(t.run(*w.ca, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", "👎"}})
                  .error()
                  .kind,
              ErrorKind::RateLimited);
}

// The limit counts different emoji on a message, not reactions and not emoji per user. At the
// limit, joining an emoji that is already there must still work.
TEST(Reactions, TwentyDistinctEmojiPerMessage) {
    World w;
    auto& t = w.t;
    auto m = t.add_message(kGeneralChannel, w.b, "hallo");
    const std::vector<std::string> emoji = {"😀",    "😁", "😂", "🤣", "😃",    "😄",   "😅",
                                            "😆",    "😉", "😊", "😋",    "😎",    "😍",   "😘",
                                            "🥰", "😗", "😙", "😚",    "🙂", "🤗"};
    // The rest of the test stands exactly on the limit, so a list that gets longer or shorter
    // should stop here and not fail later in a confusing place.
    ASSERT_EQ(emoji.size(), 20u);
    for (const auto& e : emoji) {
        auto r = t.run(*w.cb, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", e}});
        ASSERT_TRUE(r) << e << ": " << r.error().message;
    }
    // Drops the twenty add events, so that the single event of the later join can be counted.
    w.drain();
    const auto limit =
        err(ErrorKind::Validation, "Höchstens 20 verschiedene Reaktionen pro Nachricht");
    // b has set all twenty emoji and c none, yet both get the same refusal for a twenty-first.
    for (auto* x : {w.cb.get(), w.cc.get()}) {
        auto r = t.run(*x, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", "🤔"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), limit);
    }
    // A further user joins an existing emoji; the same user again changes nothing.
    auto join = t.run(*w.cc, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", "🤗"}});
    ASSERT_TRUE(join);
    EXPECT_EQ(join->dump(), R"({"changed":true})");
    EXPECT_EQ(w.cb->texts().size(), 1u);
    auto same = t.run(*w.cb, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", "😀"}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->dump(), R"({"changed":false})");
    EXPECT_TRUE(w.cb->texts().empty());
    // Twenty rows from b plus c's one joined emoji make 21 reactions, still spread over 20
    // different emoji.
    EXPECT_EQ(t.shell("SELECT count(*), count(DISTINCT emoji) FROM reactions"), "21|20\n");
    // Once one emoji is gone, another fits.
    ASSERT_TRUE(t.run(*w.cb, &ops_react::remove_reaction, json{{"message_id", m}, {"emoji", "😀"}}));
    // b was the only one with the removed emoji, so 19 are left and the one refused above now
    // becomes the twentieth.
    ASSERT_TRUE(t.run(*w.cc, &ops_react::add_reaction, json{{"message_id", m}, {"emoji", "🤔"}}));
}

// Three kinds of place are compared: a text channel, where a plain member is refused and a
// moderator may pin; a conversation between two, where either member may; and private notes, where
// the owner may.
TEST(Pins, RightsPerChannelKind) {
    World w;
    auto& t = w.t;
    auto g = t.add_message(kGeneralChannel, w.b, "wichtig");
    auto in_dm = t.add_message(w.dm, w.b, "von bernd");
    auto note = t.add_message(w.notes, w.a, "merken");
    auto pin = [&](TestState::Client& c, json d) { return t.run(c, &ops_react::pin_message, d); };
    struct Bad {
        const char* what;
        TestState::Client* client;
        json d;
        ApiError want;
    };
    // The moderator's role gives no access to a conversation he isn't part of: he gets the missing
    // channel error, just as b does for a's notes.
    const Bad bad[] = {
        {"member in a text channel",
         w.ca.get(),
         {{"message_id", g}, {"pinned", true}},
         error::permission_denied()},
        {"unknown message",
         w.cm.get(),
         {{"message_id", 999}, {"pinned", true}},
         error::not_found("Nachricht")},
        {"foreign conversation",
         w.cm.get(),
         {{"message_id", in_dm}, {"pinned", true}},
         error::not_found("Kanal")},
        {"someone else's notes",
         w.cb.get(),
         {{"message_id", note}, {"pinned", true}},
         error::not_found("Kanal")},
        {"no flag",
         w.cm.get(),
         {{"message_id", g}},
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `pinned`")},
    };
    for (const auto& c : bad) {
        auto r = pin(*c.client, c.d);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    EXPECT_EQ(t.shell("SELECT count(*) FROM messages WHERE pinned_at IS NOT NULL"), "0\n");
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());

    // A moderator pins in the text channel; every viewer sees the change.
    w.clock.now = 1'000'100;
    // The body may also be an array with the fields in order, here the message id and then the
    // flag.
    auto r = pin(*w.cm, json::array({g, true}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["pinned_at"], 1'000'100);
    for (auto* x : w.all()) {
        auto texts = x->texts();
        ASSERT_EQ(texts.size(), 1u);
        // The event carries the very same message object as the reply, so a client can treat both
        // alike.
        EXPECT_EQ(json::parse(texts[0])["d"], *r);
        EXPECT_TRUE(texts[0].starts_with(R"({"ev":"message.updated","d":{"id":)"));
    }
    // Pinning again sets a new time; unpinning twice still answers and tells.
    w.clock.now = 1'000'200;
    EXPECT_EQ((*pin(*w.cm, {{"message_id", g}, {"pinned", true}}))["pinned_at"], 1'000'200);
    for (int i = 0; i < 2; ++i) {
        auto off = pin(*w.cm, {{"message_id", g}, {"pinned", false}});
        ASSERT_TRUE(off);
        EXPECT_TRUE((*off)["pinned_at"].is_null());
    }
    // One event for the second pin and one for each of the two unpins. The repeated unpin changes
    // nothing in the message but is still announced, unlike a repeated reaction.
    EXPECT_EQ(w.cb->texts().size(), 3u);
    w.drain();

    // Both members pin anything in their conversation; anna pins in her own notes.
    auto by_anna = pin(*w.ca, {{"message_id", in_dm}, {"pinned", true}});
    ASSERT_TRUE(by_anna) << by_anna.error().message;
    // The event goes to the other member of the conversation, while c, who isn't in it, gets
    // nothing.
    EXPECT_EQ(w.cb->texts().size(), 1u);
    EXPECT_TRUE(w.cc->texts().empty());
    auto own = pin(*w.ca, {{"message_id", note}, {"pinned", true}});
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ((*own)["pinned_at"], 1'000'200);
    // a's second connection has seen both pins, the one in the conversation and the one in the
    // notes. b's queue was emptied above, so anything in it now would come from the notes.
    EXPECT_EQ(w.ca2->texts().size(), 2u);
    EXPECT_TRUE(w.cb->texts().empty());
}

// The list holds at most fifty pins, ordered by the time of pinning with the newest first.
TEST(Pins, FiftyNewestOfSixty) {
    World w;
    auto& t = w.t;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(t.add_message(kGeneralChannel, w.b, "m"));
    // Pinned in reverse id order, so pin order and id order differ.
    for (int i = 59; i >= 0; --i) {
        // Every pin gets its own time, ten milliseconds after the one before, so the expected
        // order never depends on a tie.
        w.clock.now += 10;
        ASSERT_TRUE(
            t.run(*w.cm, &ops_react::pin_message, json{{"message_id", ids[i]}, {"pinned", true}}));
    }
    // This message has the highest id in the channel but no pin, so it must not turn up in the
    // list.
    t.add_message(kGeneralChannel, w.b, "nicht angeheftet");
    auto r = t.run(*w.ca, &ops_react::list_pins, json{{"channel_id", kGeneralChannel}});
    ASSERT_TRUE(r);
    // ids[59] was pinned first and ids[0] last. Newest first therefore runs from ids[0] to
    // ids[49], and the ten earliest pins, ids[50] to ids[59], fall off the end.
    EXPECT_EQ(ids_of(*r), std::vector<std::int64_t>(ids.begin(), ids.begin() + 50));
    // Clear marks do not apply; a channel without pins lists nothing.
    auto note = t.add_message(w.notes, w.a, "merken");
    ASSERT_TRUE(
        t.run(*w.ca, &ops_react::pin_message, json{{"message_id", note}, {"pinned", true}}));
    // The mark is set at the id of the pinned note itself, and the note must still be listed.
    t.set_clear_mark(w.notes, w.a, note);
    auto notes = t.run(*w.ca, &ops_react::list_pins, json::array({w.notes}));
    ASSERT_TRUE(notes);
    EXPECT_EQ(ids_of(*notes), std::vector<std::int64_t>{note});
    auto empty = t.run(*w.ca, &ops_react::list_pins, json{{"channel_id", w.dm}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), R"({"messages":[]})");
    auto foreign = t.run(*w.cc, &ops_react::list_pins, json{{"channel_id", w.dm}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), error::not_found("Kanal"));
}

// Calls the database steps directly, without a client or a handler. The result has two layers: the
// outer one reports that the database work succeeded, the inner one is empty because no message
// has the id 4242. A missing message is thus not an error at this level.
TEST(Pins, TaskReloadFindsNothingForAMissingMessage) {
    World w;
    auto r = w.t.with([](db::Sql& c) { return ops_react::pin_message_task(c, 4242, true); });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    auto v = w.t.with([](db::Sql& c) { return ops_react::vote_poll_task(c, 4242, 1, {}); });
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_value());
    auto e = w.t.with([](db::Sql& c) { return ops_react::end_poll_task(c, 4242); });
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->has_value());
}

// Builds the body of a poll request. The extra fields go in last and replace equal keys, so a test
// can swap the default question. A braced list of strings becomes a JSON array, while a braced
// list of key and value pairs becomes an object.
json poll_d(std::int64_t channel, json options, json extra = json::object()) {
    json d = {{"channel_id", channel}, {"question", "Wohin?"}, {"options", std::move(options)}};
    d.update(extra);
    return d;
}

TEST(Polls, CreateTable) {
    World w;
    auto& t = w.t;
    const auto answers = err(ErrorKind::Validation, "Eine Umfrage braucht 2 bis 10 Antworten");
    const auto hours = err(ErrorKind::Validation, "Laufzeit: höchstens 14 Tage");
    // Identical answers count separately, so these two lists lie just above and exactly on the
    // upper limit of ten.
    std::vector<std::string> eleven(11, "x");
    std::vector<std::string> ten(10, "x");
    struct Bad {
        const char* what;
        json d;
        ApiError want;
    };
    // The numeric cases sit one step past a limit: 337 hours against 14 times 24, which is 336,
    // then 301 and 81 characters against 300 and 80. In the first row the blanks are dropped
    // before counting, which leaves one answer where two are needed.
    const Bad bad[] = {
        {"one answer and blanks", poll_d(1, {"Ja", " ", ""}), answers},
        {"eleven", poll_d(1, eleven), answers},
        {"hours 337", poll_d(1, {"a", "b"}, {{"hours", 337}}), hours},
        {"hours -1", poll_d(1, {"a", "b"}, {{"hours", -1}}), hours},
        {"blank question", poll_d(1, {"a", "b"}, {{"question", "   "}}),
         err(ErrorKind::Validation, "Frage darf nicht leer sein")},
        {"line break", poll_d(1, {"a", "b"}, {{"question", "a\nb"}}),
         err(ErrorKind::Validation, "Frage: enthält unzulässige Steuerzeichen")},
        {"long question", poll_d(1, {"a", "b"}, {{"question", std::string(301, 'q')}}),
         err(ErrorKind::Validation, "Frage: höchstens 300 Zeichen")},
        {"long answer", poll_d(1, {"a", std::string(81, 'b')}),
         err(ErrorKind::Validation, "Antwort: höchstens 80 Zeichen")},
        {"answer with a break", poll_d(1, {"a", "b\nc"}),
         err(ErrorKind::Validation, "Antwort: enthält unzulässige Steuerzeichen")},
        {"short array", json::array({1, "F"}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 2, expected struct PollCreate with 5 elements")},
        {"reader", poll_d(1, {"a", "b"}), error::permission_denied()},
    };
    for (const auto& c : bad) {
        // The label picks the client: the reader row has a valid body and must be sent by the
        // reader to be refused. Changing that label changes who sends the request. The string_view
        // makes this a comparison of text and not of pointers.
        auto* client = std::string_view(c.what) == "reader" ? w.cr.get() : w.ca.get();
        auto r = t.run(*client, &ops_react::create_poll, c.d);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    // A poll is a message plus a row in polls, so a refused one must leave neither behind.
    EXPECT_EQ(t.count("messages"), "0\n");
    EXPECT_EQ(t.count("polls"), "0\n");
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());

    struct Good {
        const char* what;
        json d;
        std::vector<std::string> options;
        bool multi;
        std::optional<std::int64_t> ends_at;
    };
    // The clock's starting value. Nothing in this test moves it, so the expected ends can be
    // written as exact sums.
    const std::int64_t now = 1'000'000;
    // Zero hours means no end, and 336 hours give 336 times 3'600'000, or 1'209'600'000
    // milliseconds. The array of three leaves out the last two of five fields, which then default
    // to a single choice without an end. Its question also shows that surrounding blanks and line
    // breaks are trimmed before control characters are refused.
    const Good good[] = {
        {"blank dropped", poll_d(1, {"Berg", "  ", "Meer"}), {"Berg", "Meer"}, false, {}},
        {"equal answers kept", poll_d(1, {"Ja", "Ja"}, {{"multi", true}}), {"Ja", "Ja"}, true, {}},
        {"ten", poll_d(1, ten, {{"hours", 0}}), ten, false, {}},
        {"hours 1", poll_d(1, {"a", "b"}, {{"hours", 1}}), {"a", "b"}, false, now + 3'600'000},
        {"hours 336",
         poll_d(1, {"a", "b"}, {{"hours", 336}}),
         {"a", "b"},
         false,
         now + 1'209'600'000},
        {"array of three",
         json::array({1, "\n Wohin? \n", {"a \"b\"", "c"}}),
         {"a \"b\"", "c"},
         false,
         {}},
    };
    for (const auto& c : good) {
        auto r = t.run(*w.ca, &ops_react::create_poll, c.d);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        const auto& poll = (*r)["poll"];
        // The question is stored as the message's content as well, so it appears both there and in
        // the poll.
        EXPECT_EQ((*r)["content"], "Wohin?") << c.what;
        EXPECT_EQ(poll["question"], "Wohin?") << c.what;
        EXPECT_EQ(poll["multi"], c.multi) << c.what;
        // Both branches are made json, since the conditional needs one common type. An absent end
        // has to arrive as null.
        EXPECT_EQ(poll["ends_at"], c.ends_at ? json(*c.ends_at) : json(nullptr)) << c.what;
        ASSERT_EQ(poll["options"].size(), c.options.size()) << c.what;
        for (std::size_t i = 0; i < c.options.size(); ++i) {
            EXPECT_EQ(poll["options"][i],
                      (json{{"text", c.options[i]}, {"voters", json::array()}}));
        }
        const auto id = (*r)["id"].get<std::int64_t>();
        // The answers are kept as one JSON text in a single column. The answer with quotation
        // marks checks that they are escaped on the way in.
        EXPECT_EQ(t.shell("SELECT options FROM polls WHERE message_id=" + s(id)),
                  json(c.options).dump() + "\n")
            << c.what;
        for (auto* x : w.all()) {
            auto texts = x->texts();
            ASSERT_EQ(texts.size(), 1u) << c.what;
            EXPECT_EQ(json::parse(texts[0]), (json{{"ev", "message.created"},
                                                   {"d", {{"message", *r}, {"nonce", nullptr}}}}));
        }
    }
    // No mention resolution for the question.
    auto named =
        t.run(*w.ca, &ops_react::create_poll, poll_d(1, {"a", "b"}, {{"question", "@bernd?"}}));
    ASSERT_TRUE(named);
    // The question names a user with an at sign, and the list of mentions must be empty all the
    // same.
    EXPECT_EQ((*named)["mentions"], json::array());
}

// The attempt itself starts the waiting time, before the question is checked. The first request
// fails because its question is empty, and the valid one right after it is already limited.
TEST(Polls, SlowModeStartsEvenForARefusedQuestion) {
    World w;
    auto& t = w.t;
    auto slow = t.add_text_channel("langsam", 30);
    // World reloaded before this channel was added, so the state is loaded again before anyone
    // posts there.
    t.reload();
    auto r = t.run(*w.ca, &ops_react::create_poll, poll_d(slow, {"a", "b"}, {{"question", ""}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err(ErrorKind::Validation, "Frage darf nicht leer sein"));
    auto again = t.run(*w.ca, &ops_react::create_poll, poll_d(slow, {"a", "b"}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::RateLimited);
}

// The rows run in order on the same two polls and build on each other, so each expected list of
// voters includes what earlier rows left. Moving or removing a row changes the rows after it.
TEST(Polls, VoteTable) {
    World w;
    auto& t = w.t;
    // Returns the id of a new poll with three answers. EXPECT is used because the ASSERT macros
    // return without a value and can't stand in a function that returns one. The drain leaves the
    // queues empty for the table.
    auto make = [&](bool multi, int hours) {
        auto r = t.run(*w.ca, &ops_react::create_poll,
                       poll_d(1, {"a", "b", "c"}, {{"multi", multi}, {"hours", hours}}));
        EXPECT_TRUE(r);
        w.drain();
        return (*r)["id"].get<std::int64_t>();
    };
    auto multi = make(true, 0);
    auto single = make(false, 1);
    auto plain = t.add_message(kGeneralChannel, w.a, "keine Umfrage");
    const auto choice = err(ErrorKind::Validation, "Ungültige Auswahl");
    struct Case {
        const char* what;
        TestState::Client* client;
        json d;
        std::optional<ApiError> want;
        std::vector<std::vector<std::int64_t>> voters;  // per option after the call
    };
    const auto b = w.b, c = w.c, paused = w.paused;
    // b's choice of 2, 0 and 2 is stored as 0 and 2, and his next vote replaces it with 1 alone.
    // With three answers the highest index is 2, so 3 is refused. The same answer twice counts as
    // one and fits a single choice poll, while 0 and 1 together don't and leave c's old vote in
    // place. The withdrawal needs json::array(), because empty braces would become null.
    const Case cases[] = {
        {"multi sorted and unique",
         w.cb.get(),
         {{"message_id", multi}, {"options", {2, 0, 2}}},
         {},
         {{b}, {}, {b}}},
        {"replaces", w.cb.get(), json::array({multi, {1}}), {}, {{}, {b}, {}}},
        {"index equal to the count",
         w.cc.get(),
         {{"message_id", multi}, {"options", {3}}},
         choice,
         {{}, {b}, {}}},
        {"timeout may vote",
         w.cp.get(),
         {{"message_id", multi}, {"options", {1, 0}}},
         {},
         {{paused}, {b, paused}, {}}},
        {"empty withdraws",
         w.cb.get(),
         {{"message_id", multi}, {"options", json::array()}},
         {},
         {{paused}, {paused}, {}}},
        {"single twice the same",
         w.cc.get(),
         {{"message_id", single}, {"options", {1, 1}}},
         {},
         {{}, {c}, {}}},
        {"single two answers",
         w.cc.get(),
         {{"message_id", single}, {"options", {0, 1}}},
         choice,
         {{}, {c}, {}}},
    };
    for (const auto& x : cases) {
        auto r = t.run(*x.client, &ops_react::vote_poll, x.d);
        // The body may be an array or an object, so the poll's id is taken from whichever form
        // this row uses.
        const auto id =
            x.d.is_array() ? x.d[0].get<std::int64_t>() : x.d["message_id"].get<std::int64_t>();
        if (x.want) {
            ASSERT_FALSE(r) << x.what;
            EXPECT_EQ(r.error(), *x.want) << x.what;
            for (auto* y : w.all()) EXPECT_TRUE(y->texts().empty()) << x.what;
        } else {
            ASSERT_TRUE(r) << x.what << ": " << r.error().message;
            // Every viewer sees the counts change.
            for (auto* y : w.all()) {
                auto texts = y->texts();
                ASSERT_EQ(texts.size(), 1u) << x.what;
                EXPECT_EQ(json::parse(texts[0])["d"], *r) << x.what;
            }
        }
        // Read back from the database after refused votes too, which shows that a refusal leaves
        // the earlier votes untouched.
        auto loaded = t.with([&](db::Sql& conn) { return store::load_message(conn, id); });
        ASSERT_TRUE(loaded && *loaded);
        std::vector<std::vector<std::int64_t>> voters;
        for (const auto& o : (*loaded)->poll->options) voters.push_back(o.voters);
        EXPECT_EQ(voters, x.voters) << x.what;
    }

    // A negative index already fails while the request is read, so it is a bad request and not an
    // invalid choice like an index that is too high.
    auto bad = t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", multi}, {"options", {-1}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::BadRequest);
    auto no_poll =
        t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", plain}, {"options", {0}}});
    ASSERT_FALSE(no_poll);
    EXPECT_EQ(no_poll.error(), error::not_found("Umfrage"));
    auto unknown = t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", 999}, {"options", {0}}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), error::not_found("Nachricht"));

    // The end millisecond itself is past the end.
    w.clock.now = 1'000'000 + 3'600'000 - 1;
    // The poll ends at 1'000'000 plus 3'600'000. At 4'599'999 the vote for answer 2 still counts,
    // and one millisecond later the change to answer 0 is refused, so 2 must be what remains
    // stored.
    ASSERT_TRUE(
        t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", single}, {"options", {2}}}));
    w.clock.now += 1;
    auto late = t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", single}, {"options", {0}}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), err(ErrorKind::Validation, "Die Umfrage ist beendet"));
    EXPECT_EQ(t.shell("SELECT option FROM poll_votes WHERE user_id=" + s(w.b) +
                      " AND message_id=" + s(single)),
              "2\n");
}

// A poll may be ended by its author or by a moderator, and not by another member. Ending it a
// second time succeeds without moving the end.
TEST(Polls, EndRightsAndAnEndedPollKeepsItsEnd) {
    World w;
    auto& t = w.t;
    auto r = t.run(*w.ca, &ops_react::create_poll, poll_d(1, {"a", "b"}));
    ASSERT_TRUE(r);
    const auto id = (*r)["id"].get<std::int64_t>();
    auto plain = t.add_message(kGeneralChannel, w.a, "keine Umfrage");
    w.drain();
    auto end = [&](TestState::Client& c, json d) { return t.run(c, &ops_react::end_poll, d); };

    auto denied = end(*w.cb, {{"message_id", id}});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), error::permission_denied());
    EXPECT_EQ(end(*w.ca, {{"message_id", plain}}).error(), error::not_found("Umfrage"));
    EXPECT_EQ(end(*w.ca, {{"message_id", 999}}).error(), error::not_found("Nachricht"));
    EXPECT_EQ(end(*w.ca, json::array()).error().message,
              "Ungültige Anfrage: invalid length 0, expected struct IdOnly with 1 elements");
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());

    // The author ends it with VIEW_CHANNEL alone; a moderator again later keeps that end.
    w.clock.now = 1'000'500;
    auto ended = end(*w.ca, json::array({id}));
    ASSERT_TRUE(ended) << ended.error().message;
    // Ending writes the current time as the poll's end, so from this very millisecond on votes are
    // refused.
    EXPECT_EQ((*ended)["poll"]["ends_at"], 1'000'500);
    EXPECT_EQ(w.cb->texts().size(), 1u);
    w.clock.now = 1'000'900;
    auto again = end(*w.cm, {{"message_id", id}});
    ASSERT_TRUE(again) << again.error().message;
    // The moderator's call comes 400 milliseconds later and is answered normally, but reply and
    // table still show the first end.
    EXPECT_EQ((*again)["poll"]["ends_at"], 1'000'500);
    EXPECT_EQ(t.shell("SELECT ends_at FROM polls WHERE message_id=" + s(id)), "1000500\n");
    auto vote = t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", id}, {"options", {0}}});
    ASSERT_FALSE(vote);
    EXPECT_EQ(vote.error(), err(ErrorKind::Validation, "Die Umfrage ist beendet"));
}

// A vote whose poll is ended or deleted by another request after the handler read it: the
// ended poll's count stays as it was, and a deleted one takes no vote.
TEST(Polls, VoteLosesToAnEndOrDeletionMadeMeanwhile) {
    struct Case {
        const char* what;
        std::string move;  // the other request's write, {} being the poll's id
        ApiError want;
        std::string polls;  // poll rows left
    };
    // The end is set to the clock's current time, which already counts as past. In the other case
    // foreign keys are switched on first, since SQLite enforces them per connection and the poll's
    // row has to go together with its message.
    const Case cases[] = {
        {"ended", "UPDATE polls SET ends_at=1000000 WHERE message_id={}",
         err(ErrorKind::Validation, "Die Umfrage ist beendet"), "1\n"},
        {"deleted", "PRAGMA foreign_keys=ON; DELETE FROM messages WHERE id={}",
         error::not_found("Nachricht"), "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new World for each case, because the first one leaves an ended poll behind and both
        // cases count whole tables.
        World w;
        auto& t = w.t;
        auto made = t.run(*w.ca, &ops_react::create_poll, poll_d(1, {"a", "b"}));
        ASSERT_TRUE(made);
        const auto id = (*made)["id"].get<std::int64_t>();
        w.drain();
        // Once the handler has read the poll's end, the other request's write lands.
        testing::MoveInBetween move("ends_at FROM polls", testing::with_id(c.move, id), true);
        auto vote = testing::call_with_move(t, move, [&] {
            return t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", id}, {"options", {0}}});
        });
        // Confirms that the other write really landed and succeeded. Otherwise the vote would have
        // met an unchanged poll, and its result would say nothing about the race.
        ASSERT_TRUE(move.done);
        ASSERT_EQ(move.rc, SQLITE_OK);
        ASSERT_FALSE(vote);
        EXPECT_EQ(vote.error(), c.want);
        EXPECT_EQ(t.count("poll_votes"), "0\n");
        // The ended poll keeps its row and the deleted one is gone. In neither case may a vote be
        // stored or an event sent.
        EXPECT_EQ(t.count("polls"), c.polls);
        for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());
    }
}

// Across a block in a conversation nothing is stored and nothing reaches the other side.
TEST(BlockRulings, RefusedPathsStoreNothingAndTellNobody) {
    World w;
    auto& t = w.t;
    auto msg = t.add_message(w.dm, w.b, "hallo");
    auto mine = t.add_message(w.dm, w.a, "meins");
    // The messages, the poll and the reaction must all be made before the block, because the same
    // calls are refused once it stands.
    auto poll = t.run(*w.ca, &ops_react::create_poll, poll_d(w.dm, {"a", "b"}));
    ASSERT_TRUE(poll);
    const auto poll_id = (*poll)["id"].get<std::int64_t>();
    ASSERT_TRUE(t.run(*w.ca, &ops_react::add_reaction, json{{"message_id", mine}, {"emoji", "👍"}}));
    w.drain();
    const auto blocked = err(ErrorKind::Blocked, "Nachricht kann nicht zugestellt werden");
    // One line of five counts serves as a snapshot. At this point it holds three messages, the
    // poll's own included, one poll, no votes, one reaction and no pins.
    const std::string before = t.shell(
        "SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM polls), (SELECT count(*) "
        "FROM poll_votes), (SELECT count(*) FROM reactions), (SELECT count(*) FROM messages "
        "WHERE pinned_at IS NOT NULL)");

    // Tries the block in both directions. The old relationship is deleted first, so only one
    // direction is in force during each pass.
    for (auto [from, to] : {std::pair{w.b, w.a}, std::pair{w.a, w.b}}) {
        t.exec("DELETE FROM relationships");
        w.block(from, to);
        struct Case {
            const char* what;
            router::Handler op;
            json d;
        };
        const Case cases[] = {
            {"reaction.add", &ops_react::add_reaction, {{"message_id", msg}, {"emoji", "👎"}}},
            {"poll.create", &ops_react::create_poll, poll_d(w.dm, {"a", "b"})},
            {"poll.vote", &ops_react::vote_poll, {{"message_id", poll_id}, {"options", {0}}}},
            {"message.pin", &ops_react::pin_message, {{"message_id", msg}, {"pinned", true}}},
            {"message.unpin", &ops_react::pin_message, {{"message_id", msg}, {"pinned", false}}},
        };
        // Both sides are refused with the same error in either direction, so the answer doesn't
        // tell who blocked whom.
        for (auto* client : {w.ca.get(), w.cb.get()}) {
            for (const auto& c : cases) {
                auto r = t.run(*client, c.op, c.d);
                ASSERT_FALSE(r) << c.what;
                EXPECT_EQ(r.error(), blocked) << c.what;
            }
        }
        // Comparing with the snapshot catches a write by any of the ten refused calls of this
        // pass.
        EXPECT_EQ(t.shell("SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM polls), "
                          "(SELECT count(*) FROM poll_votes), (SELECT count(*) FROM reactions), "
                          "(SELECT count(*) FROM messages WHERE pinned_at IS NOT NULL)"),
                  before);
        for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());
    }
    // Taking one's own reaction off stays allowed.
    auto off =
        t.run(*w.ca, &ops_react::remove_reaction, json{{"message_id", mine}, {"emoji", "👍"}});
    // The block from the last pass is still in force here, so this removal succeeds in spite of
    // it.
    ASSERT_TRUE(off) << off.error().message;
    EXPECT_EQ(off->dump(), R"({"changed":true})");
    EXPECT_EQ(t.count("reactions"), "0\n");
    // Without a block the same paths work again.
    t.exec("DELETE FROM relationships");
    // Pinning and voting stand for the refused paths. The poll was made without an end, so it is
    // still open for this vote.
    EXPECT_TRUE(
        t.run(*w.cb, &ops_react::pin_message, json{{"message_id", mine}, {"pinned", true}}));
    EXPECT_TRUE(
        t.run(*w.cb, &ops_react::vote_poll, json{{"message_id", poll_id}, {"options", {1}}}));
}

}  // namespace
}  // namespace kestrum
