#include "transport/serve.hpp"

#include "core/log.hpp"
#include "core/task.hpp"
#include "net_helpers.hpp"
#include "test_util.hpp"
#include "transport/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include <atomic>

namespace kestrum::serve {
namespace {

using kestrum::testing::RawClient;
using kestrum::testing::run_command;
using kestrum::testing::Runtime;
using kestrum::testing::TempDir;
using namespace std::chrono_literals;

struct Pem {
    std::string cert;
    std::string key;
};

// A self-signed P-256 certificate made by the openssl command.
Pem make_cert(const TempDir& dir, const std::string& name = "ec") {
    auto cert = (dir / (name + "-cert.pem")).string();
    auto key = (dir / (name + "-key.pem")).string();
    run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout " +
        key + " -out " + cert + " -days 2 -subj /CN=localhost 2>/dev/null");
    return {testing::read_file(cert), testing::read_file(key)};
}

// A running server on 127.0.0.1 (port 0) with its serving task.
struct Running {
    std::shared_ptr<Server> server;
    task::Handle serve_task;
    unsigned short port() const { return server->local_endpoint().port(); }
};

Running start(Runtime& rt, App app, std::shared_ptr<asio::ssl::context> tls, Options opts = {},
              const std::string& ip = "127.0.0.1") {
    auto listener = listener::bind_listener(asio::ip::make_address(ip), 0);
    if (!listener) throw std::runtime_error(listener.error().message());
    auto server =
        Server::create(rt.executor(), std::move(*listener), std::move(app), std::move(tls), opts);
    if (!server) throw std::runtime_error(server.error().message());
    auto task = task::spawn(rt.executor(), (*server)->run());
    return {*server, task};
}

void stop(Runtime& rt, Running& r, std::chrono::milliseconds grace = 3000ms) {
    rt.await(r.server->shutdown(grace));
    rt.await(r.serve_task.join());
}

std::shared_ptr<asio::ssl::context> tls_of(const Pem& pem) {
    auto ctx = make_tls_context(pem.cert, pem.key);
    if (!ctx) throw std::runtime_error(ctx.error());
    return *ctx;
}

// Status code and body of one curl request; the last line curl prints is the code.
std::pair<std::string, std::string> curl(const std::string& args) {
    auto out = run_command("curl -s -k --max-time 5 -w '\\n%{http_code}' " + args);
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {out, ""};
    return {out.substr(nl + 1), out.substr(0, nl)};
}

TEST(ServeTest, OpensslHandshakeSeesCertificateAndAlpnHttp11) {
    TempDir dir;
    Runtime rt;
    Pem pem = make_cert(dir);
    auto r = start(rt, base_router().app(), tls_of(pem));
    auto base = "echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(r.port()) +
                " -servername localhost ";
    auto ok = run_command(base + "-alpn http/1.1 2>&1");
    EXPECT_NE(ok.find("ALPN protocol: http/1.1"), std::string::npos) << ok;
    EXPECT_NE(ok.find(pem.cert.substr(0, pem.cert.size() - 1)), std::string::npos) << ok;

    // Only http/1.1 is offered: a client asking for h2 alone is refused.
    auto h2 = run_command(base + "-alpn h2 2>&1");
    EXPECT_NE(h2.find("no application protocol"), std::string::npos) << h2;
    EXPECT_EQ(h2.find("ALPN protocol: h2"), std::string::npos) << h2;
    stop(rt, r);
}

TEST(ServeTest, RouterAnswersOverTlsAndPlainHttp) {
    const std::string upgrade_headers =
        "-H 'Connection: keep-alive, Upgrade' -H 'Upgrade: websocket' "
        "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
    struct Case {
        std::string args;  // after the URL's path
        std::string path;
        std::string status;
        std::string body;
        bool plain_only = false;  // curl --http1.0 offers ALPN http/1.0, which TLS refuses
    };
    const Case cases[] = {
        {"", "/nope", "404", ""},
        {"", "/api/v1/info/extra", "404", ""},
        {"", "/api/v1/ws", "400", "Connection header did not include 'upgrade'"},
        {"", "/api/v1/ws?token=1", "400", "Connection header did not include 'upgrade'"},
        {"-X POST ", "/api/v1/ws", "405", "Request method must be `GET`"},
        {"-H 'Connection: Upgrade' ", "/api/v1/ws", "400",
         "`Upgrade` header did not include 'websocket'"},
        {"-H 'Connection: Upgrade' -H 'Upgrade: websocket' ", "/api/v1/ws", "400",
         "`Sec-WebSocket-Key` header missing"},
        {upgrade_headers + "-H 'Sec-WebSocket-Version: 8' ", "/api/v1/ws", "400",
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"--http1.0 " + upgrade_headers + "-H 'Sec-WebSocket-Version: 13' ", "/api/v1/ws", "426",
         "WebSocket request couldn't be upgraded since no upgrade state was present", true},
        // A valid upgrade request: no WebSocket layer is mounted yet.
        {upgrade_headers + "-H 'Sec-WebSocket-Version: 13' ", "/api/v1/ws", "404", ""},
    };
    TempDir dir;
    Runtime rt;
    Pem pem = make_cert(dir);
    for (bool tls : {true, false}) {
        auto r = start(rt, base_router().app(), tls ? tls_of(pem) : nullptr);
        std::string url =
            std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(r.port());
        for (const auto& c : cases) {
            if (tls && c.plain_only) continue;
            auto [status, body] = curl(c.args + "'" + url + c.path + "'");
            EXPECT_EQ(status, c.status) << url << c.path << " " << c.args;
            EXPECT_EQ(body, c.body) << url << c.path << " " << c.args;
        }
        stop(rt, r);
    }
}

asio::awaitable<Reply> echo_peer(Request& req, const tcp::endpoint& peer) {
    co_return make_response(http::status::ok,
                            std::string(req.target()) + " " + peer.address().to_string() + ":" +
                                std::to_string(peer.port()) + "\n",
                            "text/plain");
}

TEST(ServeTest, KeepAliveReusesConnectionAndHandlersSeePeer) {
    TempDir dir;
    Runtime rt;
    Router router = base_router();
    router.route(http::verb::get, "/peer", echo_peer);
    auto r = start(rt, router.app(), tls_of(make_cert(dir)));
    auto url = "https://127.0.0.1:" + std::to_string(r.port()) + "/peer";
    auto out = run_command("curl -s -k --max-time 5 -w 'connects=%{num_connects}\\n' '" + url +
                           "?a' '" + url + "?b'");
    // Two answers over one connection: the second transfer opened no new one, same peer.
    auto first = out.find("/peer?a 127.0.0.1:");
    auto second = out.find("/peer?b 127.0.0.1:");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    auto peer_a = out.substr(first + 8, out.find('\n', first) - first - 8);
    auto peer_b = out.substr(second + 8, out.find('\n', second) - second - 8);
    EXPECT_EQ(peer_a, peer_b);
    EXPECT_NE(out.find("connects=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("connects=0\n"), std::string::npos) << out;
    // A method the route does not take goes to the fallback.
    EXPECT_EQ(curl("-X DELETE '" + url + "'").first, "404");
    stop(rt, r);
}

TEST(ServeTest, TlsConfigurationErrors) {
    TempDir dir;
    Pem ec = make_cert(dir, "ec");
    Pem other = make_cert(dir, "other");
    auto rsa_cert = (dir / "rsa-cert.pem").string();
    auto rsa_key8 = (dir / "rsa-key8.pem").string();
    auto rsa_key1 = (dir / "rsa-key1.pem").string();
    auto sec1 = (dir / "sec1.pem").string();
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + rsa_key8 + " -out " +
                rsa_cert + " -days 2 -subj /CN=localhost 2>/dev/null");
    run_command("openssl rsa -in " + rsa_key8 + " -traditional -out " + rsa_key1 + " 2>/dev/null");
    run_command("openssl ec -in " + dir.path().string() + "/ec-key.pem -out " + sec1 +
                " 2>/dev/null");
    Pem rsa{testing::read_file(rsa_cert), testing::read_file(rsa_key1)};
    std::string sec1_key = testing::read_file(sec1);
    ASSERT_NE(ec.key.find("BEGIN PRIVATE KEY"), std::string::npos);
    ASSERT_NE(rsa.key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(sec1_key.find("BEGIN EC PRIVATE KEY"), std::string::npos);

    const std::string ec_params =
        "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    const std::string bad_b64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const std::string not_der =
        "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
    const std::string unterminated_key = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n";
    const std::string junk_key =
        "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"pkcs8 key", ec.cert, ec.key, ""},
        {"sec1 key with parameters block", ec.cert, ec_params + sec1_key, ""},
        {"pkcs1 key", rsa.cert, rsa.key, ""},
        {"chain of two and a combined key file", ec.cert + rsa.cert, "text\n" + ec.cert + ec.key,
         ""},
        {"unterminated certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n", ec.key,
         "failed to parse certificate"},
        {"certificate with bad base64", bad_b64, ec.key, "failed to parse certificate"},
        {"certificate that is no DER", not_der, ec.key, "failed to parse certificate"},
        {"unterminated key block", ec.cert, unterminated_key, "failed to parse PEM"},
        {"mismatched END label", ec.cert,
         "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END EC PRIVATE KEY-----\n",
         "failed to parse PEM"},
        {"empty key text", ec.cert, "", "The private key file contained no keys"},
        {"key text with only a certificate", ec.cert, ec.cert,
         "The private key file contained no keys"},
        {"two keys", ec.cert, ec.key + other.key,
         "The private key file containsed multiple keys (it must only contain one)"},
        {"key that is no DER", ec.cert, junk_key, "unknown or invalid key format"},
        {"key of another certificate", ec.cert, other.key, "key values mismatch"},
        {"no certificate at all", "nothing here", ec.key, "no certificate assigned"},
    };
    for (const auto& c : cases) {
        auto ctx = make_tls_context(c.cert, c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(ctx.has_value()) << c.name << ": " << (ctx ? "" : ctx.error());
        } else {
            ASSERT_FALSE(ctx.has_value()) << c.name;
            EXPECT_EQ(ctx.error(), c.error) << c.name;
        }
    }
}

TEST(ServeTest, HandshakeMustCompleteWithinLimit) {
    TempDir dir;
    Runtime rt;
    Options opts;
    opts.handshake_timeout = 200ms;
    auto r = start(rt, base_router().app(), tls_of(make_cert(dir)), opts);
    RawClient silent("127.0.0.1", r.port());
    ASSERT_TRUE(silent.connected());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.wait_closed());
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    stop(rt, r);
}

// A handler that answers after a signal from the test; marks when it has started.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};

asio::awaitable<Reply> wait_for_gate(Gate& g, std::chrono::milliseconds max) {
    g.entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + max;
    while (!g.release && std::chrono::steady_clock::now() < until) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return make_response(http::status::ok, "done", "text/plain");
}

void wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(1ms);
}

const std::string kGet = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ServeTest, GracefulShutdownFinishesRequestsAndClosesIdleConnections) {
    Runtime rt;
    Gate gate;
    Router router = base_router();
    router.route("/slow",
                 [&gate](Request&, const tcp::endpoint&) { return wait_for_gate(gate, 5000ms); });
    auto r = start(rt, router.app(), nullptr);
    auto port = r.port();

    RawClient idle("127.0.0.1", port);
    idle.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.read_until("\r\n\r\n").find("404"), std::string::npos);

    RawClient busy("127.0.0.1", port);
    busy.send(kGet);
    wait_for(gate.entered);
    ASSERT_TRUE(gate.entered);

    auto shutdown = task::spawn(rt.executor(), r.server->shutdown(3000ms));
    EXPECT_TRUE(idle.wait_closed());  // closed at once, while the other request runs
    EXPECT_FALSE(shutdown.done());
    gate.release = true;
    auto answer = busy.read_until("done");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(busy.wait_closed());
    rt.await(shutdown.join());
    rt.await(r.serve_task.join());
    EXPECT_EQ(r.server->connection_count(), 0u);

    // The port is free again.
    RawClient refused("127.0.0.1", port);
    EXPECT_FALSE(refused.connected());
    EXPECT_TRUE(listener::bind_listener(asio::ip::make_address("127.0.0.1"), port).has_value());
}

TEST(ServeTest, ShutdownClosesRequestsStillRunningAfterGrace) {
    Runtime rt;
    Gate gate;  // never released
    Router router;
    router.route("/slow",
                 [&gate](Request&, const tcp::endpoint&) { return wait_for_gate(gate, 60000ms); });
    auto r = start(rt, router.app(), nullptr);
    RawClient busy("127.0.0.1", r.port());
    busy.send(kGet);
    wait_for(gate.entered);
    auto t0 = std::chrono::steady_clock::now();
    stop(rt, r, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_TRUE(busy.wait_closed());
    EXPECT_EQ(busy.read_until("HTTP"), "");  // no answer was written
}

TEST(ServeTest, RestartWithOpenClientBindsAgainAtOnce) {
    for (const std::string ip : {"127.0.0.1", "0.0.0.0"}) {
        Runtime rt;
        auto r = start(rt, base_router().app(), nullptr, {}, ip);
        auto port = r.port();
        RawClient client("127.0.0.1", port);
        client.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(client.read_until("\r\n\r\n").find("404"), std::string::npos);
        stop(rt, r);
        EXPECT_TRUE(client.wait_closed()) << ip;

        auto again = listener::bind_listener(asio::ip::make_address(ip), port);
        ASSERT_TRUE(again.has_value()) << ip << ": " << again.error().message();
        auto server =
            Server::create(rt.executor(), std::move(*again), base_router().app(), nullptr);
        ASSERT_TRUE(server.has_value());
        Running second{*server, task::spawn(rt.executor(), (*server)->run())};
        RawClient next("127.0.0.1", port);
        next.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(next.read_until("\r\n\r\n").find("404"), std::string::npos) << ip;
        stop(rt, second);
    }
}

// A WebSocket echo on the taken-over stream, TLS or plain.
template <class S>
asio::awaitable<void> echo_ws(S& stream, Request& req) {
    beast::websocket::stream<S&> ws(stream);
    co_await ws.async_accept(req, asio::use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
        boost::system::error_code ec;
        co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ws.text(true);
        co_await ws.async_write(buf.data(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buf.consume(buf.size());
    }
}

asio::awaitable<Reply> ws_route(Request& req, const tcp::endpoint&) {
    if (auto refusal = check_upgrade(req)) co_return std::move(*refusal);
    co_return Upgrade{[](Upgraded up) -> asio::awaitable<void> {
        if (auto* tls = std::get_if<1>(&up.stream)) return echo_ws(*tls, up.request);
        return echo_ws(std::get<0>(up.stream), up.request);
    }};
}

TEST(ServeTest, UpgradedConnectionSkipsIdleTimeoutAndShutdownClosesIt) {
    Runtime rt;
    Options opts;
    opts.idle_timeout = 100ms;
    Router router = base_router();
    router.route("/api/v1/ws", ws_route);
    auto r = start(rt, router.app(), nullptr, opts);

    asio::io_context client_ioc;
    beast::websocket::stream<tcp::socket> ws(client_ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), r.port()));
    timeval tv{3, 0};  // a read that never ends fails the test instead of hanging it
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("127.0.0.1", "/api/v1/ws");

    // An idle HTTP connection opened now is closed by the idle limit ...
    RawClient idle("127.0.0.1", r.port());
    idle.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    idle.read_until("\r\n\r\n");
    EXPECT_TRUE(idle.wait_closed());
    // ... while the upgraded one, just as quiet, still works.
    ws.write(asio::buffer(std::string("hallo")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "hallo");
    // The client sees the idle close before the server has dropped the connection from its
    // count, so wait (bounded) for the count to settle.
    for (int i = 0; i < 400 && r.server->connection_count() != 1u; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r.server->connection_count(), 1u);

    stop(rt, r, 100ms);
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(r.server->connection_count(), 0u);
}

}  // namespace
}  // namespace kestrum::serve
