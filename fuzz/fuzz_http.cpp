// The HTTP request path as a client reaches it: the input is sent as raw bytes over a
// loopback TCP connection to a plain-HTTP http_server::Server that runs the server's route
// table (404/405, HEAD, the whole-body limit, header-first bodies, path parameters) with
// handlers of each kind, one of them upgrading to a WebSocket. The client then half-closes and
// reads until the server closes. The server's runtime runs on the fuzzer's own thread, driven
// between the client's non-blocking socket calls, so that an input costs no thread hand-over
// and runs the same way each time. Findings besides sanitizer reports: an exception escaping
// the runtime, an ERROR the server logs (its connection's work failed: these handlers never
// throw), an answer that does not come within seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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

    Harness() {
        kestrum::log::add_sink(std::make_shared<FailOnError>());
        auto listener = kestrum::listener::bind_listener(asio::ip::make_address("127.0.0.1"), 0);
        if (!listener) fail("cannot listen on 127.0.0.1");
        // A small header limit: the limits' paths (431 for a header, a chunk-size line or a
        // trailer held too long; body reads bounded by the buffer) are reached by short inputs.
        opts.header_limit = 1024;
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
        io.poll();
    }
};

Harness& harness() {
    static Harness* h = new Harness();  // lives until the process ends
    return *h;
}

// A non-blocking client socket connected to the server (the kernel completes the handshake
// before the server accepts).
int connect_client(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket() failed");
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
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl() failed");
    return fd;
}

// One connection: all of `input`, half-close, read the answers until the server has closed
// and dropped the connection. The server's handlers run in between the client's calls.
std::string exchange(Harness& h, std::string_view input) {
    const int fd = connect_client(h.port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t sent = 0;
    bool write_closed = false;
    bool eof = false;
    std::string answer;
    char buf[16384];
    for (;;) {
        bool progress = false;
        while (!write_closed && sent < input.size()) {
            const ssize_t n =
                ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            sent = input.size();  // the server closed early: fine
        }
        if (!write_closed && sent == input.size()) {
            ::shutdown(fd, SHUT_WR);
            write_closed = true;
        }
        while (!eof) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                answer.append(buf, static_cast<std::size_t>(n));
                progress = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            eof = true;  // closed or reset by the server
        }
        // Closed by the server and dropped from its table: this input's work is over.
        if (eof && h.server->connection_count() == 0) break;
        if (h.io.poll() > 0) progress = true;
        if (!progress) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail(eof ? "a connection stays open (hang)" : "no end of the answer (hang)");
            }
            // Nothing to do until a socket of the server or one of its timers is ready (or the
            // client's socket, which only the server's writes fill).
            h.io.run_one_for(std::chrono::milliseconds(1));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    (void)harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string answer = exchange(harness(), input);
    // FUZZ_HTTP_SHOW=1 prints the answers (for looking at what a corpus file does).
    static const bool show = std::getenv("FUZZ_HTTP_SHOW") != nullptr;
    if (show) std::fprintf(stderr, "%s\n----\n", answer.c_str());
    // Whatever came back begins with a status line (an upgraded connection's frames follow
    // its 101 answer).
    if (!answer.empty() && !answer.starts_with("HTTP/1.")) fail("answer without a status line");
    return 0;
}
