/*
 * Exercises message search, mention lists, channel acknowledgements and typing notices against a
 * seeded database. A test writes users, channels and messages into a TestState, calls reload() so
 * that the access data follows those rows, and then connects clients. Requests go in as JSON, as
 * an object or a positional array, and answers are compared as ids, dumped text or a complete
 * ApiError. Where an operation notifies others, the frames waiting at the clients are compared
 * too, including the lists that must stay empty. Reading texts() takes the frames away, so a later
 * check sees just what arrived since.
 */
#include "api/ops/ops_read.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"

namespace kestrum {
namespace {

using testing::ClockGuard;
using testing::err;
using testing::ids_of;
using testing::kGeneralChannel;
using testing::rep;
using testing::s;
using testing::TestState;
using json = nlohmann::json;

// Whitespace separates terms, Unicode spaces included, while punctuation is dropped without
// splitting: "x+y" gives the single term "xy". Hyphen and underscore survive inside a word, and at
// most eight terms are kept.
TEST(SearchTerms, Table) {
    struct Case {
        std::string query;
        std::vector<std::string> terms;
    };
    // A query made of nothing but blanks or punctuation must give an empty list, not a list with
    // an empty term. Digits outside ASCII count as word characters, an emoji does not.
    const Case cases[] = {
        {"Treffen am Montag!", {"Treffen", "am", "Montag"}},
        {"foo.bar", {"foobar"}},
        {"x+y", {"xy"}},
        {"a OR b", {"a", "OR", "b"}},
        {"  \t\n ", {}},
        {"?! ... ()", {}},
        {"\"quote\"* NEAR(x)", {"quote", "NEARx"}},
        {"foo-bar snake_case", {"foo-bar", "snake_case"}},
        {"eins zwei drei vier fünf sechs sieben acht neun",
         {"eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht"}},
        {"ä\u3000ö\u00a0ü\u2028ß", {"ä", "ö", "ü", "ß"}},
        {"x² Ⅻ ١٢", {"x²", "Ⅻ", "١٢"}},  // No, Nl and Nd digits
        {"日本語 😀", {"日本語"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops_read::search_terms(c.query), c.terms) << c.query;
    }
    // Quoting a term makes SQLite's full-text syntax read it as text, so a hyphen or a word such
    // as OR cannot act as an operator; the star after the quotes asks for a prefix match.
    EXPECT_EQ(ops_read::match_expression({"Rech", "foo-bar"}), R"("Rech"* "foo-bar"*)");
}

// Member order matters: t has to exist before the initialisers below use it to add rows. Since ca
// is declared last it is destroyed first, while the state it is connected to is still alive.
struct SearchWorld {
    TestState t;
    std::int64_t a = t.add_user("anna");
    std::int64_t b = t.add_user("bernd");
    std::int64_t c = t.add_user("carla");
    std::int64_t dm_ab = t.add_dm(a, b);
    std::int64_t dm_bc = t.add_dm(b, c);  // anna is no member
    std::unique_ptr<TestState::Client> ca;

    // The reload comes after the member initialisers have added users and conversations and before
    // anna connects, so her searches see dm_ab as hers and dm_bc as foreign.
    SearchWorld() {
        t.reload();
        ca = t.connect(a);
    }
    Result<json> search(json d) { return t.run(*ca, &ops_read::search_messages, d); }
};

// One set of messages serves the whole table. Ids rise in the order of insertion and hits come
// back newest first, which is why in_dm stands before rechnung in the expected lists.
TEST(MessageSearch, CaseTable) {
    SearchWorld w;
    auto& t = w.t;
    const auto g = kGeneralChannel;
    auto rechnung = t.add_message(g, w.b, "Die Rechnung kommt morgen");
    auto foobar = t.add_message(g, w.b, "foobar ist ein Wort");
    auto foo_bar = t.add_message(g, w.b, "foo bar sind zwei");
    auto plain = t.add_message(g, w.b, "apfel birne");
    auto with_or = t.add_message(g, w.b, "apfel orange birne");
    auto eight = t.add_message(g, w.b, "eins zwei drei vier fünf sechs sieben acht");
    auto in_dm = t.add_message(w.dm_ab, w.b, "Rechnung im Gespräch");
    t.add_message(w.dm_bc, w.b, "Rechnung geheim");  // never found by anna
    // Nine words against a message holding the first eight. All terms must match, so the message
    // is found just because the ninth term, "neun", is cut off.
    const auto words = "eins zwei drei vier fünf sechs sieben acht neun";

    struct Case {
        const char* what;
        json d;
        std::vector<std::int64_t> want;
    };
    // The operator-like cases are built to give another result if the query text reached the index
    // raw. "apfel OR birne" as an operator would also find plain; as three prefix terms it needs a
    // word starting with "or", which "orange" in with_or supplies. In the quote case the terms are
    // Rech, OR and foo, and no message holds all three.
    const Case cases[] = {
        {"prefix", {{"query", "Rech"}}, {in_dm, rechnung}},
        {"one channel", {{"query", "Rech"}, {"channel_id", g}}, {rechnung}},
        {"null channel", json::array({"rech", nullptr}), {in_dm, rechnung}},
        {"dot removed", {{"query", "foo.bar"}}, {foobar}},
        {"two words", {{"query", "foo bar"}}, {foo_bar}},
        {"OR is a word", {{"query", "apfel OR birne"}}, {with_or}},
        {"and of terms", {{"query", "apfel birne"}}, {with_or, plain}},
        {"first eight", {{"query", words}}, {eight}},
        {"empty", {{"query", ""}}, {}},
        {"blanks", {{"query", "   "}}, {}},
        {"punctuation", {{"query", "?!"}}, {}},
        {"dash", {{"query", "-"}}, {}},
        {"underscore", {{"query", "_ _"}}, {}},
        {"quote injection", {{"query", "\"Rech\" OR \"foo"}}, {}},
        {"200 characters", {{"query", std::string(200, 'x')}}, {}},
        {"200 umlauts", {{"query", rep("ä", 200)}}, {}},
    };
    // A query without usable terms succeeds with an empty list instead of failing. The streamed
    // r.error() is evaluated only when the assertion fails, so a good result is never asked for
    // its error.
    for (const auto& c : cases) {
        auto r = w.search(c.d);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(ids_of(*r), c.want) << c.what;
    }

    // The limit is 200 characters, not bytes: 200 times "ä" takes 400 bytes in UTF-8 and passes
    // above, 201 times is refused here.
    const auto too_long = err(ErrorKind::Validation, "Suchbegriff ist zu lang");
    struct Bad {
        const char* what;
        json d;
        ApiError want;
    };
    // A channel anna is no member of and one that does not exist give the same error, so the
    // answer does not reveal which ids are in use. The array form needs both positions, with null
    // for no channel, whereas the object form may leave channel_id out.
    const Bad bad[] = {
        {"201 characters", {{"query", std::string(201, 'x')}}, too_long},
        {"201 umlauts", {{"query", rep("ä", 201)}}, too_long},
        // The length is checked before the channel.
        {"too long, foreign channel",
         {{"query", std::string(201, 'x')}, {"channel_id", w.dm_bc}},
         too_long},
        {"foreign channel",
         {{"query", "Rech"}, {"channel_id", w.dm_bc}},
         error::not_found("Kanal")},
        {"unknown channel", {{"query", "Rech"}, {"channel_id", 999}}, error::not_found("Kanal")},
        {"no query",
         {{"channel_id", g}},
         err(ErrorKind::BadRequest, "Ungültige Anfrage: missing field `query`")},
        {"short array", json::array({"x"}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 1, expected struct SearchReq with 2 elements")},
    };
    for (const auto& c : bad) {
        auto r = w.search(c.d);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }

    // The index follows edits and deletions.
    t.exec("UPDATE messages SET content='Quittung' WHERE id=" + s(rechnung));
    t.exec("DELETE FROM messages WHERE id=" + s(in_dm));
    // Both writes went straight to the table, so the index must follow the table itself. The hit
    // in dm_bc is still stored, yet the list is empty because anna cannot see it.
    auto after = w.search({{"query", "Rech"}});
    ASSERT_TRUE(after);
    EXPECT_TRUE(ids_of(*after).empty());
}

// There are 60 hits: ids[0] to ids[29] in the general channel and ids[30] to ids[59] in the
// conversation. An answer holds at most 50 of them.
TEST(MessageSearch, NewestFiftyThenClearMarks) {
    SearchWorld w;
    auto& t = w.t;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(t.add_message(kGeneralChannel, w.b, "treffer"));
    for (int i = 0; i < 30; ++i) ids.push_back(t.add_message(w.dm_ab, w.b, "treffer"));
    auto r = w.search({{"query", "treffer"}});
    ASSERT_TRUE(r);
    // Walks from the back, so it holds ids[59] down to ids[10]; the ten oldest general messages
    // fall outside.
    std::vector<std::int64_t> newest(ids.rbegin(), ids.rbegin() + 50);
    EXPECT_EQ(ids_of(*r), newest);
    EXPECT_EQ((*r)["messages"][0]["content"], "treffer");

    // Anna cleared the DM up to its 20th message: those drop out and the gap stays.
    t.set_clear_mark(w.dm_ab, w.a, ids[49]);
    // The clear mark is applied after the newest fifty are picked. Older hits, ids[9] and below,
    // are therefore not brought in to fill the places of cleared ones.
    auto cleared = w.search({{"query", "treffer"}});
    ASSERT_TRUE(cleared);
    std::vector<std::int64_t> kept;
    for (auto id : newest) {
        // Of the conversation, ids[50] to ids[59] lie above the mark, which makes 10. The general
        // messages ids[10] to ids[29] are untouched by a mark on another channel, which makes 20,
        // so 30 remain.
        if (id > ids[49] || id <= ids[29]) kept.push_back(id);
    }
    EXPECT_EQ(kept.size(), 30u);
    EXPECT_EQ(ids_of(*cleared), kept);
    // Bernd's view of the same conversation is not cleared.
    auto cb = t.connect(w.b);
    auto theirs = t.run(*cb, &ops_read::search_messages, json{{"query", "treffer"}});
    ASSERT_TRUE(theirs);
    EXPECT_EQ(ids_of(*theirs).size(), 50u);
}

// The user is created with 0 where a role id would go and cannot see the general channel, not even
// the message stored there under his own name. The answer keeps its "messages" key with an empty
// array.
TEST(MessageSearch, CallerWhoSeesNothingGetsAnEmptyList) {
    TestState t;
    auto nobody = t.add_user("niemand", 0);
    t.add_message(kGeneralChannel, nobody, "Rechnung");
    t.reload();
    auto cn = t.connect(nobody);
    auto r = t.run(*cn, &ops_read::search_messages, json{{"query", "Rechnung"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"messages":[]})");
}

TEST(MentionList, SizesScopeAndClearMarks) {
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto c = t.add_user("carla");
    auto dm_ab = t.add_dm(a, b);
    auto dm_bc = t.add_dm(b, c);
    t.reload();
    auto ca = t.connect(a);
    // Writes the mention row directly, so what the list returns depends on the mentions table and
    // not on how the text "@x" would be read.
    auto mention = [&](std::int64_t channel, std::int64_t user) {
        auto id = t.add_message(channel, b, "@x");
        t.exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" + s(id) + ", " +
               s(user) + ", " + s(channel) + ")");
        return id;
    };
    // 110 mentions here and one in the conversation make 111, more than the largest page of 100,
    // so the upper clamp can be told apart from simply running out of rows.
    std::vector<std::int64_t> mine;
    for (int i = 0; i < 110; ++i) mine.push_back(mention(kGeneralChannel, a));
    auto in_dm = mention(dm_ab, a);
    mention(kGeneralChannel, c);  // someone else's
    mention(dm_bc, a);            // a channel anna cannot see
    t.set_clear_mark(dm_ab, a, in_dm);
    mine.push_back(in_dm);
    std::vector<std::int64_t> newest(mine.rbegin(), mine.rend());

    struct Case {
        json d;
        std::size_t size;
    };
    // A missing limit, a null limit and an empty array all mean 50. Numbers outside 1 to 100 are
    // pulled to the nearer end: 0 gives 1 and 101 gives 100.
    const Case cases[] = {
        {json::object(), 50},    {{{"limit", nullptr}}, 50}, {json::array(), 50},
        {{{"limit", 0}}, 1},     {json::array({7}), 7},      {{{"limit", 101}}, 100},
        {{{"limit", 100}}, 100},
    };
    for (const auto& x : cases) {
        auto r = t.run(*ca, &ops_read::list_mentions, x.d);
        ASSERT_TRUE(r) << x.d.dump();
        // The cleared DM mention comes first: clear marks do not apply here.
        EXPECT_EQ(ids_of(*r), std::vector<std::int64_t>(newest.begin(), newest.begin() + x.size))
            << x.d.dump();
    }
    // Clamping applies to non-negative integers. A negative number, a fraction or a surplus array
    // element is refused as a malformed request.
    for (json d : {json{{"limit", -1}}, json{{"limit", 1.5}}, json::array({1, 2})}) {
        auto r = t.run(*ca, &ops_read::list_mentions, d);
        ASSERT_FALSE(r) << d.dump();
        EXPECT_EQ(r.error().kind, ErrorKind::BadRequest) << d.dump();
    }
    auto two = t.run(*ca, &ops_read::list_mentions, json::array({1, 2}));
    EXPECT_EQ(two.error().message,
              "Ungültige Anfrage: invalid length 2, expected fewer elements in array");

    // Losing sight of the channel hides its mentions; a deleted message goes with its rows.
    t.exec("DELETE FROM messages WHERE id=" + s(mine.back()));
    t.exec("DELETE FROM dm_members WHERE channel_id=" + s(dm_bc));
    // Anna is now the sole member of dm_bc. Its mention was inserted last and so has the highest
    // message id, and after the reload it must lead her list.
    t.exec("INSERT INTO dm_members (channel_id, user_id) VALUES (" + s(dm_bc) + ", " + s(a) + ")");
    t.reload();
    auto r = t.run(*ca, &ops_read::list_mentions, json{{"limit", 1}});
    ASSERT_TRUE(r);
    ASSERT_EQ(ids_of(*r).size(), 1u);
    // The shell's output ends in a newline; stoll stops there.
    EXPECT_EQ(ids_of(*r)[0], std::stoll(t.shell("SELECT max(message_id) FROM mentions")));
}

TEST(MentionList, CallerWhoSeesNothingReadsNoDatabase) {
    TestState t;
    auto nobody = t.add_user("niemand", 0);
    t.reload();
    auto cn = t.connect(nobody);
    // Calls mentions_task directly with an empty channel list, so that the counter sees the
    // statements of this call alone.
    auto r = t.with([&](db::Sql& c) -> Result<void> {
        testing::StatementCounter counter(c);
        auto list = ops_read::mentions_task(c, nobody, {}, 50);
        // EXPECT and not ASSERT, because ASSERT returns without a value and the lambda has to
        // return a Result.
        EXPECT_TRUE(list && list->empty());
        EXPECT_EQ(counter.count(), 0);
        return {};
    });
    EXPECT_TRUE(r);
    auto answer = t.run(*cn, &ops_read::list_mentions, json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"messages":[]})");
}

// Who receives which event for one acknowledgement.
TEST(ChannelAck, ReadReceiptMatrix) {
    // Anna acknowledges on ca1. Her second client must get the new mark, and bernd's two clients
    // show whether he is told that she has read.
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto dm = t.add_dm(a, b);
    auto self = t.add_dm(a, a);
    t.reload();
    auto ca1 = t.connect(a);
    auto ca2 = t.connect(a);
    auto cb1 = t.connect(b);
    auto cb2 = t.connect(b);

    struct Case {
        const char* what;
        std::int64_t channel;
        int a_receipts;
        int b_receipts;
        json d_extra;                // members beside channel_id
        std::int64_t stored_before;  // -1: no row
        std::int64_t want_mark;
        // True when bernd must get dm.read: the channel is a conversation between two people,
        // neither has read_receipts at 0, and the request does not mark as unread.
        bool dm_read;
    };
    // A normal acknowledgement never lowers the mark: 30 over a stored 50 leaves 50, and the
    // events carry 50 too. With unread set to true the mark is stored exactly as given, so 0
    // replaces 50 and the peer hears nothing.
    const Case cases[] = {
        {"both on", dm, 1, 1, {{"message_id", 40}}, -1, 40, true},
        {"forward only keeps the higher mark", dm, 1, 1, {{"message_id", 30}}, 50, 50, true},
        {"caller off", dm, 0, 1, {{"message_id", 40}}, -1, 40, false},
        {"peer off", dm, 1, 0, {{"message_id", 40}}, -1, 40, false},
        {"any other value is on", dm, 7, 2, {{"message_id", 40}}, -1, 40, true},
        {"unread sets exactly", dm, 1, 1, {{"message_id", 0}, {"unread", true}}, 50, 0, false},
        {"unread false", dm, 1, 1, {{"message_id", 60}, {"unread", false}}, 50, 60, true},
        {"self DM", self, 1, 1, {{"message_id", 40}}, -1, 40, false},
        {"text channel", kGeneralChannel, 1, 1, {{"message_id", 999}}, -1, 999, false},
    };
    for (const auto& c : cases) {
        // The cases share one database, so the marks are cleared and both switches written anew;
        // otherwise a mark of an earlier case would win over a lower one.
        t.exec("DELETE FROM read_states");
        t.exec("UPDATE users SET read_receipts=" + s(c.a_receipts) + " WHERE id=" + s(a));
        t.exec("UPDATE users SET read_receipts=" + s(c.b_receipts) + " WHERE id=" + s(b));
        if (c.stored_before >= 0) {
            t.exec("INSERT INTO read_states VALUES (" + s(a) + ", " + s(c.channel) + ", " +
                   s(c.stored_before) + ")");
        }
        json d = c.d_extra;
        d["channel_id"] = c.channel;
        auto r = t.run(*ca1, &ops_read::ack_channel, d);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        EXPECT_EQ(r->dump(), "{}") << c.what;
        EXPECT_EQ(t.shell("SELECT last_read_id FROM read_states WHERE user_id=" + s(a) +
                          " AND channel_id=" + s(c.channel)),
                  s(c.want_mark) + "\n")
            << c.what;
        // The connection that sent the request gets its answer and no event.
        EXPECT_TRUE(ca1->texts().empty()) << c.what;
        // The mirrored mark is the stored one, which differs from the requested one in the
        // forward-only case.
        const std::string mirror = R"({"ev":"read_state.update","d":{"channel_id":)" +
                                   s(c.channel) + R"(,"message_id":)" + s(c.want_mark) + "}}";
        EXPECT_EQ(ca2->texts(), std::vector<std::string>{mirror}) << c.what;
        std::vector<std::string> peer;
        if (c.dm_read) {
            peer.push_back(R"({"ev":"dm.read","d":{"channel_id":)" + s(c.channel) +
                           R"(,"message_id":)" + s(c.want_mark) + R"(,"user_id":)" + s(a) + "}}");
        }
        EXPECT_EQ(cb1->texts(), peer) << c.what;
        EXPECT_EQ(cb2->texts(), peer) << c.what;
    }
}

TEST(ChannelAck, RequestFaultsAndForeignChannels) {
    TestState t;
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto c = t.add_user("carla");
    auto dm_bc = t.add_dm(b, c);
    t.reload();
    auto ca = t.connect(a);
    struct Case {
        json d;
        ApiError want;
    };
    // unread may be left out but not given as null. The array form takes two or three elements;
    // one is too short and four too long, and the two faults have different texts.
    const Case cases[] = {
        {{{"channel_id", 1}, {"message_id", 5}, {"unread", nullptr}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid type: null, expected a boolean at `unread`")},
        {json::array({1}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 1, expected struct AckReq with 3 elements")},
        {json::array({1, 5, false, 1}),
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid length 4, expected fewer elements in array")},
        {{{"channel_id", dm_bc}, {"message_id", 5}}, error::not_found("Kanal")},
    };
    for (const auto& x : cases) {
        auto r = t.run(*ca, &ops_read::ack_channel, x.d);
        ASSERT_FALSE(r) << x.d.dump();
        EXPECT_EQ(r.error(), x.want) << x.d.dump();
    }
    // No refused request may leave a mark behind.
    EXPECT_EQ(t.count("read_states"), "0\n");
    // The two-element array form; the id need not name a message.
    ASSERT_TRUE(t.run(*ca, &ops_read::ack_channel, json::array({1, 12345})));
    EXPECT_EQ(t.shell("SELECT user_id, channel_id, last_read_id FROM read_states"),
              s(a) + "|1|12345\n");
}

// The setting is off only if a stored user has it at 0. An id without a row reads as true and is
// not an error.
TEST(ReadReceipts, MissingUserCountsAsOn) {
    TestState t;
    auto a = t.add_user("anna");
    t.exec("UPDATE users SET read_receipts=0 WHERE id=" + s(a));
    auto r = t.with([&](db::Sql& c) -> Result<void> {
        EXPECT_EQ(store::read_receipts_enabled(c, a), Result<bool>(false));
        EXPECT_EQ(store::read_receipts_enabled(c, 424242), Result<bool>(true));
        return {};
    });
    EXPECT_TRUE(r);
}

TEST(Typing, ReachesOtherViewersOnly) {
    TestState t;
    // The clock stands at 1,000,000, so the timeout until 2,000,000 set below is still running
    // during the whole test.
    ClockGuard clock(1'000'000);
    auto reader_role = t.add_reader_role();
    auto a = t.add_user("anna");
    auto b = t.add_user("bernd");
    auto reader = t.add_user("leser", reader_role);
    auto outsider = t.add_user("fremd", 0);
    auto timed_out = t.add_user("pause");
    t.exec("UPDATE users SET timeout_until=2000000 WHERE id=" + s(timed_out));
    auto dm = t.add_dm(a, b);
    t.reload();
    auto ca1 = t.connect(a);
    auto ca2 = t.connect(a);
    auto cb = t.connect(b);
    auto cr = t.connect(reader);
    auto co = t.connect(outsider);
    auto ct = t.connect(timed_out);

    auto r = t.run(*ca1, &ops_read::typing, json{{"channel_id", kGeneralChannel}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), "{}");
    // Anna's own clients get nothing, not even the second one. Being in a timeout or having a role
    // that cannot write stops a user from sending the notice, not from receiving it.
    const std::string frame = R"({"ev":"typing","d":{"channel_id":1,"user_id":)" + s(a) + "}}";
    EXPECT_TRUE(ca1->texts().empty());
    EXPECT_TRUE(ca2->texts().empty());
    EXPECT_EQ(cb->texts(), std::vector<std::string>{frame});
    EXPECT_EQ(cr->texts(), std::vector<std::string>{frame});
    EXPECT_EQ(ct->texts(), std::vector<std::string>{frame});
    EXPECT_TRUE(co->texts().empty());

    // Reading without writing, or in a timeout, refuses; a foreign channel is not found.
    for (auto* c : {cr.get(), ct.get()}) {
        auto refused = t.run(*c, &ops_read::typing, json::array({kGeneralChannel}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error::permission_denied());
    }
    // Someone who cannot see the channel gets "not found", while a reader of a visible channel
    // above gets "permission denied".
    auto foreign = t.run(*co, &ops_read::typing, json{{"channel_id", dm}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), error::not_found("Kanal"));
    auto empty = t.run(*co, &ops_read::typing, json::array());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message,
              "Ungültige Anfrage: invalid length 0, expected struct TypingReq with 1 elements");

    // In a conversation the peer hears it, unless either has blocked the other.
    ASSERT_TRUE(t.run(*ca1, &ops_read::typing, json{{"channel_id", dm}}));
    EXPECT_EQ(cb->texts().size(), 1u);
    EXPECT_TRUE(ca2->texts().empty());
    // Tries the block in both directions, bernd against anna and then anna against bernd. The
    // table is emptied first so that one direction is in force at a time.
    for (auto [from, to] : {std::pair{b, a}, std::pair{a, b}}) {
        t.exec("DELETE FROM relationships");
        t.exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + s(from) + ", " +
               s(to) + ", 'blocked')");
        for (auto* c : {ca1.get(), cb.get()}) {
            // A blocked notice is still answered with a plain success, so the sender cannot tell
            // from the answer that it was dropped.
            auto blocked = t.run(*c, &ops_read::typing, json{{"channel_id", dm}});
            ASSERT_TRUE(blocked);
            EXPECT_EQ(blocked->dump(), "{}");
        }
        EXPECT_TRUE(ca1->texts().empty());
        EXPECT_TRUE(ca2->texts().empty());
        EXPECT_TRUE(cb->texts().empty());
    }
}

}  // namespace
}  // namespace kestrum
