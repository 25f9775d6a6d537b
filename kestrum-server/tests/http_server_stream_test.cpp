// Header-first routes, streamed replies and path patterns, served by the connection server
// through the route table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/http/http.hpp"
#include "core/task.hpp"
#include "net_helpers.hpp"
#include "transport/http_server.hpp"
#include "transport/listener.hpp"

namespace kestrum::http_server {
namespace {

using namespace kestrum::serve;
using http::verb;
using kestrum::http::Body;
using kestrum::http::RouteRequest;
using kestrum::http::RouteTable;
using kestrum::http::StreamRouteRequest;

using kestrum::testing::RawClient;
using kestrum::testing::Runtime;
using namespace std::chrono_literals;

struct Running {
    std::shared_ptr<Server> server;
    task::Handle serve_task;
    unsigned short port() const { return server->local_endpoint().port(); }
};

// Serves without TLS, as nullptr takes the place of the TLS context, so the tests can talk over
// plain sockets. Port 0 lets the system choose a free port, which port() reads back. A setup
// failure throws and fails the calling test.
Running start(Runtime& rt, App app, Options opts = {}) {
    auto listener = listener::bind_listener(asio::ip::make_address("127.0.0.1"), 0);
    if (!listener) throw std::runtime_error(listener.error().message());
    auto server =
        Server::create(rt.executor(), std::move(*listener), std::move(app), nullptr, opts);
    if (!server) throw std::runtime_error(server.error().message());
    auto task = task::spawn(rt.executor(), (*server)->run());
    return {*server, task};
}

// A plain client socket connected to the server on 127.0.0.1 with a 5 s receive limit (and a
// fixed receive buffer when `rcvbuf` is given); -1 when the connection fails.
int connect_loopback(std::uint16_t port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the buffer size bears on the window agreed while the connection
    // is set up. A fixed size also turns off the kernel's automatic growth.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        // The socket is already closed here; on success the caller owns it and must close it.
        return -1;
    }
    return fd;
}

void stop(Runtime& rt, Running& r) {
    rt.await(r.server->shutdown(1000ms));
    rt.await(r.serve_task.join());
}

// Echoes the body it reads chunk by chunk, or "broken" when reading fails; refuses without
// reading when the path ends in "/refuse".
asio::awaitable<Reply> echo_stream(StreamRouteRequest sr) {
    // sr is taken by value and so lives in the coroutine frame; the reference stays valid across
    // the co_awaits below.
    StreamRequest& r = sr.request;
    if (std::string_view(r.head.target()).ends_with("/refuse")) {
        co_return make_response(http::status::forbidden, "nein", "text/plain");
    }
    std::string all;
    for (;;) {
        // next() has three outcomes: an error, a piece of the body, or an empty string at the
        // body's end.
        auto chunk = co_await r.body.next();
        if (!chunk) co_return make_response(http::status::bad_request, "broken", "text/plain");
        if (chunk->empty()) break;
        all.append(*chunk);
    }
    co_return make_response(http::status::ok, all, "text/plain");
}

App stream_app() {
    RouteTable routes;
    routes.add_streamed(verb::post, "/up/{x}", echo_stream);
    routes.add(verb::post, "/whole", Body::Whole, [](RouteRequest r) {
        // The inner lambda is a temporary that is gone once the call returns, while its coroutine
        // may run later. The body is therefore passed as a parameter, which the coroutine frame
        // keeps; a capture would dangle.
        return [](std::string body) -> asio::awaitable<Reply> {
            co_return make_response(http::status::ok, "whole:" + body, "text/plain");
        }(r.request.body());
    });
    routes.add(verb::get, "/items/{id}/name", Body::Ignored, [](RouteRequest r) {
        return [](std::string seg) -> asio::awaitable<Reply> {
            co_return make_response(http::status::ok, seg, "text/plain");
        }(r.param);
    });
    routes.add(verb::get, "/file", Body::Ignored, [](RouteRequest) {
        return []() -> asio::awaitable<Reply> {
            StreamedReply reply;
            reply.head = make_response(http::status::ok);
            reply.length = 10;
            auto calls = std::make_shared<int>(0);
            // Offers more than the length in one chunk: only 10 bytes go out.
            reply.next = [calls]() -> asio::awaitable<std::expected<std::string, std::error_code>> {
                ++*calls;
                // 64 bytes against a length of 10: the surplus of 54 must not reach the client, or
                // it would be taken for the start of the next answer.
                co_return std::string(64, 'q');
            };
            co_return reply;
        }();
    });
    return routes.app(nullptr);
}

TEST(HttpServerStream, ExpectContinueChunkedBodiesAndPlainRoutesSideBySide) {
    Runtime rt;
    auto r = start(rt, stream_app());
    RawClient c("127.0.0.1", r.port());
    // Only the header goes out at first. The client holds the body back until the interim answer
    // has come, so a server that waited silently for the body would stall here.
    c.send("POST /up/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hallo");
    auto answer = c.read_until("hallo");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    // The connection stays usable: a chunked body, then a plain route.
    c.send(
        "POST /up/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_NE(c.read_until("abcde").find("abcde"), std::string::npos);
    c.send("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_NE(c.read_until("whole:ok").find("whole:ok"), std::string::npos);
    c.send("GET /items/42/name HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read_until("\r\n\r\n42").find("42"), std::string::npos);
    // {id} does not match an empty segment, so this path has no route.
    c.send("GET /items//name HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read_until("\r\n\r\n").find("404"), std::string::npos);
    stop(rt, r);
}

TEST(HttpServerStream, ARefusalWithoutReadingSendsNoContinueAndCloses) {
    Runtime rt;
    auto r = start(rt, stream_app());
    RawClient c("127.0.0.1", r.port());
    // 100,000 bytes are announced and none are sent. The handler answers without calling next(),
    // so nothing asks the client to go on.
    c.send(
        "POST /up/refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: "
        "100-continue\r\n\r\n");
    auto answer = c.read_until("nein");
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(answer.find("403 Forbidden"), std::string::npos) << answer;
    // The connection has to close, since the announced body was not read and the server cannot
    // tell whether the next bytes are that body or a new request.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(c.wait_closed());
    stop(rt, r);
}

TEST(HttpServerStream, IdleBodyAndSlowHeaderHitTheirLimits) {
    Runtime rt;
    Options opts;
    // The 2 seconds allowed below are ten times these limits, which leaves room for a slow machine
    // and still shows that the limits took effect.
    opts.body_idle_timeout = 200ms;
    opts.header_timeout = 200ms;
    auto r = start(rt, stream_app(), opts);
    // A body that stops arriving, read by its handler or read whole.
    for (std::string path : {"/up/a", "/whole"}) {
        SCOPED_TRACE(path);
        RawClient c("127.0.0.1", r.port());
        // 3 of 10 bytes, then silence. For /up/a the handler is waiting in next(); for /whole the
        // body is still being collected for the handler.
        c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.wait_closed());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
    {
        RawClient c("127.0.0.1", r.port());
        c.send("GET /file HTTP/1.1\r\nHost: x\r\n");  // the header never ends
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.wait_closed());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
    stop(rt, r);
}

TEST(HttpServerStream, AStreamedReplySendsExactlyItsLength) {
    Runtime rt;
    auto r = start(rt, stream_app());
    RawClient c("127.0.0.1", r.port());
    // Both requests go out in one write, so the second can already be waiting while the first is
    // answered.
    c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /items/7/name HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = c.read_until("qqqqqqqqqq");
    EXPECT_NE(first.find("Content-Length: 10\r\n"), std::string::npos) << first;
    // The next answer follows right after the ten bytes.
    auto second = c.read_until("\r\n\r\n7");
    // A surplus q would stand before this status line and fail the check, which relies on
    // read_until having handed out the bytes up to the previous marker.
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK")) << second;
    stop(rt, r);
}

TEST(HttpServerStream, AClientThatStopsReadingStopsTheSourceAndSentChunksComeBack) {
    constexpr std::size_t kChunk = 256 * 1024;
    // 256 MiB is 1,024 chunks of 256 KiB, far more than the buffers on the way should hold, so the
    // source can only finish if the client reads.
    constexpr std::uint64_t kLength = 256ull * 1024 * 1024;
    struct Counts {
        std::atomic<std::uint64_t> handed{0};
        std::atomic<int> recycled{0};
        std::atomic<bool> reused_storage{true};
    };
    auto counts = std::make_shared<Counts>();
    RouteTable routes;
    routes.add(verb::get, "/big", Body::Ignored, [counts](RouteRequest) {
        return [](std::shared_ptr<Counts> counts) -> asio::awaitable<Reply> {
            StreamedReply reply;
            reply.head = make_response(http::status::ok);
            reply.length = kLength;
            reply.next =
                [counts]() -> asio::awaitable<std::expected<std::string, std::error_code>> {
                // Counted when the source is asked, before the chunk is sent, so handed is not
                // less than what has gone out.
                counts->handed += kChunk;
                co_return std::string(kChunk, 'b');
            };
            reply.recycle = [counts](std::string chunk) {
                ++counts->recycled;
                // A returned string with less capacity would not be the buffer that was handed
                // out, and a source could not refill it without allocating.
                if (chunk.capacity() < kChunk) counts->reused_storage = false;
            };
            co_return reply;
        }(counts);
    });
    Runtime rt;
    auto r = start(rt, routes.app(nullptr));

    // A small fixed receive buffer, so only the server's own buffers can take more bytes.
    const int fd = connect_loopback(r.port(), 65536);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    // Read a little, then nothing more: the source is asked for more only while bytes go out.
    std::string got(1 << 20, '\0');
    std::size_t read = 0;
    // Takes exactly 1 MiB, header included, so the transfer is under way before the client goes
    // silent. Each recv may return less than asked, hence the loop.
    while (read < got.size()) {
        auto n = ::recv(fd, got.data() + read, got.size() - read, 0);
        ASSERT_GT(n, 0);
        read += static_cast<std::size_t>(n);
    }
    auto last = counts->handed.load();
    auto stable_since = std::chrono::steady_clock::now();
    const auto give_up = stable_since + 10s;
    // Waits until the count has stood still for 300 ms, which is taken as the source having
    // stopped. With a source that does not pause the loop ends after 10 seconds, and the limit
    // below then decides.
    while (std::chrono::steady_clock::now() < give_up &&
           std::chrono::steady_clock::now() - stable_since < 300ms) {
        std::this_thread::sleep_for(10ms);
        if (auto now = counts->handed.load(); now != last) {
            last = now;
            stable_since = std::chrono::steady_clock::now();
        }
    }
    // The kernel's buffers (a few MiB at most here) and one batch in flight; not the length.
    EXPECT_LT(last, 32ull * 1024 * 1024);
    EXPECT_GT(counts->recycled.load(), 0);
    // A chunk can only come back after it was handed out. With 10 recycled chunks, for example,
    // last must be at least 2,621,440.
    EXPECT_LE(static_cast<std::uint64_t>(counts->recycled.load()) * kChunk, last);
    EXPECT_TRUE(counts->reused_storage.load());
    ::close(fd);
    // The client socket is closed before this, so the stalled write fails instead of waiting for a
    // reader that will not come.
    stop(rt, r);
}

TEST(HttpServerStream, ASteadySenderSlowerThanTheIdleLimitPerPieceKeepsItsBody) {
    Runtime rt;
    Options opts;
    opts.body_idle_timeout = 300ms;
    auto r = start(rt, stream_app(), opts);
    // Sixteen pieces of 64 bytes: no gap between two comes near the idle limit, the whole body
    // takes several times it and still fits in one piece handed to the handler.
    constexpr int kPieces = 16;
    const std::string piece(64, 'p');
    const int fd = connect_loopback(r.port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /up/a HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(kPieces * piece.size()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    for (int i = 0; i < kPieces; ++i) {
        // The connection stays open and silent for 50 ms before the next piece goes out.
        pollfd p{fd, POLLIN, 0};
        // poll gives 0 when the 50 ms pass without an event; an early answer or a close would make
        // the socket readable and return 1. The 16 waits add up to 800 ms, more than twice the
        // idle limit of 300 ms, so a limit on the whole body would cut it off.
        ASSERT_EQ(::poll(&p, 1, 50), 0) << "the server ended the body after piece " << i;
        ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), ssize_t(piece.size()));
    }
    std::string got;
    const std::string body(kPieces * piece.size(), 'p');
    while (got.find("\r\n\r\n" + body) == std::string::npos) {
        char buf[4096];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // 0 means that the server closed, below 0 an error or the 5 second receive limit; the
        // checks after the loop then fail on what is missing.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 80);
    EXPECT_NE(got.find("\r\n\r\n" + body), std::string::npos);
    ::close(fd);
    stop(rt, r);
}

TEST(HttpServerStream, TrailersOfAStreamedBodyAreHeldToTheHeaderLimit) {
    Runtime rt;
    auto r = start(rt, stream_app());
    struct Case {
        const char* name;
        std::string trailer;
        std::string answer;  // the status line's start
    };
    // echo_stream itself answers only 200, 400 or 403, so a 431 must come from the server, in
    // place of the handler's "broken".
    const Case cases[] = {
        {"small trailer", "X-T: 1\r\n", "HTTP/1.1 200"},
        {"trailer of 9,000 bytes", "X-T: " + std::string(9000, 't') + "\r\n", "HTTP/1.1 431"},
        {"one field of 65,534 bytes", "X-T: " + std::string(65534, 't') + "\r\n", "HTTP/1.1 431"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client("127.0.0.1", r.port());
        client.send(
            "POST /up/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
            "chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
            c.trailer + "\r\n");
        auto answer = client.read_until("\r\n\r\n");
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 80);
        RawClient next("127.0.0.1", r.port());
        next.send("GET /items/9/name HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(next.read_until("\r\n\r\n9").find("200 OK"), std::string::npos);
    }
    stop(rt, r);
}

}  // namespace
}  // namespace kestrum::http_server
