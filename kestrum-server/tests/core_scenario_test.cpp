// Scenarios of the HTTP front door and the message core over real clients: registrations with
// curl while members watch on real TLS WebSockets, the access-cache reload after a registration
// when the database refuses it, and one message sent, refused, bound, cut and edited between
// two users.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "server.hpp"
#include "server_fixture.hpp"

namespace kestrum::testing {
namespace {

using json = nlohmann::json;
using Kind = WsClient::Received::Kind;

// The message scenario also writes this id as a literal 1 in its expected rows and in
// updated_prefix, so a change here has to be made there too.
constexpr std::int64_t kGeneral = 1;  // the seeded text channel
constexpr std::int64_t kAdministratorRole = 1;

// Copies the current settings, changes the mode alone and puts the whole copy back, so the other
// settings keep their values. It acts on the running server, which lets one scenario switch modes
// between two requests.
void set_mode(TestServer& server, RegistrationMode mode) {
    auto s = lib::settings_snapshot(server.state());
    s.registration_mode = mode;
    lib::replace_settings(server.state(), s);
}

// A status of 0 means that no HTTP status could be read from curl's output. The body is null if
// the output had no newline at all, and a discarded JSON value if the text was not JSON.
struct CurlReply {
    int status = 0;
    json body;
};

// POST of a JSON body with curl over HTTPS (certificate not checked).
CurlReply curl_post(TestServer& server, const std::string& path, const json& body) {
    // Gives each call its own body file, also when a scenario posts several times into the same
    // server folder.
    static std::atomic<int> counter{0};
    auto file = server.dir().path() / ("body-" + std::to_string(counter++) + ".json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before curl reads it.
    std::ofstream(file) << body.dump();
    // The body goes through a file so that its quotes need no shell escaping. The -w format adds a
    // newline and the status after the body, so {"pending":true} with status 200 comes out as
    // {"pending":true}, a newline and 200.
    auto out = run_command(
        "curl -k -s --max-time 20 -w '\\n%{http_code}' -X POST "
        "-H 'Content-Type: application/json' --data-binary @'" +
        file.string() + "' https://127.0.0.1:" + std::to_string(server.port()) + path);
    CurlReply r;
    // The last newline is the one from the -w format, so newlines inside the body do not disturb
    // the split.
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = json::parse(out.substr(0, nl), nullptr, false);
    return r;
}

// The next event named `ev` on the socket (other frames are passed over); null when none came.
json next_event(WsClient& c, const std::string& ev) {
    // Frames passed over are gone for good, so callers have to ask for events in the order they
    // arrive. Any frame kind other than text, a timeout included, ends the search.
    for (;;) {
        auto r = c.receive();
        if (r.kind != Kind::Text) return nullptr;
        auto j = json::parse(r.text, nullptr, false);
        // value() throws on anything but an object, so is_object() has to be tested first.
        if (j.is_object() && j.value("ev", "") == ev) return j;
    }
}

// Raw frames up to and including the answer to request `id`.
std::vector<std::string> frames_until_answer(WsClient& c, int id) {
    // The frames stay unparsed because callers check the order of keys in the text, which parsing
    // into json loses. On success the answer is the last element; without one the test is marked
    // failed and the list holds whatever came before.
    std::vector<std::string> out;
    for (;;) {
        auto r = c.receive();
        if (r.kind != Kind::Text) {
            ADD_FAILURE() << "no answer to " << id;
            return out;
        }
        out.push_back(r.text);
        auto j = json::parse(r.text, nullptr, false);
        if (j.is_object() && j.contains("re") && j["re"] == id) return out;
    }
}

// ----------------------------------------------------------------------------------------
// Registration seen by members on open WebSockets

TEST(CoreScenario, RegistrationsOverHttpsReachOpenWebSockets) {
    TestServer server;
    auto alice = server.add_user("alice");
    // Opened before the first registration, so that the events of all of them reach this socket.
    auto watcher = authed(server, alice.token);
    const auto setup_file = server.dir().path() / "setup-code.txt";
    std::string code;
    // Read before the owner registers, since that registration removes the file.
    std::ifstream(setup_file) >> code;
    ASSERT_FALSE(code.empty());

    // The owner set-up code works in mode closed; the file is gone afterwards.
    set_mode(server, RegistrationMode::Closed);
    auto owner = curl_post(server, "/api/v1/auth/register",
                           {{"username", "chefin"}, {"password", "passwort123"}, {"invite", code}});
    ASSERT_EQ(owner.status, 200) << owner.body.dump();
    EXPECT_EQ(owner.body["user"]["is_owner"], true);
    EXPECT_FALSE(std::filesystem::exists(setup_file));
    auto seen = next_event(watcher, "member.updated");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["d"]["username"], "chefin");
    EXPECT_EQ(seen["d"]["is_owner"], true);
    // Compares the whole array, so an additional role on the owner would fail as well.
    EXPECT_EQ(seen["d"]["roles"], json::array({kAdministratorRole}));

    // A pending account tells nobody: the next event the watcher sees is the open one's.
    set_mode(server, RegistrationMode::Approval);
    auto pending = curl_post(server, "/api/v1/auth/register",
                             {{"username", "wartend"}, {"password", "passwort123"}});
    ASSERT_EQ(pending.status, 200) << pending.body.dump();
    EXPECT_EQ(pending.body["pending"], true);
    EXPECT_FALSE(pending.body.contains("token"));

    set_mode(server, RegistrationMode::Open);
    auto open = curl_post(server, "/api/v1/auth/register",
                          {{"username", "neu"}, {"password", "passwort123"}, {"device", "Handy"}});
    ASSERT_EQ(open.status, 200) << open.body.dump();
    // The silence about the pending account is proved without waiting for a timeout: an event for
    // "wartend" would have been queued ahead of this one, next_event would return it first, and
    // the username check would fail.
    seen = next_event(watcher, "member.updated");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["d"]["username"], "neu");
    EXPECT_EQ(seen["d"]["is_owner"], false);
    EXPECT_EQ(seen["d"]["roles"], json::array({kMemberRole}));
    EXPECT_EQ(seen["d"]["id"], open.body["user"]["id"]);

    // The new token opens a WebSocket session at once, and the new member may write.
    auto fresh = authed(server, open.body["token"]);
    fresh.send_json({{"id", 4},
                     {"op", "message.send"},
                     {"d", {{"channel_id", kGeneral}, {"content", "hallo"}}}});
    auto sent = fresh.receive_answer();
    EXPECT_EQ(sent["ok"], true) << sent.dump();
}

// ----------------------------------------------------------------------------------------
// The access-cache reload after a registration when the database refuses it

// Refuses the preparation of the access cache's override query `failures` times.
struct RefuseOverrideReads {
    // Counts down to 0 and is read by the test afterwards to see whether the refusals were used
    // up. It is atomic because the callback runs on whichever thread prepares the statement.
    std::atomic<int> failures;

    // Has the signature SQLite expects of an authorizer, which it calls while compiling a
    // statement. The first argument is the pointer given at installation, here the
    // RefuseOverrideReads object.
    static int authorize(void* self, int action, const char* table, const char* column, const char*,
                         const char*) {
        auto* me = static_cast<RefuseOverrideReads*>(self);
        // channel_id is read once per preparation, so each preparation counts once.
        if (action == SQLITE_READ && table && column &&
            std::string_view(table) == "channel_overrides" &&
            std::string_view(column) == "channel_id") {
            if (me->failures.load() > 0) {
                --me->failures;
                // Denying makes the preparation of the whole statement fail, whereas SQLITE_IGNORE
                // would let it run with the column read as NULL.
                return SQLITE_DENY;
            }
        }
        // Every other access is allowed, so the registration's own writes succeed and just the
        // reload fails.
        return SQLITE_OK;
    }
};

// Keeps the refusing callback installed on the server's connection for the lifetime of the object.
// SQLite stores only the pointer to the RefuseOverrideReads object, so that object has to outlive
// this one.
class Authorizer {
  public:
    Authorizer(TestServer& server, RefuseOverrideReads& refuse) : server_(server) {
        set(&RefuseOverrideReads::authorize, &refuse);
    }
    // A null callback removes the authorizer, after which statements compile unhindered again.
    ~Authorizer() { set(nullptr, nullptr); }

  private:
    void set(int (*cb)(void*, int, const char*, const char*, const char*, const char*),
             void* data) {
        // Goes through with_db so that the change is made with the connection the server itself
        // hands out.
        auto r = server_.with_db([&](db::Sql& c) -> Result<void> {
            sqlite3_set_authorizer(c.raw(), cb, data);
            return {};
        });
        EXPECT_TRUE(r.has_value());
    }
    TestServer& server_;
};

TEST(CoreScenario, AccessReloadAfterRegistrationIsRetriedOnceAndNeverRefusesTheAccount) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto watcher = authed(server, alice.token);
    set_mode(server, RegistrationMode::Open);
    // Has to exist before the first request, since the number of warnings is compared exactly.
    // Each case clears it, so warnings of an earlier case are not counted again.
    log::ScopedCapture capture;
    const std::string kWarn = "access cache reload after registration failed";

    struct Case {
        std::string name;
        int failures;    // refused reloads
        bool broadcast;  // member.updated sent
    };
    const Case cases[] = {
        {"einmal", 1, true},    // the retry succeeds
        {"zweimal", 2, false},  // both fail: stored and answered all the same
    };
    // With "einmal" the first reload is refused, failures goes from 1 to 0, the second attempt
    // passes, one warning is logged and the event is sent. With "zweimal" both attempts are
    // refused, failures goes from 2 to 0, two warnings are logged and no event follows, yet the
    // account is complete.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink().clear();
        RefuseOverrideReads refuse{c.failures};
        CurlReply reply;
        {
            // The inner block limits the refusal to this one request; the sign-in and the next
            // case's set-up run without the authorizer.
            Authorizer guard(server, refuse);
            reply = curl_post(server, "/api/v1/auth/register",
                              {{"username", c.name}, {"password", "passwort123"}});
        }
        // Shows that the reload was really tried again: had the server given up after one attempt,
        // "zweimal" would leave 1 here.
        EXPECT_EQ(refuse.failures.load(), 0);
        ASSERT_EQ(reply.status, 200) << reply.body.dump();
        ASSERT_TRUE(reply.body["token"].is_string()) << reply.body.dump();
        EXPECT_EQ(reply.body["token"].get<std::string>().size(), 43u);
        EXPECT_EQ(reply.body["user"]["username"], c.name);
        const std::string uid = std::to_string(reply.body["user"]["id"].get<std::int64_t>());
        EXPECT_EQ(server.sql("SELECT status FROM users WHERE id=" + uid), "active\n");
        EXPECT_EQ(server.sql("SELECT role_id FROM user_roles WHERE user_id=" + uid),
                  std::to_string(kMemberRole) + "\n");
        EXPECT_EQ(server.sql("SELECT count(*) FROM sessions WHERE user_id=" + uid), "1\n");
        EXPECT_EQ(server.sql("SELECT action || '|' || detail FROM audit_log WHERE actor_id=" + uid),
                  "user.register|active\n");

        auto warned = capture.find(kWarn, "kestrum_server::http");
        // One warning for each refused attempt. This has to be an ASSERT, because the loop below
        // takes the expected attempt numbers, starting at 1, from the index.
        ASSERT_EQ(warned.size(), static_cast<std::size_t>(c.failures));
        for (std::size_t i = 0; i < warned.size(); ++i) {
            EXPECT_EQ(warned[i].level, log::Level::Warn);
            EXPECT_EQ(log::field(warned[i], "attempt"), std::to_string(i + 1));
        }
        // The account signs in with the answered token.
        auto fresh = authed(server, reply.body["token"]);
        // The missing event of the other case is not looked for here, as that would mean waiting
        // for a timeout; the registration after the loop proves it.
        if (c.broadcast) {
            auto seen = next_event(watcher, "member.updated");
            ASSERT_TRUE(seen.is_object());
            EXPECT_EQ(seen["d"]["username"], c.name);
            EXPECT_EQ(seen["d"]["roles"], json::array({kMemberRole}));
        }
    }
    // Nothing was broadcast for the second case: the next event is for the next account.
    capture.sink().clear();
    auto later = curl_post(server, "/api/v1/auth/register",
                           {{"username", "danach"}, {"password", "passwort123"}});
    ASSERT_EQ(later.status, 200) << later.body.dump();
    // A late event for "zweimal" would be ahead in the queue and show up here in place of
    // "danach".
    auto seen = next_event(watcher, "member.updated");
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["d"]["username"], "danach");
    EXPECT_TRUE(capture.find(kWarn).empty());
}

// ----------------------------------------------------------------------------------------
// One message between two users

TEST(CoreScenario, MessageWithReplyMentionsNonceAndAttachmentBetweenTwoUsers) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = authed(server, alice.token);
    auto b = authed(server, bob.token);

    // Bob asks; Alice sees it and answers it.
    b.send_json({{"id", 2},
                 {"op", "message.send"},
                 {"d", {{"channel_id", kGeneral}, {"content", "Wer kommt mit?"}}}});
    auto question = b.receive_answer();
    ASSERT_EQ(question["ok"], true) << question.dump();
    // The reply refers to this id, and the preview is later expected to carry Bob's text under it.
    const auto target = question["d"]["id"].get<std::int64_t>();
    ASSERT_TRUE(next_event(a, "message.created").is_object());

    // The letters run from a to z and then a to d, 30 bytes in all; each ü takes two bytes in
    // UTF-8.
    std::string nonce;
    for (int i = 0; i < 30; ++i) nonce += static_cast<char>('a' + i % 26);
    for (int i = 0; i < 70; ++i) nonce += "ü";  // 100 characters, 170 bytes
    // Limiting to 64 must count characters: 30 letters and 34 ü make 98 bytes. A limit counted in
    // bytes would stop after 17 ü and fail the comparison. The substr is harmless here because the
    // first 30 characters are one byte each.
    std::string cut = nonce.substr(0, 30);
    for (int i = 0; i < 34; ++i) cut += "ü";  // the first 64 characters
    const std::string file_id = "00112233445566778899aabbccddeeff";
    // The content carries spaces in front and a line break behind, which the stored text must
    // lack, and @Alice differs in case from the account alice but still has to count as a mention.
    json d = {{"channel_id", kGeneral},
              {"content", "  Ich, @bob und @Alice.\r\n"},
              {"reply_to", target},
              {"attachments", {"ffffffffffffffffffffffffffffffff"}},
              {"nonce", nonce}};

    // An attachment id that was never uploaded: refused, nothing stored.
    a.send_json({{"id", 3}, {"op", "message.send"}, {"d", d}});
    auto refused = a.receive_answer();
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["err"]["code"], "VALIDATION");
    EXPECT_EQ(refused["err"]["msg"], "Anhang ist ungültig oder bereits verwendet");
    // The one row is Bob's question, so the refused message left none behind.
    EXPECT_EQ(server.sql("SELECT count(*) FROM messages"), "1\n");
    EXPECT_EQ(server.sql("SELECT count(*) FROM mentions"), "0\n");
    EXPECT_EQ(server.sql("SELECT count(*) FROM attachments"), "0\n");

    // An upload of Alice's for this channel, not yet bound.
    ASSERT_TRUE(server.with_db([&](db::Sql& c) {
        // Written straight into the table in place of an HTTP upload. Uploader and channel match
        // the message to come, and message_id is left unset until the send binds it.
        return c.execute(
            "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, "
            "created_at) VALUES (?1, ?2, ?3, 'plan.pdf', 1234, 'application/pdf', 5)",
            file_id, kGeneral, alice.id);
    }));
    // The braces make an array with one id, not a plain string. The rest of the request is the
    // same as the refused one.
    d["attachments"] = {file_id};
    a.send_json({{"id", 4}, {"op", "message.send"}, {"d", d}});
    // Keeps the frames before the answer too, since the check below needs the event that precedes
    // it.
    auto on_a = frames_until_answer(a, 4);
    ASSERT_FALSE(on_a.empty());
    const std::string& answer_text = on_a.back();
    // Tested on the raw text: the answer has its keys in alphabetical order, so "d" leads and
    // "attachments" is the first key of the record.
    EXPECT_TRUE(answer_text.starts_with(R"({"d":{"attachments":)")) << answer_text;
    auto answer = json::parse(answer_text);
    ASSERT_EQ(answer["ok"], true) << answer_text;
    const json& m = answer["d"];
    const auto id = m["id"].get<std::int64_t>();
    EXPECT_EQ(m["content"], "Ich, @bob und @Alice.");
    EXPECT_EQ(m["reply_to"], target);
    EXPECT_EQ(m["reply_preview"],
              (json{{"id", target}, {"author_id", bob.id}, {"content", "Wer kommt mit?"}}));
    // Both named users, the author too, in the order the database yields the rows.
    auto mentioned = m["mentions"].get<std::vector<std::int64_t>>();
    std::sort(mentioned.begin(), mentioned.end());
    EXPECT_EQ(mentioned, (std::vector<std::int64_t>{alice.id, bob.id}));
    EXPECT_EQ(m["attachments"], (json::array({{{"id", file_id},
                                               {"filename", "plan.pdf"},
                                               {"size", 1234},
                                               {"mime", "application/pdf"}}})));
    // The nonce travels in the event beside the message and is no part of the record.
    EXPECT_FALSE(m.contains("nonce"));
    // On the sender's socket the event came before the answer.
    int created_on_a = 0;
    // Leaves out the last frame, which is the answer itself.
    for (std::size_t i = 0; i + 1 < on_a.size(); ++i) {
        auto j = json::parse(on_a[i], nullptr, false);
        if (j.value("ev", "") == "message.created" && j["d"]["message"]["id"] == id) {
            ++created_on_a;
            EXPECT_EQ(j["d"]["nonce"], cut);
        }
    }
    // Exactly one, so both a missing and a doubled event fail.
    EXPECT_EQ(created_on_a, 1);

    // Bob's next message.created is this message: the refused one sent nothing.
    auto created = b.receive();
    // Loops by hand because next_event returns parsed JSON, and the checks below need the raw
    // text.
    while (created.kind == Kind::Text &&
           json::parse(created.text, nullptr, false).value("ev", "") != "message.created") {
        created = b.receive();
    }
    ASSERT_EQ(created.kind, Kind::Text);
    EXPECT_TRUE(
        created.text.starts_with(R"({"ev":"message.created","d":{"message":{"attachments":)"))
        << created.text;
    auto ev = json::parse(created.text);
    // The viewer gets the same record as the sender's answer; comparing parsed values ignores the
    // order of keys.
    EXPECT_EQ(ev["d"]["message"], m);
    EXPECT_EQ(ev["d"]["nonce"], cut);

    const std::string sid = std::to_string(id);
    EXPECT_EQ(
        server.sql("SELECT channel_id, author_id, content, reply_to FROM messages WHERE id=" + sid),
        "1|" + std::to_string(alice.id) + "|Ich, @bob und @Alice.|" + std::to_string(target) +
            "\n");
    EXPECT_EQ(server.sql("SELECT user_id || '|' || channel_id FROM mentions WHERE message_id=" +
                         sid + " ORDER BY user_id"),
              std::to_string(alice.id) + "|1\n" + std::to_string(bob.id) + "|1\n");
    // The upload now belongs to the message, and no second row was made for it.
    EXPECT_EQ(server.sql("SELECT id || '|' || message_id FROM attachments"),
              file_id + "|" + sid + "\n");

    // The edit tells the viewers with message.updated, the record written in field order.
    a.send_json(
        {{"id", 5}, {"op", "message.edit"}, {"d", {{"message_id", id}, {"content", "Nur @bob."}}}});
    auto edited_on_a = frames_until_answer(a, 5);
    ASSERT_GE(edited_on_a.size(), 2u);
    EXPECT_TRUE(edited_on_a.back().starts_with(R"({"d":{"attachments":)")) << edited_on_a.back();
    // Here the record sits directly under "d", without the "message" level of message.created, and
    // its keys follow the field order, starting with id rather than attachments.
    const std::string updated_prefix = R"({"ev":"message.updated","d":{"id":)" + sid +
                                       R"(,"channel_id":1,"author_id":)" +
                                       std::to_string(alice.id) + R"(,"content":"Nur @bob.",)";
    bool updated_before_answer = false;
    for (std::size_t i = 0; i + 1 < edited_on_a.size(); ++i) {
        if (edited_on_a[i].starts_with(updated_prefix)) updated_before_answer = true;
    }
    EXPECT_TRUE(updated_before_answer);
    auto updated = b.receive();
    while (updated.kind == Kind::Text &&
           json::parse(updated.text, nullptr, false).value("ev", "") != "message.updated") {
        updated = b.receive();
    }
    ASSERT_EQ(updated.kind, Kind::Text);
    EXPECT_TRUE(updated.text.starts_with(updated_prefix)) << updated.text;
    // Prefix, middle part and ending are checked separately because values between them, such as
    // created_at, differ from run to run.
    EXPECT_NE(
        updated.text.find(R"("reply_to":)" + std::to_string(target) + R"(,"reply_preview":{"id":)" +
                          std::to_string(target) + R"(,"author_id":)" + std::to_string(bob.id) +
                          R"(,"content":"Wer kommt mit?"},"created_at":)"),
        std::string::npos)
        << updated.text;
    EXPECT_TRUE(updated.text.ends_with(R"("pinned_at":null,"forwarded_from":null}})"))
        << updated.text;
    auto updated_json = json::parse(updated.text);
    auto edit_answer = json::parse(edited_on_a.back());
    // The event is in field order and the answer in alphabetical order, yet both must hold the
    // same values.
    EXPECT_EQ(updated_json["d"], edit_answer["d"]);
    // The new text names only Bob, so the edit has to replace the mentions: Alice's goes from the
    // record and, as the next check shows, from the table.
    EXPECT_EQ(updated_json["d"]["mentions"], json::array({bob.id}));
    EXPECT_EQ(server.sql("SELECT user_id FROM mentions WHERE message_id=" + sid),
              std::to_string(bob.id) + "\n");
}

}  // namespace
}  // namespace kestrum::testing
