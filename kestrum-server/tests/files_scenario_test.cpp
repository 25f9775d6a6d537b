// The life of attachments end to end on a real server over TLS: uploads and downloads with
// curl, binding, forwarding, editing and deleting over real WebSocket clients, and the
// database file read back with the sqlite3 shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/ops/ops_edit.hpp"
#include "api/ops/ops_forward.hpp"
#include "server.hpp"
#include "server_fixture.hpp"
#include "storage/files.hpp"

namespace kestrum::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What one curl call gave.
struct Http {
    int status = 0;
    std::string headers;  // lower-cased header block
    std::string body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, not a parse
    // error thrown into the test.
    json error() const { return json::parse(body, nullptr, false); }
};

// A signed-in WebSocket client that keeps the events it reads past, with their wire text.
class Client {
  public:
    // The wire text is kept beside the parsed value because nlohmann::json sorts object keys, so
    // the order of keys can only be checked on the text.
    struct Event {
        json value;
        std::string text;
    };

    // Connects and signs in at once. A failure is recorded as an expectation and does not stop the
    // constructor, so the later calls of the test then fail too.
    Client(TestServer& server, const TestUser& user) : ws_(server.port()) {
        EXPECT_TRUE(ws_.connect().upgraded);
        auto hello = ws_.auth(user.token);
        EXPECT_EQ(hello["ok"], true) << hello.dump();
    }
    // Sends one request and returns its answer; the events on the way are kept.
    json call(const std::string& op, const json& d) {
        // Each request of this client gets an id of its own, which the answer must repeat in "re".
        const auto id = next_id_++;
        ws_.send_json({{"id", id}, {"op", op}, {"d", d}});
        // Events can arrive before the answer. Frames with an "ev" key are stored in arrival order
        // for event(); the first frame without one is taken as the answer.
        for (;;) {
            auto r = ws_.receive();
            EXPECT_EQ(r.kind, WsClient::Received::Kind::Text) << op << ": no answer";
            // The null value lets ok() record a failed expectation instead of waiting further.
            if (r.kind != WsClient::Received::Kind::Text) return nullptr;
            auto j = json::parse(r.text, nullptr, false);
            if (j.is_object() && j.contains("ev")) {
                events_.push_back({std::move(j), std::move(r.text)});
                continue;
            }
            EXPECT_EQ(j["re"], id) << r.text;
            return j;
        }
    }
    // `call` that must succeed; its "d".
    json ok(const std::string& op, const json& d) {
        // A refused request is recorded, not thrown, and the result is then null if the answer has
        // no "d". Tests that expect a refusal use call() instead.
        auto a = call(op, d);
        EXPECT_EQ(a["ok"], true) << op << " " << a.dump();
        return a["d"];
    }
    // The first kept or arriving event named `ev` whose "d" passes `match`; empty after 5 s.
    Event event(const std::string& ev, const std::function<bool(const json&)>& match = {}) {
        // One deadline covers the whole wait, so a stream of unrelated events cannot prolong it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            // Searches from the oldest event on, so the earliest match wins. A match is removed,
            // and a second call with the same filter finds the next one.
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (it->value["ev"] == ev && (!match || match(it->value["d"]))) {
                    // Moved out before the erase, which invalidates the iterator.
                    auto found = std::move(*it);
                    events_.erase(it);
                    return found;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The empty event has a null value and an empty text; callers notice it by testing
            // is_object() or by comparing the text.
            if (left.count() <= 0) return {};
            auto r = ws_.receive(left);
            if (r.kind != WsClient::Received::Kind::Text) return {};
            auto j = json::parse(r.text, nullptr, false);
            // Stored without looking at the name; the next pass of the loop examines it, and if it
            // does not match it stays for a later call.
            events_.push_back({std::move(j), std::move(r.text)});
        }
    }

  private:
    WsClient ws_;
    std::vector<Event> events_;
    std::uint64_t next_id_ = 10;
};

// A server with members anna, bernd and carla, a moderator, and a second text channel.
struct World {
    // Members are initialised in the order of their declaration, so the server must stand before
    // the users, the channel and the paths, which are all made from it.
    TestServer server;
    TempDir work;
    TestUser anna = server.add_user("anna");
    TestUser bernd = server.add_user("bernd");
    TestUser carla = server.add_user("carla");
    TestUser mod = server.add_user("mod", "active", kModeratorRole);
    // The channel is inserted straight into the database, past the server's own operations, so the
    // access data must be reloaded before the clients use it. A failed insert throws, as a World
    // without its second channel is of no use.
    std::int64_t second = [this] {
        auto id = server.with_db([](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute(
                "INSERT INTO channels (kind, name, topic, category_id, position, created_at) "
                "VALUES ('text', 'zweiter', '', 1, 1, 1)"));
            return c.last_insert_rowid();
        });
        if (!id) throw std::runtime_error(id.error().message);
        server.reload_access();
        return *id;
    }();
    fs::path uploads = server.uploads();
    fs::path database = server.db_file();

    std::string base() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

    // One curl request over HTTPS, the header block lower-cased.
    Http curl(const std::string& args) {
        auto r = server.curl(args);
        Http out{r.status, std::move(r.headers), std::move(r.body)};
        // Values are lowered as well as names, so expected header text must be written in lower
        // case throughout, such as utf-8 in the content disposition.
        for (auto& ch : out.headers) ch = static_cast<char>(std::tolower(ch));
        return out;
    }
    Http upload(const TestUser& user, std::int64_t channel, const std::string& encoded_name,
                const fs::path& file) {
        // --data-binary sends the file unchanged, where plain -d would strip line breaks. The name
        // goes into the query as it is, so the caller must have percent-encoded it.
        return curl("-X POST --data-binary @" + file.string() + " -H 'Authorization: Bearer " +
                    user.token + "' '" + base() + "/api/v1/files?channel_id=" + s(channel) +
                    "&filename=" + encoded_name + "'");
    }
    Http download(const TestUser& user, const std::string& id) {
        return curl("-H 'Authorization: Bearer " + user.token + "' '" + base() + "/api/v1/files/" +
                    id + "'");
    }

    // The sqlite3 shell on the server's database file; its standard output.
    std::string sql(const std::string& query) { return sqlite_shell(database, query); }

    // The file names in the uploads folder (avatars folder left out).
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(uploads)) {
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        }
        // Sorted because directory order is unspecified and the tests compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Keeps the order of the message, which the tests compare with the order of the uploads.
std::vector<std::string> attachment_ids(const json& message) {
    std::vector<std::string> out;
    for (const auto& a : message["attachments"]) out.push_back(a["id"].get<std::string>());
    return out;
}

// Keeps the order of the server's answer; a test that does not care about it sorts the result
// itself.
std::vector<std::int64_t> message_ids(const json& list) {
    std::vector<std::int64_t> out;
    for (const auto& m : list["messages"]) out.push_back(m["id"].get<std::int64_t>());
    return out;
}

// Builds the inside of an SQL IN list: a and b become 'a','b', and an empty input gives an empty
// string. The ids are not escaped, so they must hold no quote.
std::string quoted_list(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "'" : ",'") + id + "'";
    return out;
}

// The steps build on one another and cannot be reordered: three files become nine through two
// forwards, and six remain after the original is deleted. Most steps are checked from several
// sides: the answer, the events at other clients, the database rows and the files on disk.
TEST(FilesScenario, UploadBindForwardEditDeleteAndDownloadTheCopies) {
    World w;
    Client a(w.server, w.anna);
    Client b(w.server, w.bernd);
    Client c(w.server, w.carla);
    Client m(w.server, w.mod);

    // ---- anna uploads three files over HTTPS and sends them bound to one message ----
    struct Upload {
        std::string name;     // as the server stores it
        std::string encoded;  // in the query string
        std::string bytes;
        std::string mime;
    };
    // The explicit length takes exactly the eight signature bytes. The filler after them runs
    // through the values 0 to 250, including zero bytes and line breaks, so any treatment as text
    // would show up in the comparisons. The file has 10008 bytes.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 10000; ++i) png.push_back(static_cast<char>(i * 7 % 251));
    // Only the three leading letters are an MP3 tag; the rest cycles through all 256 byte values.
    std::string mp3 = "ID3";
    for (int i = 0; i < 3000; ++i) mp3.push_back(static_cast<char>(i % 256));
    std::string text;
    for (int i = 0; i < 50; ++i) text += "Apfelkuchen: Mehl, Zucker, Äpfel\n";
    // The third entry covers two things: a name with spaces and an umlaut, where ü is sent as its
    // two UTF-8 bytes %C3%BC, and a text file that must be reported as application/octet-stream
    // rather than as text.
    const std::vector<Upload> uploads = {
        {"bild.png", "bild.png", png, "image/png"},
        {"lied.mp3", "lied.mp3", mp3, "audio/mpeg"},
        {"Notiz über Kuchen.txt", "Notiz%20%C3%BCber%20Kuchen.txt", text,
         "application/octet-stream"},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        const auto& u = uploads[i];
        const auto file = w.work.path() / ("upload-" + std::to_string(i));
        write_file(file, u.bytes);
        auto r = w.upload(w.anna, kGeneralChannel, u.encoded, file);
        ASSERT_EQ(r.status, 200) << r.body;
        auto j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j["filename"], u.name) << r.body;
        EXPECT_EQ(j["mime"], u.mime) << r.body;
        EXPECT_EQ(j["size"], u.bytes.size()) << r.body;
        ids.push_back(j["id"].get<std::string>());
        // The id is also the file's name in the uploads folder, and the content is stored without
        // any change.
        EXPECT_EQ(read_file(w.uploads / ids.back()), u.bytes);
    }
    // A sorted copy, because stored() is sorted while ids must keep the upload order for the
    // checks further down.
    auto sorted_ids = ids;
    std::sort(sorted_ids.begin(), sorted_ids.end());
    EXPECT_EQ(w.stored(), sorted_ids);
    // An upload that belongs to no message yet has a NULL message_id. The shell ends its output
    // with a line break, hence the one in the expected text.
    EXPECT_EQ(w.sql("SELECT count(*) FROM attachments WHERE message_id IS NULL AND uploader_id=" +
                    s(w.anna.id) + " AND channel_id=1"),
              "3\n");
    // Unbound, the files are anna's alone.
    auto early = w.download(w.bernd, ids[0]);
    // The answer is 404 and not 403, so it does not tell bernd that the file exists.
    EXPECT_EQ(early.status, 404);
    EXPECT_EQ(early.error()["error"]["msg"], "Datei nicht gefunden") << early.body;

    auto sent = a.ok("message.send", {{"channel_id", kGeneralChannel},
                                      {"content", "Drei Dateien mit Apfelkuchen für @bernd"},
                                      {"attachments", ids}});
    const auto original = sent["id"].get<std::int64_t>();
    EXPECT_EQ(attachment_ids(sent), ids);
    // The @bernd in the text is resolved to his user id.
    EXPECT_EQ(sent["mentions"], json::array({w.bernd.id}));
    auto created =
        b.event("message.created", [&](const json& d) { return d["message"]["id"] == original; });
    ASSERT_TRUE(created.value.is_object());
    EXPECT_EQ(attachment_ids(created.value["d"]["message"]), ids);
    // Uploads made in quick succession can share a created_at; rowid then settles the order.
    EXPECT_EQ(w.sql("SELECT id FROM attachments WHERE message_id=" + s(original) +
                    " ORDER BY created_at, rowid"),
              ids[0] + "\n" + ids[1] + "\n" + ids[2] + "\n");

    // bernd downloads the picture with curl: the stored bytes and the safe headers.
    auto got = w.download(w.bernd, ids[0]);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, png);
    EXPECT_NE(got.headers.find("content-type: image/png\r\n"), std::string::npos) << got.headers;
    EXPECT_NE(got.headers.find("content-length: " + s(static_cast<std::int64_t>(png.size()))),
              std::string::npos);
    EXPECT_NE(got.headers.find("content-disposition: inline; filename*=utf-8''bild.png\r\n"),
              std::string::npos)
        << got.headers;
    EXPECT_NE(got.headers.find("x-content-type-options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(got.headers.find("cache-control: private, max-age=31536000, immutable\r\n"),
              std::string::npos);

    // ---- bernd forwards it into the second channel; carla forwards the forward ----
    auto fwd = b.ok("message.forward", {{"message_id", original}, {"channel_id", w.second}});
    const auto copy = fwd["id"].get<std::int64_t>();
    EXPECT_EQ(fwd["channel_id"], w.second);
    EXPECT_EQ(fwd["author_id"], w.bernd.id);
    EXPECT_EQ(fwd["forwarded_from"], w.anna.id);
    EXPECT_EQ(fwd["content"], "Drei Dateien mit Apfelkuchen für @bernd");
    // The copied text still contains @bernd, but a forward mentions nobody.
    EXPECT_EQ(fwd["mentions"], json::array());
    const auto copy_ids = attachment_ids(fwd);
    ASSERT_EQ(copy_ids.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fwd["attachments"][i]["filename"], uploads[i].name);
        EXPECT_EQ(fwd["attachments"][i]["mime"], uploads[i].mime);
        EXPECT_EQ(read_file(w.uploads / copy_ids[i]), uploads[i].bytes);
    }
    auto heard =
        a.event("message.created", [&](const json& d) { return d["message"]["id"] == copy; });
    ASSERT_TRUE(heard.value.is_object());
    EXPECT_EQ(heard.value["d"]["nonce"], nullptr);
    // Equal minimum and maximum show that all rows have the same uploader, and the excluded ids
    // show that none of the original attachments was moved to the copy.
    EXPECT_EQ(w.sql("SELECT count(DISTINCT id), min(uploader_id), max(uploader_id), "
                    "min(channel_id) FROM attachments WHERE message_id=" +
                    s(copy) + " AND id NOT IN (" + quoted_list(ids) + ")"),
              "3|" + s(w.bernd.id) + "|" + s(w.bernd.id) + "|" + s(w.second) + "\n");
    EXPECT_EQ(
        w.sql("SELECT author_id, forwarded_from, channel_id FROM messages WHERE id=" + s(copy)),
        s(w.bernd.id) + "|" + s(w.anna.id) + "|" + s(w.second) + "\n");

    auto again = c.ok("message.forward", {{"message_id", copy}, {"channel_id", w.second}});
    const auto copy2 = again["id"].get<std::int64_t>();
    EXPECT_EQ(again["author_id"], w.carla.id);
    // Forwarding a forward still names anna, who wrote the text, and not bernd, whose message was
    // forwarded.
    EXPECT_EQ(again["forwarded_from"], w.anna.id);
    const auto copy2_ids = attachment_ids(again);
    std::set<std::string> all(ids.begin(), ids.end());
    all.insert(copy_ids.begin(), copy_ids.end());
    all.insert(copy2_ids.begin(), copy2_ids.end());
    // Three originals and two sets of three copies make nine distinct ids. The set iterates in
    // sorted order, so it can be compared with stored() directly.
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(w.stored(), std::vector<std::string>(all.begin(), all.end()));

    // ---- anna edits the text ----
    auto edited = a.ok(
        "message.edit",
        {{"message_id", original}, {"content", "  Drei Dateien mit Birnenkuchen für @carla "}});
    // The spaces around the new text are trimmed, and the mentions are worked out anew: carla
    // replaces bernd.
    EXPECT_EQ(edited["content"], "Drei Dateien mit Birnenkuchen für @carla");
    EXPECT_EQ(edited["mentions"], json::array({w.carla.id}));
    ASSERT_TRUE(edited["edited_at"].is_number_integer()) << edited.dump();
    // An edit leaves the attachments bound, in the same order.
    EXPECT_EQ(attachment_ids(edited), ids);
    for (Client* x : {&b, &c}) {
        auto upd = x->event("message.updated", [&](const json& d) { return d["id"] == original; });
        ASSERT_TRUE(upd.value.is_object());
        // The updated frame writes the record in field order, "id" first.
        EXPECT_EQ(upd.text.rfind(R"({"ev":"message.updated","d":{"id":)" + s(original) + ",", 0),
                  0u)
            << upd.text;
        EXPECT_EQ(upd.value["d"]["content"], "Drei Dateien mit Birnenkuchen für @carla");
        EXPECT_EQ(upd.value["d"]["edited_at"], edited["edited_at"]);
    }
    // Only carla's row is left, so the edit replaced the stored mentions instead of adding to
    // them.
    EXPECT_EQ(w.sql("SELECT user_id FROM mentions WHERE message_id=" + s(original)),
              s(w.carla.id) + "\n");
    EXPECT_EQ(w.sql("SELECT edited_at FROM messages WHERE id=" + s(original)),
              s(edited["edited_at"].get<std::int64_t>()) + "\n");
    // The copies keep the old word; the original is found only by the new one.
    auto old_word = b.ok("message.search", {{"query", "Apfelkuchen"}});
    auto old_ids = message_ids(old_word);
    // The order of the hits is not under test. After sorting, copy stands before copy2 because it
    // was created first and has the smaller id.
    std::sort(old_ids.begin(), old_ids.end());
    EXPECT_EQ(old_ids, (std::vector<std::int64_t>{copy, copy2})) << old_word.dump();
    auto new_word = b.ok("message.search", {{"query", "Birnenkuchen"}});
    EXPECT_EQ(message_ids(new_word), std::vector<std::int64_t>{original}) << new_word.dump();

    // ---- the moderator deletes the original with its reactions, and a poll ----
    auto reply =
        b.ok("message.send",
             {{"channel_id", kGeneralChannel}, {"content", "Lecker!"}, {"reply_to", original}});
    const auto reply_id = reply["id"].get<std::int64_t>();
    EXPECT_EQ(reply["reply_preview"]["id"], original);
    b.ok("reaction.add", {{"message_id", original}, {"emoji", "👍"}});
    c.ok("reaction.add", {{"message_id", original}, {"emoji", "🎉"}});
    auto poll = a.ok("poll.create", {{"channel_id", kGeneralChannel},
                                     {"question", "Welcher Kuchen?"},
                                     {"options", {"Apfel", "Birne"}}});
    const auto poll_id = poll["id"].get<std::int64_t>();
    // Options are chosen by position counted from zero: 1 is Birne and 0 is Apfel.
    b.ok("poll.vote", {{"message_id", poll_id}, {"options", {1}}});
    c.ok("poll.vote", {{"message_id", poll_id}, {"options", {0}}});
    // Shows that the rows exist beforehand; without this, the zeros after the deletions would
    // prove nothing.
    EXPECT_EQ(w.sql("SELECT (SELECT count(*) FROM reactions WHERE message_id=" + s(original) +
                    "), (SELECT count(*) FROM polls WHERE message_id=" + s(poll_id) +
                    "), (SELECT count(*) FROM poll_votes WHERE message_id=" + s(poll_id) + ")"),
              "2|1|2\n");

    // The message is anna's, so this goes through only because of the moderator's role.
    auto del = m.ok("message.delete", {{"message_id", original}});
    EXPECT_EQ(del, json::object());
    // Every viewer hears of it, with the keys in the order channel_id, id.
    const std::string deleted =
        R"({"ev":"message.deleted","d":{"channel_id":1,"id":)" + s(original) + "}}";
    // The moderator is in the list too: the one who deletes also gets the event. If it never
    // arrives, the text is empty and the comparison fails.
    for (Client* x : {&a, &b, &c, &m}) {
        EXPECT_EQ(
            x->event("message.deleted", [&](const json& d) { return d["id"] == original; }).text,
            deleted);
    }
    // The argument may also be an array, whose first element then stands for message_id.
    EXPECT_EQ(m.ok("message.delete", json::array({poll_id})), json::object());

    const std::string gone = s(original);
    // One count for each table that held something of the two messages. The last one asks the
    // full-text index, which has to forget the edited text along with the message.
    EXPECT_EQ(w.sql("SELECT (SELECT count(*) FROM messages WHERE id IN (" + gone + "," +
                    s(poll_id) + ")), (SELECT count(*) FROM attachments WHERE id IN (" +
                    quoted_list(ids) + ") OR message_id=" + gone +
                    "), (SELECT count(*) FROM reactions WHERE message_id=" + gone +
                    "), (SELECT count(*) FROM mentions WHERE message_id=" + gone +
                    "), (SELECT count(*) FROM polls WHERE message_id=" + s(poll_id) +
                    "), (SELECT count(*) FROM poll_votes WHERE message_id=" + s(poll_id) +
                    "), (SELECT count(*) FROM messages_fts WHERE messages_fts MATCH "
                    "'Birnenkuchen')"),
              "0|0|0|0|0|0|0\n");
    for (const auto& id : ids) EXPECT_FALSE(fs::exists(w.uploads / id)) << id;
    // Nine files less the three originals; the copies of both forwards stay.
    EXPECT_EQ(w.stored().size(), 6u);
    // The reply keeps its reference, now without a preview.
    EXPECT_EQ(w.sql("SELECT reply_to FROM messages WHERE id=" + s(reply_id)), gone + "\n");
    auto history = b.ok("message.history", {{"channel_id", kGeneralChannel}});
    // Without this flag the loop would pass silently if the reply were missing from the history.
    bool seen_reply = false;
    for (const auto& msg : history["messages"]) {
        if (msg["id"] != reply_id) continue;
        seen_reply = true;
        EXPECT_EQ(msg["reply_to"], original);
        EXPECT_EQ(msg["reply_preview"], nullptr);
    }
    EXPECT_TRUE(seen_reply) << history.dump();
    // The audit rows are written in the background.
    const std::string audit = s(w.mod.id) + "|message.delete|message:" + gone +
                              "|author:" + s(w.anna.id) + " channel:1\n" + s(w.mod.id) +
                              "|message.delete|message:" + s(poll_id) + "|author:" + s(w.anna.id) +
                              " channel:1\n";
    const std::string audit_query =
        "SELECT actor_id, action, target, detail FROM audit_log ORDER BY id";
    // Repeats the query until the rows match; comparing once could run ahead of the background
    // write.
    EXPECT_TRUE(eventually([&] { return w.sql(audit_query) == audit; })) << w.sql(audit_query);

    // The originals are gone for everyone; every forwarded copy still downloads whole.
    for (const auto& id : ids) {
        // Even anna, who uploaded them, gets a 404 now.
        auto r = w.download(w.anna, id);
        EXPECT_EQ(r.status, 404) << id;
        EXPECT_EQ(r.error()["error"]["code"], "NOT_FOUND") << r.body;
    }
    for (const auto* list : {&copy_ids, &copy2_ids}) {
        for (std::size_t i = 0; i < 3; ++i) {
            // It is anna who downloads here, neither bernd nor carla, so access follows the
            // channel of the copy and not its uploader.
            auto r = w.download(w.anna, (*list)[i]);
            ASSERT_EQ(r.status, 200) << (*list)[i] << " " << r.body;
            EXPECT_EQ(r.body, uploads[i].bytes) << (*list)[i];
        }
    }
}

// Closes the database under a running server and checks that requests are answered with one and
// the same error and that the uploads folder does not change. All uploads and the message must be
// made first, since they need the open database.
TEST(FilesScenario, DatabaseClosedAnswersEveryOperationAndLeavesNoFile) {
    World w;
    Client a(w.server, w.anna);
    Client b(w.server, w.bernd);
    const auto file = w.work.path() / "notiz.txt";
    write_file(file, "Einkaufsliste");
    auto first = w.upload(w.anna, kGeneralChannel, "notiz.txt", file);
    ASSERT_EQ(first.status, 200) << first.body;
    const auto bound = json::parse(first.body)["id"].get<std::string>();
    auto second = w.upload(w.anna, kGeneralChannel, "zweite.txt", file);
    ASSERT_EQ(second.status, 200) << second.body;
    // Left out of the message on purpose: the last case needs an upload that could still be bound.
    const auto unbound = json::parse(second.body)["id"].get<std::string>();
    auto sent = a.ok(
        "message.send",
        {{"channel_id", kGeneralChannel}, {"content", "mit Anhang"}, {"attachments", {bound}}});
    const auto message = sent["id"].get<std::int64_t>();
    const auto before = w.stored();
    ASSERT_EQ(before.size(), 2u);

    w.server.state().db.close();
    // The code is the general INTERNAL, but the message names the closed database instead of using
    // the generic text.
    const json closed = {{"code", "INTERNAL"}, {"msg", "Datenbank ist geschlossen"}};
    struct Case {
        const char* what;
        Client* client;
        std::string op;
        json d;
    };
    // Each request is well formed and meant to pass on an open database, so that the refusal comes
    // from the closed one and not from a check of its arguments.
    const Case cases[] = {
        {"edit", &a, "message.edit", {{"message_id", message}, {"content", "neu"}}},
        {"delete", &a, "message.delete", {{"message_id", message}}},
        {"forward", &b, "message.forward", {{"message_id", message}, {"channel_id", w.second}}},
        {"send binding an upload",
         &a,
         "message.send",
         {{"channel_id", kGeneralChannel}, {"content", "x"}, {"attachments", {unbound}}}},
    };
    for (const auto& c : cases) {
        auto r = c.client->call(c.op, c.d);
        EXPECT_EQ(r["ok"], false) << c.what;
        EXPECT_EQ(r["err"], closed) << c.what << " " << r.dump();
    }
    // Over HTTPS the session check itself meets the closed database.
    auto up = w.upload(w.anna, kGeneralChannel, "dritte.txt", file);
    EXPECT_EQ(up.status, 500);
    EXPECT_EQ(up.error()["error"], closed) << up.body;
    // This file is bound and still on disk, yet the download fails before any of it is sent.
    auto down = w.download(w.anna, bound);
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(down.error()["error"], closed) << down.body;
    // Comparing the names and not just the count shows that the refused upload left nothing behind
    // and that the refused delete removed nothing.
    EXPECT_EQ(w.stored(), before);
}

// Removes the copy hook when the test ends, however it ends.
struct CopyHookGuard {
    // An empty function takes the hook out. The hook set below refers to local variables of the
    // test, so it must not stay in place for later tests.
    ~CopyHookGuard() { files::set_copy_hook_for_testing({}); }
};

// Each case arranges one reason for refusal, tries the same forward, compares the error, undoes
// the arrangement and checks that rows and files are as before. A forward that passes at the end
// shows that the refusals came from the arranged reasons.
TEST(FilesScenario, RefusedForwardsCopyNothing) {
    World w;
    // Declared after the world and so destroyed before it: the hook is gone before the server it
    // looks at.
    CopyHookGuard hook_guard;
    Client a(w.server, w.anna);
    Client b(w.server, w.bernd);
    std::vector<std::string> ids;
    // Different sizes that add up to 6000 bytes, the figure used in the quota sums below.
    for (std::size_t size : {1000, 2000, 3000}) {
        const auto file = w.work.path() / ("datei-" + std::to_string(size));
        write_file(file, std::string(size, 'x'));
        auto r = w.upload(w.anna, kGeneralChannel, "datei.bin", file);
        ASSERT_EQ(r.status, 200) << r.body;
        ids.push_back(json::parse(r.body)["id"].get<std::string>());
    }
    auto sent =
        a.ok("message.send",
             {{"channel_id", kGeneralChannel}, {"content", "drei Dateien"}, {"attachments", ids}});
    const auto source = sent["id"].get<std::int64_t>();
    const auto files_before = w.stored();
    const std::string rows_query =
        "SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM attachments)";
    // A failed ASSERT inside this lambda leaves only the lambda; the test itself goes on with the
    // failure recorded.
    auto set = [&](std::function<void(ServerSettings&)> edit) {
        auto r = w.server.runtime().await(lib::update_settings(w.server.state(), std::move(edit)));
        ASSERT_TRUE(r) << r.error().message;
    };
    // Uses the 6000 bytes of the source and of its copies against a quota of 1 MiB.
    const std::string filler(32, 'f');
    // Adds a row that claims a size without any file behind it, so the storage limit is evidently
    // reckoned from the table and not from the disk. The fixed id makes a second call replace the
    // row instead of adding another.
    auto fill = [&](std::int64_t size) {
        auto r = w.server.with_db([&](db::Sql& c) {
            return c.execute(
                "INSERT OR REPLACE INTO attachments (id, channel_id, uploader_id, filename, size, "
                "mime, created_at) VALUES (?1, 1, ?2, 'platz', ?3, 'x', 1)",
                filler, w.anna.id, size);
        });
        ASSERT_TRUE(r) << r.error().message;
    };
    const auto third = w.uploads / ids[2];
    std::vector<std::size_t> made;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        json want;
    };
    const Case cases[] = {
        {"uploads switched off",
         [&] { set([](ServerSettings& s) { s.uploads_enabled = false; }); },
         [&] { set([](ServerSettings& s) { s.uploads_enabled = true; }); },
         {{"code", "UPLOADS_DISABLED"},
          {"msg", "Dateiuploads sind auf diesem Server deaktiviert"}}},
        {"one byte past the storage limit",
         [&] {
             set([](ServerSettings& s) { s.max_storage_mb = 1; });
             // The row claims 1036577 bytes. With 6000 for the sources and 6000 for the copies
             // that makes 1048577, one more than the 1048576 allowed.
             fill(1048576 - 6000 - 6000 + 1);
         },
         [&] { set([](ServerSettings& s) { s.max_storage_mb = 2048; }); },
         {{"code", "STORAGE_FULL"}, {"msg", "Speicherplatz des Servers ist erschöpft"}}},
        {"disk full at the third copy",
         [&] {
             // Counts the copies on disk each time the copy routine reaches a new file.
             files::set_copy_hook_for_testing([&](std::size_t i) {
                 // New files since the test's uploads, including the one the copy routine has just
                 // begun.
                 made.push_back(w.stored().size() - files_before.size());
                 // The index counts from zero, so 2 is the third copy. An empty error code lets
                 // the copying go on.
                 return i == 2 ? std::make_error_code(std::errc::no_space_on_device)
                               : std::error_code{};
             });
         },
         [&] { files::set_copy_hook_for_testing({}); },
         {{"code", "STORAGE_FULL"}, {"msg", "Kein Speicherplatz verfügbar"}}},
        {"third source gone from the disk",
         [&] { fs::rename(third, w.work.path() / "beiseite"); },
         [&] { fs::rename(w.work.path() / "beiseite", third); },
         {{"code", "NOT_FOUND"}, {"msg", "Anhang nicht gefunden"}}},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Counted after the arrangement, because the storage case adds its filler row there.
        const auto rows = w.sql(rows_query);
        // Emptied so that counts from an earlier case are not checked again.
        made.clear();
        auto r = b.call("message.forward", {{"message_id", source}, {"channel_id", w.second}});
        EXPECT_EQ(r["ok"], false) << c.what;
        EXPECT_EQ(r["err"], c.want) << c.what << " " << r.dump();
        // Filled only in the case that sets the hook; in the others it stays empty and there is
        // nothing to compare.
        if (!made.empty()) {
            // Two copies were whole on disk and the third begun when it failed.
            EXPECT_EQ(made, (std::vector<std::size_t>{1, 2, 3})) << c.what;
        }
        // Must come before the file count, since one case has moved a source out of the folder and
        // only this brings it back.
        c.undo();
        EXPECT_EQ(w.sql(rows_query), rows) << c.what;
        EXPECT_EQ(w.stored().size(), files_before.size()) << c.what;
    }
    // The loop compared only the number of files; this compares the names, so a source replaced by
    // a copy would be noticed.
    EXPECT_EQ(w.stored(), files_before);

    // Exactly at the limit the forward passes, and it is the first one anna hears of.
    set([](ServerSettings& s) { s.max_storage_mb = 1; });
    // Replaces the filler row with one of 1036576 bytes. With the sources and the copies that is
    // exactly 1048576, so the limit itself is still allowed.
    fill(1048576 - 6000 - 6000);
    auto fwd = b.ok("message.forward", {{"message_id", source}, {"channel_id", w.second}});
    ASSERT_TRUE(fwd.is_object());
    EXPECT_EQ(w.stored().size(), files_before.size() + 3);
    // event() returns the oldest match. Had a refused forward been announced, that event would
    // come first and its id would differ from the one just created.
    auto heard = a.event("message.created",
                         [&](const json& d) { return d["message"]["channel_id"] == w.second; });
    EXPECT_EQ(heard.value["d"]["message"]["id"], fwd["id"]) << heard.text;
}

}  // namespace
}  // namespace kestrum::testing
