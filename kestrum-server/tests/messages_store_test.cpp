/*
 * Checks how stored messages are read, completed and numbered, along with account look-up and
 * channel visibility. Most tests fill a ChatDb through its helpers or raw SQL, then call the store
 * functions on its connection inside with. A list is built in two steps: query_messages loads the
 * rows, then hydrate_messages adds mentions, attachments, reactions and polls. In lambdas
 * returning a Result, TRY leaves early on a failure and the ASSERT after the call reports it. The
 * id tests open a database file directly, because they have to close and reopen it.
 */
#include "storage/messages.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "store_fixture.hpp"

namespace kestrum {
namespace {

using testing::ChatDb;
using testing::kGeneralChannel;
using testing::StatementCounter;

// Keeps two outcomes apart: a failed read is recorded as a test failure, while a missing row comes
// back as an empty optional for the caller to judge.
std::optional<ChatMessage> load(ChatDb& t, std::int64_t id) {
    auto r = t.with([&](db::Sql& c) { return store::load_message(c, id); });
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
}

TEST(MessageStore, SelectTextIsTheSharedThreeLines) {
    // Compared character by character, line breaks included, so a change to the column list or the
    // preview rule has to be made here too.
    EXPECT_EQ(store::kMessageSelect,
              "SELECT m.id, m.channel_id, m.author_id, m.content, m.reply_to, m.created_at, "
              "m.edited_at,\n    r.id, r.author_id, CASE WHEN r.content LIKE 'kqe1.%' THEN "
              "r.content ELSE substr(r.content, 1, 160) END, m.pinned_at, m.forwarded_from\n"
              "    FROM messages m LEFT JOIN messages r ON r.id = m.reply_to");
    EXPECT_EQ(store::sql_placeholders(1), "?");
    EXPECT_EQ(store::sql_placeholders(3), "?,?,?");
}

// Guards against one query per message: the statement count must stay the same however long the
// list is. The rows below also cover ordering, grouping and values that have to be ignored.
TEST(MessageStore, HydratingAHundredMessagesRunsAtMostFiveStatements) {
    ChatDb t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 100; ++i)
        ids.push_back(t.add_message(kGeneralChannel, a, "m" + std::to_string(i)));
    // Rows for several messages, one message of another list, a poll with an out-of-range vote.
    auto other = t.add_text_channel("andere");
    // The mention row of this message carries channel 1, just like the one in the list, so a
    // look-up by channel would pick it up and one by message id does not.
    auto outside = t.add_message(other, a, "draußen");
    t.exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" +
           std::to_string(ids[3]) + ", " + std::to_string(b) + ", 1), (" + std::to_string(outside) +
           ", " + std::to_string(b) + ", 1)");
    // Inserted as c, a, b with times 30, 10, 20, and expected back as a, b, c, so returning them
    // in insertion order would fail.
    t.exec(
        "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, "
        "created_at) VALUES ('c', " +
        std::to_string(ids[5]) +
        ", 1, 1, 'c.txt', 3, 'text/plain', 30), "
        "('a', " +
        std::to_string(ids[5]) +
        ", 1, 1, 'a.txt', 1, 'text/plain', 10), "
        "('b', " +
        std::to_string(ids[5]) + ", 1, 1, 'b.png', 2, 'image/png', 20)");
    auto m7 = std::to_string(ids[7]);
    // Both emoji have two users, and the times interleave them. The groups must follow the first
    // appearance of each emoji, which puts 👍 (time 3) before 🎉 (time 4), even though b's 👍 comes
    // last.
    t.exec("INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (" + m7 + ", " +
           std::to_string(b) + ", '👍', 5), (" + m7 + ", " + std::to_string(a) + ", '👍', 3), (" +
           m7 + ", " + std::to_string(a) + ", '🎉', 4), (" + m7 + ", " + std::to_string(b) +
           ", '🎉', 4)");
    auto m9 = std::to_string(ids[9]);
    // The second poll's options hold a number among the strings. Such a list is read as no options
    // at all, not as the one usable entry, and the poll itself stays.
    t.exec("INSERT INTO polls (message_id, question, options, multi, ends_at) VALUES (" + m9 +
           ", 'Wann?', '[\"Mo\", \"Di\",\"Mi\"]', 1, NULL), (" + std::to_string(ids[10]) +
           ", 'Kaputt', '[\"x\", 3]', 0, 99)");
    // Three options allow the indexes 0 to 2, so the votes for 5 and -1 must vanish without an
    // error. The vote on the second poll points at option 0 of an empty list and must not be used
    // as an index.
    t.exec("INSERT INTO poll_votes (message_id, user_id, option) VALUES (" + m9 + ", " +
           std::to_string(b) + ", 2), (" + m9 + ", " + std::to_string(a) + ", 5), (" + m9 + ", " +
           std::to_string(a) + ", -1), (" + m9 + ", " + std::to_string(a) + ", 2), (" +
           std::to_string(ids[10]) + ", " + std::to_string(a) + ", 0)");

    // Starts at a count that cannot occur, so a lambda that leaves early is not mistaken for one
    // that ran no statements.
    int statements = -1;
    std::vector<ChatMessage> list;
    auto r = t.with([&](db::Sql& c) -> Result<void> {
        list = TRY(
            store::query_messages(c, " WHERE m.channel_id=?1 ORDER BY m.id ASC", kGeneralChannel));
        // Created after the list is loaded, so the count covers hydration alone.
        StatementCounter counter(c);
        TRY(store::hydrate_messages(c, list));
        statements = counter.count();
        for (const auto& text : counter.texts()) {
            // Each statement has to name the 100 messages at once, which rules out splitting the
            // list into smaller batches.
            EXPECT_NE(text.find(store::sql_placeholders(100)), std::string::npos) << text;
        }
        return {};
    });
    ASSERT_TRUE(r.has_value());
    // Stops the test on a short list, since the checks below index into it directly.
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(statements, 5);

    EXPECT_EQ(list[3].mentions, std::vector<std::int64_t>{b});
    ASSERT_EQ(list[5].attachments.size(), 3u);
    EXPECT_EQ(list[5].attachments[0], (MessageAttachment{"a", "a.txt", 1, "text/plain"}));
    EXPECT_EQ(list[5].attachments[1].id, "b");
    EXPECT_EQ(list[5].attachments[2].id, "c");
    // Ordered by time, then emoji: 👍(a,3) 🎉(a,4) 🎉(b,4) 👍(b,5).
    EXPECT_EQ(list[7].reactions, (std::vector<ReactionGroup>{{"👍", {a, b}}, {"🎉", {a, b}}}));
    ASSERT_TRUE(list[9].poll.has_value());
    EXPECT_EQ(list[9].poll->question, "Wann?");
    EXPECT_TRUE(list[9].poll->multi);
    EXPECT_EQ(list[9].poll->ends_at, std::nullopt);
    ASSERT_EQ(list[9].poll->options.size(), 3u);
    // b comes before a, as the votes were inserted, although a's account was added first.
    EXPECT_EQ(list[9].poll->options[2].voters, (std::vector<std::int64_t>{b, a}));
    EXPECT_TRUE(list[9].poll->options[0].voters.empty());
    ASSERT_TRUE(list[10].poll.has_value());
    EXPECT_TRUE(list[10].poll->options.empty());
    EXPECT_EQ(list[10].poll->ends_at, 99);
    EXPECT_FALSE(list[11].poll.has_value());
}

// The two cheap paths: an empty list must return before touching the database, and a list without
// polls needs four statements instead of five, as there are no votes to fetch.
TEST(MessageStore, EmptyListRunsNothingAndNoPollSkipsVotes) {
    ChatDb t;
    auto a = t.add_user("anna");
    for (int i = 0; i < 3; ++i) t.add_message(kGeneralChannel, a, "x");
    auto r = t.with([&](db::Sql& c) -> Result<std::pair<int, int>> {
        std::vector<ChatMessage> empty;
        StatementCounter c1(c);
        TRY(store::hydrate_messages(c, empty));
        // Taken before the next query runs on the same connection, so that statement cannot enter
        // the count.
        int none = c1.count();
        auto list = TRY(store::query_messages(c, " WHERE m.channel_id=?1", kGeneralChannel));
        StatementCounter c2(c);
        TRY(store::hydrate_messages(c, list));
        return std::pair{none, c2.count()};
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 0);
    EXPECT_EQ(r->second, 4);
}

// The preview is cut to 160 characters, except that content starting with "kqe1." is kept whole.
// The table covers both sides of that rule, and the part after it covers targets that are gone.
TEST(MessageStore, ReplyPreviews) {
    ChatDb t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    struct Case {
        std::string target;
        std::string preview;
    };
    std::string long_ascii(200, 'x');
    std::string umlauts;
    // Each ä takes two bytes in UTF-8, so this is 400 bytes long. The cut counts characters and
    // leaves 160 of them, or 320 bytes; a cut at 160 bytes would leave 80.
    for (int i = 0; i < 200; ++i) umlauts += "ä";
    std::string cut_umlauts;
    for (int i = 0; i < 160; ++i) cut_umlauts += "ä";
    std::string e2e = "kqe1." + std::string(300, 'z');
    // SQLite's LIKE ignores the case of ASCII letters by default, so the capital form matches the
    // pattern too and keeps its 305 characters. The last case lacks the dot, does not match, and
    // is cut from 204 to 160.
    std::string e2e_caps = "KQE1." + std::string(300, 'z');
    const Case cases[] = {
        {"kurz", "kurz"},       {long_ascii, std::string(160, 'x')},
        {umlauts, cut_umlauts}, {e2e, e2e},
        {e2e_caps, e2e_caps},   {"kqe1" + std::string(200, 'q'), "kqe1" + std::string(156, 'q')},
    };
    for (const auto& c : cases) {
        auto target = t.add_message(kGeneralChannel, b, c.target);
        auto reply = t.add_message(kGeneralChannel, a, "antwort", target);
        auto m = load(t, reply);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->reply_to, target);
        ASSERT_TRUE(m->reply_preview.has_value());
        EXPECT_EQ(m->reply_preview->id, target);
        EXPECT_EQ(m->reply_preview->author_id, b);
        EXPECT_EQ(m->reply_preview->content, c.preview) << c.target.substr(0, 10);
    }
    // A deleted target keeps reply_to and loses the preview; no reply has neither.
    auto target = t.add_message(kGeneralChannel, b, "weg");
    auto reply = t.add_message(kGeneralChannel, a, "antwort", target);
    // reply_to is read from the reply's own row and survives. The preview columns come from the
    // LEFT JOIN, which gives NULLs once the target is gone but still returns the reply.
    t.exec("DELETE FROM messages WHERE id=" + std::to_string(target));
    auto m = load(t, reply);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->reply_to, target);
    EXPECT_FALSE(m->reply_preview.has_value());
    // An unknown id is an empty result, not an error; load would record a failure otherwise.
    EXPECT_FALSE(load(t, 987654).has_value());
}

// A column holding the wrong type or broken text must fail the whole read instead of being
// converted silently. The caller gets just the general internal error, and the log gets the entry.
TEST(MessageStore, StrictColumnReadsFailAsInternal) {
    ChatDb t;
    auto a = t.add_user("anna");
    const char* bad[] = {
        "UPDATE messages SET content = x'41' WHERE id = ",                  // a blob
        "UPDATE messages SET content = CAST(x'ff41' AS TEXT) WHERE id = ",  // not UTF-8
        "UPDATE messages SET edited_at = 'gestern' WHERE id = ",  // text in an integer column
    };
    // Has to be in place before the loop, so that the three failures are logged while it captures.
    log::ScopedCapture capture;
    for (const char* sql : bad) {
        auto id = t.add_message(kGeneralChannel, a, "ok");
        t.exec(sql + std::to_string(id));
        auto r = t.with([&](db::Sql& c) { return store::load_message(c, id); });
        ASSERT_FALSE(r.has_value()) << sql;
        EXPECT_EQ(r.error(), error::internal());
        t.exec("DELETE FROM messages WHERE id=" + std::to_string(id));
    }
    EXPECT_EQ(capture.find("database error").size(), 3u);
}

// A pending account is still found, so a caller must look at the status itself; finding an account
// does not mean that it is active.
TEST(MessageStore, UserByUsernameIgnoresCaseAndDeletedAccounts) {
    ChatDb t;
    auto a = t.add_user("Anna");
    t.add_user("gone", testing::kMemberRole, "deleted");
    auto p = t.add_user("wartend", testing::kMemberRole, "pending");
    auto r = t.with([&](db::Sql& c) -> Result<void> {
        auto found = TRY(store::user_by_username(c, "aNNA"));
        EXPECT_TRUE(found.has_value());
        if (found) {
            EXPECT_EQ(found->user.id, a);
            // The name comes back as stored, not as it was typed in the search.
            EXPECT_EQ(found->user.username, "Anna");
            EXPECT_EQ(found->password_hash, "hash-Anna");
        }
        EXPECT_FALSE(TRY(store::user_by_username(c, "gone")).has_value());
        auto pending = TRY(store::user_by_username(c, "wartend"));
        EXPECT_TRUE(pending && pending->user.id == p &&
                    pending->user.status == UserStatus::Pending);
        return {};
    });
    ASSERT_TRUE(r.has_value());
}

TEST(MessageStore, VisibleChannelsWalksTextVoiceAndDirectChannels) {
    ChatDb t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto c = t.add_user("carla");
    auto dm_ab = t.add_dm(a, b);
    auto hidden = t.add_text_channel("geheim");
    t.exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" +
           std::to_string(hidden) + ", 3, 0, 1)");
    // Loaded after the rows above are written, so that the override and the direct channel are
    // part of it.
    auto cache = t.load_cache();
    // Sorting both results keeps the check independent of the order in which the channels are
    // walked.
    auto sorted = [](std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // Channels 1 and 2 come with the fixture. The hidden one is denied to the members' role, and
    // the direct channel shows up for its participant anna but not for carla.
    EXPECT_EQ(sorted(store::visible_channels(cache, a)), (std::vector<std::int64_t>{1, 2, dm_ab}));
    EXPECT_EQ(sorted(store::visible_channels(cache, c)), (std::vector<std::int64_t>{1, 2}));
    // A user id missing from the cache sees nothing, not even the channels open to members.
    EXPECT_TRUE(store::visible_channels(cache, 999).empty());
}

// The ids new messages get from store::kNextMessageId on a real file: each above every id
// present and above every newest id deleted before, by a message or a channel deletion, also
// after the file was closed and opened again.
TEST(MessageStore, NewIdsStartAboveEveryIdGivenOut) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;  // "+1", "+2": a message in channel 1 or 2; "reopen"; SQL
        std::vector<std::int64_t> ids;   // the ids the new messages got, in order
        std::string floor;               // the stored floor as the sqlite3 shell prints it
    };
    // In the last case, deleting 2 and then 3 raises the floor to 3, and the next message gets 4.
    // Deleting 1 then leaves the floor alone, because it is not the newest, and the next id is 5.
    // An empty floor means that no row was stored, so the shell prints nothing.
    const Case cases[] = {
        {"no deletion", {"+1", "+1", "+2", "+1"}, {1, 2, 3, 4}, ""},
        {"an older message deleted",
         {"+1", "+1", "+1", "DELETE FROM messages WHERE id=2", "+1"},
         {1, 2, 3, 4},
         ""},
        {"the newest deleted",
         {"+1", "+1", "DELETE FROM messages WHERE id=2", "+1"},
         {1, 2, 3},
         "2\n"},
        {"the newest deleted, then reopened",
         {"+1", "+1", "DELETE FROM messages WHERE id=2", "reopen", "+1"},
         {1, 2, 3},
         "2\n"},
        {"every message deleted, then reopened",
         {"+1", "+2", "DELETE FROM messages", "reopen", "+1", "+1"},
         {1, 2, 3, 4},
         "2\n"},
        {"a channel deleted with the newest messages",
         {"+1", "+2", "+2", "DELETE FROM channels WHERE id=2", "+1"},
         {1, 2, 3, 4},
         "3\n"},
        {"newest deleted twice, an older one below the floor",
         {"+1", "+1", "DELETE FROM messages WHERE id=2", "+1", "DELETE FROM messages WHERE id=3",
          "+1", "DELETE FROM messages WHERE id=1", "+1"},
         {1, 2, 3, 4, 5},
         "3\n"},
    };
    // The id is an SQL expression placed inside the INSERT, so the statement that uses the id also
    // works it out. Author 1 is the account inserted first in each round.
    static const std::string kInsert =
        "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (" +
        std::string(store::kNextMessageId) + ", ?1, 1, 'x', 1)";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new directory for each case gives a new database, so the ids start at 1 again and the
        // channels become 1 and 2.
        testing::TempDir dir;
        std::optional<db::Opened> opened = testing::open_db(dir);
        ASSERT_TRUE(testing::insert_user(opened->conn, {.name = "anna", .role = 0}));
        testing::exec_ok(opened->conn,
                         "INSERT INTO channels (kind, name, created_at) VALUES ('text', 'a', 1), "
                         "('text', 'b', 1)");
        std::vector<std::int64_t> ids;
        for (const auto& step : k.steps) {
            if (step == "reopen") {
                // Closes the old connection first. Assigning directly would open the second one
                // while the first was still open, and nothing would have been reopened.
                opened.reset();
                opened = testing::open_db(dir);
            } else if (step.starts_with('+')) {
                // The text after the plus sign is the channel id: "+2" writes into channel 2.
                ASSERT_TRUE(opened->conn.execute(kInsert, std::int64_t{std::stoi(step.substr(1))}));
                ids.push_back(opened->conn.last_insert_rowid());
            } else {
                testing::exec_ok(opened->conn, step);
            }
        }
        EXPECT_EQ(ids, k.ids);
        const auto file = testing::db_path(dir);
        // Read by a separate process, so this shows what is in the file itself and not what the
        // open connection holds.
        EXPECT_EQ(testing::sqlite_shell(file,
                                        "SELECT value FROM settings WHERE key = "
                                        "'message_id_floor'"),
                  k.floor);
        // The file's schema stays as it was: the trigger lives in the connection only.
        EXPECT_EQ(testing::sqlite_shell(file, "PRAGMA user_version"), "6\n");
        EXPECT_EQ(testing::sqlite_shell(file,
                                        "SELECT count(*) FROM sqlite_schema WHERE "
                                        "name = 'messages_id_floor'"),
                  "0\n");
        // A temporary trigger disappears with its connection, so opening the database must create
        // it again. The cases with "reopen" check that here.
        auto temp = opened->conn.query_row(
            "SELECT count(*) FROM sqlite_temp_schema WHERE name = 'messages_id_floor'");
        ASSERT_TRUE(temp && *temp);
        // The fallback of -1 makes an unreadable count fail the check.
        EXPECT_EQ((*temp)->int64(0).value_or(-1), 1);
    }
}

// The next id costs two index look-ups, never a scan of the messages.
TEST(MessageStore, NextIdReadsNoTable) {
    testing::TempDir dir;
    auto opened = testing::open_db(dir);
    auto st =
        opened.conn.prepare("EXPLAIN QUERY PLAN SELECT " + std::string(store::kNextMessageId));
    ASSERT_TRUE(st);
    int searches = 0;
    // A failing step ends the loop just like the last row does; the exact count after the loop
    // catches a plan that broke off early.
    while (st->step().value_or(false)) {
        // Column 3 of a query plan row holds the readable description of the step.
        auto detail = st->text(3);
        ASSERT_TRUE(detail);
        if (detail->starts_with("SEARCH")) ++searches;
        // "SCAN CONSTANT ROW" is how SQLite describes a SELECT without a FROM clause; it reads no
        // table and is therefore allowed.
        EXPECT_TRUE(!detail->starts_with("SCAN") || *detail == "SCAN CONSTANT ROW") << *detail;
    }
    EXPECT_EQ(searches, 2);
}

}  // namespace
}  // namespace kestrum
