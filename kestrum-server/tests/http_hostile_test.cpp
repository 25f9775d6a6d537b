// Hostile HTTP input against real servers over TLS on loopback: oversized trailers and
// headers, smuggling attempts, foreign transfer codings, bodies over their route's limit, and
// handlers that throw. Each must end at most its own connection; the server keeps answering.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/http/http.hpp"
#include "core/log.hpp"
#include "core/run_loop.hpp"
#include "core/task.hpp"
#include "net_helpers.hpp"
#include "server_fixture.hpp"
#include "test_util.hpp"
#include "transport/http_server.hpp"
#include "transport/listener.hpp"
#include "transport/tls.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;
using testing::https_request;
using testing::TestServer;

// A raw TLS connection to 127.0.0.1 (certificate not checked) that sends bytes as given.
// Every wait ends within a few seconds.
class TlsClient {
  public:
    // Makes each asynchronous step blocking: it starts the operation with a handler that stores
    // the error in a local, then lets run() work until that handler was called. A failed connect
    // or handshake throws, so a constructed client is ready to send.
    explicit TlsClient(unsigned short port) : ctx_(asio::ssl::context::tls_client), s_(ioc_, ctx_) {
        ctx_.set_verify_mode(asio::ssl::verify_none);
        auto& tcp = beast::get_lowest_layer(s_);
        // Set once for both steps, so connect and handshake share one deadline of 5 seconds. The
        // deadline only works on asynchronous operations, which is why the stream's blocking calls
        // are not used.
        tcp.expires_after(5s);
        boost::system::error_code ec;
        tcp.async_connect({asio::ip::make_address("127.0.0.1"), port},
                          [&](boost::system::error_code e) { ec = e; });
        run();
        if (ec) throw std::runtime_error("connect: " + ec.message());
        s_.async_handshake(asio::ssl::stream_base::client,
                           [&](boost::system::error_code e) { ec = e; });
        run();
        if (ec) throw std::runtime_error("handshake: " + ec.message());
    }

    // False when the server stopped taking bytes (it closed the connection).
    bool send(std::string_view bytes) {
        boost::system::error_code ec;
        // Each call gets a new deadline. A peer that stays open but stops reading makes the write
        // time out, which also returns false here.
        beast::get_lowest_layer(s_).expires_after(5s);
        asio::async_write(s_, asio::buffer(bytes),
                          [&](boost::system::error_code e, std::size_t) { ec = e; });
        run();
        return !ec;
    }

    // What arrives until `marker` was seen or the connection ended (at most 5 s).
    std::string read_until(std::string_view marker) {
        // Looks in all that has arrived on this connection, so a marker already in in_ is found
        // without another read. Bytes behind the marker are returned too, since nothing is cut off
        // or removed.
        while (in_.find(marker) == std::string::npos && read_some()) {
        }
        return in_;
    }

    // True when the server ended the connection (after whatever it still sent).
    bool ends() {
        // Reads on without looking at the content, which stays in in_ for a later read_until. A
        // read that times out also ends the loop but leaves closed_ false, so a server that merely
        // goes silent gives false.
        while (read_some()) {
        }
        return closed_;
    }

  private:
    bool read_some() {
        // Once the end was seen there is no further read, so read_until can be called after ends()
        // and returns what is stored at once.
        if (closed_) return false;
        boost::system::error_code ec;
        std::size_t n = 0;
        std::array<char, 16384> buf;
        // The 5 seconds count per read, not for a whole answer: a server that keeps sending keeps
        // the loops in read_until and ends going.
        beast::get_lowest_layer(s_).expires_after(5s);
        s_.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t k) {
            ec = e;
            n = k;
        });
        run();
        in_.append(buf.data(), n);
        // Sorts the failures: a timeout means the server still held the connection, while an end
        // of stream, a cut TLS stream or a reset all count as closed.
        if (ec) closed_ = ec != beast::error::timeout;
        return !ec;
    }
    void run() {
        // An io_context that ran out of work stays stopped, and run() on it would return at once
        // without calling the handler. restart() clears that state for the operation just started.
        ioc_.restart();
        ioc_.run();
    }

    asio::io_context ioc_;
    asio::ssl::context ctx_;
    beast::ssl_stream<beast::tcp_stream> s_;
    std::string in_;
    bool closed_ = false;
};

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string chunked_post(std::string_view path, std::string_view trailer) {
    // The body is the two bytes {} in one chunk, then the last chunk of size 0. The trailer fields
    // follow, each with its own line end, and the final line end closes the message; an empty
    // trailer gives a plain chunked request.
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
           std::string(trailer) + "\r\n";
}

// `n` header fields of 50 bytes each.
std::string small_fields(int n) {
    std::string out;
    // The name with colon and space takes 9 bytes, the value 39 and the line end 2, which makes
    // 50. So 140 fields are 7,000 bytes and 2,048 fields are 102,400.
    for (int i = 0; i < n; ++i) out += "X-Field: " + std::string(39, 'f') + "\r\n";
    return out;
}

TEST(HttpHostile, HostileRequestsEndTheirOwnConnectionOnly) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    const std::string big_field = "X-Big: " + std::string(65534, 'a') + "\r\n";
    const std::string long_trailer = "X-Long: " + std::string(9000, 'b') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;  // the status line's start
    };
    // The smuggling rows put a complete GET behind the refused request, so a server that reads on
    // would answer twice. In the rows with both framings the body 0 CR LF CR LF is exactly the 5
    // bytes of the Content-Length, so both readings put the GET at the same place. With two
    // lengths, 2 ends the body after the braces, while 40 also covers the 38 bytes of the GET.
    const Case cases[] = {
        {"trailer field of 65,534 bytes", chunked_post("/api/v1/auth/login", big_field),
         "HTTP/1.1 431"},
        {"trailer field of 65,534 bytes, no route", chunked_post("/nowhere", big_field),
         "HTTP/1.1 431"},
        {"trailer of 9,000 bytes", chunked_post("/api/v1/auth/login", long_trailer),
         "HTTP/1.1 431"},
        {"chunk line without end",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2;ext=" +
             std::string(20000, 'e'),
         "HTTP/1.1 431"},
        {"header of 100 KiB",
         "GET /api/v1/info HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(100 * 1024, 'h') +
             "\r\n\r\n",
         "HTTP/1.1 431"},
        {"content-length and transfer-encoding",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400"},
        {"transfer-encoding and content-length",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n0\r\n\r\nGET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400"},
        {"two different content-lengths",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
         "Content-Length: 40\r\n\r\n{}GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400"},
        {"gzip before chunked",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 501"},
        {"gzip and chunked in two fields",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 501"},
        {"gzip alone, the body would pass as the next request",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
         "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 501"},
        {"chunked twice in one field",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n"
         "\r\n0\r\n\r\nGET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Read the answer and hang up, as a client does after "Connection: close".
            TlsClient client(server.port());
            // The result is not checked: the server may refuse and close while a long request is
            // still being written, and then the answer counts, not the write.
            client.send(c.request);
            auto answer = client.read_until("\r\n\r\n");
            EXPECT_TRUE(answer.starts_with(c.status)) << status_line(answer);
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
            // One answer and no more: nothing after the refused request was served.
            EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer.substr(0, 300);
        }
        auto info = https_request(server.port(), bhttp::verb::get, "/api/v1/info");
        EXPECT_EQ(info.status, 200);
    }
}

// A header of many small fields in TLS records that each end one byte into the next field:
// the parser takes every field whole as it comes and keeps no more than a byte unparsed, yet
// the header as a whole is held to the limit.
TEST(HttpHostile, AHeaderSentFieldByFieldIsHeldToTheLimit) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        int fields;
        std::string status;
    };
    // 100,000 fields of 50 bytes are 5,000,000 bytes. The small row sends 7,048 bytes in all: 36
    // for the request line and Host, 1 for the first X, 7,000 for the fields and 11 for the end.
    // It is split the same way and must pass, so the refusal comes from the size and not from the
    // splitting.
    const Case cases[] = {
        {"5 MB in fields of 50 bytes", 100000, "HTTP/1.1 431"},
        {"7 KiB in fields of 50 bytes", 140, "HTTP/1.1 200"},
    };
    // The first byte moves to the end: each record completes the field begun by the one before and
    // starts the next with its X. The opening send supplies the first X, and the last X becomes
    // the X-End field.
    const std::string field = small_fields(1).substr(1) + "X";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port());
        bool sent = client.send("GET /api/v1/info HTTP/1.1\r\nHost: x\r\nX");
        for (int i = 0; i < c.fields && sent; ++i) sent = client.send(field);
        if (sent) client.send("-End: 1\r\n\r\n");
        auto answer = client.read_until("\r\n\r\n");
        EXPECT_TRUE(answer.starts_with(c.status)) << status_line(answer);
    }
    EXPECT_EQ(https_request(server.port(), bhttp::verb::get, "/api/v1/info").status, 200);
}

TEST(HttpHostile, ABodyOverItsRoutesLimitIsRefusedBeforeItIsRead) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    {
        // The header alone brings the answer: the server does not wait for 70,000 bytes.
        TlsClient client(server.port());
        client.send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n");
        auto answer = client.read_until("65536 Bytes");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << status_line(answer);
        EXPECT_NE(answer.find("Anfrage zu groß: höchstens 65536 Bytes"), std::string::npos);
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    {
        // A chunked body is cut off once it passes the limit, while it still arrives.
        TlsClient client(server.port());
        client.send(
            "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        // 4000 is hexadecimal, 16,384 bytes. Four chunks are exactly 65,536 and still within the
        // limit; the fifth brings 81,920. The last chunk of size 0 is never sent, so the answer
        // cannot depend on the body's end.
        const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
        for (int i = 0; i < 5; ++i) client.send(chunk);
        auto answer = client.read_until("65536 Bytes");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << status_line(answer);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    // Where no route reads the body whole (the route ignores it, no route, another method),
    // the server's own limit applies; its 413 leaves with the cross-origin headers as well.
    for (std::string request :
         {"POST /api/v1/auth/logout", "POST /nirgendwo", "PUT /api/v1/icon", "GET /api/v1/info"}) {
        SCOPED_TRACE(request);
        TlsClient client(server.port());
        client.send(request + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n");
        auto answer = client.read_until("\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << status_line(answer);
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Vary: origin, access-control-request-method, "
                              "access-control-request-headers\r\n"),
                  std::string::npos)
            << answer;
    }
    // A body of exactly the limit is read and goes to the handler.
    auto at_limit = https_request(server.port(), bhttp::verb::post, "/api/v1/auth/login",
                                  std::string(65536, ' '));
    // The handler may well reject 65,536 spaces with a status of its own. What matters is that
    // some answer came and that it is not the size limit's.
    EXPECT_NE(at_limit.status, 413);
    EXPECT_NE(at_limit.status, 0);
    EXPECT_EQ(https_request(server.port(), bhttp::verb::get, "/api/v1/info").status, 200);
}

TEST(HttpHostile, WebSocketPathRefusesOtherMethodsWithText) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    for (auto method : {bhttp::verb::post, bhttp::verb::put, bhttp::verb::delete_}) {
        SCOPED_TRACE(std::string(bhttp::to_string(method)));
        auto r = https_request(server.port(), method, "/api/v1/ws");
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.body, "Request method must be `GET`");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("allow"), "GET, HEAD");
    }
}

// ---- faults inside a connection's work ----

struct Pem {
    std::string cert;
    std::string key;
};

// Has openssl write a self-signed certificate with a P-256 key, valid for two days, and returns
// the contents of both files. The directory is needed only during this call, as the result holds
// the text and not the paths.
Pem make_cert(const testing::TempDir& dir) {
    auto cert = (dir / "cert.pem").string();
    auto key = (dir / "key.pem").string();
    testing::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key +
        " -out " + cert + " -days 2 -subj /CN=localhost 2>/dev/null");
    return {testing::read_file(cert), testing::read_file(key)};
}

// The test-only routes: "/ok" answers, the others fail in the connection's work in
// different places.
serve::App faulty_app() {
    using serve::Reply;
    // The handler is a coroutine, so its exceptions surface where it is awaited, not where it is
    // called. It has no captures, so nothing depends on the lambda object's lifetime; req is a
    // reference and must outlive the coroutine.
    return [](serve::Request& req, const serve::tcp::endpoint&) -> asio::awaitable<Reply> {
        std::string_view target = req.target();
        if (target == "/throw") throw std::runtime_error("handler broke");
        // An int is not a std::exception, so a catch for that type misses it. The test's table
        // expects no 500 here, only the end of the connection and the reason "unknown exception".
        if (target == "/throw-int") throw 42;
        if (target == "/throw-streamed") {
            serve::StreamedReply reply;
            // Head and length are fixed before the source is first asked for data. When next
            // throws, the table still expects the 200: the answer has begun and can no longer
            // become a 500, so the connection ends short of the 100 bytes.
            reply.head = serve::make_response(bhttp::status::ok);
            reply.length = 100;
            reply.next = []() -> asio::awaitable<std::expected<std::string, std::error_code>> {
                throw std::runtime_error("source broke");
                // Not reached, but it makes the lambda a coroutine. Without it the exception would
                // leave the call itself instead of the awaited result.
                co_return std::string();
            };
            co_return reply;
        }
        if (target == "/throw-upgrade") {
            co_return serve::Upgrade{[](serve::Upgraded) -> asio::awaitable<void> {
                throw std::runtime_error("upgrade broke");
                co_return;
            }};
        }
        co_return serve::make_response(bhttp::status::ok, "fine", "text/plain");
    };
}

TEST(HttpHostile, AThrowingHandlerEndsItsConnectionAndTheServerGoesOn) {
    testing::TempDir dir;
    testing::Runtime rt;
    Pem pem = make_cert(dir);
    auto tls = tls::make_tls_context(pem.cert, pem.key);
    ASSERT_TRUE(tls.has_value()) << tls.error();
    auto listener = listener::bind_listener(asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(listener.has_value());
    auto server =
        http_server::Server::create(rt.executor(), std::move(*listener), faulty_app(), *tls);
    ASSERT_TRUE(server.has_value());
    // run() is spawned on the runtime because the clients block this thread while the server must
    // answer them.
    auto serving = task::spawn(rt.executor(), (*server)->run());
    const auto port = (*server)->local_endpoint().port();
    const std::string ok = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

    struct Case {
        const char* target;
        std::string answer;  // the status line's start; empty: the connection ends unanswered
        std::string logged;  // the ERROR logged
        std::string reason;
    };
    const Case cases[] = {
        {"/throw", "HTTP/1.1 500", "request handler failed", "handler broke"},
        {"/throw-int", "", "connection failed", "unknown exception"},
        {"/throw-streamed", "HTTP/1.1 200", "connection failed", "source broke"},
        {"/throw-upgrade", "", "connection failed", "upgrade broke"},
    };
    // A keep-alive connection opened before any fault keeps being served throughout.
    TlsClient bystander(port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        log::ScopedCapture capture;
        TlsClient victim(port);
        victim.send("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // Must come before the log is searched: waiting for the close is what guarantees that the
        // event is there.
        EXPECT_TRUE(victim.ends());
        // The marker does not occur in the answers, and after the close no read is made, so this
        // just fetches all bytes received.
        auto answer = victim.read_until("never");
        if (c.answer.empty()) {
            EXPECT_EQ(answer, "");
        } else {
            EXPECT_TRUE(answer.starts_with(c.answer)) << status_line(answer);
        }
        // The event is written before the connection closes.
        auto events = capture.find(c.logged, "kestrum_server::http");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Error);
        bool has_reason = false;
        for (const auto& f : events[0].fields) {
            // Searches within the value, so text around the reason is allowed. Without a field
            // named "error" has_reason stays false.
            if (f.name == "error") has_reason = f.value.find(c.reason) != std::string::npos;
        }
        EXPECT_TRUE(has_reason);

        bystander.send(ok);
        EXPECT_NE(bystander.read_until("fine").find("fine"), std::string::npos);
        TlsClient next(port);
        next.send(ok);
        EXPECT_NE(next.read_until("fine").find("fine"), std::string::npos);
    }
    rt.await((*server)->shutdown(1s));
    rt.await(serving.join());
}

TEST(HttpHostile, TheRunLoopLogsAThrowingHandlerAndGoesOn) {
    log::ScopedCapture capture;
    asio::io_context io;
    int ran = 0;
    // Faults and counting handlers alternate, so ran reaches 2 only if the loop goes on after each
    // exception. The second fault throws an int, which a catch for std::exception would miss.
    asio::post(io, [] { throw std::runtime_error("boom"); });
    asio::post(io, [&] { ++ran; });
    asio::post(io, [] { throw 7; });
    asio::post(io, [&] { ++ran; });
    run_loop::run_logged(io);
    EXPECT_EQ(ran, 2);
    auto events = capture.find("runtime handler failed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Error);
}

// ---- the request path on a buffer ----

TEST(HttpHostile, ReadRequestAppliesTheServersLimitsToBytes) {
    http::RouteTable routes;
    routes.add(bhttp::verb::post, "/whole", http::Body::Whole,
               [](http::RouteRequest) -> asio::awaitable<serve::Reply> {
                   co_return serve::make_response(bhttp::status::ok);
               });
    // read_request takes the app because the body limit depends on the route: /whole is held to
    // 65,536 bytes, while /x has no route and falls under the server's own limit.
    const serve::App app = routes.app(nullptr);
    const http_server::Options opts;
    struct Case {
        const char* name;
        std::string bytes;
        bhttp::status status;
    };
    // ok means that the request was read without a refusal, not that a handler answered: /x has no
    // route and still gives ok. The rows with 65,536 and 65,537 bytes sit on both sides of the
    // limit of /whole.
    const Case cases[] = {
        {"plain GET", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", bhttp::status::ok},
        {"chunked with a small trailer", chunked_post("/whole", "X-T: 1\r\n"), bhttp::status::ok},
        {"trailer field of 65,534 bytes",
         chunked_post("/whole", "X-Big: " + std::string(65534, 'a') + "\r\n"),
         bhttp::status::request_header_fields_too_large},
        {"trailer of 9,000 bytes", chunked_post("/x", "X-L: " + std::string(9000, 'b') + "\r\n"),
         bhttp::status::request_header_fields_too_large},
        {"header of 100 KiB", "GET / HTTP/1.1\r\nX: " + std::string(102400, 'h') + "\r\n\r\n",
         bhttp::status::request_header_fields_too_large},
        {"header of 100 KiB in small fields", "GET / HTTP/1.1\r\n" + small_fields(2048) + "\r\n",
         bhttp::status::request_header_fields_too_large},
        {"header of 7 KiB in small fields", "GET / HTTP/1.1\r\n" + small_fields(140) + "\r\n",
         bhttp::status::ok},
        {"declared body over the route's limit",
         "POST /whole HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", bhttp::status::payload_too_large},
        {"body of exactly the route's limit",
         "POST /whole HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, ' '),
         bhttp::status::ok},
        {"other paths keep the server's limit",
         "POST /x HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, ' '),
         bhttp::status::ok},
        {"gzip, chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         bhttp::status::not_implemented},
        {"both framings",
         "POST /x HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         bhttp::status::bad_request},
        {"ends inside the body", "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
         bhttp::status::bad_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes are fed in pieces of each size, and the status must not depend on where
        // they are split. The last size, 1,048,576, is larger than the longest row and gives it in
        // one piece.
        for (std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
            if (piece == 1 && c.bytes.size() > 20000) continue;  // slow, and nothing new
            EXPECT_EQ(http_server::read_request(c.bytes, app, opts, piece), c.status) << piece;
        }
    }
    // Pieces of 50 bytes after a request line of 49: each ends one byte into the next field.
    const std::string line = "GET /" + std::string(33, 'p') + " HTTP/1.1\r\n";
    EXPECT_EQ(http_server::read_request(line + small_fields(2048) + "\r\n", app, opts, 50),
              bhttp::status::request_header_fields_too_large);
    // The counterpart that must pass: 49 + 7,000 + 2 bytes with the same splits, so the refusal
    // above comes from the total size.
    EXPECT_EQ(http_server::read_request(line + small_fields(140) + "\r\n", app, opts, 50),
              bhttp::status::ok);
}

}  // namespace
}  // namespace kestrum
