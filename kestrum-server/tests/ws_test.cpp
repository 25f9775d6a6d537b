// The WebSocket endpoint and session against a real server over TLS on loopback.
#include "transport/ws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/request.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "core/task.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "server_fixture.hpp"
#include "test_util.hpp"
#include "transport/connection.hpp"
#include "transport/http_server.hpp"
#include "transport/listener.hpp"
#include "transport/serve.hpp"
#include "transport/tls.hpp"

namespace kestrum::ws {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::authed;
using testing::TestServer;
using testing::WsClient;
using Kind = WsClient::Received::Kind;

// Builds the whole failure envelope. Tests compare it with whole-object equality, so a missing or
// extra key in the server's answer fails as well as a wrong value. `re` is a json value so that a
// request without an id can be matched by passing null.
json err(std::string_view code, std::string_view msg, json re) {
    return {{"err", {{"code", code}, {"msg", msg}}}, {"ok", false}, {"re", re}};
}

// A client that is upgraded and authenticated.
// Replaces every "{T}" in the text with the token.
std::string with_token(std::string text, const std::string& token) {
    // The search restarts at the beginning after each replacement, so a text with two
    // placeholders, such as the repeated-token case, gets both filled. The loop ends only if the
    // token itself does not contain "{T}"; an empty token just removes the placeholder.
    for (auto pos = text.find("{T}"); pos != std::string::npos; pos = text.find("{T}")) {
        text.replace(pos, 3, token);
    }
    return text;
}

// Counts what the hub holds, not open sockets: a client that is upgraded but not signed in is
// absent. The server removes an entry in its own time after a connection ends, so tests poll this
// with eventually() when they expect it to fall.
std::size_t registered(TestServer& server) {
    return hub::connection_count(server.state().hub);
}

// A clock that stands still, for the token buckets.
struct FrozenRateClock {
    // The lambda copies one instant, so the buckets see no time pass and refill nothing; a test
    // can then count the burst exactly however slowly it runs. Declare it before the server, so
    // that the server is destroyed first and its sessions see the frozen clock to the end.
    FrozenRateClock() {
        auto t = ratelimit::Clock::now();
        ratelimit::set_clock_for_testing([t] { return t; });
    }
    // The override is process-wide, so it has to be taken back here or later tests would inherit a
    // clock that never moves.
    ~FrozenRateClock() { ratelimit::set_clock_for_testing({}); }
};

// Walks the object and positional forms of the sign-in frame, including unknown extra keys, each
// on its own connection. The log records of all four rounds are checked together at the end.
TEST(WsSession, AuthInEveryFormAnswersTheHelloAndRegisters) {
    // The filter is set before any session starts, so that the records searched for at the end
    // pass at any level down to debug.
    log::set_filter(*log::Filter::parse("debug"));
    log::ScopedCapture logs;
    TestServer server;
    auto alice = server.add_user("alice");
    const std::string forms[] = {
        R"({"id":1,"op":"auth","d":{"token":"{T}"}})",
        R"({"op":"auth","extra":1,"id":1,"d":{"token":"{T}","other":true}})",
        R"([1,"auth",["{T}"]])",
        R"([1,"auth",{"token":"{T}"}])",
    };
    for (const auto& form : forms) {
        WsClient c(server.port());
        ASSERT_TRUE(c.connect().upgraded);
        c.send(with_token(form, alice.token));
        auto hello = c.receive_answer();
        EXPECT_EQ(hello["ok"], true) << form << " " << hello.dump();
        EXPECT_EQ(hello["re"], 1) << form;
        EXPECT_EQ(hello["d"]["me"]["id"], alice.id) << form;
        // Exactly 1 holds only because each round waits at its end for the count to return to 0;
        // otherwise the previous form's connection could still be included.
        EXPECT_EQ(registered(server), 1u) << form;
        c.send(R"({"id":2,"op":"ping"})");
        EXPECT_EQ(c.receive_answer()["re"], 2);
        c.close();
        ASSERT_TRUE(testing::eventually([&] { return registered(server) == 0; }));
    }
    auto connected = logs.find("connected", "kestrum_server::ws");
    // One record for each of the four forms. The server is new in this test, so the first
    // connection carries conn_id 1.
    ASSERT_EQ(connected.size(), 4u);
    EXPECT_EQ(log::field(connected[0], "user"), "alice");
    EXPECT_EQ(log::field(connected[0], "ip"), "127.0.0.1");
    EXPECT_EQ(log::field(connected[0], "conn_id"), "1");
    // The hub entry can be gone before the matching record is written, so the fourth
    // "disconnected" is polled for rather than read once.
    ASSERT_TRUE(testing::eventually([&] { return logs.find("disconnected").size() == 4; }));
    EXPECT_EQ(log::field(logs.find("disconnected")[0], "user"), "alice");
}

// Each failing first frame gets its own connection, because the server closes after it. The cases
// differ in whether an answer precedes the close; the close itself has to be the same 4001 for all
// of them.
TEST(WsSession, EveryAuthFailureAnswersThenClosesUnauthorized) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto pending = server.add_user("paula", "pending");
    auto expired = server.add_user("erik");
    // Moving last_seen to the start of the epoch makes erik's session count as expired while his
    // token still exists. That separates this case from the unknown token "nope", though both must
    // get the same answer.
    ASSERT_TRUE(server.with_db([](db::Sql& c) {
        return c.exec(
            "UPDATE sessions SET last_seen=1 "
            "WHERE user_id=(SELECT id FROM "
            "users WHERE username='erik')");
    }));
    // The answers are spelled out in full, so a changed wording on the server fails here too.
    const std::string kAuthRequired = "Anmeldung erforderlich";
    const std::string kTokenMissing = "Token fehlt";
    const std::string kInvalid = "Sitzung ungültig oder abgelaufen";
    struct Case {
        std::string frame;
        std::string token;
        json answer;  // null: no answer before the close
        bool binary = false;
    };
    // The operation name is case-sensitive ("Auth" is not "auth"). The positional d must hold just
    // the token: ["{T}"] is read, while [] and ["a","b"] count as a missing token. A token key
    // given twice is refused in the same way, even with a valid token in both places.
    const Case cases[] = {
        {R"({"id":5,"op":"ping"})", "", err("UNAUTHORIZED", kAuthRequired, 5)},
        {R"({"op":"ping"})", "", err("UNAUTHORIZED", kAuthRequired, nullptr)},
        {R"({"id":5,"op":"Auth","d":{"token":"{T}"}})", alice.token,
         err("UNAUTHORIZED", kAuthRequired, 5)},
        {"kein json", "", nullptr},
        {R"({"id":1,"op":"auth","d":{"token":"{T}"}})", alice.token, nullptr, true},
        {R"({"id":3,"op":"auth","d":{}})", "", err("BAD_REQUEST", kTokenMissing, 3)},
        {R"({"id":3,"op":"auth","d":null})", "", err("BAD_REQUEST", kTokenMissing, 3)},
        {R"({"id":3,"op":"auth"})", "", err("BAD_REQUEST", kTokenMissing, 3)},
        {R"({"id":3,"op":"auth","d":{"token":5}})", "", err("BAD_REQUEST", kTokenMissing, 3)},
        {R"({"id":3,"op":"auth","d":[]})", "", err("BAD_REQUEST", kTokenMissing, 3)},
        {R"({"id":3,"op":"auth","d":["a","b"]})", "", err("BAD_REQUEST", kTokenMissing, 3)},
        {R"({"id":3,"op":"auth","d":{"token":"{T}","token":"{T}"}})", alice.token,
         err("BAD_REQUEST", kTokenMissing, 3)},
        {R"({"id":4,"op":"auth","d":{"token":"nope"}})", "", err("UNAUTHORIZED", kInvalid, 4)},
        {R"({"op":"auth","d":["{T}"]})", pending.token, err("UNAUTHORIZED", kInvalid, nullptr)},
        {R"({"id":4,"op":"auth","d":["{T}"]})", expired.token, err("UNAUTHORIZED", kInvalid, 4)},
    };
    for (const auto& c : cases) {
        WsClient client(server.port());
        ASSERT_TRUE(client.connect().upgraded);
        auto frame = with_token(c.frame, c.token);
        if (c.binary) {
            client.send_binary(frame);
        } else {
            client.send(frame);
        }
        // `first` is used twice: if an answer is expected, it is checked and the variable then
        // takes the next frame. So the checks below always look at the close, and a frame sent
        // without need before the close fails them.
        auto first = client.receive();
        if (!c.answer.is_null()) {
            ASSERT_EQ(first.kind, Kind::Text) << c.frame;
            EXPECT_EQ(json::parse(first.text), c.answer) << c.frame;
            first = client.receive();
        }
        EXPECT_EQ(first.kind, Kind::Closed) << c.frame;
        EXPECT_EQ(first.close_code, 4001) << c.frame;
        EXPECT_EQ(first.close_reason, "unauthorized") << c.frame;
    }
    // Checked once after all cases: none of the refused sign-ins may have left an entry in the
    // hub.
    EXPECT_EQ(registered(server), 0u);
}

TEST(WsSession, DatabaseFailureDuringAuthAnswersInternalNotUnauthorized) {
    TestServer server;
    auto alice = server.add_user("alice");
    // The database is closed only after the user has been added, since adding needs it. The token
    // is therefore genuine, and the failing lookup alone must produce INTERNAL; the connection
    // still ends with 4001.
    server.state().db.close();
    WsClient c(server.port());
    ASSERT_TRUE(c.connect().upgraded);
    EXPECT_EQ(c.auth(alice.token, 9), err("INTERNAL", "Interner Serverfehler", 9));
    auto end = c.receive();
    EXPECT_EQ(end.kind, Kind::Closed);
    EXPECT_EQ(end.close_code, 4001);
}

TEST(WsSession, SilenceAfterTheUpgradeEndsWithUnauthorized) {
    auto timings = testing::fast_timings();
    timings.auth_wait = 200ms;
    TestServer server({}, timings);
    WsClient c(server.port());
    // The start is taken before the connect, so the measured time includes the handshake and
    // cannot be shorter than the server's own wait. The 3 s given to receive() is only the upper
    // bound.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.connect().upgraded);
    auto end = c.receive(3s);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(end.kind, Kind::Closed);
    EXPECT_EQ(end.close_code, 4001);
    EXPECT_EQ(end.close_reason, "unauthorized");
}

TEST(WsSession, IdleLimitCountsPingsAndBinaryFramesAsActivity) {
    auto timings = testing::fast_timings();
    timings.idle_limit = 300ms;
    TestServer server({}, timings);
    auto alice = server.add_user("alice");
    auto c = authed(server, alice);
    // Well past the limit in total, but never 300 ms without a frame.
    for (int i = 0; i < 8; ++i) {
        if (i % 2) {
            c.ping();
        } else {
            c.send_binary("x");
        }
        // This is both the pause between frames and a check: a Timeout means that the session
        // neither answered the frame nor ended.
        EXPECT_EQ(c.receive_skipping_events(120ms).kind, Kind::Timeout);
    }
    c.send(R"({"id":2,"op":"ping"})");
    EXPECT_EQ(c.receive_answer()["re"], 2);
    // Silence: the session ends without a close frame.
    auto start = std::chrono::steady_clock::now();
    auto end = c.wait_end(3s);
    EXPECT_EQ(end.kind, Kind::Error) << end.close_code;
    // The server's idle time starts when it reads the last request, which is before the client has
    // the answer and takes `start`. The measured silence can thus fall a little short of 300 ms,
    // and the bound allows 50 ms for it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(testing::eventually([&] { return registered(server) == 0; }));
}

// Sends several frames in one go, so that the server may get them in a single read. It then has to
// work through what is already buffered instead of waiting for new bytes from the socket, which
// would leave a request unanswered until the client spoke again.
TEST(WsSession, FramesArrivingTogetherAreEachReadWithoutWaitingForMore) {
    using Raw = WsClient::RawFrame;
    // Raw frames are given as opcode, fin and payload: 1 is text, 0 a continuation, 9 a ping. The
    // id in the request tells which of the frames an answer belongs to.
    auto ping = [](int id) { return R"({"id":)" + std::to_string(id) + R"(,"op":"ping"})"; };
    const std::string third = ping(3);
    struct Case {
        const char* name;
        std::vector<Raw> together;
        std::vector<int> answered;  // before anything else is sent
    };
    const std::vector<Case> cases{
        {"two requests", {{1, true, ping(1)}, {1, true, ping(2)}}, {1, 2}},
        {"a request and a ping", {{1, true, ping(1)}, {9, true, ""}}, {1}},
        {"a ping and a request", {{9, true, ""}, {1, true, ping(1)}}, {1}},
        {"a fragmented request and a whole one",
         {{1, false, ping(1).substr(0, 5)}, {0, true, ping(1).substr(5)}, {1, true, ping(2)}},
         {1, 2}},
        {"a request and the start of the next",
         {{1, true, ping(1)}, {1, false, third.substr(0, 4)}},
         {1}},
    };
    TestServer server;
    auto alice = server.add_user("alice");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = authed(server, alice);
        c.send_together(tc.together);
        for (int id : tc.answered) EXPECT_EQ(c.receive_answer()["re"], id);
        // An unfinished last frame means that the server holds the first 4 bytes of request 3. It
        // is completed with a continuation carrying the rest; a new text frame at that point would
        // break the protocol.
        if (tc.together.back().fin) {
            // Nothing waits in the server: the next request is answered as usual.
            c.send(ping(4));
            EXPECT_EQ(c.receive_answer()["re"], 4);
        } else {
            c.send_together({{0, true, third.substr(4)}});
            EXPECT_EQ(c.receive_answer()["re"], 3);
        }
    }
}

TEST(WsSession, PingAnswersTheTimeAndRequestsWithoutIdGetNoAnswer) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto c = authed(server, alice);
    // A missing id and a null id both mean that no answer is wanted. `before` is taken after these
    // two, and the first text to arrive must already be the answer to the third request.
    c.send(R"({"op":"ping"})");
    c.send(R"([null,"ping"])");
    auto before = db::now_ms();
    // The largest unsigned 64-bit value; it comes back intact only if the id is never held as a
    // signed integer or a double.
    c.send(R"({"id":18446744073709551615,"op":"ping"})");
    auto r = c.receive_skipping_events();
    ASSERT_EQ(r.kind, Kind::Text);
    // rfind with position 0 tests for a prefix. The raw text is checked because parsing would hide
    // the order of the keys, and here d has to come first with t inside it.
    EXPECT_EQ(r.text.rfind(R"({"d":{"t":)", 0), 0u) << r.text;
    auto j = json::parse(r.text);
    EXPECT_EQ(j["re"], 18446744073709551615ull);
    EXPECT_EQ(j["ok"], true);
    EXPECT_GE(j["d"]["t"].get<std::int64_t>(), before);
    EXPECT_LE(j["d"]["t"].get<std::int64_t>(), db::now_ms());
    // Waits on after the expected answer, so that a late answer to one of the two requests without
    // id would still be caught.
    EXPECT_EQ(c.receive_skipping_events(150ms).kind, Kind::Timeout);
}

TEST(WsSession, UnknownOperationIsNamedExactlyAsSent) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto c = authed(server, alice);
    // Names are matched without trimming or case folding, and "auth" is itself unknown once the
    // session is signed in. The empty name and the one with umlauts check that the text is echoed
    // unchanged. All of them run on one session, so an unknown operation does not end it.
    const std::string ops[] = {"Ping", " ping", "ping ", "message.SEND",
                               "auth", "",      "x",     "ein sehr langer Name der Operation",
                               "grüße"};
    std::uint64_t id = 10;
    for (const auto& op : ops) {
        c.send_json({{"id", id}, {"op", op}});
        EXPECT_EQ(c.receive_answer(), err("BAD_REQUEST", "Unbekannte Operation: " + op, id)) << op;
        ++id;
    }
}

TEST(WsSession, EndsOnlyAfterItsWriterEvenWhenAnotherHolderKeepsTheOutboxOpen) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto c = authed(server, alice);
    ASSERT_EQ(server.http_connections(), 1u);
    // A producer handle held elsewhere (as a sender does between taking it and putting)
    // keeps the writer waiting for its next item after the session has let go of its own.
    hub::OutboxSender held;
    {
        auto maps = server.state().hub.read();
        ASSERT_EQ(maps->conns.size(), 1u);
        // Taking a copy of the sender keeps a producer alive past the session's own, so the writer
        // cannot end simply by seeing its last producer go.
        held = maps->conns.begin()->second.outbox;
    }
    c.close();
    // The end cancels the waiting writer and returns once it has ended, promptly, and not
    // before: the writer's queue is gone, so nothing can reach the freed connection.
    ASSERT_TRUE(testing::eventually([&] { return server.http_connections() == 0; }, 3s));
    // Closed, rather than a successful put, shows that the consuming side is gone although this
    // producer still exists.
    EXPECT_EQ(held.put(hub::Text{frames::event_frame("typing", json::object())}),
              hub::PutResult::Closed);
}

// A second HTTP server over the test server's state whose sessions run on `api`.
class ApiServer {
  public:
    // Makes a throwaway self-signed certificate in the temporary directory and binds port 0, so
    // the system picks a free port that port() reports. The constructor uses EXPECT because ASSERT
    // cannot return from a constructor.
    ApiServer(TestServer& server, std::shared_ptr<Api> api) : server_(server) {
        const auto cert = (dir_ / "cert.pem").string();
        const auto key = (dir_ / "key.pem").string();
        testing::run_command(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
            key + " -out " + cert + " -days 2 -subj /CN=localhost 2>/dev/null");
        auto tls = tls::make_tls_context(testing::read_file(cert), testing::read_file(key));
        EXPECT_TRUE(tls) << tls.error();
        auto listening = listener::bind_listener(boost::asio::ip::make_address("127.0.0.1"), 0);
        EXPECT_TRUE(listening);
        // The handler owns its copies of the two shared pointers, so the state and the Api live as
        // long as the server can still call it.
        serve::App app = [state = server.state_ptr(), api](serve::Request& request,
                                                           const serve::tcp::endpoint& peer) {
            return handle_websocket(state, api, request, peer);
        };
        auto created = http_server::Server::create(server.runtime().executor(),
                                                   std::move(*listening), std::move(app), *tls);
        EXPECT_TRUE(created);
        http_ = *created;
        // The handle is kept so that the destructor can wait for run() to finish.
        serving_ = task::spawn(server.runtime().executor(), http_->run());
    }
    // Shutdown comes first, since run() is only joined once it has been told to end. Both waits
    // use the TestServer's runtime, so the TestServer must be declared before this object and
    // outlive it.
    ~ApiServer() {
        server_.runtime().await(http_->shutdown(std::chrono::seconds(1)));
        server_.runtime().await(serving_.join());
    }
    std::uint16_t port() const { return http_->local_endpoint().port(); }
    std::size_t connections() const { return http_->connection_count(); }

  private:
    TestServer& server_;
    testing::TempDir dir_;
    std::shared_ptr<http_server::Server> http_;
    task::Handle serving_;
};

// An Api that signs every token in as user 1 and answers an empty hello.
std::shared_ptr<Api> fixed_api() {
    // Requests and tokens are still read by the real parsing functions; only the sign-in, the
    // hello and the lifecycle callbacks are replaced. Tests overwrite single members before they
    // pass the Api to ApiServer.
    auto api = std::make_shared<Api>();
    api->read_request = request::parse_request;
    api->read_token = [](const json& d, std::string_view d_fault) -> Result<std::string> {
        auto read = request::read_auth_request(d, d_fault);
        if (!read) return std::unexpected(read.error());
        return read->token;
    };
    api->sign_in = [](ServerState&,
                      std::string) -> boost::asio::awaitable<Result<std::optional<SignedIn>>> {
        // No user is looked up, so any token is accepted. The id 1 is what tests must use to
        // address this connection through the hub.
        co_return std::optional<SignedIn>{SignedIn{{}, 1, "alice", "online", {}}};
    };
    api->hello = [](ServerState&, const SignedIn&,
                    std::uint64_t) -> boost::asio::awaitable<Result<json>> {
        co_return json::object();
    };
    // The lifecycle callbacks do nothing but have to be set: calling an empty std::function throws
    // std::bad_function_call.
    api->first_connection = [](ServerState&, std::int64_t) {};
    api->last_disconnect = [](ServerState&, std::int64_t) {};
    api->connection_ended = [](ServerState&, std::int64_t, std::uint64_t) {};
    return api;
}

// A session whose hello throws, on a second HTTP server over the test server's state: that
// connection ends, the hub lets go of it, and the endpoint goes on admitting clients.
TEST(WsSession, AnExceptionInsideTheSessionEndsOnlyThatConnection) {
    TestServer server;
    auto api = fixed_api();
    api->hello = [](ServerState&, const SignedIn&,
                    std::uint64_t) -> boost::asio::awaitable<Result<json>> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception therefore surfaces when the session awaits the hello, not from the plain call.
        throw std::runtime_error("hello broke");
        co_return json::object();
    };
    ApiServer http(server, api);

    // The second round is what shows that the endpoint still admits clients after the first
    // failure.
    for (int round = 0; round < 2; ++round) {
        WsClient c(http.port());
        ASSERT_TRUE(c.connect().upgraded) << round;
        c.send(R"({"id":1,"op":"auth","d":{"token":"t"}})");
        // The connection goes without an answer, once the session's end sequence has run.
        auto end = c.receive();
        // How the connection drops is left open: with or without a close frame. A text or a
        // timeout would fail.
        EXPECT_TRUE(end.kind == Kind::Error || end.kind == Kind::Closed) << round;
        // Both counts must fall to 0: the hub's entry and the HTTP server's connection are
        // released separately, and either could leak without the other.
        EXPECT_TRUE(testing::eventually([&] { return registered(server) == 0; })) << round;
        EXPECT_TRUE(testing::eventually([&] { return http.connections() == 0; })) << round;
    }
}

// A ban, logout or password change that closes the user's connections while a client's
// sign-in is still under way finds it not yet registered; the session has to look again.
TEST(WsSession, ConnectionsClosedDuringTheSignInMakeItLookAgain) {
    struct Case {
        const char* name;
        bool close_during_lookup;
        bool session_survives;  // a kick: the closing left the session in place
        int lookups;
        bool admitted;
    };
    // With no closing, one lookup is enough. With one, a second lookup must follow, and its result
    // decides: an ended session is refused, a kept one is admitted.
    const Case cases[] = {
        {"nothing closed", false, false, 1, true},
        {"session ended", true, false, 2, false},
        {"session kept", true, true, 2, true},
    };
    for (const auto& k : cases) {
        TestServer server;
        auto lookups = std::make_shared<std::atomic<int>>(0);
        auto api = fixed_api();
        // The counter is shared with the test body, and `k` is copied into the lambda. The lambda
        // lives in the Api, which the server holds, so both stay valid while the coroutine uses
        // them.
        api->sign_in = [lookups, k](
                           ServerState& state,
                           std::string) -> boost::asio::awaitable<Result<std::optional<SignedIn>>> {
            // fetch_add returns the value from before the increment, so 0 marks the first lookup
            // and anything else a repeated one.
            if (lookups->fetch_add(1) == 0) {
                // The closing runs right after this lookup found the session.
                if (k.close_during_lookup) hub::disconnect_user(state.hub, 1, "gebannt");
                co_return std::optional<SignedIn>{SignedIn{{}, 1, "alice", "online", {}}};
            }
            // The connection is registered by now: an event for the user (a direct message,
            // say) reaches its outbox while the session is looked up again.
            hub::send_to_user(state.hub, 1, frames::event_frame("typing", json{{"probe", 1}}));
            if (!k.session_survives) co_return std::optional<SignedIn>{};
            co_return std::optional<SignedIn>{SignedIn{{}, 1, "alice", "online", {}}};
        };
        ApiServer http(server, api);
        WsClient c(http.port());
        ASSERT_TRUE(c.connect().upgraded) << k.name;
        c.send(R"({"id":1,"op":"auth","d":{"token":"t"}})");
        auto answer = c.receive_json();
        // Reading the counter here is sound, because the first frame to the client is sent only
        // after the last lookup has finished.
        EXPECT_EQ(lookups->load(), k.lookups) << k.name;
        // An admitted connection gets what was queued for it before its hello; one whose
        // session ended gets nothing of it.
        if (k.admitted && k.lookups == 2) {
            EXPECT_EQ(answer, (json{{"ev", "typing"}, {"d", {{"probe", 1}}}})) << k.name;
            answer = c.receive_json();
        }
        if (k.admitted) {
            EXPECT_EQ(answer, (json{{"re", 1}, {"ok", true}, {"d", json::object()}})) << k.name;
            EXPECT_EQ(registered(server), 1u) << k.name;
            continue;
        }
        // The refusal must be the very first frame: the probe queued during the second lookup was
        // meant for a user whose session has ended and must not be delivered.
        EXPECT_EQ(answer, err("UNAUTHORIZED", "Sitzung ungültig oder abgelaufen", 1)) << k.name;
        auto end = c.receive();
        EXPECT_EQ(end.kind, Kind::Closed) << k.name;
        EXPECT_EQ(end.close_code, 4001) << k.name;
        EXPECT_TRUE(testing::eventually([&] { return registered(server) == 0; })) << k.name;
    }
}

TEST(WsSession, AKeyRepeatedInsideDRefusesThatRequestOnly) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto c = authed(server, alice);
    const std::string bad = "Ungültige Anfrage: duplicate field `content`";
    struct Case {
        std::string frame;
        json answer;
    };
    // In the third case content repeats inside x before y repeats outside it, so content is the
    // one named. The second case repeats the same value, which is refused just like two different
    // ones.
    const Case cases[] = {
        {R"({"id":7,"op":"message.send","d":{"channel_id":1,"content":"a","content":"b"}})",
         err("BAD_REQUEST", bad, 7)},
        {R"([8,"message.edit",{"message_id":1,"content":"a","content":"a"}])",
         err("BAD_REQUEST", bad, 8)},
        // Nested objects count too; the first repetition is named.
        {R"({"id":9,"op":"typing","d":{"x":{"content":1,"content":2},"y":1,"y":2}})",
         err("BAD_REQUEST", bad, 9)},
        // Ping reads no d; an unknown op stays unknown.
        {R"({"id":10,"op":"ping","d":{"content":1,"content":2}})", nullptr},
        {R"({"id":11,"op":"nope","d":{"content":1,"content":2}})",
         err("BAD_REQUEST", "Unbekannte Operation: nope", 11)},
    };
    // All cases share one connection, so each also depends on the refusals before it having left
    // the session open.
    for (const auto& tc : cases) {
        c.send(tc.frame);
        auto answer = c.receive_answer();
        if (tc.answer.is_null()) {
            EXPECT_EQ(answer["ok"], true) << tc.frame << " " << answer.dump();
        } else {
            EXPECT_EQ(answer, tc.answer) << tc.frame;
        }
    }
    // Refused requests are no unparsable frames: the session goes on.
    c.send(R"({"id":12,"op":"ping"})");
    EXPECT_EQ(c.receive_answer()["re"], 12);
}

TEST(WsSession, TwentyUnparsableFramesEndTheSessionWithoutCloseFrame) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto c = authed(server, alice);
    const auto invalid = err("BAD_REQUEST", "Ungültiges JSON", nullptr);
    // Five ways to be unparsable that get the same answer: no JSON, a truncated object, a negative
    // id, an array without an operation, and two documents in one frame. None gives an id, so `re`
    // is null even where a bad one was sent.
    const std::string frames[] = {"nope", "{", R"({"id":-1,"op":"ping"})", "[1]", "{} {}"};
    for (int i = 0; i < 19; ++i) {
        c.send(frames[i % 5]);
        EXPECT_EQ(c.receive_answer(), invalid) << i;
    }
    // A good request between the bad ones must not reset the count: 19 bad frames came before it,
    // and the single one after it is the twentieth and ends the session.
    c.send(R"({"id":1,"op":"ping"})");
    EXPECT_EQ(c.receive_answer()["ok"], true);
    c.send("nope");
    EXPECT_EQ(c.receive_answer(), invalid);
    auto end = c.receive_skipping_events();
    // Kind::Error is how the client reports an end without a close frame. The twentieth frame is
    // still answered first.
    EXPECT_EQ(end.kind, Kind::Error) << end.close_code;
    EXPECT_TRUE(testing::eventually([&] { return registered(server) == 0; }));
}

TEST(WsSession, FiftyRefusedRequestsCloseWithRateLimited) {
    // With time standing still no token comes back, so request 41 and all later ones are refused
    // whatever the speed of the machine.
    FrozenRateClock frozen;
    log::ScopedCapture logs;
    TestServer server;
    auto alice = server.add_user("alice");
    const auto limited = [](json re) {
        return err("RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten", re);
    };
    {
        // The burst of 40, then 50 refusals; the last one brings the close 4008.
        auto c = authed(server, alice);
        for (int i = 0; i < 40; ++i) {
            c.send_json({{"id", i}, {"op", "ping"}});
            EXPECT_EQ(c.receive_answer()["ok"], true) << i;
        }
        for (int i = 0; i < 50; ++i) {
            // A refusal without an id is answered with a null `re` and counts like the others: it
            // is one of the 50, and the close follows the one with id 149.
            if (i == 7) {
                c.send(R"({"op":"ping"})");
                EXPECT_EQ(c.receive_answer(), limited(nullptr));
                continue;
            }
            c.send_json({{"id", 100 + i}, {"op", "ping"}});
            EXPECT_EQ(c.receive_answer(), limited(100 + i)) << i;
        }
        auto end = c.receive_skipping_events();
        EXPECT_EQ(end.kind, Kind::Closed);
        EXPECT_EQ(end.close_code, 4008);
        EXPECT_EQ(end.close_reason, "rate limited");
        auto warn = logs.find("disconnecting client for flooding", "kestrum_server::ws");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(log::field(warn[0], "user"), "alice");
        EXPECT_EQ(log::field(warn[0], "ip"), "127.0.0.1");
    }
    {
        // The count is shared: 30 refusals, then one unparsable frame ends the session.
        auto c = authed(server, alice);
        // Ids 0 to 39 use up the burst and 40 to 69 are the 30 refusals. That this second
        // connection gets 40 again while the clock stands still shows that the budget belongs to
        // the connection, not to the user.
        for (int i = 0; i < 70; ++i) {
            c.send_json({{"id", i}, {"op", "ping"}});
            EXPECT_EQ(c.receive_answer()["ok"], i < 40) << i;
        }
        // The count reaches 31, past the 20 that end a session at an unparsable frame but short of
        // the 50 that end it at a refused one. The frame is answered as invalid JSON although the
        // bucket is empty.
        c.send("nope");
        EXPECT_EQ(c.receive_answer(), err("BAD_REQUEST", "Ungültiges JSON", nullptr));
        EXPECT_EQ(c.receive_skipping_events().kind, Kind::Error);
    }
}

TEST(WsSession, MessagesUpToTheSizeLimitAreReadAndLargerOnesEndTheSession) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto padded = [](std::size_t size) {
        std::string head = R"({"id":1,"op":"ping","d":")";
        // The 2 stands for the closing quote and brace. The head has 25 bytes, so a size of 100
        // takes 73 letters: 25 + 73 + 2. A size below 27 would wrap around, as the subtraction is
        // unsigned.
        std::string text = head + std::string(size - head.size() - 2, 'a') + "\"}";
        EXPECT_EQ(text.size(), size);
        return text;
    };
    {
        auto c = authed(server, alice);
        c.send(padded(kMaxMessage));
        EXPECT_EQ(c.receive_answer()["ok"], true);
        c.send(padded(kMaxMessage + 1));
        auto end = c.wait_end();
        // Only the end itself is required here, with or without a close frame.
        EXPECT_NE(end.kind, Kind::Timeout);
        EXPECT_FALSE(c.open());
    }
    {
        // The same limit holds for a message split into frames.
        auto c = authed(server, alice);
        c.send_fragmented(padded(kMaxMessage), 3);
        EXPECT_EQ(c.receive_answer()["ok"], true);
        // Each piece is below the limit by itself; it is their sum, one byte too many, that has to
        // end the session.
        c.send_fragmented(padded(kMaxMessage + 1), 3);
        EXPECT_NE(c.wait_end().kind, Kind::Timeout);
    }
    EXPECT_TRUE(testing::eventually([&] { return registered(server) == 0; }));
}

// Frames a client must not send end only that session; a ping flood leaves it serving.
TEST(WsSession, MalformedClientFramesEndOnlyTheirSession) {
    using Raw = WsClient::RawFrame;
    const std::string ping = R"({"id":7,"op":"ping"})";
    struct Case {
        const char* name;
        std::vector<Raw> frames;
        bool serves_on;  // the session answers the next request
    };
    // 300 pings followed by one request, all written together: the request must still be reached
    // and answered behind them.
    std::vector<Raw> pings(300, Raw{9, true, "p"});
    pings.push_back({1, true, ping});
    const std::vector<Case> cases{
        {"a ping flood before a request", pings, true},
        {"a reserved opcode", {{3, true, "x"}}, false},
        {"a text that is no UTF-8", {{1, true, "\xff\xfe"}}, false},
        {"a fragmented ping", {{9, false, "p"}}, false},
        {"a continuation without a start", {{0, true, ping}}, false},
        {"a new message inside a fragmented one", {{1, false, "{"}, {1, true, ping}}, false},
        {"a request followed by a close",
         {{1, true, ping}, {8, true, std::string("\x03\xe8")}},
         false},
    };
    TestServer server;
    auto alice = server.add_user("alice");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Both connections belong to the same user, so the second one also shows that ending the
        // first is not done for the user as a whole.
        auto c = authed(server, alice);
        auto other = authed(server, alice);
        c.send_together(tc.frames);
        if (tc.serves_on) {
            EXPECT_EQ(c.receive_answer()["re"], 7);
            c.send(ping);
            EXPECT_EQ(c.receive_answer()["re"], 7);
        } else {
            EXPECT_NE(c.wait_end().kind, Kind::Timeout);
            // Only `other` may remain. Polling also covers sessions of the previous case that are
            // still being removed when this one starts.
            ASSERT_TRUE(testing::eventually([&] { return registered(server) == 1; }));
        }
        other.send(ping);
        EXPECT_EQ(other.receive_answer()["re"], 7);
    }
}

// Sets the total limit to 2 and the limit per address to 1, then connects from loopback only, so
// that the total is the one limit that can refuse.
TEST(WsEndpoint, ServerFullCountsOnlyRegisteredConnectionsLoopbackIncluded) {
    TestServer server([](config::Config& c) {
        c.limits.max_connections = 2;
        c.limits.max_connections_per_ip = 1;
    });
    auto alice = server.add_user("alice");
    // Not yet authenticated: counted nowhere.
    WsClient waiting(server.port());
    // This client stays unauthenticated. If it were counted, the second sign-in below would
    // already find the server full.
    ASSERT_TRUE(waiting.connect().upgraded);
    // Loopback: the per-address limit of 1 does not apply.
    auto a = authed(server, alice);
    auto b = authed(server, alice);
    EXPECT_EQ(registered(server), 2u);
    WsClient refused(server.port());
    // The refusal comes as a plain HTTP answer to the upgrade request, so the client reads a
    // status and a body and never has a WebSocket.
    auto hs = refused.connect();
    EXPECT_FALSE(hs.upgraded);
    EXPECT_EQ(hs.status, 503);
    EXPECT_EQ(json::parse(hs.body),
              json::parse(R"({"error":{"code":"SERVER_FULL","msg":"Server ist ausgelastet"}})"));
    // One goes, the next may come.
    b.send("nope");
    // With the frame above this makes 21 unparsable ones, one more than the twenty that end a
    // session. Nothing is read in between, since only the freed place matters here.
    for (int i = 0; i < 20; ++i) b.send("nope");
    ASSERT_TRUE(testing::eventually([&] { return registered(server) == 1; }));
    auto c = authed(server, alice);
    EXPECT_EQ(registered(server), 2u);
}

TEST(WsEndpoint, LimitDecisionForAddresses) {
    boost::asio::io_context io;
    Hub hub;
    // Registers bare entries with no session behind them. The io_context is never run: the limits
    // only look at what the hub holds, and the executor is needed just to build the outbox and the
    // signal.
    auto add = [&](const char* ip) {
        auto box = hub::make_outbox(io.get_executor());
        hub::register_conn(hub, 1, boost::asio::ip::make_address(ip), {}, box.sender,
                           std::make_shared<hub::KickSignal>(io.get_executor()), "online");
    };
    add("10.0.0.1");
    add("::ffff:127.0.0.1");
    add("127.1.2.3");
    add("::1");
    config::LimitsConfig limits;
    // 10 is well above the four entries, so in this first part only the limit per address can
    // refuse.
    limits.max_connections = 10;
    limits.max_connections_per_ip = 1;
    struct Case {
        const char* ip;
        int status;  // 0: accepted
    };
    const Case cases[] = {
        {"10.0.0.1", 429}, {"::ffff:127.0.0.1", 429}, {"127.1.2.3", 0}, {"127.0.0.1", 0},
        {"::1", 0},        {"10.0.0.2", 0},           {"::2", 0},       {"2001:db8::1", 0},
    };
    for (const auto& c : cases) {
        auto refusal = check_limits(hub, limits, boost::asio::ip::make_address(c.ip));
        // An accepted address yields no refusal, which is mapped to 0 so that both outcomes
        // compare against the table.
        EXPECT_EQ(refusal ? static_cast<int>(refusal->result_int()) : 0, c.status) << c.ip;
        if (refusal) {
            EXPECT_EQ(json::parse(refusal->body())["error"]["code"], "RATE_LIMITED");
        }
    }
    // Four entries now meet the total limit exactly, and being equal is already full. Loopback
    // addresses and an address without any connection are refused alike.
    limits.max_connections = 4;
    for (const char* ip : {"127.0.0.1", "::1", "10.0.0.9"}) {
        auto refusal = check_limits(hub, limits, boost::asio::ip::make_address(ip));
        ASSERT_TRUE(refusal) << ip;
        EXPECT_EQ(refusal->result_int(), 503u) << ip;
    }
    EXPECT_TRUE(is_loopback(boost::asio::ip::make_address("127.255.255.255")));
    EXPECT_FALSE(is_loopback(boost::asio::ip::make_address("128.0.0.1")));
    EXPECT_FALSE(is_loopback(boost::asio::ip::make_address("::ffff:127.0.0.1")));
}

TEST(WsEndpoint, MalformedUpgradeRequestsGetTheirPlainRefusal) {
    TestServer server;
    struct Case {
        std::string args;
        std::string status;
        std::string body;
    };
    const Case cases[] = {
        {"", "400", "Connection header did not include 'upgrade'"},
        {"-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 8'",
         "400", "`Sec-WebSocket-Version` header did not include '13'"},
    };
    for (const auto& c : cases) {
        // The -w option appends a line break and the status code to the body, so one string holds
        // both. The doubled backslash leaves the \n for curl to expand, and -k accepts the test
        // server's certificate.
        auto out = testing::run_command("curl -sk --max-time 5 -w '\\n%{http_code}' " + c.args +
                                        " https://127.0.0.1:" + std::to_string(server.port()) +
                                        "/api/v1/ws");
        EXPECT_EQ(out, c.body + "\n" + c.status) << c.args;
    }
}

TEST(WsSession, ShutdownSendsRestartToEveryClient) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    std::vector<WsClient> clients;
    clients.push_back(authed(server, alice));
    clients.push_back(authed(server, alice));
    clients.push_back(authed(server, bob));
    // stop() runs on its own thread so that this one can read the close frames while the shutdown
    // is in progress. Nothing before the join may leave the function, so the loop uses EXPECT:
    // destroying a std::thread that is still joinable terminates the process.
    std::thread stopper([&] { server.stop(); });
    for (auto& c : clients) {
        auto end = c.wait_end();
        EXPECT_EQ(end.kind, Kind::Closed);
        EXPECT_EQ(end.close_code, 1012);
        EXPECT_EQ(end.close_reason, "Server wird neu gestartet");
    }
    stopper.join();
}

TEST(WsSession, ClientThatStopsReadingIsDisconnectedWhenItsOutboxIsFull) {
    log::ScopedCapture logs;
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto slow = authed(server, alice);
    auto other = authed(server, bob);
    // The client reads nothing from here on; the frames pile up in the socket, then the outbox.
    auto frame = hub::event_frame("typing", {{"pad", std::string(64 * 1024, 'x')}});
    // The loop runs until the warning is logged, so it does not depend on the size of the socket
    // buffers. The 20000 only keeps a server that never gives up from looping for ever;
    // ASSERT_FALSE below then fails.
    for (int i = 0;
         i < 20000 && logs.find("connection outbox full, disconnecting slow client").empty(); ++i) {
        hub::send_to_user(server.state().hub, alice.id, frame);
    }
    auto warn = logs.find("connection outbox full, disconnecting slow client");
    ASSERT_FALSE(warn.empty());
    // Here the field holds the numeric user id, unlike the session's own records, which carry the
    // name.
    EXPECT_EQ(log::field(warn[0], "user"), std::to_string(alice.id));
    EXPECT_TRUE(testing::eventually([&] { return registered(server) == 1; }));
    other.send(R"({"id":3,"op":"ping"})");
    EXPECT_EQ(other.receive_answer()["re"], 3);
}

TEST(WsSession, DisconnectUserClosesEveryConnectionOfTheUser) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a1 = authed(server, alice);
    auto a2 = authed(server, alice);
    auto b = authed(server, bob);
    // The reason given here travels into the close frame unchanged, with code 4003. Both of
    // alice's connections must get it and bob's must not.
    hub::disconnect_user(server.state().hub, alice.id, "banned");
    for (auto* c : {&a1, &a2}) {
        auto end = c->wait_end();
        EXPECT_EQ(end.kind, Kind::Closed);
        EXPECT_EQ(end.close_code, 4003);
        EXPECT_EQ(end.close_reason, "banned");
    }
    EXPECT_TRUE(testing::eventually([&] { return registered(server) == 1; }));
    b.send(R"({"id":4,"op":"ping"})");
    EXPECT_EQ(b.receive_answer()["re"], 4);
}

TEST(WsSession, MessageReachesTheOtherUserAndTheSenderSeesTheEventFirst) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto bob = server.add_user("bob");
    auto a = authed(server, alice);
    auto b = authed(server, bob);
    a.send_json(
        {{"id", 5}, {"op", "message.send"}, {"d", {{"channel_id", 1}, {"content", "hallo"}}}});
    std::vector<json> events;
    auto answer = a.receive_answer(&events);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    auto created = [](const json& e) {
        return e.is_object() && e.value("ev", "") == "message.created";
    };
    // `events` holds what arrived before the answer, so a count of 1 proves both that the sender
    // got its own event and that it came first.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), created), 1);
    json seen;
    // `seen` starts as null, which created() rejects, so at least one frame is read. If nothing
    // more arrives, the break ends the loop and the checks below fail instead of hanging.
    while (!created(seen)) {
        seen = b.receive_json();
        if (seen.is_null()) break;
    }
    EXPECT_EQ(seen["d"]["message"]["content"], "hallo");
    EXPECT_EQ(seen["d"]["message"]["id"], answer["d"]["id"]);
}

// Every request is answered once, whether its send is stored, refused by the database or
// refused before it; a stored send's answer comes right after its own event, and a send
// without id is stored and announced but not answered.
TEST(WsSession, EverySendIsAnsweredOnceAndAStoredOneAfterItsOwnEvent) {
    TestServer server;
    auto a = authed(server, server.add_user("alice"));
    // Leaves the id and the attachments out of the frame altogether when they are not given,
    // rather than sending null or an empty list.
    auto send = [](std::optional<int> id, std::string content, json attachments) {
        json frame = {{"op", "message.send"}, {"d", {{"channel_id", 1}, {"content", content}}}};
        if (id) frame["id"] = *id;
        if (!attachments.empty()) frame["d"]["attachments"] = attachments;
        return frame;
    };
    // All six requests go out without reading in between, so the order of the answers has to come
    // from the server and not from the client's pace.
    a.send_json(send(10, "eins", json::array()));
    a.send_json(send(std::nullopt, "zwei", json::array()));
    a.send_json(send(11, "drei", json::array({987654})));  // no such attachment
    a.send_json(send(12, "", json::array()));
    a.send_json(send(13, "vier", json::array()));
    a.send_json({{"id", 14}, {"op", "ping"}});
    // What arrived up to the ping's answer: "created:<content>" and "re:<id>:<ok>".
    std::vector<std::string> seen;
    for (;;) {
        auto j = a.receive_json();
        // Ends the test if the stream stops before the answer to 14 arrives; without it the loop
        // would never finish.
        ASSERT_TRUE(j.is_object());
        if (j.value("ev", "") == "message.created") {
            seen.push_back("created:" + j["d"]["message"]["content"].get<std::string>());
        } else if (j.contains("re")) {
            seen.push_back("re:" + j["re"].dump() + ":" + j["ok"].dump());
            if (j["re"] == 14) break;
        }
    }
    // "zwei" has an event but no answer, as it was sent without an id. The requests 11 and 12 have
    // an answer but no event, as nothing was stored. Neither refusal stops "vier" from being
    // stored.
    const std::vector<std::string> expected = {"created:eins", "re:10:true",  "created:zwei",
                                               "re:11:false",  "re:12:false", "created:vier",
                                               "re:13:true",   "re:14:true"};
    EXPECT_EQ(seen, expected);
}

// Frames written one at a time while the client keeps up go out at once; once it stops
// reading they wait behind the full socket, and frames queued after them follow them: the
// client sees every frame once, in order.
TEST(WsSession, FramesKeepTheirOrderWhetherWrittenAtOnceOrBehindAFullSocket) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto a = authed(server, alice);
    auto send = [&](int i, std::size_t pad) {
        hub::send_to_user(server.state().hub, alice.id,
                          hub::event_frame("typing", {{"i", i}, {"pad", std::string(pad, 'x')}}));
    };
    auto next_typing = [&] {
        json seen;
        // Skips other events, such as presence. A value that is no object ends the loop too, so a
        // lost frame shows up as a failed check.
        do {
            seen = a.receive_json();
        } while (seen.is_object() && seen.value("ev", "") != "typing");
        return seen;
    };
    int sent = 0;
    // Each frame is read before the next is sent, so the socket has room every time and no backlog
    // forms.
    for (; sent < 100; ++sent) {
        send(sent, 10);
        auto seen = next_typing();
        ASSERT_TRUE(seen.is_object()) << "frame " << sent;
        EXPECT_EQ(seen["d"]["i"], sent);
    }
    // Unread, these fill the socket buffers on both sides (well below the outbox's limit).
    for (const int end = sent + 300; sent < end; ++sent) send(sent, sent % 2 ? 128 * 1024 : 10);
    for (int i = 100; i < sent; ++i) {
        auto seen = next_typing();
        ASSERT_TRUE(seen.is_object()) << "frame " << i;
        // ASSERT stops at the first wrong number, since every later one would then be off as well.
        ASSERT_EQ(seen["d"]["i"], i);
    }
    a.send(R"({"id":9,"op":"ping"})");
    EXPECT_EQ(a.receive_answer()["re"], 9);
}

// A fan-out wakes the first full group of writers while it goes on; what it queues for one of
// them after that writer's write waits for the fan-out's end and leaves in one write (one TLS
// record here), in order.
TEST(WsSession, FramesAFanOutQueuesAfterAWriteLeaveTogetherAtItsEnd) {
    TestServer server;
    constexpr int kClients = 32;  // one full group of wake-ups
    std::vector<testing::TestUser> users;
    std::vector<WsClient> clients;
    for (int i = 0; i < kClients; ++i) {
        users.push_back(server.add_user("u" + std::to_string(i)));
        clients.push_back(authed(server, users.back()));
    }
    auto& h = server.state().hub;
    std::vector<std::uint64_t> ids;  // the watched connection first
    {
        auto maps = h.read();
        // Each user has exactly one connection, so front() is that connection, and `ids` keeps the
        // order of `clients`.
        for (const auto& u : users) ids.push_back(maps->users.at(u.id).front());
    }
    // Queues one frame for every connection and leaves the waking to the caller's WakeList.
    // Sharing one list across calls makes them parts of a single fan-out.
    auto put_all = [&](int f, hub::WakeList& wakes) {
        auto frame = hub::event_frame("typing", {{"f", f}});
        auto maps = h.read();
        for (auto id : ids) hub::send_to_conn(maps->conns.at(id), frame, wakes);
    };
    auto next_typing = [&] {
        json seen;
        do {
            seen = clients[0].receive_json();
        } while (seen.is_object() && seen.value("ev", "") != "typing");
        return seen;
    };
    // Every writer has written all the sign-ins' presence events and waits for its outbox
    // again, so the fan-out's first frames fill one group of wake-ups, which goes at once.
    ASSERT_TRUE(testing::eventually([&] {
        auto maps = h.read();
        return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
            return maps->conns.at(id).outbox.consumer_waiting();
        });
    }));
    constexpr int kFrames = 6;
    std::size_t records = 0;
    {
        // The block sets the length of the fan-out: the wake-ups still collected go out when
        // `wakes` is destroyed at its end.
        hub::WakeList wakes;
        put_all(0, wakes);
        // Frame 0 has to arrive while `wakes` is still alive, which shows that a full group is
        // woken without waiting for the end.
        auto first = next_typing();
        ASSERT_TRUE(first.is_object());
        EXPECT_EQ(first["d"]["f"], 0);
        // Counting starts only after frame 0 has been read, so its record is not included and the
        // five later frames are all that can add to the number.
        clients[0].count_received_records(&records);
        for (int f = 1; f < kFrames; ++f) put_all(f, wakes);
    }
    for (int f = 1; f < kFrames; ++f) {
        auto seen = next_typing();
        ASSERT_TRUE(seen.is_object()) << f;
        EXPECT_EQ(seen["d"]["f"], f);
    }
    // Checked before the pings below, whose answers would arrive in records of their own.
    EXPECT_EQ(records, 1u);
    for (auto& c : clients) {
        c.send(R"({"id":9,"op":"ping"})");
        EXPECT_EQ(c.receive_answer()["re"], 9);
    }
}

TEST(WsSession, FramesQueuedTogetherArriveWholeAndInOrder) {
    TestServer server;
    auto alice = server.add_user("alice");
    auto a = authed(server, alice);
    // Sizes around each length form of a frame header (7 bits, 16 bits, 64 bits) and above
    // the size Beast would split a frame at, queued at once so they leave in one write.
    const std::vector<std::size_t> sizes = {0, 100, 125, 126, 4096, 5000, 65535, 65536, 200000};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        hub::send_to_user(
            server.state().hub, alice.id,
            hub::event_frame("typing", {{"i", i}, {"pad", std::string(sizes[i], 'x')}}));
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        json seen;
        do {
            seen = a.receive_json();
        } while (seen.is_object() && seen.value("ev", "") != "typing");
        ASSERT_TRUE(seen.is_object()) << "frame " << i;
        EXPECT_EQ(seen["d"]["i"], i);
        // The length is compared after parsing, so a wrongly written frame header would show up
        // here or already as a frame that cannot be read.
        EXPECT_EQ(seen["d"]["pad"].get<std::string>().size(), sizes[i]);
    }
    a.send(R"({"id":9,"op":"ping"})");
    EXPECT_EQ(a.receive_answer()["re"], 9);
}

}  // namespace
}  // namespace kestrum::ws
