/*
 * Checks how messages are edited, deleted and forwarded, running the operations against a test
 * database and an uploads folder on disk. A World connects six clients, who serve both as callers
 * and as listeners: after a call the tests compare the answer, the frames queued for the clients,
 * the rows and the stored files. Reading a client's texts takes them off its queue, so a check
 * sees only what arrived since the last read, and setup traffic has to be drained first. WithFiles
 * adds a message with three attachments for the forwarding tests. Those tests also use a
 * process-wide copy hook to step in while files are being copied, and it has to be cleared
 * afterwards.
 */
#include "api/ops/ops_edit.hpp"
#include "api/forms.hpp"
#include "api/ops/ops_forward.hpp"
#include "api/ops/ops_react.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "state_fixture.hpp"
#include "storage/files.hpp"
#include "test_util.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::err;
using testing::kGeneralChannel;
using testing::rep;
using testing::s;
using testing::TestState;
using json = nlohmann::json;

// The shared members plus a second text channel and the uploads folder.
struct World : testing::Members {
    // Created by a member initializer, so the channel exists before the constructor body runs its
    // reload.
    std::int64_t other = t.add_text_channel("zweiter");
    std::unique_ptr<TestState::Client> ca, cb, cc, cr, cm, cp;
    fs::path uploads = t.dir.path() / "uploads";

    // The reload comes before the connects, so that the clients join a state that already knows
    // the second channel.
    World() {
        t.reload();
        ca = t.connect(a);
        cb = t.connect(b);
        cc = t.connect(c);
        cr = t.connect(reader);
        cm = t.connect(mod);
        cp = t.connect(paused);
        // Creates the uploads folder along with its subfolder. The subfolder is also there to be
        // passed over: stored_files() lists regular files only.
        fs::create_directories(uploads / "avatars");
    }
    // The pointers are borrowed from the unique_ptr members and stay valid only as long as this
    // World does.
    std::vector<TestState::Client*> all() {
        return {ca.get(), cb.get(), cc.get(), cr.get(), cm.get(), cp.get()};
    }
    // Reading the texts empties the queues; the frames themselves are dropped on purpose.
    void drain() {
        for (auto* x : all()) x->texts();
    }
    // A stored attachment of `message`: its row and its file.
    std::string attach(std::int64_t message, std::int64_t channel, std::int64_t uploader,
                       const std::string& name, const std::string& bytes) {
        // The id is both the key of the row and the name of the file in the uploads folder, which
        // is how the tests get from one to the other.
        const std::string id = db::random_hex(16);
        // The size comes from the real bytes, so storage sums agree with the disk. The fixed
        // creation time 5 differs from the test clock, which lets the forwarding test tell a
        // copied time from a new one.
        t.exec(
            "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, "
            "mime, created_at) VALUES ('" +
            id + "', " + s(message) + ", " + s(channel) + ", " + s(uploader) + ", '" + name +
            "', " + s(static_cast<std::int64_t>(bytes.size())) + ", 'text/plain', 5)");
        testing::write_file(uploads / id, bytes);
        return id;
    }
    std::vector<std::string> stored_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(uploads)) {
            // Leaves out folders: the avatars folder, and the folder that one copy failure case
            // puts in the place of a source file.
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        }
        // A directory iterator gives no fixed order; without sorting, two listings of the same
        // files could compare as different.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The request may be an object with named fields or an array with the values in field order;
    // the tests use both forms.
    Result<json> edit(TestState::Client& x, json d) { return t.run(x, &ops_edit::edit_message, d); }
    Result<json> del(TestState::Client& x, json d) {
        return t.run(x, &ops_edit::delete_message, d);
    }
    Result<json> forward(TestState::Client& x, json d) {
        return t.run(x, &ops_forward::forward_message, d);
    }
};

// ---------------------------------------------------------------------------------------------
// Editing

TEST(Edit, ReplacesTextMentionsAndSearchEntry) {
    World w;
    auto& t = w.t;
    auto m = t.add_message(kGeneralChannel, w.a, "alter Apfelkuchen für @bernd");
    // The old mention of bernd is written by hand, so the edit has a row to remove as well as one
    // to add for carla.
    t.exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" + s(m) + ", " +
           s(w.b) + ", 1)");
    // Shows that the index knows the old word beforehand; otherwise the empty result after the
    // edit would prove nothing.
    ASSERT_EQ(t.shell("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'Apfelkuchen'"),
              s(m) + "\n");

    // Moves the clock off its starting value of 1000000, so the edit time can only match if it is
    // read at the moment of the edit.
    w.clock.now = 2'000'000;
    // The content goes in with outer blanks and a CRLF. It must come back trimmed at both ends and
    // with a plain LF between the two lines.
    auto r =
        w.edit(*w.ca, {{"message_id", m}, {"content", "  neuer Birnenkuchen\r\nfür @carla  "}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->at("content"), "neuer Birnenkuchen\nfür @carla");
    EXPECT_EQ(r->at("edited_at"), 2'000'000);
    EXPECT_EQ(r->at("mentions"), json::array({w.c}));
    // The shell answers with one line per row and a bar between columns. Comparing the whole
    // output therefore also proves that carla's row is the only one left.
    EXPECT_EQ(t.shell("SELECT user_id, channel_id FROM mentions WHERE message_id=" + s(m)),
              s(w.c) + "|1\n");
    EXPECT_EQ(t.shell("SELECT edited_at FROM messages WHERE id=" + s(m)), "2000000\n");

    // Every viewer gets the record in field order; the answer is the same record.
    auto loaded = t.with([&](db::Sql& c) { return store::load_message(c, m); });
    // Two things can be missing here: the query can fail, or it can succeed without finding a
    // message. Both are ruled out before the double dereference below.
    ASSERT_TRUE(loaded && *loaded);
    // The expected frame is built from the row read back from the database, so a frame that
    // differed from the stored state would fail the comparison.
    const std::string updated = *ops_chat::message_updated_frame(**loaded);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // test for the prefix.
    EXPECT_EQ(updated.rfind(R"({"ev":"message.updated","d":{"id":)" + s(m), 0), 0u) << updated;
    // The editor is among the receivers, and so are the reader and the paused member. This also
    // empties the queues for the count further down.
    for (auto* x : w.all()) EXPECT_EQ(x->texts(), std::vector<std::string>{updated});
    EXPECT_EQ(*r, forms::serialize_message(**loaded));

    // The search index follows the text.
    EXPECT_EQ(t.shell("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'Apfelkuchen'"), "");
    EXPECT_EQ(t.shell("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'Birnenkuchen'"),
              s(m) + "\n");

    // The same text again still sets the edit time and tells the viewers.
    w.clock.now = 3'000'000;
    // The array form: message id first, then content. The text is already in its cleaned form, so
    // nothing but the edit time can change.
    auto same = w.edit(*w.ca, json::array({m, "neuer Birnenkuchen\nfür @carla"}));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->at("edited_at"), 3'000'000);
    EXPECT_EQ(w.cb->texts().size(), 1u);
    // Setting the mentions anew must replace the old row, not add a second one for the same user.
    EXPECT_EQ(t.shell("SELECT count(*) FROM mentions WHERE message_id=" + s(m)), "1\n");
}

// Whether a message counts as empty is decided after trimming, and an attachment makes an empty
// text acceptable. The length limit counts characters, not bytes: 4000 times "ä" takes 8000 bytes
// in UTF-8 and passes, while 4001 is refused.
TEST(Edit, EmptyTextOnlyWithAttachmentAndTheLengthLimit) {
    World w;
    auto& t = w.t;
    auto plain = t.add_message(kGeneralChannel, w.a, "text");
    auto with_file = t.add_message(kGeneralChannel, w.a, "text");
    w.attach(with_file, kGeneralChannel, w.a, "a.txt", "abc");

    auto empty = w.edit(*w.ca, {{"message_id", plain}, {"content", " \n\t "}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), err(ErrorKind::Validation, "Nachricht ist leer"));
    auto ok = w.edit(*w.ca, {{"message_id", with_file}, {"content", " \n "}});
    ASSERT_TRUE(ok) << ok.error().message;
    // quote() prints an empty string as two quote marks and a missing value as NULL, so the two
    // cannot be confused here.
    EXPECT_EQ(t.shell("SELECT quote(content) FROM messages WHERE id=" + s(with_file)), "''\n");

    auto longest = w.edit(*w.ca, {{"message_id", plain}, {"content", rep("ä", 4000)}});
    EXPECT_TRUE(longest) << longest.error().message;
    auto too_long = w.edit(*w.ca, {{"message_id", plain}, {"content", rep("ä", 4001)}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), err(ErrorKind::Validation, "Nachricht: höchstens 4000 Zeichen"));
}

// Each refusal is checked for its exact error. Rows and queues are looked at once at the end,
// which covers the table and the block cases together.
TEST(Edit, RefusalsTouchNothing) {
    World w;
    auto& t = w.t;
    auto by_a = t.add_message(kGeneralChannel, w.a, "von anna");
    // The fixture writes these messages directly, so the paused member and the reader own a
    // message although neither may send one. Their refusals below thus cannot come from editing
    // someone else's text.
    auto by_paused = t.add_message(kGeneralChannel, w.paused, "vor der Pause");
    auto by_reader = t.add_message(kGeneralChannel, w.reader, "vom Leser");
    auto in_dm = t.add_message(w.dm, w.a, "privat");
    struct Case {
        const char* what;
        TestState::Client* client;
        json d;
        ApiError want;
    };
    // The moderator gets the same answer as any other member who is not the author: the right to
    // delete a foreign message does not include the right to rewrite it.
    const auto denied_others =
        err(ErrorKind::PermissionDenied, std::string(ops_edit::kEditOthersDenied));
    // The outsider to the conversation is told that the channel was not found, not that permission
    // is missing. This is the same answer that an unknown channel id gets when forwarding.
    const Case cases[] = {
        {"no content",
         w.ca.get(),
         {{"message_id", by_a}},
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `content`")},
        {"short array", w.ca.get(), json::array({by_a}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 1, expected struct EditReq with 2 elements")},
        {"unknown message",
         w.ca.get(),
         {{"message_id", 999}, {"content", "x"}},
         error::not_found("Nachricht")},
        {"foreign conversation",
         w.cc.get(),
         {{"message_id", in_dm}, {"content", "x"}},
         error::not_found("Kanal")},
        {"someone else's", w.cb.get(), {{"message_id", by_a}, {"content", "x"}}, denied_others},
        {"moderator", w.cm.get(), {{"message_id", by_a}, {"content", "x"}}, denied_others},
        {"timeout",
         w.cp.get(),
         {{"message_id", by_paused}, {"content", "x"}},
         error::permission_denied()},
        {"may not send",
         w.cr.get(),
         {{"message_id", by_reader}, {"content", "x"}},
         error::permission_denied()},
    };
    for (const auto& c : cases) {
        auto r = w.edit(*c.client, c.d);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    // Across a block in either direction the conversation takes no edit.
    for (auto [from, to] : {std::pair{w.a, w.b}, std::pair{w.b, w.a}}) {
        // The message belongs to anna in both rounds; only the direction of the block changes. The
        // rows are deleted at the end of a round, so the second round tests one direction and not
        // both together.
        w.block(from, to);
        auto r = w.edit(*w.ca, {{"message_id", in_dm}, {"content", "geändert"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), err(ErrorKind::Blocked, "Nachricht kann nicht zugestellt werden"));
        t.exec("DELETE FROM relationships");
    }
    // Looks at the whole table, so an edit that reached a message other than the intended one
    // would show up too.
    EXPECT_EQ(t.shell("SELECT count(*) FROM messages WHERE edited_at IS NOT NULL"), "0\n");
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());

    // An unknown message uses up a token.
    w.ca->conn.message_bucket = ratelimit::TokenBucket::full(0.001, 1);
    EXPECT_EQ(w.edit(*w.ca, {{"message_id", 999}, {"content", "x"}}).error(),
              error::not_found("Nachricht"));
    EXPECT_EQ(w.edit(*w.ca, {{"message_id", by_a}, {"content", "x"}}).error().kind,
              ErrorKind::RateLimited);
}

// Calls the database task directly with an id that has no row. Through the operation an unknown id
// is already refused, so this stands for a message that vanishes between the lookup and the write.
TEST(Edit, MessageGoneBeforeTheWriteIsNotFound) {
    World w;
    auto r = w.t.with([](db::Sql& c) { return ops_edit::edit_message_task(c, 424242, "x", {}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::not_found("Nachricht"));
}

// ---------------------------------------------------------------------------------------------
// Deleting

TEST(Delete, ModeratorRemovesRowsFilesAndCascadesWithAudit) {
    World w;
    auto& t = w.t;
    auto m = t.add_message(kGeneralChannel, w.a, "Umfrage mit @bernd");
    // The reply points to the message about to be deleted, and its own row has to survive that.
    auto reply = t.add_message(kGeneralChannel, w.b, "Antwort", m);
    auto keep = t.add_message(kGeneralChannel, w.b, "bleibt");
    auto f1 = w.attach(m, kGeneralChannel, w.a, "eins.txt", "1");
    auto f2 = w.attach(m, kGeneralChannel, w.a, "zwei.txt", "22");
    // This file belongs to a message that stays. It shows that the delete picks files by their
    // message and does not sweep the folder.
    auto f3 = w.attach(keep, kGeneralChannel, w.b, "drei.txt", "333");
    // The deleted message gets a row in each of the four tables checked below; a count of zero
    // afterwards then means that rows were removed.
    t.exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" + s(m) + ", " +
           s(w.b) + ", 1)");
    t.exec("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (" + s(m) + ", " +
           s(w.b) + ", '👍', 1)");
    t.exec("INSERT INTO polls (message_id, question, options, multi) VALUES (" + s(m) +
           ", 'Wer?', '[\"ich\",\"du\"]', 0)");
    t.exec("INSERT INTO poll_votes (message_id, user_id, option) VALUES (" + s(m) + ", " + s(w.b) +
           ", 1)");

    auto r = w.del(*w.cm, {{"message_id", m}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->dump(), "{}");
    // The frame carries just the two ids and none of the content. It goes to the whole group,
    // including the moderator who deleted the message.
    const std::string deleted =
        R"({"ev":"message.deleted","d":{"channel_id":1,"id":)" + s(m) + "}}";
    for (auto* x : w.all()) EXPECT_EQ(x->texts(), std::vector<std::string>{deleted});

    const std::string id = s(m);
    EXPECT_EQ(t.shell("SELECT count(*) FROM messages WHERE id=" + id), "0\n");
    EXPECT_EQ(t.shell("SELECT id FROM attachments"), f3 + "\n");
    for (auto table : {"mentions", "reactions", "polls", "poll_votes"}) {
        EXPECT_EQ(t.shell(std::string("SELECT count(*) FROM ") + table + " WHERE message_id=" + id),
                  "0\n")
            << table;
    }
    // The search index is a table of its own, so the missing message row alone would not prove
    // that the word can no longer be found.
    EXPECT_EQ(t.shell("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'Umfrage'"),
              "0\n");
    EXPECT_EQ(w.stored_files(), std::vector<std::string>{f3});
    EXPECT_FALSE(fs::exists(w.uploads / f1));
    EXPECT_FALSE(fs::exists(w.uploads / f2));

    // The reply keeps its reference and from now on has no preview.
    EXPECT_EQ(t.shell("SELECT reply_to FROM messages WHERE id=" + s(reply)), id + "\n");
    auto loaded = t.with([&](db::Sql& c) { return store::load_message(c, reply); });
    ASSERT_TRUE(loaded && *loaded);
    // The stored number stays although no such message exists any more. Code that reads reply_to
    // must therefore cope with an id that leads nowhere.
    EXPECT_EQ((*loaded)->reply_to, m);
    EXPECT_FALSE((*loaded)->reply_preview);

    // No WHERE clause, so the comparison also proves that there is exactly one entry. The actor is
    // the moderator, while the author of the deleted message appears only in the detail.
    EXPECT_EQ(
        t.shell("SELECT actor_id, action, target, detail, ts FROM audit_log"),
        s(w.mod) + "|message.delete|message:" + id + "|author:" + s(w.a) + " channel:1|1000000\n");

    // Gone for good: a second delete finds nothing.
    EXPECT_EQ(w.del(*w.cm, {{"message_id", m}}).error(), error::not_found("Nachricht"));
}

// Covers who may delete what: one's own messages even during a timeout, foreign ones only as a
// moderator, and in a private conversation only as the author.
TEST(Delete, OwnMessagesWithoutAuditAndTheRefusals) {
    World w;
    auto& t = w.t;
    auto own = t.add_message(kGeneralChannel, w.paused, "meins");
    auto by_a = t.add_message(kGeneralChannel, w.a, "von anna");
    auto dm_by_b = t.add_message(w.dm, w.b, "privat von bernd");
    auto dm_by_a = t.add_message(w.dm, w.a, "privat von anna");

    // A timeout keeps the right to delete one's own messages; no audit entry.
    auto r = w.del(*w.cp, json::array({own}));
    ASSERT_TRUE(r) << r.error().message;
    // An empty audit log is what sets this apart from the moderator's delete, which does leave an
    // entry.
    EXPECT_EQ(t.count("audit_log"), "0\n");

    struct Case {
        const char* what;
        TestState::Client* client;
        json d;
        ApiError want;
    };
    // The two refusals inside the conversation differ: anna can see it and lacks permission for
    // bernd's message, while the moderator is no part of it and is told the channel does not
    // exist.
    const Case cases[] = {
        {"no id", w.ca.get(), json::object(),
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `message_id`")},
        {"long array", w.ca.get(), json::array({by_a, 1}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 2, expected fewer elements in array")},
        {"unknown", w.ca.get(), {{"message_id", 999}}, error::not_found("Nachricht")},
        {"someone else's", w.cb.get(), {{"message_id", by_a}}, error::permission_denied()},
        {"peer's in a conversation",
         w.ca.get(),
         {{"message_id", dm_by_b}},
         error::permission_denied()},
        {"moderator outside the conversation",
         w.cm.get(),
         {{"message_id", dm_by_b}},
         error::not_found("Kanal")},
    };
    // Throws away the frame from the successful delete above, which would otherwise fail the check
    // for empty queues after the loop.
    w.drain();
    for (const auto& c : cases) {
        auto x = w.del(*c.client, c.d);
        ASSERT_FALSE(x) << c.what;
        EXPECT_EQ(x.error(), c.want) << c.what;
    }
    // Four messages were added and one was deleted, so three must remain after the refusals.
    EXPECT_EQ(t.count("messages"), "3\n");
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());

    // Deleting takes no message token.
    w.ca->conn.message_bucket = ratelimit::TokenBucket::full(0.001, 0);
    EXPECT_TRUE(w.del(*w.ca, {{"message_id", dm_by_a}}));
    EXPECT_EQ(w.cb->texts(),
              std::vector<std::string>{R"({"ev":"message.deleted","d":{"channel_id":)" + s(w.dm) +
                                       R"(,"id":)" + s(dm_by_a) + "}}"});
    EXPECT_EQ(t.count("audit_log"), "0\n");
}

// Every way of writing a message starts above the id of a deleted newest message: a mark that
// names that id (a clear mark, a read position, a page's `after`) must not cover the new one.
TEST(Delete, IdOfTheDeletedNewestMessageIsNotGivenAgain) {
    struct Case {
        const char* what;
        // Only the forward needs the surviving message as its source; the other two write
        // something new and ignore the parameter.
        std::function<Result<json>(World&, std::int64_t keep)> write;
    };
    const Case cases[] = {
        {"message",
         [](World& w, std::int64_t) {
             return w.t.send(*w.ca, {{"channel_id", kGeneralChannel}, {"content", "neu"}});
         }},
        {"poll",
         [](World& w, std::int64_t) {
             return w.t.run(*w.ca, &ops_react::create_poll,
                            {{"channel_id", kGeneralChannel},
                             {"question", "Wohin?"},
                             {"options", {"hier", "dort"}}});
         }},
        {"forward",
         [](World& w, std::int64_t keep) {
             return w.forward(*w.ca, {{"message_id", keep}, {"channel_id", w.other}});
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new World for each case, so that the deleted message really is the newest when the
        // write under test happens.
        World w;
        auto keep = w.t.add_message(kGeneralChannel, w.a, "bleibt");
        auto newest = w.t.add_message(kGeneralChannel, w.a, "wird gelöscht");
        ASSERT_TRUE(w.del(*w.ca, {{"message_id", newest}}));
        auto r = k.write(w, keep);
        ASSERT_TRUE(r) << r.error().message;
        // With keep as 1 and newest as 2, the new message must get 3. Taking the highest remaining
        // id plus one would give 2 again.
        EXPECT_EQ(r->at("id"), newest + 1);
    }
}

// Unlike the edit task, the delete task treats a missing row as a success and returns an empty
// result.
TEST(Delete, TaskOnAMissingMessageRemovesNothing) {
    World w;
    auto r = w.t.with([](db::Sql& c) { return ops_edit::delete_message_task(c, 424242); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

// ---------------------------------------------------------------------------------------------
// Forwarding

// A message of anna in the general channel with three stored attachments.
struct WithFiles : World {
    // Members are initialised in the order they are declared: the message first, then the
    // attachments that need its id, then the listing that needs the files.
    std::int64_t m = t.add_message(kGeneralChannel, a, "drei Dateien für @bernd");
    // The sizes are 1, 2 and 3 bytes, 6 in total. The storage limit tests below reckon with that
    // sum, so changing the contents here shifts their numbers.
    std::vector<std::string> ids = {attach(m, kGeneralChannel, a, "eins.txt", "1"),
                                    attach(m, kGeneralChannel, a, "zwei.txt", "22"),
                                    attach(m, kGeneralChannel, a, "drei.txt", "333")};
    std::vector<std::string> before = stored_files();
    // The hook is global and the tests' lambdas capture locals by reference. Left in place, it
    // would be called in a later test with references to objects that no longer exist.
    ~WithFiles() { files::set_copy_hook_for_testing({}); }
    // Two counts in one string: a message without its attachments, or attachments without their
    // message, changes it as well.
    std::string rows() {
        return t.shell("SELECT count(*) FROM messages") +
               t.shell("SELECT count(*) FROM attachments");
    }
};

// Follows a forward from the source to the copy: text, file contents and file names carry over,
// while ids, owner and times are new. Reply, reactions and mentions stay behind.
TEST(Forward, CopiesTextAndFilesUnderNewIdsAndKeepsTheFirstAuthor) {
    WithFiles w;
    auto& t = w.t;
    // The reply reference and the reaction are added to the source so that their absence from the
    // copy means something.
    const std::string reply_to = s(t.add_message(kGeneralChannel, w.b, "Frage"));
    t.exec("UPDATE messages SET reply_to=" + reply_to + " WHERE id=" + s(w.m));
    t.exec("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (" + s(w.m) +
           ", " + s(w.b) + ", '👍', 1)");
    w.drain();

    auto r = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
    ASSERT_TRUE(r) << r.error().message;
    const auto copy = r->at("id").get<std::int64_t>();
    EXPECT_EQ(r->at("channel_id"), w.other);
    EXPECT_EQ(r->at("author_id"), w.b);
    EXPECT_EQ(r->at("forwarded_from"), w.a);
    EXPECT_EQ(r->at("content"), "drei Dateien für @bernd");
    // The copied text still contains "@bernd", yet it must not count as a mention in the copy.
    EXPECT_EQ(r->at("mentions"), json::array());
    EXPECT_EQ(r->at("reactions"), json::array());
    EXPECT_EQ(r->at("reply_to"), nullptr);
    EXPECT_EQ(r->at("created_at"), 1'000'000);
    ASSERT_EQ(r->at("attachments").size(), 3u);
    const std::vector<std::string> bytes = {"1", "22", "333"};
    const std::vector<std::string> names = {"eins.txt", "zwei.txt", "drei.txt"};
    std::set<std::string> fresh;
    // Compares by position, so the copies must also keep the order of the source's attachments.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto id = r->at("attachments")[i].at("id").get<std::string>();
        EXPECT_TRUE(files::is_attachment_id(id)) << id;
        EXPECT_EQ(std::count(w.ids.begin(), w.ids.end(), id), 0);
        EXPECT_EQ(testing::read_file(w.uploads / id), bytes[i]);
        struct stat st {};
        ASSERT_EQ(::stat((w.uploads / id).c_str(), &st), 0);
        // The mask drops the file type bits. What remains must be read and write for the owner and
        // nothing for anyone else.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The uploader is the member who forwards, not anna, and the time is the test clock's
        // 1000000 instead of the source row's 5.
        EXPECT_EQ(t.shell("SELECT message_id, channel_id, uploader_id, filename, size, mime, "
                          "created_at FROM attachments WHERE id='" +
                          id + "'"),
                  s(copy) + "|" + s(w.other) + "|" + s(w.b) + "|" + names[i] + "|" +
                      s(static_cast<std::int64_t>(bytes[i].size())) + "|text/plain|1000000\n");
        fresh.insert(id);
    }
    // A set drops duplicates, so a size of three shows that no two copies share an id.
    EXPECT_EQ(fresh.size(), 3u);
    // The source is untouched; the copy has no mention rows.
    EXPECT_EQ(t.shell("SELECT count(*) FROM attachments WHERE message_id=" + s(w.m)), "3\n");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(testing::read_file(w.uploads / w.ids[i]), bytes[i]);
    }
    EXPECT_EQ(t.shell("SELECT count(*) FROM mentions WHERE message_id=" + s(copy)), "0\n");

    // The viewers of the target hear of it as of a new message.
    const std::string created =
        *hub::event_frame(frames::ev::kMessageCreated, {{"message", *r}, {"nonce", nullptr}});
    EXPECT_EQ(created.rfind(R"({"ev":"message.created","d":{"message":{"attachments":)", 0), 0u);
    EXPECT_NE(created.find(R"("nonce":null}})"), std::string::npos);
    for (auto* x : w.all()) EXPECT_EQ(x->texts(), std::vector<std::string>{created});

    // A forward of the forward still names anna; forwarding one's own message names oneself.
    auto again = w.forward(*w.cc, json::array({copy, kGeneralChannel}));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->at("forwarded_from"), w.a);
    EXPECT_EQ(again->at("author_id"), w.c);
    auto own = w.forward(*w.ca, {{"message_id", w.m}, {"channel_id", kGeneralChannel}});
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_EQ(own->at("forwarded_from"), w.a);
    // Three source files and three copies for each of the three forwards make 12. Deleting the
    // source then takes away its own three and leaves 9.
    EXPECT_EQ(w.stored_files().size(), 12u);

    // Deleting the source leaves the copies whole.
    ASSERT_TRUE(w.del(*w.cm, {{"message_id", w.m}}));
    for (const auto& id : fresh) EXPECT_TRUE(fs::exists(w.uploads / id)) << id;
    EXPECT_EQ(w.stored_files().size(), 9u);
}

// The copies are made one after another, so a failure at the third leaves two to clean up. The
// cause decides the error the caller sees and whether a log line is written.
TEST(Forward, AFailedCopyRemovesTheCopiesMadeAndNamesItsCause) {
    WithFiles w;
    const std::string rows = w.rows();
    using Hook = std::function<std::error_code(std::size_t)>;
    // The hook is given a zero-based index, so 2 is the third file. Returning an empty error code
    // lets the copy carry on.
    auto fail_third = [](std::errc e) -> Hook {
        return [e](std::size_t i) { return i == 2 ? std::make_error_code(e) : std::error_code{}; };
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // Left empty where the arrange step has already changed the disk; the failure then comes
        // from the file system itself.
        Hook fault;
        ApiError want;
        bool logged;  // "io error" for every cause but a missing source
    };
    const Case cases[] = {
        {"disk full at the third copy", [] {}, fail_third(std::errc::no_space_on_device),
         err(ErrorKind::StorageFull, "Kein Speicherplatz verfügbar"), true},
        {"i/o error at the third copy", [] {}, fail_third(std::errc::io_error), error::internal(),
         true},
        {"third source removed",
         [&] { fs::remove(w.uploads / w.ids[2]); },
         {},
         error::not_found("Anhang"),
         false},
        {"third source a folder",
         [&] {
             // The name exists but is no readable file, which must end as an internal error and
             // not as a missing attachment.
             fs::remove(w.uploads / w.ids[2]);
             fs::create_directory(w.uploads / w.ids[2]);
         },
         {},
         error::internal(),
         true},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Taken after the arrange step, because that may have removed a source file; otherwise the
        // differences computed in the hook would be off by one.
        const auto files_before = w.stored_files();
        // Counts the copies on disk when the copy routine reaches each new file.
        std::vector<std::size_t> on_disk;
        files::set_copy_hook_for_testing([&](std::size_t i) {
            on_disk.push_back(w.stored_files().size() - files_before.size());
            return c.fault ? c.fault(i) : std::error_code{};
        });
        // Started just before the forward, so that the count of log lines belongs to this case
        // alone.
        log::ScopedCapture capture;
        auto r = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
        // Two copies were whole before the third failed; none is left.
        ASSERT_GE(on_disk.size(), 2u) << c.what;
        EXPECT_EQ(on_disk[1], 2u) << c.what;
        EXPECT_EQ(w.stored_files(), files_before) << c.what;
        EXPECT_EQ(w.rows(), rows) << c.what;
        EXPECT_EQ(capture.find("io error", "kestrum_server::error").size(), c.logged ? 1u : 0u)
            << c.what;
        for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty()) << c.what;
        // Works whether the third source is a file, a folder or gone, and puts the original
        // content back for the next case.
        fs::remove_all(w.uploads / w.ids[2]);
        testing::write_file(w.uploads / w.ids[2], "333");
    }
}

TEST(Forward, DatabaseClosedLeavesNoFileBehind) {
    WithFiles w;
    auto& t = w.t;
    // Closed while the copies are made: the write fails and the copies go.
    files::set_copy_hook_for_testing([&](std::size_t i) {
        // By the third copy the source has been read and the caller has passed the checks, so what
        // fails is the write at the end, with the copied files already on disk.
        if (i == 2) t.db.close();
        return std::error_code{};
    });
    const auto closed = err(ErrorKind::Internal, "Datenbank ist geschlossen");
    auto r = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), closed);
    EXPECT_EQ(w.stored_files(), w.before);

    // Closed from the start: every operation says so and nothing changes on disk.
    files::set_copy_hook_for_testing({});
    EXPECT_EQ(w.edit(*w.ca, {{"message_id", w.m}, {"content", "neu"}}).error(), closed);
    EXPECT_EQ(w.del(*w.ca, {{"message_id", w.m}}).error(), closed);
    EXPECT_EQ(w.forward(*w.ca, {{"message_id", w.m}, {"channel_id", w.other}}).error(), closed);
    EXPECT_EQ(w.stored_files(), w.before);
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());
}

TEST(Forward, UploadSwitchAndStorageLimitApplyToCopies) {
    WithFiles w;
    auto& t = w.t;
    const std::string rows = w.rows();
    // A copy of the settings is changed and then put back as a whole. The same copy serves again
    // further down for the storage limit.
    auto settings = lib::settings_snapshot(*t.state);
    settings.uploads_enabled = false;
    lib::replace_settings(*t.state, settings);
    auto off = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(),
              err(ErrorKind::UploadsDisabled, "Dateiuploads sind auf diesem Server deaktiviert"));
    // A text without attachments is no upload.
    auto text = t.add_message(kGeneralChannel, w.a, "nur Text");
    // Succeeds while uploads are still off, so the switch is tied to attachments and not to
    // forwarding as such.
    EXPECT_TRUE(w.forward(*w.cb, {{"message_id", text}, {"channel_id", w.other}}));
    EXPECT_EQ(w.stored_files(), w.before);

    // 1 MiB: in use 6 bytes of the source plus a filler; the copies add 6 more.
    settings.uploads_enabled = true;
    settings.max_storage_mb = 1;
    lib::replace_settings(*t.state, settings);
    const std::string filler = std::string(32, 'f');
    // The filler has a row but no file, so the space in use must come from the sizes in the table.
    // Here 1048565 + 6 + 6 gives 1048577, one byte more than 1 MiB.
    t.exec(
        "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, "
        "created_at) VALUES ('" +
        filler + "', 1, " + s(w.a) + ", 'x', 1048565, 'x', 1)");
    auto full = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), err(ErrorKind::StorageFull, "Speicherplatz des Servers ist erschöpft"));
    EXPECT_EQ(w.stored_files(), w.before);
    // Exactly at the limit passes, unless a running upload holds a byte of it.
    t.exec("UPDATE attachments SET size=1048564 WHERE id='" + filler + "'");
    t.state->held_uploads.bytes = 1;
    auto held = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), err(ErrorKind::StorageFull, "Speicherplatz des Servers ist erschöpft"));
    EXPECT_EQ(w.stored_files(), w.before);
    t.state->held_uploads.bytes = 0;
    auto fits = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
    EXPECT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(w.stored_files().size(), w.before.size() + 3);
}

// Space taken while the copies are being made (an upload stored or let in meanwhile) counts
// when the forward writes its rows: the copies never take the server past its limit.
TEST(Forward, SpaceTakenWhileCopyingCountsAgainstTheLimit) {
    // 1 MiB: 6 bytes of the source in use, the copies add 6 more; the other request leaves
    // room for 5 of them.
    constexpr std::int64_t kTaken = 1048576 - 6 - 5;
    struct Case {
        const char* what;
        std::function<void(WithFiles&)> take;
    };
    const Case cases[] = {
        {"an upload stored meanwhile",
         [](WithFiles& w) {
             // Only the row is inserted, without a file, so the folder listing can still be
             // compared with the one from the start.
             w.t.exec(
                 "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, "
                 "created_at) VALUES ('" +
                 std::string(32, 'f') + "', 1, " + s(w.c) + ", 'x', " + s(kTaken) + ", 'x', 1)");
         }},
        {"an upload let in meanwhile",
         [](WithFiles& w) {
             // The held bytes are shared with running uploads and guarded by this mutex. They
             // stand for an upload that has been let in but has no row yet.
             std::lock_guard lock(w.t.state->held_uploads.mu);
             w.t.state->held_uploads.bytes += static_cast<std::uint64_t>(kTaken);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithFiles w;
        auto& t = w.t;
        auto settings = lib::settings_snapshot(*t.state);
        settings.max_storage_mb = 1;
        lib::replace_settings(*t.state, settings);
        bool taken = false;
        files::set_copy_hook_for_testing([&](std::size_t) {
            // The hook runs for more than one file, but the space may be taken only once: a second
            // insert would use the same id again, and a second addition would double the held
            // bytes.
            if (!taken) c.take(w);
            taken = true;
            return std::error_code{};
        });
        const std::string messages = t.count("messages");
        // At the start 6 bytes are in use and 6 more are wanted, which fits. Once the hook has run
        // the sum is 1048565 + 6 + 6 = 1048577, one too many, so only a second look at the limit
        // can refuse it.
        auto r = w.forward(*w.cb, {{"message_id", w.m}, {"channel_id", w.other}});
        // Proves that copying had begun; a refusal before the first copy would give the same error
        // without testing the later check.
        ASSERT_TRUE(taken);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  err(ErrorKind::StorageFull, "Speicherplatz des Servers ist erschöpft"));
        EXPECT_EQ(t.count("messages"), messages);
        // Looks at the target channel only, because the stored upload case has itself added a row
        // to channel 1.
        EXPECT_EQ(t.shell("SELECT count(*) FROM attachments WHERE channel_id=" + s(w.other)),
                  "0\n");
        EXPECT_EQ(w.stored_files(), w.before);
        for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());
    }
}

// Sets up one reason for refusal after another, each with its own error, and then shows that the
// refused forwards left no row, no file and no frame.
TEST(Forward, RefusalsInTheirOrderCopyNothing) {
    WithFiles w;
    auto& t = w.t;
    // A lambda called on the spot lets the id be const; the role just inserted is the one with the
    // highest id.
    const std::int64_t view_send_role = [&] {
        t.exec(
            "INSERT INTO roles (name, permissions, position, color, is_default) VALUES "
            "('Schreiber', 3, 6, '', 0)");
        return std::stoll(t.shell("SELECT max(id) FROM roles"));
    }();
    const auto writer = t.add_user("schreiber", view_send_role);
    const auto slow = t.add_text_channel("langsam", 30);
    const auto text_only = t.add_message(kGeneralChannel, w.a, "nur Text");
    const auto in_dm = t.add_message(w.dm, w.a, "privat");
    const auto poll = t.add_message(kGeneralChannel, w.a, "Wer?");
    t.exec("INSERT INTO polls (message_id, question, options, multi) VALUES (" + s(poll) +
           ", 'Wer?', '[\"ich\",\"du\"]', 0)");
    // The role, the user and the channels were added after World had done its own reload, so
    // another one is needed before the new member connects.
    t.reload();
    auto cw = t.connect(writer);

    // Without ATTACH_FILES text may still be forwarded.
    ASSERT_TRUE(w.forward(*cw, {{"message_id", text_only}, {"channel_id", kGeneralChannel}}));
    // Slow mode: the second forward into the channel is held back.
    ASSERT_TRUE(w.forward(*w.cb, {{"message_id", text_only}, {"channel_id", slow}}));
    // Recorded after the two successful forwards above, so that their rows belong to the starting
    // point and only the refused calls could change it.
    const std::string rows = w.rows();
    w.drain();
    // This client is not part of World, so drain() does not reach it.
    cw->texts();

    struct Case {
        const char* what;
        TestState::Client* client;
        json d;
        ApiError want;
    };
    // The error also tells which side was refused: an invisible source and an invisible target
    // both name the channel, an unknown source names the message. The slow mode case reports the
    // full 30 s because the test clock has not moved since the last forward.
    const Case cases[] = {
        {"no channel",
         w.cb.get(),
         {{"message_id", w.m}},
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `channel_id`")},
        {"short array", w.cb.get(), json::array({w.m}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 1, expected struct ForwardReq with 2 elements")},
        {"unknown message",
         w.cb.get(),
         {{"message_id", 999}, {"channel_id", w.other}},
         error::not_found("Nachricht")},
        {"source not visible",
         w.cc.get(),
         {{"message_id", in_dm}, {"channel_id", w.other}},
         error::not_found("Kanal")},
        {"unknown target",
         w.cb.get(),
         {{"message_id", w.m}, {"channel_id", 999}},
         error::not_found("Kanal")},
        {"foreign conversation",
         w.cc.get(),
         {{"message_id", w.m}, {"channel_id", w.dm}},
         error::not_found("Kanal")},
        {"reader",
         w.cr.get(),
         {{"message_id", w.m}, {"channel_id", w.other}},
         error::permission_denied()},
        {"timeout",
         w.cp.get(),
         {{"message_id", w.m}, {"channel_id", w.other}},
         error::permission_denied()},
        {"no ATTACH_FILES",
         cw.get(),
         {{"message_id", w.m}, {"channel_id", w.other}},
         error::permission_denied()},
        {"poll",
         w.cb.get(),
         {{"message_id", poll}, {"channel_id", w.other}},
         err(ErrorKind::Validation, "Umfragen können nicht weitergeleitet werden")},
        {"slow mode",
         w.cb.get(),
         {{"message_id", text_only}, {"channel_id", slow}},
         err(ErrorKind::RateLimited, "Slow-Mode: bitte noch 30 s warten")},
    };
    for (const auto& c : cases) {
        auto r = w.forward(*c.client, c.d);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    // Into the conversation across a block in either direction.
    for (auto [from, to] : {std::pair{w.a, w.b}, std::pair{w.b, w.a}}) {
        // Anna is the sender in both rounds, so one round has her blocking bernd and the other has
        // her blocked by him; the refusal reads the same.
        w.block(from, to);
        auto r = w.forward(*w.ca, {{"message_id", w.m}, {"channel_id", w.dm}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), err(ErrorKind::Blocked, "Nachricht kann nicht zugestellt werden"));
        t.exec("DELETE FROM relationships");
    }
    EXPECT_EQ(w.rows(), rows);
    EXPECT_EQ(w.stored_files(), w.before);
    for (auto* x : w.all()) EXPECT_TRUE(x->texts().empty());
    // Unblocked, the conversation takes the copy; the moderator passes the slow mode.
    EXPECT_TRUE(w.forward(*w.ca, {{"message_id", w.m}, {"channel_id", w.dm}}));
    EXPECT_TRUE(w.forward(*w.cm, {{"message_id", text_only}, {"channel_id", slow}}));
    // The second forward is the one that counts: the first might pass merely because the moderator
    // had not yet posted in the channel.
    EXPECT_TRUE(w.forward(*w.cm, {{"message_id", text_only}, {"channel_id", slow}}));
}

// Runs the writing task alone, without the copy step, to see that a failed insert undoes the whole
// unit and leaves the flag unset.
TEST(Forward, AWriteThatFailsReportsItselfUncommitted) {
    WithFiles w;
    const std::string rows = w.rows();
    bool committed = false;
    auto source = w.t.with([&](db::Sql& c) { return store::load_message(c, w.m); });
    ASSERT_TRUE(source && *source);
    // Ids that exist already break the insert, and the unit rolls back before its commit.
    auto r = w.t.with([&](db::Sql& c) {
        // The source's own attachment ids are passed where new ones belong, so they clash with the
        // rows already in the table.
        return ops_forward::forward_message_task(c, **source, w.ids, w.other, w.b, committed);
    });
    ASSERT_FALSE(r);
    EXPECT_FALSE(committed);
    EXPECT_EQ(r.error(), error::internal());
    // Counts messages too, so a copy of the message written before the clash and not rolled back
    // would be noticed.
    EXPECT_EQ(w.rows(), rows);
}

}  // namespace
}  // namespace kestrum
