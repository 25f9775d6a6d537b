// The server's TLS stream over real loopback connections with OpenSSL clients: byte-exact
// transfers both ways at once, idle connections that hold no buffers, peers that stall, break
// off mid-record or close, and waits that end by expiry or by closing the socket.
#include "transport/tls_stream.hpp"

#include "net_helpers.hpp"
#include "transport/tls.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

#include <ctime>
#include <limits>
#include <random>

namespace kestrum::tls {
namespace {

using asio::use_awaitable;
using tcp = asio::ip::tcp;
using kestrum::testing::random_bytes;
using kestrum::testing::Runtime;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<asio::ssl::context> server_context() {
    auto pair = generate_self_signed("");
    if (!pair) throw std::runtime_error("no certificate");
    auto ctx = make_tls_context(pair->cert_pem, pair->key_pem);
    if (!ctx) throw std::runtime_error(ctx.error());
    return *ctx;
}

double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The most CPU a wait may cost the process: none to speak of, unless it spins. Under a sanitizer
// the runtime's own work (symbolising the stacks it checks against its suppressions) can take
// a few hundred milliseconds at any moment, so the check is left to the other builds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kWaitCpu = std::numeric_limits<double>::infinity();
#else
constexpr double kWaitCpu = 0.15;
#endif

// A loopback listener whose accepted connections become server streams on their own strands
// of the runtime, and OpenSSL clients (Asio's stream) that connect to it.
class Fixture {
  public:
    Fixture() : ctx_(server_context()), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        client_ctx_.set_verify_mode(asio::ssl::verify_none);
    }

    struct Client {
        explicit Client(asio::io_context& ioc, asio::ssl::context& ctx) : s(ioc, ctx) {}
        asio::ssl::stream<tcp::socket> s;
    };

    // A client connected at the TCP level (no handshake yet) and the server's stream for it.
    // A client with a small receive buffer (`receive_buffer` bytes) stops taking a large
    // write soon.
    std::pair<std::unique_ptr<Client>, std::unique_ptr<TlsStream>> connect(int receive_buffer = 0) {
        auto c = std::make_unique<Client>(ioc_, client_ctx_);
        if (receive_buffer > 0) {
            c->s.next_layer().open(tcp::v4());
            c->s.next_layer().set_option(tcp::socket::receive_buffer_size(receive_buffer));
        }
        c->s.next_layer().connect(acceptor_.local_endpoint());
        tcp::socket sock = acceptor_.accept(asio::make_strand(rt_.executor()));
        return {std::move(c), std::make_unique<TlsStream>(std::move(sock), *ctx_)};
    }

    // Runs `f(stream)` (a coroutine) on the stream's strand; its future. The callable lives
    // in the coroutine's frame for as long as the coroutine runs.
    template <class F>
    auto on(TlsStream& s, F f) {
        auto run = [](F f, TlsStream& t) -> decltype(f(t)) { co_return co_await f(t); };
        return asio::co_spawn(s.get_executor(), run(std::move(f), s), asio::use_future);
    }

    // Both handshakes.
    std::pair<std::unique_ptr<Client>, std::unique_ptr<TlsStream>> open(int receive_buffer = 0) {
        auto [c, s] = connect(receive_buffer);
        auto done = on(*s, [](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
            boost::system::error_code ec;
            co_await t.async_handshake(asio::redirect_error(use_awaitable, ec));
            co_return ec;
        });
        c->s.handshake(asio::ssl::stream_base::client);
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(done.get());
        return {std::move(c), std::move(s)};
    }

    // The stream's own buffer bytes while a read waits for the peer, and the end of that
    // read, which stays pending.
    struct Idle {
        std::size_t capacity = 0;
        std::future<boost::system::error_code> read;
    };
    Idle idle(TlsStream& s) {
        auto ended = std::make_shared<std::promise<boost::system::error_code>>();
        Idle out;
        out.read = ended->get_future();
        out.capacity = on(s, [ended](TlsStream& t) -> asio::awaitable<std::size_t> {
                           auto sink = std::make_shared<std::array<char, 64>>();
                           t.async_read_some(asio::buffer(*sink),
                                             [sink, ended](boost::system::error_code ec,
                                                           std::size_t) { ended->set_value(ec); });
                           co_return t.buffered_capacity();
                       }).get();
        return out;
    }

    asio::io_context& client_ioc() { return ioc_; }

  private:
    Runtime rt_;
    std::shared_ptr<asio::ssl::context> ctx_;
    asio::io_context ioc_;
    asio::ssl::context client_ctx_{asio::ssl::context::tls_client};
    tcp::acceptor acceptor_;
};

// Both directions at once, with the server writing the pieces given.
TEST(TlsStream, LargeTransfersBothWaysAreByteExactAndLeaveNoBuffers) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t piece;  // size of each buffer handed to one write
    };
    const Case cases[] = {
        {"many one-byte buffers", 20000, 1},       {"header-sized buffers", 300000, 7},
        {"record-sized buffers", 4u << 20, 16384}, {"odd sizes", (3u << 20) + 7, 100003},
        {"one large buffer", 9u << 20, 9u << 20},
    };
    Fixture f;
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, server] = f.open();
        const std::string up = random_bytes(c.bytes, seed++);
        const std::string down = random_bytes(c.bytes, seed++);
        std::string got_up(c.bytes, '\0');
        std::vector<asio::const_buffer> pieces;
        for (std::size_t at = 0; at < down.size(); at += c.piece) {
            pieces.emplace_back(down.data() + at, std::min(c.piece, down.size() - at));
        }
        auto served = f.on(*server, [&](TlsStream& t) -> asio::awaitable<void> {
            // The reading half runs beside the writing half on the same strand.
            auto read_all = [&]() -> asio::awaitable<void> {
                co_await asio::async_read(t, asio::buffer(got_up), use_awaitable);
            };
            auto write_all = [&]() -> asio::awaitable<void> {
                co_await asio::async_write(t, pieces, use_awaitable);
            };
            co_await (read_all() && write_all());
        });
        std::string got_down(c.bytes, '\0');
        asio::async_write(client->s, asio::buffer(up),
                          [](boost::system::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
        asio::async_read(client->s, asio::buffer(got_down),
                         [](boost::system::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
        f.client_ioc().restart();
        f.client_ioc().run();
        ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
        served.get();
        EXPECT_TRUE(got_up == up);
        EXPECT_TRUE(got_down == down);
        auto idle = f.idle(*server);
        EXPECT_EQ(idle.capacity, 0u);
        // The waiting read still sees what comes next: here the end of the transport.
        client->s.next_layer().close();
        ASSERT_EQ(idle.read.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(idle.read.get(), asio::ssl::error::stream_truncated);
    }
}

// A handshake the peer never completes ends at the tcp_stream's expiry, without spinning.
TEST(TlsStream, StalledHandshakeEndsAtTheExpiry) {
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"part of a record header", std::string("\x16\x03\x01", 3)},
        {"a header and part of its record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, server] = f.connect();
        if (!c.sent.empty()) asio::write(client->s.next_layer(), asio::buffer(c.sent));
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        auto done = f.on(*server, [](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
            boost::system::error_code ec;
            t.next_layer().expires_after(300ms);
            co_await t.async_handshake(asio::redirect_error(use_awaitable, ec));
            co_return ec;
        });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(done.get(), beast::error::timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
        // Waiting costs no processor time.
        EXPECT_LT(cpu_seconds() - cpu0, kWaitCpu);
    }
}

// How a read ends when the peer stops: a close_notify is the end of the stream, anything else
// a failure; a peer that stalls mid-record keeps the read waiting until the expiry.
TEST(TlsStream, ReadsEndCleanlyWhenThePeerClosesOrBreaksOff) {
    enum class End { CloseNotify, TcpClose, HalfRecordThenClose, Garbage, HalfRecordStall };
    struct Case {
        const char* name;
        End end;
        boost::system::error_code want;  // empty: any failure but eof
    };
    const Case cases[] = {
        {"close_notify", End::CloseNotify, asio::error::eof},
        {"transport closed", End::TcpClose, asio::ssl::error::stream_truncated},
        {"closed mid-record", End::HalfRecordThenClose, asio::ssl::error::stream_truncated},
        {"record that does not decrypt", End::Garbage, {}},
        {"stalls mid-record", End::HalfRecordStall, beast::error::timeout},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, server] = f.open();
        auto done = f.on(*server, [](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
            std::array<char, 256> buf;
            boost::system::error_code ec;
            t.next_layer().expires_after(400ms);
            // The first read gets the message sent before the peer's end.
            auto n = co_await t.async_read_some(asio::buffer(buf),
                                                asio::redirect_error(use_awaitable, ec));
            if (ec || std::string_view(buf.data(), n) != "vorher") co_return asio::error::fault;
            co_await t.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
            t.next_layer().expires_never();
            co_return ec;
        });
        asio::write(client->s, asio::buffer(std::string("vorher")));
        auto& raw = client->s.next_layer();
        const std::string header("\x17\x03\x03\x01\x00", 5);  // application data, 256 bytes
        switch (c.end) {
            case End::CloseNotify:
                // Only the close_notify goes out; the client's wait for the answer is dropped.
                client->s.async_shutdown([](boost::system::error_code) {});
                f.client_ioc().restart();
                f.client_ioc().run_for(200ms);
                break;
            // The peer's end of sending (a close with the server's tickets unread would be a
            // reset instead).
            case End::TcpClose:
                raw.shutdown(tcp::socket::shutdown_send);
                break;
            case End::HalfRecordThenClose:
                asio::write(raw, asio::buffer(header + std::string(40, 'x')));
                raw.shutdown(tcp::socket::shutdown_send);
                break;
            case End::Garbage:
                asio::write(raw, asio::buffer(header + std::string(256, 'x')));
                break;
            case End::HalfRecordStall:
                asio::write(raw, asio::buffer(header + std::string(40, 'x')));
                break;
        }
        const double cpu0 = cpu_seconds();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        auto ec = done.get();
        if (c.want) {
            EXPECT_EQ(ec, c.want) << ec.message();
        } else {
            EXPECT_TRUE(ec && ec != asio::error::eof && ec != asio::error::fault) << ec.message();
        }
        EXPECT_LT(cpu_seconds() - cpu0, kWaitCpu);
    }
}

// A write the peer does not read ends at the expiry; a closed socket ends a waiting read.
TEST(TlsStream, ExpiryEndsAStuckWriteAndClosingEndsAPendingRead) {
    Fixture f;
    {
        auto [client, server] = f.open();
        const std::string big(32u << 20, 'x');
        auto done = f.on(*server, [&](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
            boost::system::error_code ec;
            t.next_layer().expires_after(300ms);
            co_await asio::async_write(t, asio::buffer(big),
                                       asio::redirect_error(use_awaitable, ec));
            co_return ec;
        });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(done.get(), beast::error::timeout);
    }
    {
        auto [client, server] = f.open();
        auto done = f.on(*server, [](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
            std::array<char, 16> buf;
            boost::system::error_code ec;
            co_await t.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
            co_return ec;
        });
        EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
        asio::post(server->get_executor(), [&s = *server] { s.next_layer().close(); });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(done.get(), asio::error::operation_aborted);
    }
}

// Cancelling a read and a write that both wait (the session's end) ends both at once, without
// spinning; the write's records are partly out, so every later write fails, while the buffer
// the cancelled write was given may go right away.
TEST(TlsStream, CancellingAWaitingReadAndWriteEndsBothAndLaterWritesFail) {
    Fixture f;
    auto [client, server] = f.open(64 * 1024);
    struct Ends {
        std::promise<boost::system::error_code> read, write;
    };
    auto ends = std::make_shared<Ends>();
    auto read_end = ends->read.get_future();
    auto write_end = ends->write.get_future();
    asio::cancellation_signal cancel_read, cancel_write;
    auto big = std::make_shared<std::string>(random_bytes(16u << 20, 9));
    auto sink = std::make_shared<std::array<char, 64>>();
    asio::post(server->get_executor(), [&, ends, big, sink] {
        server->async_read_some(
            asio::buffer(*sink),
            asio::bind_cancellation_slot(cancel_read.slot(),
                                         [ends, sink](boost::system::error_code ec, std::size_t) {
                                             ends->read.set_value(ec);
                                         }));
        asio::async_write(
            *server, asio::buffer(*big),
            asio::bind_cancellation_slot(cancel_write.slot(),
                                         [ends, big](boost::system::error_code ec, std::size_t) {
                                             ends->write.set_value(ec);
                                         }));
    });
    // The peer takes nothing: the write waits for the socket, the read for the peer.
    EXPECT_EQ(write_end.wait_for(200ms), std::future_status::timeout);
    const double cpu0 = cpu_seconds();
    asio::post(server->get_executor(), [&] {
        cancel_write.emit(asio::cancellation_type::terminal);
        cancel_read.emit(asio::cancellation_type::terminal);
    });
    ASSERT_EQ(write_end.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(read_end.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(write_end.get(), asio::error::operation_aborted);
    EXPECT_EQ(read_end.get(), asio::error::operation_aborted);
    EXPECT_LT(cpu_seconds() - cpu0, kWaitCpu);
    big.reset();
    auto again = f.on(*server, [](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code ec;
        co_await asio::async_write(t, asio::buffer(std::string("danach")),
                                   asio::redirect_error(use_awaitable, ec));
        co_return ec;
    });
    ASSERT_EQ(again.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(again.get(), asio::error::operation_aborted);
}

// A peer's key update asks for one of ours in return. A read that takes it completes while a
// write waits for the peer to take its bytes (the peer may read only once its own message is
// through), and our answer reaches the peer between the records of the old keys and those of
// the new ones.
TEST(TlsStream, KeyUpdateAnswerDoesNotHoldAReadBehindAWaitingWrite) {
    Fixture f;
    auto [client, server] = f.open(64 * 1024);
    const std::string big = random_bytes(16u << 20, 7);
    auto written = f.on(*server, [&](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code ec;
        t.next_layer().expires_after(10s);
        co_await asio::async_write(t, asio::buffer(big), asio::redirect_error(use_awaitable, ec));
        co_return ec;
    });
    auto read = f.on(*server, [](TlsStream& t) -> asio::awaitable<std::string> {
        std::array<char, 256> buf;
        boost::system::error_code ec;
        auto n =
            co_await t.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        co_return ec ? "error: " + ec.message() : std::string(buf.data(), n);
    });
    // The server's write has filled the socket buffers by now; the peer reads nothing yet.
    EXPECT_EQ(written.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(SSL_key_update(client->s.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    asio::write(client->s, asio::buffer(std::string("neuer schluessel")));
    ASSERT_EQ(read.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(read.get(), "neuer schluessel");
    EXPECT_EQ(written.wait_for(0s), std::future_status::timeout);
    // Everything written before and after the key change decrypts on the peer's side.
    std::string got(big.size(), '\0');
    boost::system::error_code ec;
    asio::read(client->s, asio::buffer(got), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == big);
    ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(written.get());
}

// A write done without waiting: it goes out at once while the socket takes it; records the
// full socket did not take wait in the stream and go out ahead of the next write, so the peer
// reads every byte in order. It takes nothing while another write waits for the socket, and
// fails once a send has failed.
TEST(TlsStream, WritesWithoutWaitingKeepTheirOrderBehindAFullSocket) {
    Fixture f;
    auto [client, server] = f.open(64 * 1024);
    struct Tried {
        std::size_t taken = 0;
        bool pending = false;
        boost::system::error_code ec;
    };
    auto try_write = [&](const std::string& bytes) {
        return asio::co_spawn(
                   server->get_executor(),
                   [&]() -> asio::awaitable<Tried> {
                       Tried t;
                       t.taken = server->try_write(asio::buffer(bytes), t.ec);
                       t.pending = server->output_pending();
                       co_return t;
                   },
                   asio::use_future)
            .get();
    };
    // A small write goes out whole, and the stream keeps none of its bytes.
    const std::string hello = "hallo";
    auto first = try_write(hello);
    EXPECT_EQ(first.taken, hello.size());
    EXPECT_FALSE(first.pending);
    EXPECT_FALSE(first.ec);
    std::string got(hello.size(), '\0');
    asio::read(client->s, asio::buffer(got));
    EXPECT_EQ(got, hello);

    // The peer reads nothing: writes go out until the socket is full, then their records wait.
    std::string sent;
    std::vector<std::string> pieces;
    for (unsigned i = 0; i < 200; ++i) {
        pieces.push_back(random_bytes(48 * 1024 + i, 100 + i));
        auto t = try_write(pieces.back());
        ASSERT_FALSE(t.ec) << t.ec.message();
        ASSERT_EQ(t.taken, pieces.back().size());
        sent += pieces.back();
        if (t.pending) break;
    }
    ASSERT_LT(pieces.size(), 200u) << "the socket never filled";
    // Nothing more is taken while records wait, nor while an asynchronous write waits.
    EXPECT_EQ(try_write("x").taken, 0u);
    const std::string tail = random_bytes(300000, 99);
    auto written = f.on(*server, [&](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code ec;
        co_await asio::async_write(t, asio::buffer(tail), asio::redirect_error(use_awaitable, ec));
        co_return ec;
    });
    EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout);
    auto blocked = try_write("y");
    EXPECT_EQ(blocked.taken, 0u);
    EXPECT_FALSE(blocked.ec);
    sent += tail;
    std::string all(sent.size(), '\0');
    boost::system::error_code ec;
    asio::read(client->s, asio::buffer(all), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(all == sent);
    ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(written.get());
    EXPECT_FALSE(try_write("z").pending);
    std::array<char, 1> z{};
    asio::read(client->s, asio::buffer(z));
    EXPECT_EQ(z[0], 'z');

    // Once the transport is gone a write fails, and so does every later one.
    client->s.next_layer().close();
    Tried broken;
    for (int i = 0; i < 100 && !broken.ec; ++i) broken = try_write(random_bytes(64 * 1024, i));
    ASSERT_TRUE(broken.ec);
    EXPECT_EQ(try_write("danach").ec, broken.ec);
}

// The server's close: its close_notify, then the peer's; the peer's read sees the end.
TEST(TlsStream, ShutdownExchangesCloseNotify) {
    Fixture f;
    auto [client, server] = f.open();
    auto done = f.on(*server, [](TlsStream& t) -> asio::awaitable<boost::system::error_code> {
        boost::system::error_code ec;
        t.next_layer().expires_after(2s);
        co_await t.async_shutdown(asio::redirect_error(use_awaitable, ec));
        co_return ec;
    });
    std::array<char, 16> buf;
    boost::system::error_code ec;
    client->s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
    client->s.shutdown(ec);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(done.get());
}

// A shutdown started while a read waits for the peer sends its close_notify at once and then
// waits its turn for the input: the peer's close_notify ends the read with eof, and the
// shutdown completes right behind it (not at the expiry) with what the read took.
TEST(TlsStream, ShutdownBehindAWaitingReadCompletesWhenThePeerCloses) {
    Fixture f;
    auto [client, server] = f.open();
    auto ended = std::make_shared<std::promise<boost::system::error_code>>();
    auto read_end = ended->get_future();
    auto sink = std::make_shared<std::array<char, 64>>();
    auto shut = std::make_shared<std::promise<boost::system::error_code>>();
    auto shut_end = shut->get_future();
    asio::post(server->get_executor(), [&, ended, sink, shut] {
        server->next_layer().expires_after(20s);
        server->async_read_some(
            asio::buffer(*sink),
            [ended, sink](boost::system::error_code ec, std::size_t) { ended->set_value(ec); });
        server->async_shutdown([shut](boost::system::error_code ec) { shut->set_value(ec); });
    });
    std::array<char, 16> buf;
    boost::system::error_code ec;
    client->s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);  // the server's close_notify came while its read waits
    EXPECT_EQ(shut_end.wait_for(100ms), std::future_status::timeout);
    client->s.shutdown(ec);
    ASSERT_EQ(read_end.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(read_end.get(), asio::error::eof);
    ASSERT_EQ(shut_end.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(shut_end.get());
}

// Many connections wait with no buffers of their own, answer when they get work, and give
// their buffers back once idle again.
TEST(TlsStream, ManyIdleConnectionsHoldNoBuffersAndWakeUp) {
    constexpr int kConnections = 64;
    Fixture f;
    std::vector<std::unique_ptr<Fixture::Client>> clients;
    std::vector<std::unique_ptr<TlsStream>> servers;
    std::vector<std::future<void>> echoes;
    for (int i = 0; i < kConnections; ++i) {
        auto [c, s] = f.open();
        // Echoes every message until the peer goes.
        echoes.push_back(f.on(*s, [](TlsStream& t) -> asio::awaitable<void> {
            std::array<char, 4096> buf;
            for (;;) {
                boost::system::error_code ec;
                auto n = co_await t.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(use_awaitable, ec));
                if (ec) co_return;
                co_await asio::async_write(t, asio::buffer(buf.data(), n),
                                           asio::redirect_error(use_awaitable, ec));
                if (ec) co_return;
            }
        }));
        clients.push_back(std::move(c));
        servers.push_back(std::move(s));
    }
    auto held = [&] {
        std::size_t total = 0;
        for (auto& s : servers) {
            total += asio::co_spawn(
                         s->get_executor(),
                         [&t = *s]() -> asio::awaitable<std::size_t> {
                             co_return t.buffered_capacity();
                         },
                         asio::use_future)
                         .get();
        }
        return total;
    };
    EXPECT_EQ(held(), 0u);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kConnections; ++i) {
            const std::string msg = "nachricht " + std::to_string(round) + "/" + std::to_string(i);
            asio::write(clients[i]->s, asio::buffer(msg));
            std::string back(msg.size(), '\0');
            asio::read(clients[i]->s, asio::buffer(back));
            EXPECT_EQ(back, msg);
        }
        EXPECT_EQ(held(), 0u);
    }
    for (auto& c : clients) c->s.next_layer().close();
    for (auto& e : echoes) EXPECT_EQ(e.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace kestrum::tls
