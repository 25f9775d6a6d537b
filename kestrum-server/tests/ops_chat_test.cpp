/*
 * Checks sending and paging of chat messages from the JSON request to the answer, the stored rows
 * and the frames queued for connected clients. The send tests follow a message through rate limit,
 * channel access, slow mode, text and attachment checks, storage and delivery. The history tests
 * compare the ids and the has_more flag of each page. Users and their channels are stored first,
 * then reload() brings the state in memory up to date, and only then do clients connect. Where
 * timing matters, the tests set the clock themselves or drive the io_context by hand.
 */
#include "api/ops/ops_chat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/forms.hpp"
#include "api/router.hpp"
#include "core/log.hpp"
#include "hub/hub.hpp"
#include "server.hpp"
#include "state_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using testing::ChatDb;
using testing::ClockGuard;
using testing::err;
using testing::ids_of;
using testing::kGeneralChannel;
using testing::rep;
using testing::TestState;

TEST(SendMessage, StoresBindsAndTellsEveryViewerBeforeAnswering) {
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto c = t.add_user("carla");
    t.reload();
    // The author has two connections, because the event must reach the author's other sessions
    // too, not just the other viewers.
    auto ca = t.connect(a);
    auto ca2 = t.connect(a);
    auto cb = t.connect(b);
    auto target = t.add_message(kGeneralChannel, b, "frage");
    // An upload by the author in this channel that belongs to no message yet, which is what a send
    // needs in order to bind it.
    t.exec(
        "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, created_at) "
        "VALUES ('00112233445566778899aabbccddeeff', 1, " +
        std::to_string(a) + ", 'bild.png', 42, 'image/png', 5)");
    // 100 characters but 160 bytes, since each "ü" takes two. The event is expected to carry 64
    // characters, 40 plus 24, so the cut counts characters and does not split one.
    const std::string nonce = rep("n", 40) + rep("ü", 60);
    json d = {{"channel_id", kGeneralChannel},
              {"content", "  Hallo @bernd und @Carla!\r\n  "},
              {"reply_to", target},
              {"attachments", {"ffffffffffffffffffffffffffffffff"}},
              {"nonce", nonce}};

    // The first attempt names an upload that does not exist. Everything else in the request is
    // valid, so a message or mention left in the tables would mean that the send had been stored
    // in part.
    auto bad = t.send(*ca, d);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              err(ErrorKind::Validation, "Anhang ist ungültig oder bereits verwendet"));
    // The one message is the question being replied to, which was there before.
    EXPECT_EQ(t.count("messages"), "1\n");
    EXPECT_EQ(t.count("mentions"), "0\n");
    EXPECT_EQ(t.shell("SELECT count(*) FROM attachments WHERE message_id IS NOT NULL"), "0\n");
    EXPECT_TRUE(ca->texts().empty());
    EXPECT_TRUE(cb->texts().empty());

    d["attachments"] = {"00112233445566778899aabbccddeeff"};
    auto ok = t.send(*ca, d);
    ASSERT_TRUE(ok) << ok.error().message;
    const auto id = (*ok)["id"].get<std::int64_t>();
    // The blanks and the line break around the text are gone.
    EXPECT_EQ((*ok)["content"], "Hallo @bernd und @Carla!");
    EXPECT_EQ((*ok)["reply_to"], target);
    EXPECT_EQ((*ok)["reply_preview"],
              (json{{"id", target}, {"author_id", b}, {"content", "frage"}}));
    // "@Carla!" finds the user "carla": upper and lower case do not matter, and the exclamation
    // mark is not part of the name.
    EXPECT_EQ((*ok)["mentions"], (json{b, c}));
    EXPECT_EQ((*ok)["attachments"][0]["filename"], "bild.png");
    // The nonce travels in the event alone; the answer and the message inside the event are
    // without it.
    EXPECT_FALSE(ok->contains("nonce"));
    EXPECT_EQ(
        t.shell("SELECT channel_id, author_id, content, reply_to FROM messages WHERE id=" +
                std::to_string(id)),
        "1|" + std::to_string(a) + "|Hallo @bernd und @Carla!|" + std::to_string(target) + "\n");
    EXPECT_EQ(t.shell("SELECT user_id, channel_id FROM mentions ORDER BY user_id"),
              std::to_string(b) + "|1\n" + std::to_string(c) + "|1\n");
    EXPECT_EQ(t.shell("SELECT message_id FROM attachments"), std::to_string(id) + "\n");

    // The answer frame the router queues after the handler's events.
    auto answer = frames::reply_frame(7, ok);
    EXPECT_TRUE(answer->starts_with(R"({"d":{"attachments":)")) << *answer;
    const std::string cut = rep("n", 40) + rep("ü", 24);
    for (auto* client : {ca.get(), ca2.get(), cb.get()}) {
        auto texts = client->texts();
        // Exactly one frame per connection also shows that the refused first attempt told nobody
        // anything.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(
            texts[0].starts_with(R"({"ev":"message.created","d":{"message":{"attachments":)"))
            << texts[0];
        auto ev = json::parse(texts[0]);
        EXPECT_EQ(ev["d"]["nonce"], cut);
        EXPECT_EQ(ev["d"]["message"], *ok);
    }
}

TEST(SendMessage, ChecksRunInTheirOrder) {
    TestState t;
    auto a = t.add_user("anna");
    // A user whose role does not allow attachments, needed for the permission case in the table.
    auto guest = t.add_user("gast", 4);
    auto other = t.add_text_channel("andere");
    t.reload();
    auto ca = t.connect(a);
    auto cg = t.connect(guest);
    // Serves twice: as the message that one upload is already bound to, and as a reply target in
    // the wrong channel.
    auto elsewhere = t.add_message(other, a, "dort");
    std::vector<std::string> eleven(11, "x");
    struct Case {
        const char* what;
        json d;
        bool guest;
        ApiError want;
    };
    // The permission case names an upload that does not exist and still gets the permission error,
    // so the right is checked before the files are looked up. A text that is blank after trimming
    // is refused as empty, provided that no file comes with it.
    const Case cases[] = {
        {"no channel", json{{"content", "x"}}, false,
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `channel_id`")},
        {"short array", json::array({1, "x", nullptr, json::array()}), false,
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 4, expected struct SendReq with 5 elements")},
        {"unknown channel", json{{"channel_id", 999}, {"content", "x"}}, false,
         error::not_found("Kanal")},
        {"attach without right", json{{"channel_id", 1}, {"content", "x"}, {"attachments", {"a"}}},
         true, error::permission_denied()},
        {"eleven", json{{"channel_id", 1}, {"attachments", eleven}}, false,
         err(ErrorKind::Validation, "Höchstens 10 Anhänge pro Nachricht")},
        {"too long", json{{"channel_id", 1}, {"content", std::string(4001, 'x')}}, false,
         err(ErrorKind::Validation, "Nachricht: höchstens 4000 Zeichen")},
        {"control", json{{"channel_id", 1}, {"content", "a\x01"}}, false,
         err(ErrorKind::Validation, "Nachricht: enthält unzulässige Steuerzeichen")},
        {"blank", json{{"channel_id", 1}, {"content", " \n\t \r\n"}}, false,
         err(ErrorKind::Validation, "Nachricht ist leer")},
        {"twice the same file", json{{"channel_id", 1}, {"attachments", {"f1", "f1"}}}, false,
         err(ErrorKind::Validation, "Anhang ist ungültig oder bereits verwendet")},
    };
    // One usable upload, f1, and three that exist but must be refused: one by another user, one
    // from another channel and one already bound to a message.
    t.exec(
        "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, created_at) "
        "VALUES ('f1', 1, " +
        std::to_string(a) + ", 'f', 1, 'text/plain', 1), ('fremd', 1, " + std::to_string(guest) +
        ", 'f', 1, 'text/plain', 1), ('dort', " + std::to_string(other) + ", " + std::to_string(a) +
        ", 'f', 1, 'text/plain', 1), ('gebunden', 1, " + std::to_string(a) +
        ", 'f', 1, 'text/plain', 1)");
    t.exec("UPDATE attachments SET message_id=" + std::to_string(elsewhere) +
           " WHERE id='gebunden'");
    // f1 comes first in each request and would be acceptable alone. The bad id after it has to
    // sink the whole send, and the same message is used whatever the reason, even for an id that
    // was never uploaded.
    for (const char* id : {"fremd", "dort", "gebunden", "nie-hochgeladen"}) {
        auto r =
            t.send(*ca, json{{"channel_id", 1}, {"content", "x"}, {"attachments", {"f1", id}}});
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(),
                  err(ErrorKind::Validation, "Anhang ist ungültig oder bereits verwendet"))
            << id;
    }
    // Still unbound after four failures, so no failed send kept its hold on the file. The later
    // send of f1 depends on that.
    EXPECT_EQ(t.shell("SELECT count(*) FROM attachments WHERE id='f1' AND message_id IS NULL"),
              "1\n");
    for (const auto& c : cases) {
        auto r = t.send(c.guest ? *cg : *ca, c.d);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    EXPECT_EQ(t.count("messages"), "1\n");
    // A file alone is a message with empty text; a reply into another channel is stored as none.
    auto file_only = t.send(*ca, json::array({1, "   ", elsewhere, {"f1"}, nullptr}));
    ASSERT_TRUE(file_only) << file_only.error().message;
    EXPECT_EQ((*file_only)["content"], "");
    EXPECT_EQ((*file_only)["reply_to"], nullptr);
    // Ten files are all bound.
    std::vector<std::string> ten;
    // The upload times run backwards, 100 for g0 down to 91 for g9, so the order in the answer can
    // be told apart from the order in the request.
    for (int i = 0; i < 10; ++i) {
        ten.push_back("g" + std::to_string(i));
        t.exec(
            "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, "
            "created_at) VALUES ('g" +
            std::to_string(i) + "', 1, " + std::to_string(a) + ", 'f', 1, 'text/plain', " +
            std::to_string(100 - i) + ")");
    }
    auto bound = t.send(*ca, json{{"channel_id", 1}, {"attachments", ten}});
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ((*bound)["attachments"].size(), 10u);
    EXPECT_EQ((*bound)["attachments"][0]["id"], "g9");  // oldest upload first
    // No token left: refused before anything else, even for an unknown channel.
    ca->conn.message_bucket = ratelimit::TokenBucket::full(0.0001, 1);
    ASSERT_TRUE(t.send(*ca, json{{"channel_id", 1}, {"content", "x"}}));
    // The channel does not exist, yet the answer is the rate limit and not "not found".
    auto limited = t.send(*ca, json{{"channel_id", 999}, {"content", "x"}});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), ratelimit::rate_limited());
}

TEST(SendMessage, SlowModeCountsFromThePassWithTheTestClock) {
    TestState t;
    // The clock stands still at 1,000,000 milliseconds and moves only when the test sets it, so
    // the remaining seconds are exact.
    ClockGuard clock(1'000'000);
    auto a = t.add_user("anna");
    auto mod = t.add_user("moni", testing::kModeratorRole);
    auto slow = t.add_text_channel("langsam", 10);
    t.reload();
    auto ca = t.connect(a);
    auto cm = t.connect(mod);
    auto msg = [&](const char* text) { return json{{"channel_id", slow}, {"content", text}}; };
    auto slowed = [](int s) {
        return err(ErrorKind::RateLimited,
                   "Slow-Mode: bitte noch " + std::to_string(s) + " s warten");
    };
    // A refused message that passed the gate still starts the wait.
    auto empty = t.send(*ca, msg(" "));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Nachricht ist leer");
    struct Step {
        std::int64_t at;
        std::optional<int> refused_seconds;
    };
    // Remaining time is rounded up: at 1,002,500 there are 7.5 seconds left, reported as 8, and
    // one last millisecond still counts as 1. At 1,010,000 the send passes and starts a new wait
    // until 1,020,000. The refusals before it did not extend the first wait, or that send would
    // have failed.
    const Step steps[] = {
        {1'002'500, 8}, {1'009'999, 1}, {1'010'000, std::nullopt}, {1'010'001, 10}, {1'019'000, 1}};
    for (const auto& s : steps) {
        clock.now = s.at;
        auto r = t.send(*ca, msg("hallo"));
        if (s.refused_seconds) {
            ASSERT_FALSE(r) << s.at;
            EXPECT_EQ(r.error(), slowed(*s.refused_seconds)) << s.at;
        } else {
            EXPECT_TRUE(r) << s.at;
        }
    }
    // Three sends without the clock moving: the moderator is exempt. The map checked below holds
    // no entry for that user either.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.send(*cm, msg("moderiert")));
    {
        // The map is shared state guarded by this mutex, so the test takes it as well before
        // looking in.
        std::lock_guard lock(t.state->slow_mode.mu);
        EXPECT_EQ(t.state->slow_mode.last.size(), 1u);
        EXPECT_EQ(t.state->slow_mode.last[slow].size(), 1u);
        EXPECT_TRUE(t.state->slow_mode.last[slow].contains(a));
    }
    // Another channel without slow mode is never held up.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.send(*ca, json{{"channel_id", 1}, {"content", "x"}}));
}

TEST(SendMessage, SlowModeMapIsEmptiedAboveFiftyThousandEntries) {
    TestState t;
    ClockGuard clock(5'000'000);
    auto a = t.add_user("anna");
    auto slow = t.add_text_channel("langsam", 10);
    t.reload();
    {
        // The block ends before check_slowmode is called, because that function works on the same
        // map and the lock must be free by then.
        std::lock_guard lock(t.state->slow_mode.mu);
        // 50,000 entries over two channels stay; one more empties the map on the next pass.
        for (std::int64_t u = 0; u < 25'000; ++u) {
            // Made-up user ids from 100,000 on, which do not collide with the real user. The time
            // 1 lies far in the past.
            t.state->slow_mode.last[slow][u + 100000] = 1;
            t.state->slow_mode.last[slow + 1][u + 100000] = 1;
        }
    }
    ASSERT_TRUE(ops_chat::check_slowmode(*t.state, a, slow));
    {
        std::lock_guard lock(t.state->slow_mode.mu);
        // At exactly 50,000 entries the map was left alone: the 25,000 entries of this channel are
        // still there, plus the new one.
        EXPECT_EQ(t.state->slow_mode.last[slow].size(), 25'001u);
        t.state->slow_mode.last[slow + 1][1] = 1;
    }
    // Moves past the 10 seconds of slow mode. Otherwise this user's own entry from the first call
    // would refuse the second one.
    clock.now += 20'000;
    ASSERT_TRUE(ops_chat::check_slowmode(*t.state, a, slow));
    std::lock_guard lock(t.state->slow_mode.mu);
    // The map had grown to 50,002 entries and was emptied as a whole, both channels included. What
    // is left is the entry written by this pass itself.
    EXPECT_EQ(t.state->slow_mode.last.size(), 1u);
    EXPECT_EQ(t.state->slow_mode.last[slow].size(), 1u);
}

TEST(SendMessage, BlockInEitherDirectionRefusesDirectMessages) {
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto c = t.add_user("carla");
    auto dm_ab = t.add_dm(a, b);
    auto dm_ac = t.add_dm(a, c);
    auto self = t.add_dm(a, a);
    // Bernd has blocked Anna. The row between Anna and Carla has another kind and must not count
    // as a block.
    t.exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(b) +
           ", " + std::to_string(a) + ", 'blocked'), (" + std::to_string(a) + ", " +
           std::to_string(c) + ", 'friend')");
    t.reload();
    auto ca = t.connect(a);
    auto cb = t.connect(b);
    auto cc = t.connect(c);
    const auto blocked = err(ErrorKind::Blocked, "Nachricht kann nicht zugestellt werden");
    // Both sides get the same error, whoever set the block.
    for (auto* client : {ca.get(), cb.get()}) {
        auto r = t.send(*client, json{{"channel_id", dm_ab}, {"content", "hallo @carla @bernd"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), blocked);
    }
    EXPECT_EQ(t.count("messages"), "0\n");
    // Not blocked; in a DM only its members can be mentioned.
    auto r = t.send(*cc, json{{"channel_id", dm_ac}, {"content", "@anna @bernd @carla"}});
    ASSERT_TRUE(r) << r.error().message;
    // Carla wrote the message and still counts as mentioned by her own "@carla"; Bernd is dropped
    // because he is not in this conversation.
    EXPECT_EQ((*r)["mentions"], (json{a, c}));
    // Bernd has received nothing at all: neither of the two refused sends nor of a message in a
    // conversation that is not his.
    EXPECT_TRUE(cb->texts().empty());
    EXPECT_EQ(ca->texts().size(), 1u);
    // A conversation with oneself checks no block.
    t.exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(a) +
           ", " + std::to_string(b) + ", 'blocked')");
    EXPECT_TRUE(t.send(*ca, json{{"channel_id", self}, {"content", "notiz"}}));
    // A channel the caller is no member of is not found.
    auto foreign = t.send(*cc, json{{"channel_id", dm_ab}, {"content", "x"}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), error::not_found("Kanal"));
}

TEST(SendMessage, MentionsNeedTheDatabaseOnlyWithCandidates) {
    TestState t;
    auto a = t.add_user("anna");
    t.reload();
    auto ca = t.connect(a);
    // With the database closed any query fails, so a success below proves that none was made.
    t.db.close();
    // Runs the coroutine to its end on this thread. An io_context that has run out of work stays
    // stopped until restart() is called, and after run() returns the future is ready, so get()
    // does not block.
    auto run = [&](std::string text) {
        auto fut = asio::co_spawn(t.io, ops_chat::resolve_mentions(ca->conn, 1, std::move(text)),
                                  asio::use_future);
        t.io.restart();
        t.io.run();
        return fut.get();
    };
    // The "@" in "a@b" stands inside a word and is no candidate, so the lookup is skipped and the
    // closed database goes unnoticed.
    auto none = run("keine Erwähnung, a@b");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto closed = run("hallo @anna");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), err(ErrorKind::Internal, "Datenbank ist geschlossen"));
}

TEST(SendMessage, OneGroupWithAFailingSendInTheMiddleKeepsTheOthers) {
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    t.reload();
    auto ca = t.connect(a);
    auto cb = t.connect(b);
    // Each text has a word of its own, so the full-text search below can tell which messages were
    // indexed. The third names an upload that does not exist and is the one that has to fail.
    const std::vector<json> sends = {
        {{"channel_id", kGeneralChannel}, {"content", "apfel eins"}},
        {{"channel_id", kGeneralChannel}, {"content", "birne zwei"}},
        {{"channel_id", kGeneralChannel}, {"content", "kirsche drei"}, {"attachments", {"fehlt"}}},
        {{"channel_id", kGeneralChannel}, {"content", "pflaume vier"}},
        {{"channel_id", kGeneralChannel}, {"content", "quitte fünf"}},
    };
    // The connection is held until every send waits, so all of them form one group.
    auto shared = t.state->db.shared();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    // Occupies the database until all five sends are in the waiting list, which is read under its
    // own mutex because other threads change it. After five seconds it gives up and returns false,
    // so a send that never arrives makes the test fail instead of hang.
    auto hold = [shared, holding, n = sends.size()](db::Sql&) -> Result<bool> {
        *holding = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard l(shared->group_mu);
                if (shared->waiting.size() == n) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto held = asio::co_spawn(t.io, db::call(t.state->db, hold), asio::use_future);
    t.io.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The sends may start only once the job above really holds the connection. Started earlier,
    // the first of them could run alone and the group would be smaller than five.
    while (!*holding && std::chrono::steady_clock::now() < until) {
        t.io.run_one_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(*holding);
    std::vector<std::future<Result<json>>> answers;
    for (const auto& d : sends) {
        answers.push_back(
            asio::co_spawn(t.io, ops_chat::send_message(ca->conn, d), asio::use_future));
    }
    t.io.restart();
    t.io.run();
    // True means that the five sends were waiting together. With false the results below would say
    // nothing about a group.
    EXPECT_EQ(held.get(), true);
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < sends.size(); ++i) {
        auto r = answers[i].get();
        // The refusal reaches the caller it belongs to, and the sends after it in the same group
        // still succeed.
        if (i == 2) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(),
                      err(ErrorKind::Validation, "Anhang ist ungültig oder bereits verwendet"));
            continue;
        }
        ASSERT_TRUE(r) << i << ": " << r.error().message;
        EXPECT_EQ((*r)["content"], sends[i]["content"]);
        stored.push_back(std::to_string((*r)["id"].get<std::int64_t>()) + "|" +
                         sends[i]["content"].get<std::string>());
    }
    auto lines = [](const std::vector<std::string>& rows) {
        std::string out;
        for (const auto& r : rows) out += r + "\n";
        return out;
    };
    EXPECT_EQ(t.shell("SELECT id, content FROM messages ORDER BY id"), lines(stored));
    // The full-text index holds exactly the stored messages.
    EXPECT_EQ(
        t.shell("SELECT m.id, m.content FROM messages_fts f JOIN messages m ON m.id = f.rowid "
                "WHERE messages_fts MATCH 'apfel OR birne OR kirsche OR pflaume OR quitte' "
                "ORDER BY m.id"),
        lines(stored));
    // The join above would hide an index entry whose message is gone. Counting the index's own
    // rows catches one left behind by the failed send: four, not five.
    EXPECT_EQ(t.count("messages_fts_docsize"), "4\n");
    // The check command of FTS5 ends in an error when the index does not match its content, so
    // empty output means that it passed.
    EXPECT_EQ(t.shell("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')"), "");
    // Every viewer was told of the stored ones, in commit order.
    for (auto* client : {ca.get(), cb.get()}) {
        std::vector<std::string> told;
        for (const auto& ev : client->events("message.created")) {
            told.push_back(std::to_string(ev["message"]["id"].get<std::int64_t>()) + "|" +
                           ev["message"]["content"].get<std::string>());
        }
        EXPECT_EQ(told, stored);
    }
}

TEST(MessageUpdatedFrame, WritesTheRecordInFieldOrder) {
    ChatMessage m;
    m.id = 9;
    m.channel_id = 1;
    m.author_id = 2;
    m.content = "ä\"";
    m.created_at = 5;
    // Characters outside ASCII are expected as they are in the frame; in the text "ä\"" the quote
    // alone is escaped.
    m.reactions.push_back({"👍", {2, 3}});
    m.attachments.push_back({"ab", "f", 1, "text/plain"});
    // Compared as text, since parsing would lose the field order. Fields without a value are
    // written as null, but a message without a poll has no poll key at all.
    EXPECT_EQ(
        *ops_chat::message_updated_frame(m),
        R"({"ev":"message.updated","d":{"id":9,"channel_id":1,"author_id":2,"content":"ä\"",)"
        R"("reply_to":null,"reply_preview":null,"created_at":5,"edited_at":null,"mentions":[],)"
        R"("attachments":[{"id":"ab","filename":"f","size":1,"mime":"text/plain"}],)"
        R"("reactions":[{"emoji":"👍","users":[2,3]}],"pinned_at":null,"forwarded_from":null}})");
    m.reply_to = 4;
    m.reply_preview = ReplyPreview{4, 3, "v"};
    m.poll = Poll{"F?", {{"a", {2}}}, true, 77};
    auto text = *ops_chat::message_updated_frame(m);
    EXPECT_NE(text.find(R"("reply_to":4,"reply_preview":{"id":4,"author_id":3,"content":"v"},)"),
              std::string::npos);
    // When there is a poll it comes last, after forwarded_from.
    EXPECT_TRUE(text.ends_with(
        R"("forwarded_from":null,"poll":{"question":"F?","options":[{"text":"a","voters":[2]}],"multi":true,"ends_at":77}}})"))
        << text;
    // Same values as the answer form.
    auto parsed = json::parse(text)["d"];
    // Comparing parsed values ignores the order of the keys, so the handwritten frame and the
    // answer form must agree in content alone.
    EXPECT_EQ(parsed, forms::serialize_message(m));
}

// ----------------------------------------------------------------------------------------
// History

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    // Both ends are included: range(1, 3) gives 1, 2 and 3.
    std::vector<std::int64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
}

TEST(MessageHistory, PageTable) {
    TestState t;
    auto a = t.add_user("anna");
    t.reload();
    auto ca = t.connect(a);
    // Messages 1..120 in the general channel, 121..125 elsewhere.
    t.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 120) "
        "INSERT INTO messages (channel_id, author_id, content, created_at) SELECT 1, " +
        std::to_string(a) + ", 'm' || i, i FROM n");
    auto other = t.add_text_channel("andere");
    // Newer messages in another channel, which would appear at the end of the default page if the
    // channel were not filtered.
    for (int i = 0; i < 5; ++i) t.add_message(other, a, "x");
    t.reload();
    struct Case {
        const char* what;
        json d;
        std::vector<std::int64_t> ids;
        bool has_more;
    };
    // The page size is 50 by default, and given limits are brought into the range 1 to 100: 0
    // yields one message, 1000 yields a hundred. Both bounds are exclusive, so before 30 with
    // limit 5 gives 25 to 29. has_more means that the page came out full: after 115 with limit 5
    // gives 116 to 120 and true, although nothing follows. The array form takes channel, before,
    // after and limit.
    const Case cases[] = {
        {"limit absent", json{{"channel_id", 1}}, range(71, 120), true},
        {"limit null", json{{"channel_id", 1}, {"limit", nullptr}}, range(71, 120), true},
        {"limit 0", json{{"channel_id", 1}, {"limit", 0}}, {120}, true},
        {"limit 100", json{{"channel_id", 1}, {"limit", 100}}, range(21, 120), true},
        {"limit 101", json{{"channel_id", 1}, {"limit", 101}}, range(21, 120), true},
        {"limit 1000", json{{"channel_id", 1}, {"limit", 1000}}, range(21, 120), true},
        {"before", json{{"channel_id", 1}, {"before", 30}, {"limit", 5}}, range(25, 29), true},
        {"before near start", json{{"channel_id", 1}, {"before", 4}, {"limit", 5}}, range(1, 3),
         false},
        {"before at start", json{{"channel_id", 1}, {"before", 1}}, {}, false},
        {"before negative", json{{"channel_id", 1}, {"before", -5}}, {}, false},
        {"after", json{{"channel_id", 1}, {"after", 30}, {"limit", 5}}, range(31, 35), true},
        {"after near end", json{{"channel_id", 1}, {"after", 117}, {"limit", 5}}, range(118, 120),
         false},
        {"after exactly a page", json{{"channel_id", 1}, {"after", 115}, {"limit", 5}},
         range(116, 120), true},
        {"both: after wins", json{{"channel_id", 1}, {"before", 10}, {"after", 50}, {"limit", 3}},
         range(51, 53), true},
        {"array form", json::array({1, 30, nullptr, 2}), range(28, 29), true},
    };
    for (const auto& c : cases) {
        auto r = t.history(*ca, c.d);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(ids_of(*r), c.ids) << c.what;
        EXPECT_EQ((*r)["has_more"], c.has_more) << c.what;
        EXPECT_TRUE(r->dump().starts_with(R"({"has_more":)")) << c.what;
    }
    const std::string bad = "Ungültige Anfrage: ";
    struct Bad {
        json d;
        std::string msg;
    };
    // A limit that is too small or too large is adjusted, but a negative or fractional one is
    // malformed. The array form needs exactly four elements, and an id given as a string is not
    // converted.
    const Bad bads[] = {
        {json{{"channel_id", 1}, {"limit", -1}},
         bad + "invalid value: integer `-1`, expected u64 at `limit`"},
        {json{{"channel_id", 1}, {"limit", 2.5}},
         bad + "invalid type: floating point `2.5`, expected u64 at `limit`"},
        {json{{"channel_id", "1"}},
         bad + "invalid type: string \"1\", expected i64 at `channel_id`"},
        {json{{"limit", 5}}, bad + "missing field `channel_id`"},
        {json::array({1, nullptr, nullptr}),
         bad + "invalid length 3, expected struct HistoryReq with 4 elements"},
        {json::array({1, nullptr, nullptr, nullptr, nullptr}),
         bad + "invalid length 5, expected fewer elements in array"},
        {json("x"), bad + "invalid type: string \"x\", expected struct HistoryReq"},
    };
    for (const auto& b : bads) {
        auto r = t.history(*ca, b.d);
        ASSERT_FALSE(r) << b.d.dump();
        EXPECT_EQ(r.error(), err(ErrorKind::BadRequest, b.msg));
    }
    for (json d : {json{{"channel_id", 999}}}) {
        auto r = t.history(*ca, d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error::not_found("Kanal"));
    }
}

TEST(MessageHistory, ExactlyOnePageThenNothing) {
    TestState t;
    auto a = t.add_user("anna");
    auto ch = t.add_text_channel("fünfzig");
    t.reload();
    auto ca = t.connect(a);
    auto empty = t.history(*ca, json{{"channel_id", ch}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), R"({"has_more":false,"messages":[]})");
    std::int64_t first = 0;
    // Fifty messages fill exactly one default page, the case in which has_more is true without
    // anything older to fetch.
    for (int i = 0; i < 50; ++i) {
        auto id = t.add_message(ch, a, "m");
        if (i == 0) first = id;
    }
    auto page = t.history(*ca, json{{"channel_id", ch}});
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["messages"].size(), 50u);
    EXPECT_EQ((*page)["has_more"], true);
    // A page runs from oldest to newest, so its first entry is the right value for the next
    // "before".
    EXPECT_EQ((*page)["messages"][0]["id"], first);
    // The client learns that it has reached the start from this second, empty page.
    auto next = t.history(*ca, json{{"channel_id", ch}, {"before", first}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->dump(), R"({"has_more":false,"messages":[]})");
}

TEST(MessageHistory, DirectMessageClearMarks) {
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto c = t.add_user("carla");
    auto dm = t.add_dm(a, b);
    t.reload();
    auto ca = t.connect(a);
    auto cb = t.connect(b);
    auto cc = t.connect(c);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(t.add_message(dm, i % 2 ? a : b, "m"));
    // Anna cleared up to the 12th message; Bernd cleared nothing.
    const auto mark = ids[11];
    t.set_clear_mark(dm, a, mark);
    auto after_mark = std::vector<std::int64_t>(ids.begin() + 12, ids.end());
    struct Case {
        const char* what;
        TestState::Client* who;
        json d;
        std::vector<std::int64_t> ids;
        bool has_more;
    };
    // Going backward, reaching the mark ends the history: limit 10 covers the 11th to the 20th,
    // two are hidden, and has_more is false. Going forward, the page starts behind the mark if
    // "after" lies before it, so after the first message with limit 5 gives the 13th to the 17th.
    // For Bernd, who has no mark yet, a page may run across the 12th message as if nothing were
    // there.
    const Case cases[] = {
        {"newest, all visible", ca.get(), json{{"channel_id", dm}, {"limit", 5}},
         std::vector<std::int64_t>(ids.end() - 5, ids.end()), true},
        {"backward page reaching the mark", ca.get(), json{{"channel_id", dm}, {"limit", 10}},
         after_mark, false},
        {"backward page behind the mark",
         ca.get(),
         json{{"channel_id", dm}, {"before", ids[5]}, {"limit", 3}},
         {},
         false},
        {"forward page from before the mark starts after it", ca.get(),
         json{{"channel_id", dm}, {"after", ids[0]}, {"limit", 5}},
         std::vector<std::int64_t>(ids.begin() + 12, ids.begin() + 17), true},
        {"forward page of hidden messages only", ca.get(),
         json{{"channel_id", dm}, {"after", 0}, {"limit", 8}}, after_mark, true},
        {"the other member sees everything", cb.get(), json{{"channel_id", dm}, {"limit", 100}},
         ids, false},
        {"the other member pages backward over the mark", cb.get(),
         json{{"channel_id", dm}, {"before", ids[14]}, {"limit", 5}},
         std::vector<std::int64_t>(ids.begin() + 9, ids.begin() + 14), true},
    };
    for (const auto& c : cases) {
        auto r = t.history(*c.who, c.d);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(ids_of(*r), c.ids) << c.what;
        EXPECT_EQ((*r)["has_more"], c.has_more) << c.what;
    }
    // Bernd clears too: his view now starts after his own mark, Anna's stays.
    t.set_clear_mark(dm, b, ids[16]);
    auto rb = t.history(*cb, json{{"channel_id", dm}});
    ASSERT_TRUE(rb);
    EXPECT_EQ(ids_of(*rb), std::vector<std::int64_t>(ids.begin() + 17, ids.end()));
    auto ra = t.history(*ca, json{{"channel_id", dm}});
    ASSERT_TRUE(ra);
    EXPECT_EQ(ids_of(*ra), after_mark);
    // Someone else's conversation is not found.
    auto foreign = t.history(*cc, json{{"channel_id", dm}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), error::not_found("Kanal"));
}

// A message deleted at the top of the table must not give its id to the next message: the
// marks that name that id (a clear mark, a read position) would cover a message nobody has seen.
TEST(MessageHistory, IdsOfDeletedNewestMessagesAreNotGivenAgain) {
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto dm = t.add_dm(a, b);
    t.reload();
    auto ca = t.connect(a);
    auto cb = t.connect(b);
    t.add_message(dm, b, "alt");
    auto newest = t.add_message(dm, b, "wird gelöscht");
    // The mark names the newest message, which is deleted next. If the next message got that id
    // again, it would lie under the mark and Anna would never see it.
    t.set_clear_mark(dm, a, newest);
    t.exec("DELETE FROM messages WHERE id=" + std::to_string(newest));
    auto sent = t.send(*cb, json{{"channel_id", dm}, {"content", "neu"}});
    ASSERT_TRUE(sent) << sent.error().message;
    auto page = t.history(*ca, json{{"channel_id", dm}});
    ASSERT_TRUE(page);
    // Just the new message: "alt" lies under the mark, and the new id has to be higher than the
    // deleted one.
    EXPECT_EQ(ids_of(*page), std::vector<std::int64_t>{(*sent)["id"].get<std::int64_t>()});

    // The same with a read position: the new mention must count as unread.
    auto read = t.add_message(kGeneralChannel, b, "gelesen");
    // Anna has read up to a message that is then deleted. With its id given out again, the mention
    // sent next would count as already read.
    t.exec("INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (" +
           std::to_string(a) + ", 1, " + std::to_string(read) + ")");
    t.exec("DELETE FROM messages WHERE id=" + std::to_string(read));
    auto mention = t.send(*cb, json{{"channel_id", kGeneralChannel}, {"content", "@anna neu"}});
    ASSERT_TRUE(mention) << mention.error().message;
    auto counts = t.with([&](db::Sql& c) { return store::load_mention_counts(c, a); });
    ASSERT_TRUE(counts);
    // One unread mention in the general channel and no entry for the conversation, whose messages
    // mention nobody.
    EXPECT_EQ(*counts, (std::map<std::int64_t, std::int64_t>{{kGeneralChannel, 1}}));
}

}  // namespace
}  // namespace kestrum
