#include "media/media.hpp"
#include "media/turn.hpp"

#include "media_helpers.hpp"
#include "net_helpers.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

#include <future>
#include <regex>

namespace kestrum::media {
namespace {

using asio::ip::make_address;
using kestrum::testing::Bytes;
using kestrum::testing::credential;
using kestrum::testing::free_media_port;
using kestrum::testing::own_sockets_on;
using kestrum::testing::PeerNamespace;
using kestrum::testing::reply_address;
using kestrum::testing::reply_code;
using kestrum::testing::Runtime;
using kestrum::testing::shell;
using kestrum::testing::TurnClient;

const std::string kSecret(64, 'f');

// A TURN relay started the way the server starts it, stopped at the end.
class Relay {
  public:
    Relay(Runtime& rt, const std::string& bind, std::uint16_t port_min = 0,
          std::uint16_t port_max = 0)
        : rt_(rt), port_(free_media_port()) {
        MediaSettings m;
        m.stun_enabled = false;
        m.turn_enabled = true;
        m.udp_port = port_;
        // A relay range of its own per test process.
        m.relay_port_min = port_min ? port_min : static_cast<std::uint16_t>(port_ + 1);
        m.relay_port_max = port_max ? port_max : static_cast<std::uint16_t>(port_ + 30);
        min_ = m.relay_port_min;
        max_ = m.relay_port_max;
        auto started = start(rt.executor(), m, kSecret, make_address(bind));
        if (!started || !started->has_value()) throw std::runtime_error("relay did not start");
        services_ = std::move(**started);
    }
    ~Relay() { stop(); }
    void stop() {
        if (services_) rt_.await(media::stop(std::move(*services_)));
        services_.reset();
    }
    std::uint16_t port() const { return port_; }
    std::uint16_t min() const { return min_; }
    std::uint16_t max() const { return max_; }

  private:
    Runtime& rt_;
    std::uint16_t port_;
    std::uint16_t min_ = 0, max_ = 0;
    std::optional<MediaServices> services_;
};

TEST(MediaTurn, CredentialRule) {
    // The password is base64(HMAC-SHA1(secret text, user name)), as openssl computes it.
    auto openssl =
        shell("printf %s 1900000000 | openssl dgst -sha1 -hmac " + kSecret + " -binary | base64");
    ASSERT_EQ(openssl.status, 0);
    EXPECT_EQ(turn_password(kSecret, "1900000000", 1800000000).value() + "\n", openssl.output);
    struct Case {
        const char* username;
        std::int64_t now;
        bool accepted;
    };
    const Case cases[] = {
        {"1800000000", 1800000000, true},   // valid up to and including the named second
        {"1799999999", 1800000000, false},  // passed
        {"18000000000", 1800000000, true},
        {"", 0, false},
        {"1800000000:anna", 0, false},  // the REST form with a name is not this rule
        {"-1", 0, false},
        {"12a", 0, false},
        {"99999999999999999999", 0, false},  // beyond 64 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(turn_password(kSecret, c.username, c.now).has_value(), c.accepted) << c.username;
    }
}

TEST(MediaTurn, PeerFilter) {
    struct Case {
        const char* ip;
        bool allowed;
    };
    const Case cases[] = {
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"::1", false},
        {"::", false},
        {"::ffff:127.0.0.1", false},
        {"169.254.10.1", false},
        {"fe80::1", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"ff02::1", false},
        {"255.255.255.255", false},
        {"10.0.0.1", true},
        {"192.168.1.20", true},
        {"172.16.5.5", true},
        {"203.0.113.9", true},
        {"2001:db8::1", true},
        {"::ffff:192.168.1.2", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peer_allowed(make_address(c.ip)), c.allowed) << c.ip;
    }
}

TEST(MediaTurn, ConfigurationThatIsRefused) {
    auto base = TurnRelayConfig{kSecret, 50000, 50010, make_address("192.168.1.5"),
                                make_address("192.168.1.5")};
    EXPECT_TRUE(check_relay_config(base).has_value());
    auto unspecified = base;
    unspecified.relay_ip = make_address("0.0.0.0");
    EXPECT_FALSE(check_relay_config(unspecified).has_value());
    auto range = base;
    range.relay_port_min = 50011;
    EXPECT_FALSE(check_relay_config(range).has_value());
    auto families = base;
    families.relay_ip = make_address("2001:db8::1");
    EXPECT_FALSE(check_relay_config(families).has_value());
    auto dual = families;
    dual.bind_ip = make_address("::");
    EXPECT_TRUE(check_relay_config(dual).has_value());
}

// The long-term credential check and what it answers, over UDP on loopback.
TEST(MediaTurn, AllocateNeedsAValidCredential) {
    Runtime rt;
    Relay relay(rt, "127.0.0.1");
    const auto now = unix_now();
    struct Case {
        const char* name;
        std::string username;
        std::string password;
        int code;
    };
    auto good = credential(kSecret, now + 3600);
    auto expired = credential(kSecret, now - 1);
    const Case cases[] = {
        {"valid", good.username, good.password, 0},
        {"expired", expired.username, expired.password, 401},
        {"wrong password", good.username, "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", 401},
        {"not numeric", "anna", "x", 401},
        {"other secret", good.username, credential(std::string(64, 'e'), now + 3600).password, 401},
    };
    for (const auto& c : cases) {
        TurnClient client("127.0.0.1", relay.port(), false);
        // Without a credential: 401 with the realm and a nonce.
        auto challenge = client.allocate();
        ASSERT_EQ(reply_code(challenge), 401) << c.name;
        auto m = stun::parse(challenge);
        ASSERT_TRUE(m->find(stun::attr::kRealm));
        EXPECT_EQ(std::string(m->find(stun::attr::kRealm)->value.begin(),
                              m->find(stun::attr::kRealm)->value.end()),
                  "ombrisa");
        EXPECT_TRUE(m->find(stun::attr::kNonce));

        client.set_credentials(c.username, c.password);
        auto reply = client.allocate();
        EXPECT_EQ(reply_code(reply), c.code) << c.name;
        if (c.code != 0) continue;
        // The success carries the relayed address (relay_ip, a port of the range), the
        // lifetime, the client's address and a MESSAGE-INTEGRITY made with the same key.
        auto relayed = reply_address(reply, stun::attr::kXorRelayedAddress);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->address().to_string(), "127.0.0.1");
        EXPECT_GE(relayed->port(), relay.min());
        EXPECT_LE(relayed->port(), relay.max());
        auto mapped = reply_address(reply, stun::attr::kXorMappedAddress);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->address().to_string(), "127.0.0.1");
        auto ok = stun::parse(reply);
        EXPECT_TRUE(
            stun::integrity_ok(*ok, stun::long_term_key(c.username, "ombrisa", c.password)));
        EXPECT_EQ(stun::be32(ok->find(stun::attr::kLifetime)->value.data()), 600u);
        // A second Allocate on the same 5-tuple is a mismatch.
        EXPECT_EQ(reply_code(client.allocate()), 437);
    }
}

TEST(MediaTurn, RequestsThatAreRefused) {
    Runtime rt;
    Relay relay(rt, "127.0.0.1");
    auto cred = credential(kSecret, unix_now() + 3600);
    TurnClient client("127.0.0.1", relay.port(), false);
    client.set_credentials(cred.username, cred.password);
    // Before any allocation: 437.
    EXPECT_EQ(reply_code(client.create_permission({make_address("10.0.0.1"), 1})), 437);
    EXPECT_EQ(reply_code(client.refresh(600)), 437);
    // Allocate with a transport other than UDP, without one, with an unknown
    // comprehension-required attribute.
    EXPECT_EQ(reply_code(client.request(
                  stun::method::kAllocate,
                  [](stun::Builder& b) { b.add_u32(stun::attr::kRequestedTransport, 6u << 24); })),
              442);
    EXPECT_EQ(reply_code(client.request(stun::method::kAllocate)), 400);
    auto unknown = client.request(stun::method::kAllocate, [](stun::Builder& b) {
        b.add_u32(stun::attr::kRequestedTransport, 17u << 24).add_u32(0x7777, 1);
    });
    ASSERT_EQ(reply_code(unknown), 420);
    auto m = stun::parse(unknown);
    ASSERT_TRUE(m->find(stun::attr::kUnknownAttributes));
    EXPECT_EQ(stun::be16(m->find(stun::attr::kUnknownAttributes)->value.data()), 0x7777);
    // An IPv6 relay is not on offer here.
    EXPECT_EQ(reply_code(client.allocate([](stun::Builder& b) {
                  b.add_u32(stun::attr::kRequestedAddressFamily, 2u << 24);
              })),
              440);
    ASSERT_EQ(reply_code(client.allocate()), 0);

    // Peers on this host, link-local and multicast are refused (403) for CreatePermission
    // and ChannelBind; a LAN peer is allowed.
    struct Case {
        const char* peer;
        int code;
    };
    const Case cases[] = {
        {"127.0.0.1", 403},
        {"127.1.2.3", 403},
        {"0.0.0.0", 403},
        {"169.254.1.1", 403},
        {"224.0.0.251", 403},
        {"::ffff:127.0.0.1", 403},
        {"::1", 443},  // another family than the
                       // relay's
        {"10.20.30.40", 0},
        {"192.168.178.2", 0},
    };
    std::uint16_t channel = 0x4000;
    for (const auto& c : cases) {
        stun::Endpoint peer(make_address(c.peer), 5000);
        EXPECT_EQ(reply_code(client.create_permission(peer)), c.code) << c.peer;
        EXPECT_EQ(reply_code(client.channel_bind(channel++, peer)), c.code) << c.peer;
    }
    // Channel numbers outside 0x4000-0x7FFE; a channel bound to another peer.
    stun::Endpoint lan(make_address("10.20.30.40"), 5000);
    EXPECT_EQ(reply_code(client.channel_bind(0x3FFF, lan)), 400);
    EXPECT_EQ(reply_code(client.channel_bind(0x7FFF, lan)), 400);
    EXPECT_EQ(reply_code(client.channel_bind(0x4007, {make_address("10.20.30.41"), 5000})), 400);
    EXPECT_EQ(reply_code(client.channel_bind(0x4007, lan)), 0);  // refreshing the same binding
}

// Lifetimes on the relay's clock: a Refresh keeps an allocation, its end frees the relay port,
// and a nonce goes stale.
TEST(MediaTurn, LifetimesRunOnTheRelayClock) {
    Runtime rt;
    Relay relay(rt, "127.0.0.1");
    auto cred = credential(kSecret, unix_now() + 100000);
    TurnClient client("127.0.0.1", relay.port(), false);
    client.set_credentials(cred.username, cred.password);
    auto reply = client.allocate([](stun::Builder& b) { b.add_u32(stun::attr::kLifetime, 30); });
    ASSERT_EQ(reply_code(reply), 0);
    // Asking for less than 600 s gives 600 s; more than an hour gives an hour.
    EXPECT_EQ(stun::be32(stun::parse(reply)->find(stun::attr::kLifetime)->value.data()), 600u);
    auto relayed = reply_address(reply, stun::attr::kXorRelayedAddress).value();
    EXPECT_FALSE(testing::udp_free("127.0.0.1", relayed.port()));
    auto refreshed = client.refresh(7200);
    ASSERT_EQ(reply_code(refreshed), 0);
    EXPECT_EQ(stun::be32(stun::parse(refreshed)->find(stun::attr::kLifetime)->value.data()), 3600u);

    advance_clock_for_testing(std::chrono::seconds(3599));
    EXPECT_EQ(reply_code(client.refresh(600)), 0);  // still there, now for 600 s
    advance_clock_for_testing(std::chrono::seconds(601));
    // The nonce handed out an hour ago is stale: the client is told so (438) and retries.
    auto after = client.refresh(600);
    EXPECT_EQ(reply_code(after), 437);  // the allocation ran out
    EXPECT_TRUE(testing::udp_free("127.0.0.1", relayed.port()));

    // A Refresh with lifetime 0 ends an allocation at once.
    ASSERT_EQ(reply_code(client.allocate()), 0);
    EXPECT_EQ(reply_code(client.refresh(0)), 0);
    EXPECT_EQ(reply_code(client.refresh(600)), 437);
}

// EVEN-PORT with the R bit: an even relay port, and its odd neighbour held for the Allocate
// that names the token, from any transport, for 30 seconds.
TEST(MediaTurn, EvenPortReservations) {
    Runtime rt;
    Relay relay(rt, "127.0.0.1");
    auto cred = credential(kSecret, unix_now() + 100000);
    auto client = [&](bool tcp) {
        auto c = std::make_unique<TurnClient>("127.0.0.1", relay.port(), tcp);
        c->set_credentials(cred.username, cred.password);
        return c;
    };
    auto even = [](stun::Builder& b) { b.add(stun::attr::kEvenPort, Bytes{0x80}); };
    auto with_token = [](const Bytes& token) {
        return [token](stun::Builder& b) { b.add(stun::attr::kReservationToken, token); };
    };
    for (bool tcp : {false, true}) {
        auto rtp = client(false);
        auto reply = rtp->allocate(even);
        ASSERT_EQ(reply_code(reply), 0);
        auto port = reply_address(reply, stun::attr::kXorRelayedAddress)->port();
        EXPECT_EQ(port % 2, 0);
        auto m = stun::parse(reply);
        const auto* t = m->find(stun::attr::kReservationToken);
        ASSERT_TRUE(t);
        Bytes token(t->value.begin(), t->value.end());
        EXPECT_FALSE(testing::udp_free("127.0.0.1", port + 1));  // held

        auto rtcp = client(tcp);
        auto second = rtcp->allocate(with_token(token));
        ASSERT_EQ(reply_code(second), 0) << tcp;
        EXPECT_EQ(reply_address(second, stun::attr::kXorRelayedAddress)->port(), port + 1);
        // A token is good for one allocation; an unknown one gets 508.
        EXPECT_EQ(reply_code(client(false)->allocate(with_token(token))), 508);
        // A token together with EVEN-PORT is malformed.
        EXPECT_EQ(reply_code(client(false)->allocate([&](stun::Builder& b) {
                      even(b);
                      with_token(token)(b);
                  })),
                  400);
    }
    // An unclaimed reservation ends after 30 s and frees its port.
    auto rtp = client(false);
    auto reply = rtp->allocate(even);
    ASSERT_EQ(reply_code(reply), 0);
    auto port = reply_address(reply, stun::attr::kXorRelayedAddress)->port();
    auto m = stun::parse(reply);
    Bytes token(m->find(stun::attr::kReservationToken)->value.begin(),
                m->find(stun::attr::kReservationToken)->value.end());
    advance_clock_for_testing(std::chrono::seconds(31));
    EXPECT_EQ(reply_code(client(false)->allocate(with_token(token))), 508);
    EXPECT_TRUE(testing::udp_free("127.0.0.1", port + 1));
    // A stop closes held ports too.
    auto held = client(false)->allocate(even);
    ASSERT_EQ(reply_code(held), 0);
    auto held_port = reply_address(held, stun::attr::kXorRelayedAddress)->port();
    relay.stop();
    EXPECT_TRUE(testing::udp_free("127.0.0.1", held_port + 1));
}

TEST(MediaTurn, BindingIsAnsweredByTheRelay) {
    Runtime rt;
    Relay relay(rt, "127.0.0.1");
    TurnClient client("127.0.0.1", relay.port(), false);
    auto reply = client.request(stun::method::kBinding, {}, false);
    ASSERT_EQ(reply_code(reply), 0);
    EXPECT_EQ(reply_address(reply, stun::attr::kXorMappedAddress)->address().to_string(),
              "127.0.0.1");
    auto r =
        shell("timeout 10 turnutils_stunclient -p " + std::to_string(relay.port()) + " 127.0.0.1");
    EXPECT_NE(r.output.find("127.0.0.1:"), std::string::npos) << r.output;
}

// ---- relaying to a peer in a network namespace --------------------------------------------

struct UclientResult {
    std::string output;
    long sent = -1, received = -1;
    bool lost_none = false;
};

UclientResult uclient(const std::string& args) {
    UclientResult r;
    r.output = shell("timeout 30 turnutils_uclient " + args).output;
    // Compiled once: compiling a regex in several threads at once races in the locale.
    static const std::regex totals(R"(start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+))");
    std::smatch m;
    if (std::regex_search(r.output, m, totals)) {
        r.sent = std::stol(m[1]);
        r.received = std::stol(m[2]);
    }
    r.lost_none = r.output.find("Total lost packets 0 (") != std::string::npos;
    return r;
}

TEST(MediaTurn, UclientRelaysToAPeerOverUdpAndTcp) {
    PeerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "ip netns is not permitted here";
    ASSERT_TRUE(ns.start_echo_peer(3480));
    Runtime rt;
    Relay relay(rt, ns.host_ip());
    const std::string common = "-W " + kSecret + " -e " + ns.peer_ip() + " -r 3480 -p " +
                               std::to_string(relay.port()) + " -n 20 -m 2 -l 160 -z 5 ";
    // RTP and RTCP allocations (EVEN-PORT with a reservation) with channels, and single
    // allocations with Send indications, each over UDP and over TCP, all at once.
    const std::vector<std::string> modes = {"", "-t ", "-c -s ", "-t -c -s "};
    std::vector<std::future<UclientResult>> runs;
    for (const auto& mode : modes) {
        runs.push_back(std::async(std::launch::async,
                                  [&, mode] { return uclient(common + mode + ns.host_ip()); }));
    }
    for (std::size_t i = 0; i < modes.size(); ++i) {
        auto r = runs[i].get();
        EXPECT_GT(r.sent, 0) << modes[i] << r.output;
        EXPECT_EQ(r.received, r.sent) << modes[i] << r.output;
        EXPECT_TRUE(r.lost_none) << modes[i] << r.output;
    }
}

TEST(MediaTurn, UclientIsRefusedAnExpiredCredentialAndALoopbackPeer) {
    Runtime rt;
    Relay relay(rt, "127.0.0.1");
    const std::string port = " -p " + std::to_string(relay.port());
    auto expired = credential(kSecret, unix_now() - 10);
    auto r = uclient("-u " + expired.username + " -w " + expired.password +
                     " -e 10.1.1.1 -n 2 -m 1" + port + " 127.0.0.1");
    EXPECT_NE(r.output.find("Cannot complete Allocation"), std::string::npos) << r.output;
    EXPECT_LE(r.received, 0) << r.output;
    // A valid credential, but the peer is this host: the permission is refused with 403.
    auto l = uclient("-W " + kSecret + " -c -e 127.0.0.1 -n 2 -m 1" + port + " 127.0.0.1");
    EXPECT_NE(l.output.find("403"), std::string::npos) << l.output;
    EXPECT_LE(l.received, 0) << l.output;
}

// Send indications, Data indications and ChannelData with a raw client, over UDP and TCP.
TEST(MediaTurn, RawClientRelaysBothWays) {
    PeerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "ip netns is not permitted here";
    ASSERT_TRUE(ns.start_echo_peer(3481));
    Runtime rt;
    Relay relay(rt, ns.host_ip());
    stun::Endpoint peer(make_address(ns.peer_ip()), 3481);
    auto cred = credential(kSecret, unix_now() + 3600);
    for (bool tcp : {false, true}) {
        TurnClient client(ns.host_ip(), relay.port(), tcp);
        client.set_credentials(cred.username, cred.password);
        auto alloc = client.allocate();
        ASSERT_EQ(reply_code(alloc), 0) << tcp;
        EXPECT_EQ(reply_address(alloc, stun::attr::kXorRelayedAddress)->address().to_string(),
                  ns.host_ip());
        // Without a permission nothing is relayed.
        client.send_indication(peer, Bytes{1, 2, 3});
        EXPECT_FALSE(client.receive(300)) << tcp;
        ASSERT_EQ(reply_code(client.create_permission(peer)), 0);
        client.send_indication(peer, Bytes{1, 2, 3});
        auto data = client.receive();
        ASSERT_TRUE(data) << tcp;
        auto m = stun::parse(*data);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, stun::message_type(stun::method::kData, stun::Class::Indication));
        EXPECT_EQ(stun::decode_xor_address(m->find(stun::attr::kXorPeerAddress)->value, m->txid),
                  peer);
        const auto* d = m->find(stun::attr::kData);
        EXPECT_EQ(Bytes(d->value.begin(), d->value.end()), (Bytes{1, 2, 3}));
        // Once bound, the peer's datagrams come back as ChannelData on the channel.
        ASSERT_EQ(reply_code(client.channel_bind(0x4001, peer)), 0);
        for (std::size_t len : {0u, 1u, 5u, 1200u}) {
            Bytes payload(len, 0xAB);
            client.send_channel_data(0x4001, payload);
            auto back = client.receive();
            ASSERT_TRUE(back) << tcp << " " << len;
            ASSERT_GE(back->size(), 4u);
            EXPECT_EQ(stun::be16(back->data()), 0x4001);
            EXPECT_EQ(Bytes(back->begin() + 4, back->end()), payload) << tcp << " " << len;
        }
    }
}

// A Data indication's length field has 16 bits: an IPv6 datagram above 65,507 bytes does not
// fit with its peer address. It is dropped, so a client over TCP keeps the framing and gets
// the next datagram whole.
TEST(MediaTurn, ADatagramTooLargeForADataIndicationIsDropped) {
    PeerNamespace ns;
    if (!ns.ok() || !ns.ok6()) GTEST_SKIP() << "ip netns with IPv6 is not permitted here";
    Runtime rt;
    Relay relay(rt, ns.host_ip6());
    const unsigned short peer_port = 3483;
    stun::Endpoint peer(make_address(ns.peer_ip6()), peer_port);
    TurnClient client(ns.host_ip6(), relay.port(), true);
    auto cred = credential(kSecret, unix_now() + 3600);
    client.set_credentials(cred.username, cred.password);
    auto alloc = client.allocate();
    ASSERT_EQ(reply_code(alloc), 0);
    auto relayed = reply_address(alloc, stun::attr::kXorRelayedAddress);
    ASSERT_TRUE(relayed);
    ASSERT_EQ(reply_code(client.create_permission(peer)), 0);
    const std::string to = relayed->address().to_string();
    struct Case {
        std::size_t size;
        bool relayed;
    };
    // With the IPv6 peer address, 65,504 bytes make the largest body that fits (65,532, a
    // multiple of 4); 65,527 is the largest IPv6 datagram.
    for (auto c : {Case{65504, true}, Case{65505, false}, Case{65527, false}}) {
        ASSERT_TRUE(
            ns.send_from_peer(ns.peer_ip6(), peer_port, Bytes(c.size, 0xAB), to, relayed->port()))
            << c.size;
        const Bytes after{1, 2, 3};
        ASSERT_TRUE(ns.send_from_peer(ns.peer_ip6(), peer_port, after, to, relayed->port()));
        std::vector<Bytes> payloads;
        for (int i = 0; i < (c.relayed ? 2 : 1); ++i) {
            auto data = client.receive();
            ASSERT_TRUE(data) << c.size;
            auto m = stun::parse(*data);
            ASSERT_TRUE(m) << c.size << " " << data->size();
            const auto* d = m->find(stun::attr::kData);
            ASSERT_TRUE(d) << c.size;
            payloads.emplace_back(d->value.begin(), d->value.end());
        }
        EXPECT_EQ(payloads.back(), after) << c.size;
        if (c.relayed) {
            EXPECT_EQ(payloads.front().size(), c.size);
        }
    }
}

TEST(MediaTurn, StopLeavesNoSocketOpen) {
    PeerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "ip netns is not permitted here";
    ASSERT_TRUE(ns.start_echo_peer(3482));
    Runtime rt;
    Relay relay(rt, ns.host_ip());
    auto cred = credential(kSecret, unix_now() + 3600);
    // Allocations over UDP and over a TCP connection that stays open across the stop.
    TurnClient udp(ns.host_ip(), relay.port(), false);
    TurnClient tcp(ns.host_ip(), relay.port(), true);
    std::vector<std::uint16_t> relay_ports;
    for (auto* c : {&udp, &tcp}) {
        c->set_credentials(cred.username, cred.password);
        auto reply = c->allocate();
        ASSERT_EQ(reply_code(reply), 0);
        relay_ports.push_back(reply_address(reply, stun::attr::kXorRelayedAddress)->port());
    }
    EXPECT_NE(own_sockets_on(relay.port()), "");
    for (auto p : relay_ports) EXPECT_NE(own_sockets_on(p), "") << p;
    relay.stop();
    EXPECT_EQ(own_sockets_on(relay.port()), "");
    for (auto p : relay_ports) EXPECT_EQ(own_sockets_on(p), "") << p;
    // The open TCP connection was closed by the stop.
    EXPECT_FALSE(tcp.receive(2000));
}

}  // namespace
}  // namespace kestrum::media
