// The networking commands through the dispatcher, against the real kestrum-server (the headless
// entry) on a loopback port with its own self-signed certificate: pinned requests and their
// answers, a changed certificate refused, an upload and its download with "net://progress"
// events, a download only to a granted destination, and a WebSocket whose events reach the
// caller's channel in order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "server_process.hpp"
#include "shell_test_util.hpp"
#include "storage/auth.hpp"

namespace quendra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The window layer as the commands see it: channel messages and events are recorded; a view
// can be marked gone, after which its channel sends fail.
class RecordingApp : public lib::AppHandle {
  public:
    // The parsed value is handy for looking at single fields, but a json object sorts its keys.
    // The text is kept beside it for checks on the exact form and key order.
    struct Message {
        std::string window;
        std::uint32_t channel = 0;
        json value;
        std::string text;  // as sent
    };
    struct Event {
        std::string name;
        json payload;
        std::string text;  // as emitted
    };

    // Each call counts as an attempt, even when the view is gone, so a test can wait for sends
    // that leave no message. A false result tells the sender that nothing was delivered.
    bool send_channel(const std::string& window, std::uint32_t channel, std::string text) override {
        std::lock_guard lock(m_);
        ++attempts_;
        // Waiters are woken here as well as below, because the path for a gone view returns before
        // the second call.
        cv_.notify_all();
        if (gone_) return false;
        messages_.push_back({window, channel, json::parse(text), text});
        cv_.notify_all();
        return true;
    }
    // No waiter is woken for events: take_events() doesn't wait, and the tests call it after the
    // command has returned.
    void emit_all(const std::string& event, std::string payload) override {
        std::lock_guard lock(m_);
        events_.push_back({event, json::parse(payload), payload});
    }
    // Events for a single view are not recorded and are reported as undelivered.
    bool emit_to(const std::string&, const std::string&, std::string) override { return false; }
    void exit(int) override {}

    // Waits (at most 10 s) until `count` channel messages have arrived; all of them so far.
    std::vector<Message> messages(std::size_t count) {
        std::unique_lock lock(m_);
        // The result of the wait is ignored. After a timeout the caller gets fewer messages than
        // it asked for and has to check the size; a count of 0 returns at once.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= count; });
        return messages_;
    }
    // From now on every channel send fails, as when the web view has closed.
    void view_gone() {
        std::lock_guard lock(m_);
        gone_ = true;
    }
    // Waits (at most 10 s) until `count` channel sends were tried, delivered or not.
    bool attempts(std::size_t count) {
        std::unique_lock lock(m_);
        // Unlike messages(), this returns false on a timeout.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_ >= count; });
    }
    std::vector<Event> take_events() {
        std::lock_guard lock(m_);
        // The list is emptied as it is taken, so each call returns only the events since the call
        // before.
        return std::exchange(events_, {});
    }

  private:
    // Guards all the fields below, since sends may come from another thread while the test waits.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    std::vector<Event> events_;
    std::size_t attempts_ = 0;
    bool gone_ = false;
};

// Runs a command through the shell and returns its standard output. The status is the raw result
// of pclose, 0 for success. If the command can't be started the status is not written, so a caller
// should preset it to a failure value.
std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

// `openssl x509 -fingerprint -sha256` of the certificate, its hex digits only.
std::string openssl_fingerprint(const fs::path& cert) {
    std::string out = run("openssl x509 -noout -fingerprint -sha256 -in " + cert.string());
    std::string hex;
    // Only the part after the equals sign is read, because the label before it also contains
    // characters that count as hex digits. The colons between the bytes fall away, so 32 bytes
    // give 64 digits. If openssl printed no fingerprint the result is empty.
    if (auto eq = out.find('='); eq != std::string::npos) {
        for (char c : out.substr(eq + 1)) {
            // The cast is needed because isxdigit is undefined for negative char values.
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
        }
    }
    return hex;
}

// A file that can't be opened reads as an empty string, so the tests put "old" into a destination
// to tell an untouched file from a lost one. Binary mode keeps the bytes as they are.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Exceptions are off for the parse: a body that isn't JSON gives a discarded value, and the
// caller's comparison fails with the test still running.
json error_of(const lib::Answer& a) {
    EXPECT_FALSE(a.ok) << a.body;
    return json::parse(a.body, nullptr, false);
}

// Calls that fail before anything is sent: no server needed.
class NetCommands : public ::testing::Test {
  protected:
    // The recording app has to be in place before the first command, as channel sends and events
    // go through it.
    void SetUp() override { h.shell().app = app; }
    // Has to stay above the harness, whose initializer reads home.data(); members are built in the
    // order they are declared.
    TempHome home;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    Harness h{home.data()};
};

TEST_F(NetCommands, UploadWithoutItsParametersIsRefusedBeforeTheBody) {
    // The token is present but empty. The last case below is therefore refused for its path alone.
    const std::map<std::string, std::string> all = {
        {"x-address", "127.0.0.1:1"}, {"x-path", "/api/v1/files"}, {"x-token", ""}};
    struct Case {
        std::string drop;  // header left out
        std::string path;  // x-path value when kept
    };
    // The first three cases each leave out one header. The last one drops nothing, but its path
    // holds the two bytes of "ä", and a value that isn't ASCII is answered like one that is
    // absent.
    for (const auto& c : std::vector<Case>{{"x-address", "/api/v1/files"},
                                           {"x-path", "/api/v1/files"},
                                           {"x-token", "/api/v1/files"},
                                           {"", "/api/v1/d\xc3\xa4tei"}}) {
        auto headers = all;
        // Erasing the empty name does nothing, so the last case keeps all its headers.
        headers.erase(c.drop);
        // Assigning with [] would put back an x-path that was just dropped, hence the check.
        if (headers.contains("x-path")) headers["x-path"] = c.path;
        auto a = h.raw("net_upload", "bytes", headers);
        EXPECT_EQ(error_of(a),
                  (json{{"kind", "bad_url"}, {"message", "fehlende Upload-Parameter"}}))
            << c.drop;
    }
    // A JSON argument object carries no headers, so the headers are what is missing.
    EXPECT_EQ(error_of(h.call("net_upload", R"({"x-address":"a","x-path":"/","x-token":"t"})")),
              (json{{"kind", "bad_url"}, {"message", "fehlende Upload-Parameter"}}));
    // No progress was reported, so the refusal came before any of the body was sent.
    EXPECT_TRUE(app->take_events().empty());
}

TEST_F(NetCommands, WebSocketCommandsOnUnknownIds) {
    auto sent = h.call("ws_send", R"({"id":"nie#1","text":"hallo"})");
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.body, "\"not connected\"");
    // Closing is harmless to repeat: an id that was never open is closed with success both times,
    // whereas sending to it is an error.
    for (int i = 0; i < 2; ++i) {
        auto closed = h.call("ws_close", R"({"id":"nie#1"})");
        EXPECT_TRUE(closed.ok);
        EXPECT_EQ(closed.body, "null");
    }
}

TEST_F(NetCommands, RefusedPortAndUnusableAddressFailWithoutChannelMessages) {
    // A port that was just found free has no listener, so connecting to it is refused at once and
    // no server is needed.
    const std::string closed = "127.0.0.1:" + std::to_string(kestrum::bench::free_port());
    // The number after "__CHANNEL__:" is the channel that the connection's events would go to.
    auto ws = h.call("ws_open", json{{"id", "s#1"},
                                     {"address", closed},
                                     {"fingerprint", nullptr},
                                     {"onEvent", "__CHANNEL__:4"}}
                                    .dump());
    auto e = error_of(ws);
    EXPECT_EQ(e["kind"], "connect");
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("connection refused: ")) << ws.body;
    // The failed open left no entry under its id, so sending finds nothing.
    EXPECT_EQ(h.call("ws_send", R"({"id":"s#1","text":"x"})").body, "\"not connected\"");

    auto http = h.call(
        "net_http", json{{"address", "myserver:99999"}, {"method", "GET"}, {"path", "/"}}.dump());
    // 99999 is above the highest port, 65535. The address is refused as it stands, before any
    // connection, and comes back as the message.
    EXPECT_EQ(http.body, R"({"kind":"bad_url","message":"myserver:99999"})");
    EXPECT_TRUE(app->messages(0).empty());
}

TEST_F(NetCommands, DownloadToADestinationWithoutGrantSendsNothing) {
    const fs::path dest = home.root() / "report.pdf";
    std::ofstream(dest) << "old";
    // Nothing listens on the address: a refusal that reached the network would be "connect".
    const std::string closed = "127.0.0.1:" + std::to_string(kestrum::bench::free_port());
    auto a = h.call("net_download", json{{"address", closed},
                                         {"path", "/api/v1/files/1"},
                                         {"token", "t"},
                                         {"dest", dest.string()},
                                         {"downloadId", "dl"}}
                                        .dump());
    // The kind is "bad_url", so the grant was checked before the address was tried.
    EXPECT_EQ(a.body, R"({"kind":"bad_url","message":"Pfad nicht erlaubt"})");
    EXPECT_EQ(read_file(dest), "old");
    // A grant for another path does not help; one for this path is used up by one download.
    h.shell().saves.grant(dest.string() + "x");
    // The grant just given is for the same path with an "x" at the end. Paths must match as a
    // whole; a common beginning is not enough.
    EXPECT_EQ(error_of(h.call("net_download", json{{"address", closed},
                                                   {"path", "/"},
                                                   {"token", "t"},
                                                   {"dest", dest.string()},
                                                   {"downloadId", "dl"}}
                                                  .dump()))["message"],
              "Pfad nicht erlaubt");
    h.shell().saves.grant(dest.string());
    const std::string args = json{
        {"address", closed},
        {"path", "/"},
        {"token", "t"},
        {"dest", dest.string()},
        {"downloadId", "dl"}}.dump();
    // With the right grant the call gets past the check and fails on the closed port instead. That
    // attempt has used up the grant although nothing was downloaded, so the same call is turned
    // away next.
    auto granted = error_of(h.call("net_download", args));
    EXPECT_EQ(granted["kind"], "connect");
    EXPECT_TRUE(granted["message"].get<std::string>().starts_with("connection refused: "));
    EXPECT_EQ(error_of(h.call("net_download", args))["message"], "Pfad nicht erlaubt");
    // The old content also survives the attempt that got as far as connecting.
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_TRUE(app->take_events().empty());
}

// A seeded server with one member whose password is known.
class NetServer : public ::testing::Test {
  protected:
    // The order matters: the data folder is seeded, the password and the upload limit are written
    // into its database, and only then does the server start on it. The address and fingerprint
    // are read from the running server and its folder. A failed step ends the set-up, as the later
    // ones build on it.
    void SetUp() override {
        h.shell().app = app;
        data = home.root() / "server";
        auto seeded = kestrum::bench::seed_data_folder(data, 1);
        ASSERT_TRUE(seeded.error.empty()) << seeded.error;
        channel_id = seeded.users.channel_id;
        // The hash comes from the server's own function, so its login accepts the known password.
        auto hash = kestrum::auth::hash_password("passwort123");
        ASSERT_TRUE(hash);
        const fs::path sql = home.root() / "password.sql";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before sqlite3 reads it. Passing the statements in a file also keeps the shell
        // from interpreting their quotes and the dollar sign.
        std::ofstream(sql) << "UPDATE users SET password_hash='" << *hash
                           << "' WHERE username='bench000000';\n"
                           // Files up to 8 MB, so that a larger upload is refused.
                           << "UPDATE settings SET value=json_set(value,'$.max_upload_mb',8) "
                              "WHERE key='server';\n";
        // Starts as a failure, since run() leaves it alone when the command can't be started.
        int status = -1;
        run("sqlite3 " + (data / "kestrum.db").string() + " < " + sql.string(), &status);
        ASSERT_EQ(status, 0);
        auto err = server.start(QUENDRA_SERVER_BINARY, data, kestrum::bench::BenchLimits{});
        ASSERT_TRUE(err.empty()) << err;
        address = "127.0.0.1:" + std::to_string(server.port());
        fingerprint = openssl_fingerprint(data / "tls" / "cert.pem");
        ASSERT_EQ(fingerprint.size(), 64u);
    }

    // Sends a pinned net_http call and returns its answer, an object with the status and the body
    // as a string. A token or body that isn't given is left out of the arguments, not sent as
    // null. The check on ok covers only the call itself, so an HTTP error status passes it.
    json request(const std::string& method, const std::string& path,
                 std::optional<std::string> token = std::nullopt,
                 std::optional<std::string> body = std::nullopt) {
        json args = {
            {"address", address}, {"fingerprint", fingerprint}, {"method", method}, {"path", path}};
        if (token) args["token"] = *token;
        if (body) args["body"] = *body;
        auto a = h.call("net_http", args.dump());
        EXPECT_TRUE(a.ok) << a.body;
        return json::parse(a.body, nullptr, false);
    }
    std::string login() {
        auto r = request("POST", "/api/v1/auth/login", std::nullopt,
                         R"({"username":"bench000000","password":"passwort123"})");
        EXPECT_EQ(r["status"], 200) << r.dump();
        // The body is JSON inside a JSON string and needs a second parse. A reply without a token
        // gives an empty string, which each caller checks for.
        return json::parse(r.value("body", ""), nullptr, false).value("token", "");
    }

    TempHome home;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    Harness h{home.data()};
    // Declared after the harness: the server stops first, which ends any connection left open,
    // so the harness's runtime runs out of work.
    kestrum::bench::ServerProcess server;
    // Filled in by SetUp() and only read by the tests.
    fs::path data;
    std::int64_t channel_id = 0;
    std::string address, fingerprint;
};

TEST_F(NetServer, PinnedRequestsAnswerInTheirForms) {
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    // Any status is an answer of net_http, with status before body.
    auto wrong = h.call("net_http", json{{"address", address},
                                         {"fingerprint", fingerprint},
                                         {"method", "POST"},
                                         {"path", "/api/v1/auth/login"},
                                         {"body", R"({"username":"bench000000","password":"x"})"}}
                                        .dump());
    ASSERT_TRUE(wrong.ok) << wrong.body;
    // The raw text is compared, since parsing would lose the key order. Status 401 is still a
    // successful call: the page decides what it means.
    EXPECT_TRUE(wrong.body.starts_with(R"({"status":401,"body":")")) << wrong.body;

    auto info = h.call("net_bytes", json{{"address", address},
                                         {"fingerprint", fingerprint},
                                         {"path", "/api/v1/info"},
                                         {"token", token}}
                                        .dump());
    ASSERT_TRUE(info.ok) << info.body;
    // The raw mark means that the body is the reply's own bytes, with no object of status and body
    // around it.
    EXPECT_TRUE(info.raw);
    EXPECT_TRUE(json::parse(info.body, nullptr, false).is_object()) << info.body;

    auto missing = h.call("net_bytes", json{{"address", address},
                                            {"fingerprint", fingerprint},
                                            {"path", "/api/v1/nothing-here"},
                                            {"token", token}}
                                           .dump());
    // With no place for a status beside raw bytes, net_bytes turns a 404 into an error, where
    // net_http would answer normally.
    EXPECT_EQ(missing.body, R"({"kind":"status","status":404})");

    auto method = h.call("net_http", json{{"address", address},
                                          {"fingerprint", fingerprint},
                                          {"method", "GE T"},
                                          {"path", "/api/v1/info"}}
                                         .dump());
    // A method name can't contain a space, so the request is refused and the method comes back as
    // the message.
    EXPECT_EQ(method.body, R"({"kind":"bad_url","message":"GE T"})");
}

TEST_F(NetServer, ChangedOrMissingPinIsRefusedWithThePresentedFingerprint) {
    // Writes the same pin in another common form: "AB12" becomes "ab:12". SetUp() made sure of 64
    // digits, so reading them in pairs stays in range.
    std::string lower_with_colons;
    for (std::size_t i = 0; i < fingerprint.size(); i += 2) {
        if (i) lower_with_colons += ':';
        lower_with_colons += static_cast<char>(std::tolower(fingerprint[i]));
        lower_with_colons += static_cast<char>(std::tolower(fingerprint[i + 1]));
    }
    // The pin is sent as 64 small letters, but the answer shows it in capitals, so this is the
    // form to expect.
    const std::string other(64, 'A');
    struct Case {
        json fingerprint;
        std::string answer;  // empty: the request goes through
    };
    // Null and an empty string both mean that no pin is known, which gives "untrusted" with the
    // fingerprint to show the user. "Mismatch" needs a pin that differs. The last case shows that
    // case and colons don't count in the comparison.
    const std::vector<Case> cases = {
        {std::string(64, 'a'),
         R"({"actual":")" + fingerprint + R"(","expected":")" + other + R"(","kind":"mismatch"})"},
        {nullptr, R"({"fingerprint":")" + fingerprint + R"(","kind":"untrusted"})"},
        {"", R"({"fingerprint":")" + fingerprint + R"(","kind":"untrusted"})"},
        {lower_with_colons, ""},
    };
    for (const auto& c : cases) {
        auto a = h.call("net_http", json{{"address", address},
                                         {"fingerprint", c.fingerprint},
                                         {"method", "GET"},
                                         {"path", "/api/v1/info"}}
                                        .dump());
        if (c.answer.empty()) {
            EXPECT_TRUE(a.ok) << a.body;
        } else {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.body, c.answer) << c.fingerprint;
        }
    }
    // A WebSocket through a changed pin fails the same way and its channel hears nothing.
    auto ws = h.call("ws_open", json{{"id", "s#1"},
                                     {"address", address},
                                     {"fingerprint", other},
                                     {"onEvent", "__CHANNEL__:9"}}
                                    .dump());
    EXPECT_EQ(ws.body, R"({"actual":")" + fingerprint + R"(","expected":")" + other +
                           R"(","kind":"mismatch"})");
    // The refused connection was never entered under its id.
    EXPECT_EQ(h.call("ws_send", R"({"id":"s#1","text":"x"})").body, "\"not connected\"");
    EXPECT_TRUE(app->messages(0).empty());
}

TEST_F(NetServer, UploadThenDownloadToAGrantedDestinationWithProgress) {
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    std::string bytes(200000, '\0');
    // The fixed seed gives the same bytes on each run. They cover all values, zero and line breaks
    // included, so any change to the content on the way would show.
    std::mt19937 rng(11);
    for (auto& c : bytes) c = static_cast<char>(rng());

    auto up = h.raw(
        "net_upload", bytes,
        {{"x-address", address},
         {"x-fingerprint", fingerprint},
         {"x-path", "/api/v1/files?channel_id=" + std::to_string(channel_id) + "&filename=b.bin"},
         {"x-token", token},
         {"x-upload-id", "up1"}});
    ASSERT_TRUE(up.ok) << up.body;
    auto reply = json::parse(up.body);
    ASSERT_EQ(reply["status"], 200) << up.body;
    // The server's reply is a string inside the answer, so it is parsed a second time to get the
    // id of the new file.
    const std::string id = json::parse(reply["body"].get<std::string>())["id"].get<std::string>();
    std::vector<std::uint64_t> percents;
    for (const auto& e : app->take_events()) {
        EXPECT_EQ(e.name, "net://progress");
        EXPECT_EQ(e.payload["id"], "up1");
        EXPECT_EQ(e.payload["total"], bytes.size());
        // Multiplying before dividing keeps the integer percentage from dropping to 0.
        percents.push_back(e.payload["done"].get<std::uint64_t>() * 100 / bytes.size());
    }
    // Progress comes after each 64 KiB and at the end: 65536 of 200000 bytes is 32 percent, 131072
    // is 65, 196608 is 98, and the last event has them all.
    EXPECT_EQ(percents, (std::vector<std::uint64_t>{32, 65, 98, 100}));

    const fs::path dest = home.root() / "saved" / "b.bin";
    fs::create_directories(dest.parent_path());
    // An existing file shows two things: the refused call leaves it alone, and the granted one
    // replaces it.
    std::ofstream(dest) << "old";
    const std::string args =
        json{{"address", address}, {"fingerprint", fingerprint}, {"path", "/api/v1/files/" + id},
             {"token", token},     {"dest", dest.string()},      {"downloadId", "dl1"}}
            .dump();
    // The address, pin and token are all valid here, so only the grant is lacking.
    EXPECT_EQ(h.call("net_download", args).body,
              R"({"kind":"bad_url","message":"Pfad nicht erlaubt"})");
    EXPECT_EQ(read_file(dest), "old");

    h.shell().saves.grant(dest.string());
    auto down = h.call("net_download", args);
    ASSERT_TRUE(down.ok) << down.body;
    // On success the answer is the bare status number; the content goes to the file.
    EXPECT_EQ(down.body, "200");
    EXPECT_EQ(read_file(dest), bytes);
    auto events = app->take_events();
    ASSERT_EQ(events.size(), 1u);  // under 256 KiB: only the event at the declared length
    EXPECT_EQ(events[0].name, "net://progress");
    // Compared as text to fix the order of the keys, which the parsed payload doesn't keep.
    EXPECT_EQ(events[0].text, R"({"id":"dl1","done":200000,"total":200000})");
    // Only the destination is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator{}),
              1);
}

// The server refuses a file above its limit as soon as it has the request head, reads a part of
// the rest and closes; its refusal is the upload's answer, not a broken connection.
TEST_F(NetServer, AnUploadAboveTheServersLimitIsAnsweredWithItsRefusal) {
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    auto up = h.raw(
        "net_upload", std::string(80u << 20, 'u'),
        {{"x-address", address},
         {"x-fingerprint", fingerprint},
         {"x-path", "/api/v1/files?channel_id=" + std::to_string(channel_id) + "&filename=g.bin"},
         {"x-token", token}});
    // Like any other status, the refusal is a successful call with the server's reply in it.
    ASSERT_TRUE(up.ok) << up.body;
    auto reply = json::parse(up.body);
    EXPECT_EQ(reply["status"], 413) << up.body;
    EXPECT_EQ(json::parse(reply["body"].get<std::string>())["error"]["code"], "TOO_LARGE")
        << up.body;
}

TEST_F(NetServer, WebSocketEventsReachTheCallersChannelInOrder) {
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    auto opened = h.call("ws_open", json{{"id", "srv#1"},
                                         {"address", address},
                                         {"fingerprint", fingerprint},
                                         {"onEvent", "__CHANNEL__:7"}}
                                        .dump());
    ASSERT_TRUE(opened.ok) << opened.body;
    EXPECT_EQ(opened.body, "null");
    // The login is a text message with id 1; the reply names that number in its "re" field. The
    // end of the raw string is joined by hand because the token has to go inside the quotes.
    auto sent = h.call(
        "ws_send",
        json{{"id", "srv#1"}, {"text", R"({"id":1,"op":"auth","d":{"token":")" + token + "\"}}"}}
            .dump());
    ASSERT_TRUE(sent.ok) << sent.body;
    // Waits for the first message, which arrives on its own after ws_send has returned.
    auto got = app->messages(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].window, "main");
    // The 7 from "__CHANNEL__:7" comes back as the channel number.
    EXPECT_EQ(got[0].channel, 7u);
    ASSERT_EQ(got[0].value["kind"], "message");
    // The channel message wraps the server's text as a string, so the text is parsed separately.
    auto hello = json::parse(got[0].value["data"].get<std::string>());
    EXPECT_EQ(hello["re"], 1);
    EXPECT_EQ(hello["ok"], true) << hello.dump().substr(0, 300);

    EXPECT_EQ(h.call("ws_close", R"({"id":"srv#1"})").body, "null");
    // Whatever else the server sent first, the close event comes last and only once.
    std::vector<RecordingApp::Message> all;
    // Each round asks for one message more than the round before, so it waits only when nothing
    // new has come. The loop ends when the close event is last, or when a wait runs out with fewer
    // than n messages; the checks below then fail.
    for (std::size_t n = got.size() + 1;; ++n) {
        all = app->messages(n);
        if (all.size() < n || all.back().value["kind"] == "close") break;
    }
    ASSERT_FALSE(all.empty());
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(all.back().text, R"({"kind":"close","code":1000,"reason":"closed"})");
    // All messages but the last must be of kind "message", which rules out a second close event.
    // Writing i + 1 < size() avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].value["kind"], "message");
        EXPECT_EQ(all[i].channel, 7u);
    }
    // The id is free again after the close, so sending to it fails as for an id never opened.
    EXPECT_EQ(h.call("ws_send", R"({"id":"srv#1","text":"x"})").body, "\"not connected\"");
}

TEST_F(NetServer, AGoneWebViewEndsTheConnection) {
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    auto opened = h.call("ws_open", json{{"id", "srv#2"},
                                         {"address", address},
                                         {"fingerprint", fingerprint},
                                         {"onEvent", "__CHANNEL__:3"}}
                                        .dump());
    ASSERT_TRUE(opened.ok) << opened.body;
    // The view goes only after the connection is open, so it is the delivery of events that fails
    // and not the opening.
    app->view_gone();
    auto sent = h.call(
        "ws_send",
        json{{"id", "srv#2"}, {"text", R"({"id":1,"op":"auth","d":{"token":")" + token + "\"}}"}}
            .dump());
    // Sending still works at this point: the loss of the view is noticed only when something has
    // to be delivered to it.
    ASSERT_TRUE(sent.ok) << sent.body;
    // The hello cannot be delivered, nor can the close event that follows it.
    ASSERT_TRUE(app->attempts(2));
    EXPECT_TRUE(app->messages(0).empty());
    // The failed delivery ended the connection and removed its id, with no ws_close from the page.
    EXPECT_EQ(h.call("ws_send", R"({"id":"srv#2","text":"x"})").body, "\"not connected\"");
}

}  // namespace
}  // namespace quendra::test
