// Against the real kestrum-server (the headless entry) on a loopback port with its own
// self-signed certificate: login, the WebSocket hello, an upload and its download with
// progress, refused ports and a shortened time limit.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "http.hpp"
#include "net_test_util.hpp"
#include "server_process.hpp"
#include "storage/auth.hpp"
#include "transfer.hpp"
#include "ws.hpp"

namespace kestrum::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a server, data folder, client state and runtime of its own. Members are
// destroyed in reverse order, so the runtime threads are joined first, then the server object
// goes, and the folder it works in is removed last. Keep dir declared before server, and server
// before rt.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data = dir.path / "data";
        auto seeded = bench::seed_data_folder(data, 1);
        ASSERT_TRUE(seeded.error.empty()) << seeded.error;
        channel_id = seeded.users.channel_id;
        // The seeded user gets a known password by writing its hash straight into the database.
        // This happens before the server starts, so login() finds it from the first request.
        auto hash = auth::hash_password("passwort123");
        ASSERT_TRUE(hash);
        const fs::path sql = dir.path / "password.sql";
        std::ofstream(sql) << "UPDATE users SET password_hash='" << *hash
                           << "' WHERE username='bench000000';\n";
        // Preset to -1 so that a shell that could not be started fails the check below too.
        int status = -1;
        test::sh("sqlite3 " + (data / "kestrum.db").string() + " < " + sql.string(), &status);
        ASSERT_EQ(status, 0);
        auto err = server.start(QUENDRA_SERVER_BINARY, data, bench::BenchLimits{});
        ASSERT_TRUE(err.empty()) << err;
        address = "127.0.0.1:" + std::to_string(server.port());
        fingerprint = test::openssl_fingerprint(data / "tls" / "cert.pem");
        // SHA-256 gives 32 bytes, hence 64 hex digits. A missing or unreadable certificate yields
        // an empty string and stops the test here, before it is used for pinning.
        ASSERT_EQ(fingerprint.size(), 64u);
    }
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function returning
    // a string. A failed request or a reply without a token gives an empty string, which callers
    // must check.
    std::string login() {
        auto r =
            rt.run(net_http(state, address, fingerprint, "POST", "/api/v1/auth/login", std::nullopt,
                            R"({"username":"bench000000","password":"passwort123"})"));
        EXPECT_TRUE(r) << (r ? "" : to_json(r.error()));
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        return json::parse(r->body, nullptr, false).value("token", "");
    }
    test::TempDir dir;
    fs::path data;
    std::int64_t channel_id = 0;
    bench::ServerProcess server;
    test::Runtime rt;
    NetState state;
    std::string address, fingerprint;
};

TEST_F(ServerTest, LoginAndWebSocketHello) {
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    auto info = rt.run(net_bytes(state, address, fingerprint, "/api/v1/info", token));
    ASSERT_TRUE(info) << to_json(info.error());
    // For net_bytes an unknown path is an error of kind Status, whereas net_download further down
    // hands the status back as its result.
    auto missing = rt.run(net_bytes(state, address, fingerprint, "/api/v1/nothing-here", token));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, NetError::Kind::Status);

    std::mutex m;
    std::condition_variable cv;
    std::vector<json> events;
    // Called from the runtime's threads while the test thread waits, so events is touched only
    // under the mutex. Returning true tells the connection that its receiver is still there.
    auto sink = [&](const std::string& text) {
        std::lock_guard lock(m);
        events.push_back(json::parse(text));
        cv.notify_all();
        return true;
    };
    auto opened = rt.run(ws_open(state, "srv#1", address, fingerprint, sink));
    ASSERT_TRUE(opened) << to_json(opened.error());
    ASSERT_TRUE(ws_send(state, "srv#1", R"({"id":1,"op":"auth","d":{"token":")" + token + "\"}}"));
    {
        // The predicate looks at events itself, so a reply that came before the wait began is not
        // missed. The inner scope releases the lock afterwards, which lets the sink record more
        // events and lets this thread lock the mutex again below.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); }));
        ASSERT_EQ(events[0]["kind"], "message");
        // The event carries the server's message as a string, so it needs a second parse. Its "re"
        // repeats the id 1 of the request sent above.
        auto hello = json::parse(events[0]["data"].get<std::string>());
        EXPECT_EQ(hello["re"], 1);
        EXPECT_EQ(hello["ok"], true) << hello.dump().substr(0, 300);
    }
    ws_close(state, "srv#1");
    std::unique_lock lock(m);
    // More messages may arrive before the close, so the wait is for the last event to be a close.
    // Calling back() is fine here because the hello is already in the list. Waiting also keeps the
    // locals captured by the sink alive until the close has been delivered.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return events.back()["kind"] == "close"; }));
    // Compares the whole object, so an extra or missing field fails as well. 1000 is the WebSocket
    // code for a normal closure.
    EXPECT_EQ(events.back(), (json{{"kind", "close"}, {"code", 1000}, {"reason", "closed"}}));
}

// The socket's TLS object calls back into its client's verifier for the life of the
// connection (a renegotiation checks the certificate again), so an open connection keeps that
// configuration even when the client cache has let go of the client.
TEST_F(ServerTest, OpenConnectionKeepsItsTlsConfigurationAfterTheCacheLetsGo) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> events;
    auto sink = [&](const std::string& text) {
        std::lock_guard lock(m);
        events.push_back(json::parse(text));
        cv.notify_all();
        return true;
    };
    auto opened = rt.run(ws_open(state, "srv#2", address, fingerprint, sink));
    ASSERT_TRUE(opened) << to_json(opened.error());
    // A weak pointer watches the configuration without keeping it alive; a shared one would make
    // the check below pass whatever the connection holds.
    std::weak_ptr<TlsConfig> config;
    {
        // The same address and fingerprint as in ws_open must lead to the cached client. The scope
        // ends before the cache is cleared, so this reference is gone by then and only the
        // connection can still hold the configuration.
        auto cached = get_client(state, address, fingerprint);
        ASSERT_TRUE(cached);
        config = cached->tls_config;
    }
    {
        std::lock_guard lock(state.clients_mutex);
        state.clients.clear();
    }
    EXPECT_FALSE(config.expired());
    ws_close(state, "srv#2");
    std::unique_lock lock(m);
    // No message was awaited in this test, so the list may still be empty and is checked before
    // back().
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                            [&] { return !events.empty() && events.back()["kind"] == "close"; }));
}

TEST_F(ServerTest, UploadThenDownloadByteIdenticalWithProgress) {
    const std::string token = login();
    ASSERT_FALSE(token.empty());
    std::string bytes(200000, '\0');
    // A fixed seed gives the same 200000 bytes on every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (auto& c : bytes) c = static_cast<char>(rng());

    std::mutex m;
    std::vector<ProgressPayload> up, down;
    const std::map<std::string, std::string> headers = {
        {"x-address", address},
        {"x-fingerprint", fingerprint},
        {"x-path", "/api/v1/files?channel_id=" + std::to_string(channel_id) + "&filename=b.bin"},
        {"x-token", token},
        {"x-upload-id", "up1"}};
    auto args = read_upload_args(
        [&](std::string_view n) -> std::optional<std::string> {
            auto it = headers.find(std::string(n));
            if (it == headers.end()) return std::nullopt;
            return it->second;
        },
        bytes);
    ASSERT_TRUE(args);
    auto reply = rt.run(net_upload(state, std::move(*args), [&](const ProgressPayload& p) {
        std::lock_guard lock(m);
        up.push_back(p);
    }));
    ASSERT_TRUE(reply) << to_json(reply.error());
    ASSERT_EQ(reply->status, 200) << reply->body;
    // The expected steps fit reports after every 65536 bytes and one at the end: 65536 * 100 /
    // 200000 is 32, 131072 gives 65, 196608 gives 98 and the full 200000 gives 100, each rounded
    // down. Changing the body size or the reporting step changes this list.
    std::vector<std::uint64_t> percents;
    for (const auto& p : up) {
        EXPECT_EQ(p.id, "up1");
        EXPECT_EQ(p.total, bytes.size());
        percents.push_back(p.done * 100 / bytes.size());
    }
    EXPECT_EQ(percents, (std::vector<std::uint64_t>{32, 65, 98, 100}));

    const std::string id = json::parse(reply->body)["id"].get<std::string>();
    const fs::path dest = dir.path / "saved" / "b.bin";
    fs::create_directories(dest.parent_path());
    // The destination already exists with other content, so the comparison below also shows that a
    // finished download replaces it.
    std::ofstream(dest) << "old";
    auto status = rt.run(net_download(
        state, address, fingerprint, "/api/v1/files/" + id, token, dest.string(), "dl1",
        [&](const ProgressPayload& p) {
            std::lock_guard lock(m);
            down.push_back(p);
        },
        rt.files()));
    ASSERT_TRUE(status) << to_json(status.error());
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(test::read_file(dest), bytes);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back().done, bytes.size());
    for (const auto& p : down) EXPECT_EQ(p.id, "dl1");
    // Only the destination is left: no part file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator{}),
              1);

    // The longest names a folder holds, with no extension to give up for the part file.
    std::string cjk;
    // Three bytes each, so 85 of them make 255 bytes, the usual limit for one file name on Linux,
    // although it is only 85 characters. The last name in the list has 244 bytes, which leaves 11
    // for anything added to it.
    for (int i = 0; i < 85; ++i) cjk += "\xe6\x96\x87";
    for (const std::string& name : {std::string(255, 'n'), cjk, std::string(240, 'l') + ".bin"}) {
        const fs::path far = dir.path / "long" / name;
        fs::create_directories(far.parent_path());
        auto saved = rt.run(net_download(state, address, fingerprint, "/api/v1/files/" + id, token,
                                         far.string(), "dl4", nullptr, rt.files()));
        ASSERT_TRUE(saved) << name.size() << ": " << to_json(saved.error());
        EXPECT_EQ(test::read_file(far), bytes) << name.size();
        // With the download removed the folder must be empty; a part file left behind would show
        // up here. It also clears the folder for the next name.
        fs::remove(far);
        EXPECT_TRUE(fs::is_empty(far.parent_path())) << name.size();
    }

    // A missing file: the status is the answer and the old destination stays.
    auto gone = rt.run(net_download(state, address, fingerprint, "/api/v1/files/nope", token,
                                    dest.string(), "dl2", nullptr, rt.files()));
    ASSERT_TRUE(gone);
    EXPECT_NE(*gone, 200);
    EXPECT_EQ(test::read_file(dest), bytes);
    // A folder that does not exist.
    auto nodir =
        rt.run(net_download(state, address, fingerprint, "/api/v1/files/" + id, token,
                            (dir.path / "no" / "x.bin").string(), "dl3", nullptr, rt.files()));
    ASSERT_FALSE(nodir);
    // A local file error arrives as kind Connect with the system's text for ENOENT, not as a kind
    // of its own.
    EXPECT_EQ(nodir.error(), NetError::connect(os_error_text(ENOENT)));
}

TEST_F(ServerTest, RefusedPortAndShortenedLimit) {
    const std::string closed = "127.0.0.1:" + std::to_string(test::unused_port());
    auto refused = rt.run(
        net_http(state, closed, std::nullopt, "GET", "/api/v1/info", std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    // The full text is compared, including the URL, which shows that an address without a scheme
    // is taken as https.
    EXPECT_EQ(refused.error(),
              NetError::connect("connection refused: error sending request for url (https://" +
                                closed + "/api/v1/info)"));
    // A listener that never answers: the handshake cannot finish within the shortened limit.
    boost::asio::io_context io;
    // The io_context is never run and nothing accepts. The kernel still completes the TCP
    // connection from the listen backlog, so connecting succeeds and it is the TLS handshake that
    // waits for an answer.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string mute = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    // A separate state carries the 200 ms limit, so the fixture's own state keeps its defaults.
    NetState quick;
    quick.limits.request = std::chrono::milliseconds(200);
    auto timed = rt.run(
        net_http(quick, mute, std::nullopt, "GET", "/api/v1/info", std::nullopt, std::nullopt));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), NetError::timeout());
}

}  // namespace
}  // namespace kestrum::net
