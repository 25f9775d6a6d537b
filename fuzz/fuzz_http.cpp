// The HTTP request path as a client reaches it: the input is sent as raw bytes over a
// loopback TCP connection to a plain-HTTP http_server::Server that runs the server's route
// table (404/405, HEAD, the whole-body limit, header-first bodies, path parameters) with
// handlers of each kind, one of them upgrading to a WebSocket. The client then half-closes and
// reads until the server closes. The same bytes also go through the connection-less reader.
// Findings besides sanitizer reports: an exception escaping the runtime, an ERROR the server
// logs (its connection's work failed: these handlers never throw), an answer that does not
// come within seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/log.hpp"
#include "http_app.hpp"
#include "transport/http_server.hpp"
#include "transport/listener.hpp"
#include "transport/serve.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using fuzz::make_app;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_http: %s\n", what);
    std::abort();
}

struct FailOnError final : kestrum::log::Sink {
    void write(const kestrum::log::Event& e) override {
        if (e.level != kestrum::log::Level::Error) return;
        std::fprintf(stderr, "fuzz_http: server logged ERROR: %s\n",
                     kestrum::log::render_line(e).c_str());
        std::abort();
    }
};

struct Harness {
    asio::io_context io{1};
    std::shared_ptr<kestrum::http_server::Server> server;
    kestrum::serve::App app = make_app();
    kestrum::http_server::Options opts;
    std::uint16_t port = 0;
    std::thread runner;

    Harness() {
        kestrum::log::add_sink(std::make_shared<FailOnError>());
        auto listener = kestrum::listener::bind_listener(asio::ip::make_address("127.0.0.1"), 0);
        if (!listener) fail("cannot listen on 127.0.0.1");
        // Short limits: a fuzz input never waits for them unless the server hangs anyway.
        opts.handshake_timeout = std::chrono::seconds(1);
        opts.idle_timeout = std::chrono::seconds(1);
        opts.header_timeout = std::chrono::seconds(1);
        opts.body_idle_timeout = std::chrono::seconds(1);
        auto created = kestrum::http_server::Server::create(io.get_executor(), std::move(*listener),
                                                            app, nullptr, opts);
        if (!created) fail("cannot create the server");
        server = *created;
        port = server->local_endpoint().port();
        asio::co_spawn(io, server->run(), asio::detached);
        runner = std::thread([this] { io.run(); });
        runner.detach();
    }
};

Harness& harness() {
    static Harness* h = new Harness();  // lives until the process ends
    return *h;
}

// One connection: all of `input`, half-close, read the answers until the server closes.
std::string exchange(std::uint16_t port, std::string_view input) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket() failed");
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The client's side ends in TIME_WAIT after the server's close: each connection comes from
    // the next address of 127.0.0.0/8, so that the ephemeral ports of one address never run out.
    static std::uint32_t next_source = 0;
    const std::uint32_t n = next_source++ % (253u << 16);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | ((n >> 16) + 2) << 16 | (n & 0xFFFF));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        fail("bind() to a loopback source address failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // libFuzzer's timeout alarm interrupts it: the connection goes on being made.
        int err = errno;
        if (err == EINTR) {
            pollfd p{fd, POLLOUT, 0};
            while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
            }
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err != 0) {
            std::fprintf(stderr, "fuzz_http: connect: %s\n", std::strerror(err));
            fail("the server no longer accepts connections");
        }
    }
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("the server stopped reading");
        if (n <= 0) break;  // the server closed early: fine
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            fail("no end of the answer within 10 s (hang)");
        }
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The server has closed its side; its connection record goes away right after. Waiting for
// that keeps each input's work inside its own run (and the leak check's counts balanced).
void wait_until_closed(const kestrum::http_server::Server& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.connection_count() != 0) {
        if (std::chrono::steady_clock::now() > deadline) fail("a connection stays open (hang)");
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    (void)harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Harness& h = harness();
    // The connection-less reader of the same path, fed in pieces of a size the input picks.
    const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 4096;
    (void)kestrum::http_server::read_request(input, h.app, h.opts, piece);

    const std::string answer = exchange(h.port, input);
    wait_until_closed(*h.server);
    // FUZZ_HTTP_SHOW=1 prints the answers (for looking at what a corpus file does).
    static const bool show = std::getenv("FUZZ_HTTP_SHOW") != nullptr;
    if (show) std::fprintf(stderr, "%s\n----\n", answer.c_str());
    // Whatever came back begins with a status line (an upgraded connection's frames follow
    // its 101 answer).
    if (!answer.empty() && !answer.starts_with("HTTP/1.")) fail("answer without a status line");
    return 0;
}
