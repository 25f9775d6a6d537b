// The connection server over real sockets: TLS and plain, keep-alive, time limits, graceful
// shutdown, upgrades; routed by the route table the server really uses.
#include "transport/http_server.hpp"

#include "api/http/http.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "net_helpers.hpp"
#include "test_util.hpp"
#include "transport/listener.hpp"
#include "transport/tls.hpp"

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
#include <functional>
#include <optional>

namespace kestrum::http_server {
namespace {

using namespace kestrum::serve;
using http::verb;
using kestrum::http::Body;
using kestrum::http::RouteRequest;
using kestrum::http::RouteTable;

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

// `send_buffer` fixes the send buffer of the accepted sockets (0: the kernel's own sizing).
Running start(Runtime& rt, App app, std::shared_ptr<asio::ssl::context> tls, Options opts = {},
              const std::string& ip = "127.0.0.1", int send_buffer = 0) {
    auto listener = listener::bind_listener(asio::ip::make_address(ip), 0);
    if (!listener) throw std::runtime_error(listener.error().message());
    if (send_buffer > 0) {
        ::setsockopt(listener->native(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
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
    auto ctx = tls::make_tls_context(pem.cert, pem.key);
    if (!ctx) throw std::runtime_error(ctx.error());
    return *ctx;
}

asio::awaitable<Reply> websocket_checks(RouteRequest r) {
    if (auto refusal = check_upgrade(r.request)) co_return std::move(*refusal);
    // No WebSocket layer is mounted in these tests.
    co_return make_response(http::status::not_found);
}

// The route table the tests serve: the upgrade checks at /api/v1/ws and what a test adds.
RouteTable base_routes() {
    RouteTable table;
    table.add(verb::get, "/api/v1/ws", Body::Ignored, websocket_checks);
    table.refuse_other_methods("/api/v1/ws", std::string(kUpgradeMethodRefusal));
    return table;
}

App base_app() {
    return base_routes().app(nullptr);
}

// Status code and body of one curl request; the last line curl prints is the code.
std::pair<std::string, std::string> curl(const std::string& args) {
    auto out = run_command("curl -s -k --max-time 5 -w '\\n%{http_code}' " + args);
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {out, ""};
    return {out.substr(nl + 1), out.substr(0, nl)};
}

TEST(HttpServer, OpensslHandshakeSeesCertificateAndAlpnHttp11) {
    TempDir dir;
    Runtime rt;
    Pem pem = make_cert(dir);
    auto r = start(rt, base_app(), tls_of(pem));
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

TEST(HttpServer, RouteTableAnswersOverTlsAndPlainHttp) {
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
        auto r = start(rt, base_app(), tls ? tls_of(pem) : nullptr);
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

TEST(HttpServer, KeepAliveReusesConnectionAndHandlersSeePeer) {
    TempDir dir;
    Runtime rt;
    RouteTable routes = base_routes();
    routes.add(verb::get, "/peer", Body::Ignored,
               // A coroutine of its own, so that `r` outlives the echo that reads its peer.
               [](RouteRequest r) -> asio::awaitable<Reply> {
                   co_return co_await echo_peer(r.request, r.peer);
               });
    auto r = start(rt, routes.app(nullptr), tls_of(make_cert(dir)));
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
    // A method the route does not take is refused.
    EXPECT_EQ(curl("-X DELETE '" + url + "'").first, "405");
    stop(rt, r);
}

// A HEAD answer is the header alone, also when the GET handler failed and the router answered
// for it: the next answer on the connection starts right after that header.
TEST(HttpServer, HeadAnswersCarryNoBodyAndKeepTheConnectionInStep) {
    Runtime rt;
    RouteTable routes = base_routes();
    routes.add(verb::get, "/boom", Body::Ignored, [](RouteRequest) -> asio::awaitable<Reply> {
        throw std::runtime_error("handler broke");
        co_return make_response(http::status::ok);
    });
    routes.add(verb::get, "/small", Body::Ignored, [](RouteRequest) -> asio::awaitable<Reply> {
        co_return make_response(http::status::ok, "klein", "text/plain");
    });
    auto r = start(rt, routes.app(nullptr), nullptr);
    // The header names the length the GET answer's body would have.
    struct Case {
        std::string target, status, length;
    };
    const Case cases[] = {
        {"/small", "HTTP/1.1 200", "Content-Length: 5\r\n"},
        {"/boom", "HTTP/1.1 500",
         "Content-Length: " +
             std::to_string(
                 kestrum::http::into_response(std::unexpected(kestrum::error::internal()))
                     .body()
                     .size()) +
             "\r\n"},
        {"/nope", "HTTP/1.1 404", "Content-Length: 0\r\n"},
    };
    log::ScopedCapture capture;
    for (const auto& [target, status, length] : cases) {
        SCOPED_TRACE(target);
        RawClient c("127.0.0.1", r.port());
        c.send("HEAD " + target +
               " HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n");
        auto first = c.read_until("\r\n\r\n");
        EXPECT_TRUE(first.starts_with(status)) << first;
        EXPECT_NE(first.find(length), std::string::npos) << first;
        auto second = c.read_until("klein");
        EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK")) << second;
    }
    stop(rt, r);
}

// A streamed reply over TLS to a client that reads slower than the server writes: the socket
// fills many times, so the body goes out partly at once and partly after waits for the socket.
// Adds GET `path`, a streamed reply of `body` in chunks of `chunk(offset)` bytes.
void add_streamed(RouteTable& routes, const std::string& path,
                  std::shared_ptr<const std::string> body,
                  std::function<std::size_t(std::size_t)> chunk) {
    routes.add(verb::get, path, Body::Ignored, [body, chunk](RouteRequest) {
        return [](std::shared_ptr<const std::string> body,
                  std::function<std::size_t(std::size_t)> chunk) -> asio::awaitable<Reply> {
            StreamedReply reply;
            reply.head = make_response(http::status::ok);
            reply.length = body->size();
            auto offset = std::make_shared<std::size_t>(0);
            reply.next =
                [body, chunk,
                 offset]() -> asio::awaitable<std::expected<std::string, std::error_code>> {
                std::string piece = body->substr(*offset, chunk(*offset));
                *offset += piece.size();
                co_return piece;
            };
            co_return reply;
        }(body, chunk);
    });
}

// Every byte arrives in order and the connection serves the next request.
TEST(HttpServer, AStreamedReplyOverTlsReachesASlowReaderWholeAndTheConnectionGoesOn) {
    TempDir dir;
    Runtime rt;
    // Not a multiple of a record; chunks of uneven sizes, so records join pieces of two.
    const auto body =
        std::make_shared<const std::string>(testing::random_bytes(16 * 1024 * 1024 + 12345, 7));
    RouteTable routes = base_routes();
    add_streamed(routes, "/big", body, [](std::size_t offset) { return 100000 + offset % 7919; });
    routes.add(verb::get, "/small", Body::Ignored, [](RouteRequest) -> asio::awaitable<Reply> {
        co_return make_response(http::status::ok, "klein", "text/plain");
    });
    auto r = start(rt, routes.app(nullptr), tls_of(make_cert(dir)));
    const auto url = "https://127.0.0.1:" + std::to_string(r.port());
    const auto big = (dir / "big.out").string();
    const auto small = (dir / "small.out").string();
    auto out = run_command("curl -s -k --max-time 10 --limit-rate 80M -w '%{http_code} " +
                           std::string("%{num_connects}\\n' -o ") + big + " '" + url + "/big' -o " +
                           small + " '" + url + "/small'");
    EXPECT_EQ(out, "200 1\n200 0\n");
    const std::string got = testing::read_file(big);
    ASSERT_EQ(got.size(), body->size());
    EXPECT_TRUE(got == *body);
    EXPECT_EQ(testing::read_file(small), "klein");
    stop(rt, r);
}

// True once the server has exactly `n` connections open, within `limit`.
bool wait_connections(const Running& r, std::size_t n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (r.server->connection_count() != n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(HttpServer, AClientThatStopsReadingIsCutOffAfterTheWriteLimit) {
    TempDir dir;
    const auto whole = std::make_shared<const std::string>(24 * 1024 * 1024, 'w');
    RouteTable routes = base_routes();
    routes.add(verb::get, "/whole", Body::Ignored, [whole](RouteRequest) {
        return [](std::shared_ptr<const std::string> body) -> asio::awaitable<Reply> {
            co_return make_response(http::status::ok, *body, "application/octet-stream");
        }(whole);
    });
    routes.add(verb::get, "/streamed", Body::Ignored, [](RouteRequest) -> asio::awaitable<Reply> {
        StreamedReply reply;
        reply.head = make_response(http::status::ok);
        reply.length = 256ull << 20;
        reply.next = []() -> asio::awaitable<std::expected<std::string, std::error_code>> {
            co_return std::string(256 * 1024, 's');
        };
        co_return reply;
    });
    Options opts;
    opts.write_idle_timeout = 300ms;
    const auto pem = make_cert(dir);
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        Runtime rt;
        auto r = start(rt, routes.app(nullptr), secure ? tls_of(pem) : nullptr, opts);
        const auto port = std::to_string(r.port());
        for (std::string path : {"/whole", "/streamed"}) {
            SCOPED_TRACE(path);
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
            // The client reads nothing: over TLS, openssl's client stalls on its unread output.
            std::optional<RawClient> raw;
            FILE* peer = nullptr;
            if (secure) {
                const auto req_file = (dir / "request").string();
                testing::write_file(req_file, request);
                peer = ::popen(("openssl s_client -quiet -connect 127.0.0.1:" + port + " < " +
                                req_file + " 2>/dev/null")
                                   .c_str(),
                               "r");
                ASSERT_NE(peer, nullptr);
            } else {
                raw.emplace("127.0.0.1", r.port());
                raw->send(request);
            }
            EXPECT_TRUE(wait_connections(r, 1, 5s));
            EXPECT_TRUE(wait_connections(r, 0, 5s));
            if (peer) ::pclose(peer);
        }
        stop(rt, r);
    }
}

// Reads the answer to `request` steadily but slowly, 16 KiB every 20 ms through a small
// receive buffer; the body once `length` bytes of it are in, or what came before a failure.
template <class Stream>
std::string read_paced(Stream& s, const std::string& request, std::size_t length) {
    asio::write(s, asio::buffer(request));
    std::string got;
    std::array<char, 16384> chunk;
    for (;;) {
        const auto head = got.find("\r\n\r\n");
        if (head != std::string::npos && got.size() - head - 4 >= length) {
            return got.substr(head + 4);
        }
        boost::system::error_code ec;
        const auto n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return got;
        got.append(chunk.data(), n);
        std::this_thread::sleep_for(20ms);
    }
}

TEST(HttpServer, ASteadyReaderSlowerThanTheWriteLimitPerBatchGetsItsWholeAnswer) {
    TempDir dir;
    const auto body = std::make_shared<const std::string>(testing::random_bytes(1536 * 1024, 5));
    RouteTable routes = base_routes();
    add_streamed(routes, "/file", body, [](std::size_t) { return 256 * 1024; });
    // The reader takes about 800 KB/s, so a batch of 512 KiB needs longer than the limit while
    // each step of the small socket buffers takes a fraction of it.
    Options opts;
    opts.write_idle_timeout = 300ms;
    const auto pem = make_cert(dir);
    const std::string request = "GET /file HTTP/1.1\r\nHost: x\r\n\r\n";
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        Runtime rt;
        auto r = start(rt, routes.app(nullptr), secure ? tls_of(pem) : nullptr, opts, "127.0.0.1",
                       64 * 1024);
        asio::io_context ioc;
        asio::ip::tcp::socket sock(ioc);
        sock.open(asio::ip::tcp::v4());
        sock.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
        sock.connect({asio::ip::make_address("127.0.0.1"), r.port()});
        std::string got;
        if (secure) {
            asio::ssl::context client(asio::ssl::context::tls_client);
            asio::ssl::stream<asio::ip::tcp::socket&> tls(sock, client);
            tls.handshake(asio::ssl::stream_base::client);
            got = read_paced(tls, request, body->size());
        } else {
            got = read_paced(sock, request, body->size());
        }
        EXPECT_EQ(got.size(), body->size());
        EXPECT_TRUE(got == *body);
        stop(rt, r);
    }
}

TEST(HttpServer, HandshakeMustCompleteWithinLimit) {
    TempDir dir;
    Runtime rt;
    Options opts;
    opts.handshake_timeout = 200ms;
    auto r = start(rt, base_app(), tls_of(make_cert(dir)), opts);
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

TEST(HttpServer, GracefulShutdownFinishesRequestsAndClosesIdleConnections) {
    Runtime rt;
    Gate gate;
    RouteTable routes = base_routes();
    routes.add(verb::get, "/slow", Body::Ignored,
               [&gate](RouteRequest) { return wait_for_gate(gate, 5000ms); });
    auto r = start(rt, routes.app(nullptr), nullptr);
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

TEST(HttpServer, ShutdownClosesRequestsStillRunningAfterGrace) {
    Runtime rt;
    Gate gate;  // never released
    RouteTable routes;
    routes.add(verb::get, "/slow", Body::Ignored,
               [&gate](RouteRequest) { return wait_for_gate(gate, 60000ms); });
    auto r = start(rt, routes.app(nullptr), nullptr);
    RawClient busy("127.0.0.1", r.port());
    busy.send(kGet);
    wait_for(gate.entered);
    auto t0 = std::chrono::steady_clock::now();
    stop(rt, r, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_TRUE(busy.wait_closed());
    EXPECT_EQ(busy.read_until("HTTP"), "");  // no answer was written
}

TEST(HttpServer, RestartWithOpenClientBindsAgainAtOnce) {
    for (const std::string ip : {"127.0.0.1", "0.0.0.0"}) {
        Runtime rt;
        auto r = start(rt, base_app(), nullptr, {}, ip);
        auto port = r.port();
        RawClient client("127.0.0.1", port);
        client.send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(client.read_until("\r\n\r\n").find("404"), std::string::npos);
        stop(rt, r);
        EXPECT_TRUE(client.wait_closed()) << ip;

        auto again = listener::bind_listener(asio::ip::make_address(ip), port);
        ASSERT_TRUE(again.has_value()) << ip << ": " << again.error().message();
        auto server = Server::create(rt.executor(), std::move(*again), base_app(), nullptr);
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

asio::awaitable<Reply> ws_route(RouteRequest r) {
    if (auto refusal = check_upgrade(r.request)) co_return std::move(*refusal);
    co_return Upgrade{[](Upgraded up) -> asio::awaitable<void> {
        if (auto* tls = std::get_if<1>(&up.stream)) return echo_ws(*tls, up.request);
        return echo_ws(std::get<0>(up.stream), up.request);
    }};
}

// A plain WebSocket client on the upgrade route; a read that never ends fails the test
// instead of hanging it.
beast::websocket::stream<tcp::socket> open_ws(asio::io_context& ioc, unsigned short port) {
    beast::websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{3, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake("127.0.0.1", "/api/v1/ws");
    return ws;
}

TEST(HttpServer, UpgradedConnectionSkipsIdleTimeoutAndShutdownClosesIt) {
    Runtime rt;
    Options opts;
    opts.idle_timeout = 100ms;
    // The upgrade route here echoes instead of running the checks alone.
    RouteTable routes;
    routes.add(verb::get, "/api/v1/ws", Body::Ignored, ws_route);
    auto r = start(rt, routes.app(nullptr), nullptr, opts);

    asio::io_context client_ioc;
    auto ws = open_ws(client_ioc, r.port());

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

// The upgraded connection runs as a task of its own: a failure that escapes it (thrown once
// the upgrade has answered) is logged, closes the connection and drops it from the count.
TEST(HttpServer, FailingUpgradeTaskIsLoggedAndClosesTheConnection) {
    Runtime rt;
    RouteTable routes;
    routes.add(verb::get, "/api/v1/ws", Body::Ignored,
               [](RouteRequest r) -> asio::awaitable<Reply> {
                   if (auto refusal = check_upgrade(r.request)) co_return std::move(*refusal);
                   co_return Upgrade{[](Upgraded up) -> asio::awaitable<void> {
                       auto& s = std::get<0>(up.stream);
                       beast::websocket::stream<beast::tcp_stream&> ws(s);
                       co_await ws.async_accept(up.request, asio::use_awaitable);
                       throw std::runtime_error("kaputt");
                   }};
               });
    log::ScopedCapture capture;
    auto r = start(rt, routes.app(nullptr), nullptr, Options{});

    asio::io_context client_ioc;
    auto ws = open_ws(client_ioc, r.port());
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_TRUE(ec);  // closed by the server, not by the read's time limit
    EXPECT_NE(ec, beast::error::timeout);
    for (int i = 0; i < 400 && r.server->connection_count() != 0u; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r.server->connection_count(), 0u);
    auto failed = capture.find("connection failed", "kestrum_server::http");
    ASSERT_EQ(failed.size(), 1u);
    stop(rt, r, 100ms);
}

}  // namespace
}  // namespace kestrum::http_server
