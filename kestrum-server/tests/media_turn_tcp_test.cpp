#include "media/media.hpp"
#include "media/turn_tcp.hpp"

#include "media_helpers.hpp"
#include "net_helpers.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>

#include <poll.h>
#include <sys/ioctl.h>

namespace kestrum::media {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;
using kestrum::testing::Bytes;
using kestrum::testing::free_media_port;
using kestrum::testing::reply_code;
using kestrum::testing::Runtime;
using kestrum::testing::TurnClient;

const std::string kSecret(64, 'c');

// One TurnTcpConn on the accepting side of a real loopback connection, and the raw client
// side as a blocking socket.
struct Pair {
    explicit Pair(Runtime& rt) : rt(rt) {
        tcp::acceptor acceptor(rt.executor(), tcp::endpoint(make_address("127.0.0.1"), 0));
        client = std::make_unique<TurnClient>("127.0.0.1", acceptor.local_endpoint().port(), true);
        tcp::endpoint peer;
        tcp::socket s = acceptor.accept(peer);
        auto local = s.local_endpoint();
        conn = std::make_shared<TurnTcpConn>(std::move(s), local, peer);
    }
    // recv_from with the 1500-byte buffer: the length handed on, or the error text.
    std::variant<std::size_t, std::string> next() {
        auto c = conn;
        auto got = rt.await([c]() -> asio::awaitable<std::expected<Received, std::string>> {
            std::vector<std::uint8_t> buf(1500);
            co_return co_await c->recv_from(buf);
        }());
        if (!got) return got.error();
        return got->size;
    }
    Runtime& rt;
    std::unique_ptr<TurnClient> client;
    std::shared_ptr<TurnTcpConn> conn;
};

Bytes frame(std::uint8_t first, std::size_t length, std::size_t body) {
    Bytes b(4 + body, 0x11);
    b[0] = first;
    b[1] = 0;
    b[2] = static_cast<std::uint8_t>(length >> 8);
    b[3] = static_cast<std::uint8_t>(length);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(MediaTurnTcp, Framing) {
    using Result = std::variant<std::size_t, std::string>;
    const Bytes stun20 = frame(0x00, 0, 16);  // a 20-byte STUN message
    struct Case {
        const char* name;
        Bytes wire;  // what the client sends, then it closes its sending side
        std::vector<Result> expected;
    };
    const std::vector<Case> cases = {
        {"ChannelData L=0", concat({frame(0x40, 0, 0), stun20}), {4u, 20u, "early eof"}},
        {"ChannelData L=1 takes 8 bytes",
         concat({frame(0x40, 1, 4), stun20}),
         {5u, 20u, "early eof"}},
        {"ChannelData L=1496 takes 1500", frame(0x7F, 1496, 1496), {1500u, "early eof"}},
        {"ChannelData L=1497 is too large", frame(0x40, 1497, 1500), {"TURN frame too large"}},
        {"STUN L=1480", frame(0x00, 1480, 1496), {1500u, "early eof"}},
        {"STUN L=1481 is too large", frame(0x01, 1481, 1497), {"TURN frame too large"}},
        {"two STUN messages in one segment", concat({stun20, stun20}), {20u, 20u, "early eof"}},
        {"first byte 0x80", concat({frame(0x80, 0, 16)}), {"invalid TURN frame"}},
        {"first byte 0xFF", concat({frame(0xFF, 4, 16)}), {"invalid TURN frame"}},
        {"end inside the header", Bytes{0x00, 0x01}, {"early eof"}},
        {"end inside the body", frame(0x00, 8, 4), {"early eof"}},
        {"end inside the padding", frame(0x40, 5, 5), {"early eof"}},
    };
    Runtime rt;
    for (const auto& c : cases) {
        Pair p(rt);
        p.client->send_raw(c.wire);
        ::shutdown(p.client->fd(), SHUT_WR);
        for (const auto& want : c.expected) {
            EXPECT_EQ(p.next(), want) << c.name;
        }
    }
}

TEST(MediaTurnTcp, MessageSplitOverSegmentsIsHandedOverWhole) {
    Runtime rt;
    Pair p(rt);
    Bytes msg = frame(0x00, 100, 116);
    auto c = p.conn;
    auto pending = asio::co_spawn(
        rt.executor(),
        // The connection is a parameter: a lambda's captures end with the full expression.
        [](auto conn) -> asio::awaitable<std::expected<Received, std::string>> {
            std::vector<std::uint8_t> buf(1500);
            co_return co_await conn->recv_from(buf);
        }(c),
        asio::use_future);
    for (std::size_t at = 0; at < msg.size(); at += 7) {
        p.client->send_raw(Bytes(msg.begin() + at, msg.begin() + std::min(at + 7, msg.size())));
    }
    auto got = pending.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size, 120u);
}

TEST(MediaTurnTcp, TransportOperations) {
    Runtime rt;
    Pair p(rt);
    auto c = p.conn;
    EXPECT_EQ(rt.await(c->connect({make_address("10.0.0.1"), 1})).error(), "not supported");
    EXPECT_EQ(c->remote_addr().address().to_string(), "127.0.0.1");
    EXPECT_EQ(c->local_addr().address().to_string(), "127.0.0.1");
    // send_to writes the bytes unchanged whatever the target; close shuts the sending side.
    Bytes msg = frame(0x00, 4, 20);
    auto sent = rt.await(c->send_to(msg, {make_address("10.9.9.9"), 9}));
    EXPECT_EQ(sent.value(), msg.size());
    EXPECT_EQ(p.client->receive(), msg);
    rt.await(c->close());
    rt.await(c->wait_closed());             // remembered: returns at once
    EXPECT_FALSE(p.client->receive(1000));  // end of stream
}

// A client that reads nothing leaves a write pending for ever; close() must still end (and
// the pending write with it) instead of waiting for the writer lock behind it.
TEST(MediaTurnTcp, CloseEndsAWriteStuckOnAClientThatReadsNothing) {
    Runtime rt;
    Pair p(rt);
    // Far more than both socket buffers hold.
    auto big = std::make_shared<const Bytes>(std::size_t{64} << 20, std::uint8_t{0});
    auto write_all = [](std::shared_ptr<TurnTcpConn> conn, std::shared_ptr<const Bytes> bytes)
        -> asio::awaitable<std::expected<std::size_t, std::string>> {
        co_return co_await conn->send_to(*bytes, conn->remote_addr());
    };
    auto writing = asio::co_spawn(rt.executor(), write_all(p.conn, big), asio::use_future);
    // The write holds the writer lock once its first bytes reach the client.
    int queued = 0;
    for (int i = 0; i < 500 && queued == 0; ++i) {
        pollfd pfd{p.client->fd(), POLLIN, 0};
        ::poll(&pfd, 1, 10);
        ::ioctl(p.client->fd(), FIONREAD, &queued);
    }
    ASSERT_GT(queued, 0);
    ASSERT_EQ(writing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto close = [](std::shared_ptr<TurnTcpConn> conn) -> asio::awaitable<void> {
        co_await conn->close();
        co_await conn->wait_closed();
    };
    auto closing = asio::co_spawn(rt.executor(), close(p.conn), asio::use_future);
    bool closed = closing.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!closed) p.client->close();  // lets the stuck write fail so the test can end
    EXPECT_TRUE(closed);
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    closing.get();
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(writing.get().has_value());
}

// A relay with its TCP listener, started as the server starts it.
struct TcpRelay {
    explicit TcpRelay(Runtime& rt) : rt(rt), port(free_media_port()) {
        MediaSettings m;
        m.stun_enabled = false;
        m.turn_enabled = true;
        m.udp_port = port;
        m.relay_port_min = static_cast<std::uint16_t>(port + 1);
        m.relay_port_max = static_cast<std::uint16_t>(port + 10);
        auto started = start(rt.executor(), m, kSecret, make_address("127.0.0.1"));
        if (!started || !started->has_value()) throw std::runtime_error("relay did not start");
        services = std::move(**started);
    }
    ~TcpRelay() { stop(); }
    void stop() {
        if (services) rt.await(media::stop(std::move(*services)));
        services.reset();
    }
    TurnTcpConnections& connections() { return *std::get<TurnService>(*services).tcp_connections; }
    Runtime& rt;
    std::uint16_t port;
    std::optional<MediaServices> services;
};

bool binding_answered(TurnClient& c, int timeout_ms = 2000) {
    stun::Builder b(stun::message_type(stun::method::kBinding, stun::Class::Request),
                    testing::random_txid());
    try {
        c.send_raw(b.bytes());
    } catch (const std::exception&) {
        return false;
    }
    auto reply = c.receive(timeout_ms);
    return reply && reply_code(*reply) == 0;
}

TEST(MediaTurnTcp, AllocationOverTcp) {
    Runtime rt;
    TcpRelay relay(rt);
    auto cred = testing::credential(kSecret, unix_now() + 600);
    TurnClient client("127.0.0.1", relay.port, true);
    client.set_credentials(cred.username, cred.password);
    auto reply = client.allocate();
    ASSERT_EQ(reply_code(reply), 0);
    auto relayed = testing::reply_address(reply, stun::attr::kXorRelayedAddress).value();
    EXPECT_EQ(relayed.address().to_string(), "127.0.0.1");
    EXPECT_GE(relayed.port(), relay.port + 1);
    EXPECT_LE(relayed.port(), relay.port + 10);
    // An expired or non-numeric user name is refused by the credential check.
    for (auto bad :
         {testing::credential(kSecret, unix_now() - 1), testing::Credential{"gast", "x"}}) {
        TurnClient other("127.0.0.1", relay.port, true);
        other.set_credentials(bad.username, bad.password);
        EXPECT_EQ(reply_code(other.allocate()), 401) << bad.username;
    }
    // An invalid first byte ends the connection without an answer; the relay port is free.
    client.send_raw(frame(0x80, 0, 16));
    EXPECT_FALSE(client.receive(2000));
    for (int i = 0; i < 100 && !testing::udp_free("127.0.0.1", relayed.port()); ++i) {
        TurnClient probe("127.0.0.1", relay.port, true);
        binding_answered(probe);  // a round trip on the relay's own loop, not a sleep
    }
    EXPECT_TRUE(testing::udp_free("127.0.0.1", relayed.port()));
}

TEST(MediaTurnTcp, ConnectionCap) {
    Runtime rt;
    TcpRelay relay(rt);
    std::vector<std::unique_ptr<TurnClient>> held;
    for (int i = 0; i < kTurnTcpSlots; ++i) {
        held.push_back(std::make_unique<TurnClient>("127.0.0.1", relay.port, true));
        ASSERT_TRUE(binding_answered(*held.back())) << i;
    }
    EXPECT_EQ(relay.connections().in_use(), kTurnTcpSlots);
    // The 65th is accepted and closed at once, nothing sent.
    TurnClient extra("127.0.0.1", relay.port, true);
    EXPECT_FALSE(binding_answered(extra));
    // When one ends, the next connection is served; one that closes at once frees its slot.
    held.front()->close();
    held.erase(held.begin());
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        TurnClient next("127.0.0.1", relay.port, true);
        served = binding_answered(next, 500);
    }
    EXPECT_TRUE(served);
    // Clients that connect and close at once never keep a slot: after more of them than
    // there are slots, a new connection is still served.
    held.clear();
    for (int i = 0; i < kTurnTcpSlots + 10; ++i) {
        TurnClient quick("127.0.0.1", relay.port, true);
    }
    served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        TurnClient next("127.0.0.1", relay.port, true);
        served = binding_answered(next, 500);
    }
    EXPECT_TRUE(served);
    relay.stop();
    EXPECT_EQ(testing::own_sockets_on(relay.port), "");
}

// A connection that holds no allocation for the idle limit in a row is closed by the relay and
// its slot freed, counted from the accept and again from the end of its last allocation; one
// that holds an allocation is served however long it stays quiet.
TEST(MediaTurnTcp, ConnectionsWithoutAllocationAreClosedAfterTheIdleLimit) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLimit = std::chrono::milliseconds(200);
    constexpr auto kSlack = std::chrono::seconds(3);
    enum class Before { nothing, half_frame, allocation_deleted, allocation_expired };
    struct Case {
        const char* name;
        Before before;
    };
    const std::vector<Case> cases = {
        {"sends nothing", Before::nothing},
        {"sends half a frame", Before::half_frame},
        {"allocation deleted with lifetime 0", Before::allocation_deleted},
        {"allocation ran out", Before::allocation_expired},
    };
    Runtime rt;
    TcpRelay relay(rt);
    relay.connections().set_idle_limit(kLimit);
    auto cred = testing::credential(kSecret, unix_now() + 100000);
    // Binding round trips over UDP pace the waits without taking a TCP slot.
    TurnClient pacer("127.0.0.1", relay.port, false);
    auto slots_become = [&](int n) {
        for (auto until = Clock::now() + kSlack; Clock::now() < until;) {
            if (relay.connections().in_use() == n) return true;
            binding_answered(pacer, 100);
        }
        return relay.connections().in_use() == n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto idle_from = Clock::now();
        TurnClient client("127.0.0.1", relay.port, true);
        client.set_credentials(cred.username, cred.password);
        ASSERT_TRUE(slots_become(1));
        if (c.before == Before::half_frame) client.send_raw(frame(0x00, 100, 10));
        if (c.before == Before::allocation_deleted || c.before == Before::allocation_expired) {
            ASSERT_EQ(reply_code(client.allocate()), 0);
            // Well past the limit the connection is still served, and keeps its slot.
            auto allocated = Clock::now();
            int answered = 0;
            while (Clock::now() - allocated < 3 * kLimit) {
                ASSERT_TRUE(binding_answered(client)) << answered;
                ++answered;
            }
            EXPECT_EQ(relay.connections().in_use(), 1);
            idle_from = Clock::now();
            if (c.before == Before::allocation_deleted) {
                ASSERT_EQ(reply_code(client.refresh(0)), 0);
            } else {
                advance_clock_for_testing(kDefaultLifetime + std::chrono::seconds(1));
                ASSERT_EQ(reply_code(client.refresh(600)), 437);  // gone before the request
            }
        }
        // Closed by the relay (end of stream, nothing sent) after the limit, not before.
        EXPECT_FALSE(client.receive(static_cast<int>((kLimit + kSlack).count()) + 1000));
        auto idle = Clock::now() - idle_from;
        EXPECT_GE(idle, kLimit);
        EXPECT_LT(idle, kLimit + kSlack);
        EXPECT_TRUE(slots_become(0));
    }
}

}  // namespace
}  // namespace kestrum::media
