// channel.create, channel.update, channel.delete and the category operations over a seeded
// database, read back with the sqlite3 shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/log.hpp"
#include "guild_fixture.hpp"
#include "hub/voice.hpp"
#include "move_between.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::denied;
using testing::err;
using testing::Guild;
using testing::s;

// Answers an unknown id as well as a conversation the caller is not part of, so the refusal does
// not tell the two apart.
const ApiError kKanalFehlt = error::not_found("Kanal");
const ApiError kKategorieFehlt = error::not_found("Kategorie");

// The request goes in as raw JSON, so the tests can pass the object form, the array form and
// malformed values through the same path as a given user.
Result<json> create(Guild& t, std::int64_t who, const json& d) {
    return t.call(who, &ops_guild::create_channel, d);
}
Result<json> update(Guild& t, std::int64_t who, const json& d) {
    return t.call(who, &ops_guild::update_channel, d);
}
Result<json> remove(Guild& t, std::int64_t who, const json& d) {
    return t.call(who, &ops_guild::delete_channel, d);
}

// The seed holds channels 1 and 2, so the first channel created here gets id 3. The text category
// already has one channel at position 0, which makes 1 the next position in that group.
TEST(ChannelCreate, CleansTheNameTakesTheNextPositionOfItsGroupAndAnnounces) {
    Guild t;
    // Throws away what is already queued for the clients, so the sync counts at the end cover the
    // four creations alone.
    t.drain();
    auto text = create(
        t, t.owner,
        {{"kind", "text"}, {"name", "  Neue   Ideen "}, {"category_id", testing::kTextCategory}});
    ASSERT_TRUE(text) << text.error().message;
    // Comparing the whole dump pins every field and default at once. The three inner spaces of a
    // text channel's name become a single hyphen.
    EXPECT_EQ(text->dump(),
              R"({"category_id":1,"id":3,"kind":"text","last_message_id":null,"name":"Neue-Ideen",)"
              R"("position":1,"slowmode":0,"topic":"","user_limit":0})");
    // Same group, other kind: positions are shared; the voice name keeps its spaces.
    auto voice = create(
        t, t.owner, json::array({"voice", " Neue   Ideen ", "Plaudern", testing::kTextCategory}));
    ASSERT_TRUE(voice) << voice.error().message;
    EXPECT_EQ((*voice)["name"], "Neue   Ideen");
    EXPECT_EQ((*voice)["position"], 2);
    EXPECT_EQ((*voice)["topic"], "Plaudern");
    EXPECT_EQ(t.shell("SELECT kind, name, topic, category_id, position FROM channels WHERE id > 2"),
              "text|Neue-Ideen||1|1\nvoice|Neue   Ideen|Plaudern|1|2\n");

    // Without a category only the channels without one count, DM channels never.
    t.add_dm(t.owner, t.member);
    // The moderator may create channels, though updating and deleting them is refused to that role
    // in the tests below. The DM added just before has no category either, yet this channel still
    // starts at position 0.
    auto first = create(t, t.moderator, {{"kind", "text"}, {"name", "lose"}});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["position"], 0);
    EXPECT_EQ((*first)["category_id"], nullptr);
    // Moves the channel away from 0 so that two possible rules give different answers: one past
    // the highest position is 8, while the number of channels in the group would be 1.
    t.exec("UPDATE channels SET position=7 WHERE id=" + s((*first)["id"].get<std::int64_t>()));
    auto next = create(t, t.moderator, {{"kind", "voice"}, {"name", "auch lose"}});
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["position"], 8);

    // The ids jump from 4 to 6 because the DM took 5. The last column is the cleaned name, not the
    // name as it was sent.
    EXPECT_EQ(t.audit_rows(), s(t.owner) + "|channel.create|channel:3|Neue-Ideen\n" + s(t.owner) +
                                  "|channel.create|channel:4|Neue   Ideen\n" + s(t.moderator) +
                                  "|channel.create|channel:6|lose\n" + s(t.moderator) +
                                  "|channel.create|channel:7|auch lose\n");
    // Every connected user hears of each change; a member sees the new channels too.
    auto syncs = t.events(t.member, "guild.sync");
    // Must be an ASSERT: back() on an empty vector would be undefined. The newest sync lists the
    // four new channels beside the two seeded ones, but not DM 5, although this member takes part
    // in it.
    ASSERT_EQ(syncs.size(), 4u);
    std::vector<std::int64_t> seen;
    for (const auto& ch : syncs.back()["channels"]) seen.push_back(ch["id"].get<std::int64_t>());
    // Sorted because the order of the list is not under test here.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7}));
    EXPECT_EQ(t.events(t.owner, "guild.sync").size(), 4u);
}

TEST(ChannelCreate, RefusalsComeInTheirOrderAndStoreNothing) {
    Guild t;
    struct Case {
        std::int64_t who;
        json d;
        ApiError want;
    };
    // Several requests carry two mistakes, and the expected error shows which check runs first.
    // The member's bad kind yields the permission error, and a bad kind beside an empty name
    // yields the kind error. Kinds are case-sensitive, and "dm" cannot be created this way. A
    // topic may be left out, but null is a malformed request.
    const Case cases[] = {
        {t.member, {{"kind", "Text"}, {"name", "x"}}, denied()},
        {t.owner,
         {{"kind", "Text"}, {"name", "x"}},
         err(ErrorKind::Validation, std::string(ops_guild::kKindMessage))},
        {t.owner,
         {{"kind", "TEXT"}, {"name", ""}},
         err(ErrorKind::Validation, std::string(ops_guild::kKindMessage))},
        {t.owner,
         {{"kind", "dm"}, {"name", "x"}},
         err(ErrorKind::Validation, std::string(ops_guild::kKindMessage))},
        {t.owner,
         {{"kind", "text"}, {"name", " "}},
         err(ErrorKind::Validation, "Kanalname: darf nicht leer sein")},
        {t.owner,
         {{"kind", "text"}, {"name", "x"}, {"topic", testing::rep("t", 257)}},
         err(ErrorKind::Validation, "Thema: höchstens 256 Zeichen")},
        {t.owner,
         {{"kind", "text"}, {"name", "x"}, {"topic", "a\nb"}},
         err(ErrorKind::Validation, "Thema: enthält unzulässige Steuerzeichen")},
        {t.owner, {{"kind", "text"}, {"name", "x"}, {"category_id", 99}}, kKategorieFehlt},
        {t.owner,
         {{"kind", "text"}, {"name", "x"}, {"topic", nullptr}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid type: null, expected a string at `topic`")},
    };
    for (const auto& c : cases) {
        auto r = create(t, c.who, c.d);
        ASSERT_FALSE(r) << c.d.dump();
        EXPECT_EQ(r.error(), c.want) << c.d.dump();
    }
    // The array form needs all four elements.
    auto short_array = create(t, t.owner, json::array({"text", "x", ""}));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().kind, ErrorKind::BadRequest);
    // The two channels are the seeded ones, so none of the refusals left a row behind, neither in
    // the channels nor in the audit log.
    EXPECT_EQ(t.count("channels"), "2\n");
    EXPECT_EQ(t.count("audit_log"), "0\n");
}

TEST(ChannelUpdate, AppliesClampsAndBoundsAndKeepsWhatIsNotGiven) {
    Guild t;
    // Written straight into the table as channel 3, with a topic, a category and a position that
    // differ from the defaults, so that a field lost by an update shows up.
    t.exec(
        "INSERT INTO channels (kind, name, topic, category_id, position, created_at) VALUES "
        "('text', 'neu', 'alt', 1, 3, 1)");
    // The row went in without a handler, so the access state in memory has to be loaded again
    // before channel 3 can be updated.
    t.reload();
    const std::int64_t id = 3;
    // Gives last_message_id a value, so the answer below is checked with a number instead of null.
    const auto msg = t.add_message(id, t.owner, "hallo");
    t.drain();

    // The out-of-range position is clamped from -3 to 0, whereas 21600 and 99 are the highest
    // values allowed for the other two; one more is refused, not clamped. Topic and category are
    // not named and have to survive.
    auto r = update(t, t.admin,
                    {{"channel_id", id},
                     {"name", "Neue  Ideen"},
                     {"position", -3},
                     {"slowmode", 21600},
                     {"user_limit", 99}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->dump(), R"({"category_id":1,"id":3,"kind":"text","last_message_id":)" + s(msg) +
                             R"(,"name":"Neue-Ideen","position":0,"slowmode":21600,"topic":"alt",)"
                             R"("user_limit":99})");
    EXPECT_EQ(t.shell("SELECT name, topic, category_id, position, slowmode, user_limit FROM "
                      "channels WHERE id=3"),
              "Neue-Ideen|alt|1|0|21600|99\n");
    // The reload makes the slow mode count at once.
    EXPECT_EQ(t.state->access.read()->channels.at(id).slowmode, 21600);

    // The upper clamp: 20000 becomes 10000. The category is not named and stays 1.
    ASSERT_TRUE(update(t, t.admin, {{"channel_id", id}, {"position", 20000}}));
    EXPECT_EQ(t.shell("SELECT category_id, position FROM channels WHERE id=3"), "1|10000\n");
    // null leaves the category; a missing key keeps it; the array form always names it.
    ASSERT_TRUE(update(t, t.admin, {{"channel_id", id}, {"category_id", nullptr}}));
    // An explicit null takes the channel out of its category, so for this field null and a missing
    // key mean different things.
    EXPECT_EQ(t.shell("SELECT category_id IS NULL FROM channels WHERE id=3"), "1\n");
    // The 2 is the fourth of seven elements, the category. The null in the name's place leaves the
    // name alone, as the check after the last update shows.
    ASSERT_TRUE(
        update(t, t.admin, json::array({id, nullptr, nullptr, 2, nullptr, nullptr, nullptr})));
    EXPECT_EQ(t.shell("SELECT category_id FROM channels WHERE id=3"), "2\n");
    // The topic is trimmed, and the category set by the array form stays because this object does
    // not name it.
    ASSERT_TRUE(update(t, t.admin, {{"channel_id", id}, {"topic", " neu "}}));
    EXPECT_EQ(t.shell("SELECT category_id, topic FROM channels WHERE id=3"), "2|neu\n");

    // Only the id: the unchanged channel, an audit row and a sync all the same.
    t.drain();
    auto same = update(t, t.admin, {{"channel_id", id}});
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["name"], "Neue-Ideen");
    EXPECT_EQ(t.events(t.member, "guild.sync").size(), 1u);
    // One row for each of the six updates so far, the one that changed nothing included. The
    // detail is the channel's name after the update, which has been the same since the first one.
    EXPECT_EQ(t.shell("SELECT count(*) FROM audit_log WHERE action='channel.update' AND "
                      "target='channel:3' AND detail='Neue-Ideen'"),
              "6\n");

    // A voice channel keeps inner spaces on rename.
    auto voice =
        update(t, t.owner, {{"channel_id", testing::kVoiceChannel}, {"name", "Sitz  Ecke"}});
    ASSERT_TRUE(voice);
    EXPECT_EQ((*voice)["name"], "Sitz  Ecke");
}

TEST(ChannelUpdate, RefusalsChangeNothing) {
    Guild t;
    const std::int64_t dm = t.add_dm(t.owner, t.member);
    t.reload();
    // Taken after the DM was added, as whole rows, so that a write to any column of any channel
    // would show in the comparison at the end.
    const std::string before = t.shell("SELECT * FROM channels ORDER BY id");
    struct Case {
        std::int64_t who;
        json d;
        ApiError want;
    };
    // Adds the general channel's id to a request, so a table entry shows just the field that
    // causes the refusal.
    const auto one = [](json extra) {
        extra["channel_id"] = testing::kGeneralChannel;
        return extra;
    };
    // The numbers sit directly outside the allowed ranges: 21601 and -1 for slow mode, 100 and -1
    // for the user limit. A tab as the name is trimmed away and reported as empty.
    const Case cases[] = {
        {t.moderator, one({{"name", "x"}}), denied()},
        {t.admin, {{"channel_id", 99}}, kKanalFehlt},
        {t.admin, one({{"slowmode", 21601}}),
         err(ErrorKind::Validation, "Slow-Mode: 0 bis 6 Stunden")},
        {t.admin, one({{"slowmode", -1}}),
         err(ErrorKind::Validation, "Slow-Mode: 0 bis 6 Stunden")},
        {t.admin, one({{"user_limit", 100}}),
         err(ErrorKind::Validation, "Personenlimit: 0 bis 99")},
        {t.admin, one({{"user_limit", -1}}), err(ErrorKind::Validation, "Personenlimit: 0 bis 99")},
        {t.admin, one({{"name", "\t"}}),
         err(ErrorKind::Validation, "Kanalname: darf nicht leer sein")},
        {t.admin, one({{"category_id", 99}}), kKategorieFehlt},
        // A conversation's member lacks the bit even as an owner; everybody else sees nothing.
        {t.owner, {{"channel_id", dm}, {"name", "x"}}, denied()},
        {t.member, {{"channel_id", dm}, {"name", "x"}}, denied()},
        {t.admin, {{"channel_id", dm}, {"name", "x"}}, kKanalFehlt},
    };
    for (const auto& c : cases) {
        auto r = update(t, c.who, c.d);
        ASSERT_FALSE(r) << c.d.dump();
        EXPECT_EQ(r.error(), c.want) << c.d.dump();
    }
    // Six elements, one short of the seven the array form needs.
    auto short_array =
        update(t, t.admin, json::array({1, nullptr, nullptr, nullptr, nullptr, nullptr}));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(t.shell("SELECT * FROM channels ORDER BY id"), before);
    EXPECT_EQ(t.count("audit_log"), "0\n");
}

// Another manager's change that lands after the handler loaded the channel stays: an update
// writes only what its own request names over what is stored by then.
TEST(ChannelUpdate, KeepsAChangeMadeMeanwhileToAFieldItDoesNotName) {
    struct Case {
        const char* what;
        json d;            // this request, besides the channel id
        std::string move;  // the other manager's write, {} being the channel's id
        std::string want;  // name|topic|position|slowmode afterwards
    };
    // Each case pairs two writes to different columns. If the handler wrote back the whole channel
    // it had loaded, the first case would end with the old name "allgemein" and the second with
    // position 0 instead of 7.
    const Case cases[] = {
        {"slow mode beside a rename",
         {{"slowmode", 10}},
         "UPDATE channels SET name='umbenannt' WHERE id={}",
         "umbenannt|Allgemeiner Austausch|0|10\n"},
        {"topic beside a move",
         {{"topic", "neu"}},
         "UPDATE channels SET position=7 WHERE id={}",
         "allgemein|neu|7|0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new database for each case, so the second one starts from the seeded name, position
        // and slow mode again.
        Guild t;
        const std::int64_t id = testing::kGeneralChannel;
        const std::string before = t.shell("SELECT name FROM channels WHERE id=" + s(id));
        // The second case expects this name unchanged at the end, so the seeded value is checked
        // before anything relies on it.
        ASSERT_EQ(before, "allgemein\n");
        testing::MoveInBetween move("WHERE c.id=?1", testing::with_id(c.move, id), true);
        json d = c.d;
        d["channel_id"] = id;
        auto r = testing::call_with_move(t, move, [&] { return update(t, t.admin, d); });
        // The other write must have run, and run without an error, before the stored values mean
        // anything: had it been skipped, the test would not have exercised the overlap at all.
        ASSERT_TRUE(move.done);
        ASSERT_EQ(move.rc, SQLITE_OK);
        ASSERT_TRUE(r) << r.error().message;
        const std::string stored =
            t.shell("SELECT name, topic, position, slowmode FROM channels WHERE id=" + s(id));
        EXPECT_EQ(stored, c.want);
        // The answer is the channel as stored.
        EXPECT_EQ((*r)["name"].get<std::string>() + "|" + (*r)["topic"].get<std::string>() + "|" +
                      s((*r)["position"].get<std::int64_t>()) + "|" +
                      s((*r)["slowmode"].get<std::int64_t>()) + "\n",
                  c.want);
    }
}

// Calls the database task directly with a channel that was never stored, which skips the handler's
// own lookup. This stands for a channel deleted between that lookup and the write: an update that
// finds no row has to report not found rather than success.
TEST(ChannelUpdate, ChannelGoneBeforeTheWriteIsNotFound) {
    Guild t;
    Channel gone;
    gone.id = 4242;
    gone.kind = "text";
    gone.name = "weg";
    auto r = t.with([&](db::Sql& c) { return ops_guild::update_channel_task(c, gone); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kKanalFehlt);
}

TEST(ChannelDelete, RemovesRowsFilesAndSeatsThenAnnounces) {
    Guild t;
    const std::int64_t ch = t.add_text_channel("weg");
    const std::int64_t keep = testing::kGeneralChannel;
    t.reload();
    const auto m1 = t.add_message(ch, t.owner, "eins");
    t.add_message(keep, t.owner, "bleibt");
    // Three uploads for three situations: one bound to a message in the doomed channel, one
    // uploaded there but never sent, and one in a channel that stays.
    const std::string bound = db::random_hex(16), loose = db::random_hex(16),
                      other = db::random_hex(16);
    for (const auto& [id, msg, channel] :
         {std::tuple{bound, std::optional<std::int64_t>(m1), ch},
          std::tuple{loose, std::optional<std::int64_t>(), ch},
          std::tuple{other, std::optional<std::int64_t>(), keep}}) {
        auto r = t.with([&](db::Sql& c) {
            return c.execute(
                "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, "
                "size, mime, created_at) VALUES (?1, ?2, ?3, ?4, 'f.txt', 1, 'text/plain', 1)",
                id, msg, channel, t.owner);
        });
        ASSERT_TRUE(r);
        // The file is named after the attachment id, which is how the checks below find out
        // whether it is still on disk.
        testing::write_file(t.uploads() / id, "x");
    }
    // One row in each further table that refers to the channel, so the zero counts after the
    // deletion are not true from the start.
    t.exec("INSERT INTO mentions (message_id, user_id, channel_id) VALUES (" + s(m1) + ", " +
           s(t.member) + ", " + s(ch) + ")");
    t.exec("INSERT INTO read_states (user_id, channel_id, last_read_id) VALUES (" + s(t.member) +
           ", " + s(ch) + ", " + s(m1) + ")");
    t.exec("INSERT INTO channel_overrides (channel_id, role_id, allow) VALUES (" + s(ch) +
           ", 3, 2)");
    t.drain();

    auto r = remove(t, t.admin, {{"channel_id", ch}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, json::object());
    for (const char* table :
         {"messages", "attachments", "mentions", "read_states", "channel_overrides"}) {
        EXPECT_EQ(
            t.shell("SELECT count(*) FROM " + std::string(table) + " WHERE channel_id=" + s(ch)),
            "0\n")
            << table;
    }
    EXPECT_EQ(t.shell("SELECT count(*) FROM channels WHERE id=" + s(ch)), "0\n");
    // Only the upload of the other channel is left, which shows that the deletion is limited to
    // this channel's rows.
    EXPECT_EQ(t.shell("SELECT id FROM attachments"), other + "\n");
    EXPECT_FALSE(fs::exists(t.uploads() / bound));
    EXPECT_FALSE(fs::exists(t.uploads() / loose));
    EXPECT_TRUE(fs::exists(t.uploads() / other));
    EXPECT_EQ(t.audit_rows(), s(t.admin) + "|channel.delete|channel:" + s(ch) + "|weg\n");
    auto syncs = t.events(t.member, "guild.sync");
    ASSERT_EQ(syncs.size(), 1u);
    // The sync is built from state that already lacks the channel. Sent before the reload, it
    // would still list it.
    for (const auto& c : syncs[0]["channels"]) EXPECT_NE(c["id"], ch);

    // A repeated deletion is an error, not a silent success.
    auto again = remove(t, t.admin, {{"channel_id", ch}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kKanalFehlt);
}

TEST(ChannelDelete, EmptiesTheVoiceSeatsFirstAndRefusesConversations) {
    Guild t;
    // The member is seated first but joined later, at 20 against 10, so the order expected below
    // follows joined_at and not the order of insertion.
    for (auto [user, joined] : {std::pair{t.member, 20}, std::pair{t.moderator, 10}}) {
        VoiceState seat;
        seat.user_id = user;
        seat.channel_id = testing::kVoiceChannel;
        seat.joined_at = joined;
        t.state->voice->participants[user] = seat;
    }
    // A seat in some other channel, which must outlive the deletion.
    VoiceState elsewhere;
    elsewhere.user_id = t.admin;
    elsewhere.channel_id = 77;
    t.state->voice->participants[t.admin] = elsewhere;
    t.drain();

    ASSERT_TRUE(remove(t, t.owner, json::array({testing::kVoiceChannel})));
    // The owner saw both seats leave, the earlier one first, before the sync.
    std::vector<std::string> seen;
    // Reads the raw frames because their order across event kinds matters here. Any other event
    // would be added to the list as well and break the comparison.
    for (const auto& text : t.clients.at(t.owner)->texts()) {
        auto j = json::parse(text);
        if (j["ev"] == "voice.state") {
            EXPECT_EQ(j["d"]["left"], true);
            seen.push_back("left:" + s(j["d"]["user_id"].get<std::int64_t>()));
        } else {
            seen.push_back(j["ev"].get<std::string>());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"left:" + s(t.moderator), "left:" + s(t.member),
                                              "guild.sync"}));
    // The admin's seat in channel 77 is the one left, so the seats are picked by channel and the
    // map is not simply cleared.
    EXPECT_EQ(t.state->voice->participants.size(), 1u);
    EXPECT_TRUE(t.state->voice->participants.contains(t.admin));

    // Someone in the conversation is told that the right is lacking, while the guild's owner, who
    // is not in it, learns nothing of it. Either way the row stays.
    const std::int64_t dm = t.add_dm(t.member, t.moderator);
    t.reload();
    auto member = remove(t, t.member, {{"channel_id", dm}});
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error(), denied());
    auto other = remove(t, t.owner, {{"channel_id", dm}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), kKanalFehlt);
    EXPECT_EQ(t.shell("SELECT count(*) FROM channels WHERE id=" + s(dm)), "1\n");
}

TEST(ChannelCreate, AStoredChannelIsASuccessEvenWhenTheFollowUpFails) {
    Guild t;
    // A value the access cache cannot read: every reload after the insert fails.
    t.exec("INSERT INTO channel_overrides (channel_id, role_id, allow) VALUES (1, 3, 'x')");
    t.drain();
    log::ScopedCapture capture;
    auto r = create(t, t.owner, {{"kind", "text"}, {"name", "trotzdem"}});
    // Channel 3 is already stored when the follow-up breaks. An error here would tell the caller
    // that nothing had happened.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["name"], "trotzdem");
    EXPECT_EQ(t.shell("SELECT name FROM channels WHERE id=3"), "trotzdem\n");
    // One line for the first failure and one for the retry: there are two attempts, then the
    // follow-up is given up and no sync goes out.
    EXPECT_EQ(capture.find("structure change follow-up failed, retrying").size(), 1u);
    EXPECT_EQ(capture.find("structure change follow-up failed again").size(), 1u);
    EXPECT_TRUE(t.events(t.member, "guild.sync").empty());
}

// ---------------------------------------------------------------------------------------
// Categories

TEST(Categories, CreateTakesTheNextPositionUnclampedUpdateClampsAndMoves) {
    Guild t;
    t.drain();
    auto r = t.call(t.moderator, &ops_guild::create_category, {{"name", " Projekte "}});
    ASSERT_TRUE(r) << r.error().message;
    // The answer holds just the id and the name. The position has to be read from the table: the
    // seeded categories occupy 0 and 1, so this one gets 2.
    EXPECT_EQ(r->dump(), R"({"id":3,"name":"Projekte"})");
    EXPECT_EQ(t.events(t.member, "guild.sync").size(), 1u);
    EXPECT_EQ(t.shell("SELECT position FROM categories WHERE id=3"), "2\n");

    // A large gap shows that the next position is one past the highest, 9001, and not the number
    // of categories.
    t.exec("UPDATE categories SET position=9000 WHERE id=3");
    auto next = t.call(t.owner, &ops_guild::create_category, json::array({testing::rep("k", 64)}));
    ASSERT_TRUE(next);
    EXPECT_EQ(t.shell("SELECT position FROM categories WHERE id=4"), "9001\n");

    // The rounds build on each other, as all of them change category 3. Without a position the
    // category goes to 0: "D" follows a round that stored 5 and still ends at 0. This differs from
    // channel.update, which keeps a position that is not given.
    const std::pair<json, std::string> moves[] = {
        {{{"category_id", 3}, {"name", "A"}, {"position", 12000}}, "A|10000\n"},
        {{{"category_id", 3}, {"name", "B"}, {"position", -1}}, "B|0\n"},
        {{{"category_id", 3}, {"name", "C"}, {"position", 5}}, "C|5\n"},
        {{{"category_id", 3}, {"name", "D"}}, "D|0\n"},
        {json::array({3, "E", 7}), "E|7\n"},
        {json::array({3, "F"}), "F|0\n"},
        {{{"category_id", 3}, {"name", "F"}}, "F|0\n"},  // nothing changes: still a success
    };
    for (const auto& [d, want] : moves) {
        // Drained in every round, so the count of one sync belongs to this update alone.
        t.drain();
        auto u = t.call(t.admin, &ops_guild::update_category, d);
        ASSERT_TRUE(u) << d.dump() << " " << u.error().message;
        EXPECT_EQ(*u, json::object());
        EXPECT_EQ(t.shell("SELECT name, position FROM categories WHERE id=3"), want) << d.dump();
        EXPECT_EQ(t.events(t.member, "guild.sync").size(), 1u);
    }
    // The two creations are the only rows: the seven updates in between write nothing to the audit
    // log.
    EXPECT_EQ(t.audit_rows(), s(t.moderator) + "|category.create|category:3|Projekte\n" +
                                  s(t.owner) + "|category.create|category:4|" +
                                  testing::rep("k", 64) + "\n");
}

TEST(Categories, DeleteLeavesTheChannelsInPlaceAndRefusals) {
    Guild t;
    // A position other than 0, so the check after the deletion can tell a kept position from a
    // reset one.
    t.exec("UPDATE channels SET position=4 WHERE id=1");
    auto r =
        t.call(t.admin, &ops_guild::delete_category, {{"category_id", testing::kTextCategory}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(t.shell("SELECT category_id IS NULL, position FROM channels WHERE id=1"), "1|4\n");
    // Unlike the creation row, the deletion row has an empty detail; the target id is what
    // identifies the category.
    EXPECT_EQ(t.audit_rows(), s(t.admin) + "|category.delete|category:1|\n");

    struct Case {
        std::int64_t who;
        router::Handler op;
        json d;
        ApiError want;
    };
    // Category 1 was deleted above, so the first two requests aim at something that no longer
    // exists. The name of 65 characters is one over the limit that the previous test reaches with
    // 64. A position may be left out, but not be null.
    const Case cases[] = {
        {t.admin, &ops_guild::delete_category, {{"category_id", 1}}, kKategorieFehlt},
        {t.admin,
         &ops_guild::update_category,
         {{"category_id", 1}, {"name", "x"}},
         kKategorieFehlt},
        // Creating channels is not managing them.
        {t.moderator, &ops_guild::update_category, {{"category_id", 2}, {"name", "x"}}, denied()},
        {t.moderator, &ops_guild::delete_category, {{"category_id", 2}}, denied()},
        {t.member, &ops_guild::create_category, {{"name", "x"}}, denied()},
        {t.owner,
         &ops_guild::create_category,
         {{"name", testing::rep("k", 65)}},
         err(ErrorKind::Validation, "Kategoriename: höchstens 64 Zeichen")},
        {t.owner,
         &ops_guild::update_category,
         {{"category_id", 2}, {"name", " "}},
         err(ErrorKind::Validation, "Kategoriename: darf nicht leer sein")},
        {t.owner,
         &ops_guild::update_category,
         {{"category_id", 2}, {"name", "x"}, {"position", nullptr}},
         err(ErrorKind::BadRequest,
             "Ungültige Anfrage: invalid type: null, expected i64 at `position`")},
    };
    for (const auto& c : cases) {
        auto got = t.call(c.who, c.op, c.d);
        ASSERT_FALSE(got) << c.d.dump();
        EXPECT_EQ(got.error(), c.want) << c.d.dump();
    }
    // Category 2 still has its seeded name and position, so no refused request changed it, and no
    // category was added.
    EXPECT_EQ(t.shell("SELECT id, name, position FROM categories"), "2|Sprachkanäle|1\n");
}

}  // namespace
}  // namespace kestrum
