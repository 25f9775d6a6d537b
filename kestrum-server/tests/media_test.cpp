/*
 * Runs the start and stop functions of the media services on loopback and checks which service
 * comes up, what it binds, what it logs and what it leaves behind. A start has three outcomes: an
 * error, success with nothing to run, or success with one running service, either STUN or TURN.
 * Probing the UDP and TCP ports from outside confirms what the result claims. Every service that
 * came up is moved into stop and awaited before its ports are probed again.
 */
#include "media/media.hpp"

#include "core/log.hpp"
#include "net_helpers.hpp"
#include "transport/listener.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kestrum::media {
namespace {

using asio::ip::make_address;
using kestrum::testing::free_media_port;
using kestrum::testing::Runtime;
using kestrum::testing::tcp_free;
using kestrum::testing::udp_free;

// The relay port range keeps the defaults of MediaSettings. An empty relay_ip means that the relay
// address is taken from the bind address or, if that is unspecified, from the detected LAN
// address.
MediaSettings settings(bool stun, bool turn, unsigned short port, std::string relay_ip = {}) {
    MediaSettings m;
    m.stun_enabled = stun;
    m.turn_enabled = turn;
    m.udp_port = port;
    m.relay_ip = std::move(relay_ip);
    return m;
}

// The placeholder makes a missing field differ from one that is present but empty.
std::string field_of(const log::Event& e, std::string_view name) {
    return std::string(log::field(e, name).value_or("<none>"));
}

TEST(MediaTest, WhichServiceRunsAndWhatItBinds) {
    struct Case {
        const char* name;
        bool stun;
        bool turn;
        std::string relay_ip;
        const char* info;  // expected INFO line, empty: nothing runs
        std::string relay_field;
    };
    const Case cases[] = {
        {"both off", false, false, "", "", ""},
        {"stun only", true, false, "", "STUN responder listening (UDP)", ""},
        {"turn and stun: turn only", true, true, "", "TURN relay listening (UDP + TCP)",
         "127.0.0.1"},
        {"turn with relay_ip", false, true, "10.1.2.3", "TURN relay listening (UDP + TCP)",
         "10.1.2.3"},
    };
    Runtime rt;
    for (const auto& c : cases) {
        auto port = free_media_port();
        log::ScopedCapture cap;
        auto started = start(rt.executor(), settings(c.stun, c.turn, port, c.relay_ip), "ab",
                             make_address("127.0.0.1"));
        ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().message;
        // With both services off, the start succeeds but holds no service: the port stays free and
        // nothing is logged.
        if (std::string(c.info).empty()) {
            EXPECT_FALSE(started->has_value()) << c.name;
            EXPECT_TRUE(udp_free("127.0.0.1", port)) << c.name;
            EXPECT_TRUE(cap.sink().events().empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(started->has_value()) << c.name;
        auto lines = cap.find(c.info, "kestrum_server::media");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(field_of(lines[0], "port"), std::to_string(port));
        EXPECT_FALSE(udp_free("127.0.0.1", port)) << c.name;
        if (c.turn) {
            EXPECT_TRUE(cap.find("STUN responder listening (UDP)").empty()) << c.name;
            EXPECT_EQ(field_of(lines[0], "relay_ip"), c.relay_field) << c.name;
            EXPECT_EQ(field_of(lines[0], "tcp"), "true") << c.name;
            EXPECT_FALSE(tcp_free("127.0.0.1", port)) << c.name;
            // std::get throws if the variant holds the STUN service, so this line also checks
            // which kind was started.
            auto& turn = std::get<TurnService>(**started);
            EXPECT_EQ(turn.relay.relay_ip.to_string(), c.relay_field);
            EXPECT_EQ(turn.relay.secret, "ab");
        } else {
            EXPECT_TRUE(std::holds_alternative<StunService>(**started));
            EXPECT_TRUE(tcp_free("127.0.0.1", port)) << c.name;
        }
        // Stopping consumes the service and has to finish before the ports are probed, or they
        // could still be bound.
        rt.await(stop(std::move(**started)));
        EXPECT_TRUE(udp_free("127.0.0.1", port)) << c.name;
        EXPECT_TRUE(tcp_free("127.0.0.1", port)) << c.name;
    }
}

TEST(MediaTest, FailuresLeaveNothingBound) {
    Runtime rt;
    {
        // UDP port in use: the socket layer's error.
        auto port = free_media_port();
        asio::io_context ioc;
        // Takes the UDP port on a separate io_context that never runs; binding alone is enough to
        // block the start.
        asio::ip::udp::socket holder(ioc, {make_address("127.0.0.1"), port});
        auto started =
            start(rt.executor(), settings(true, false, port), "ab", make_address("127.0.0.1"));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().code, std::errc::address_in_use);
        // The message is the system's own text for the code, with no prefix added.
        EXPECT_EQ(started.error().message, started.error().code.message());
    }
    {
        auto port = free_media_port();
        // A host name is not accepted as relay_ip, only an address. The refusal must leave both
        // the UDP and the TCP port unbound.
        auto started = start(rt.executor(), settings(false, true, port, "kein.host"), "ab",
                             make_address("127.0.0.1"));
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().message, "relay_ip ungültig");
        EXPECT_TRUE(udp_free("127.0.0.1", port));
        EXPECT_TRUE(tcp_free("127.0.0.1", port));
    }
}

TEST(MediaTest, TurnRunsOverUdpOnlyWhenTcpPortIsTaken) {
    Runtime rt;
    auto port = free_media_port();
    // UDP and TCP port numbers are independent, so this listener blocks only the TCP half of the
    // relay. It stays open to the end, which is why only UDP is checked after the stop.
    auto taken = listener::bind_listener(make_address("127.0.0.1"), port);
    ASSERT_TRUE(taken.has_value());
    log::ScopedCapture cap;
    auto started =
        start(rt.executor(), settings(false, true, port), "ab", make_address("127.0.0.1"));
    ASSERT_TRUE(started.has_value() && started->has_value());
    auto warn = cap.find("TURN über TCP nicht verfügbar", "kestrum_server::media");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(field_of(warn[0], "port"), std::to_string(port));
    EXPECT_NE(field_of(warn[0], "error"), "<none>");
    // The INFO text says "UDP + TCP" even without TCP; the tcp field tells which of them runs.
    auto info = cap.find("TURN relay listening (UDP + TCP)");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(field_of(info[0], "tcp"), "false");
    EXPECT_FALSE(std::get<TurnService>(**started).tcp.has_value());
    rt.await(stop(std::move(**started)));
    EXPECT_TRUE(udp_free("127.0.0.1", port));
}

TEST(MediaTest, UnspecifiedBindAnnouncesTheLanAddress) {
    Runtime rt;
    auto port = free_media_port();
    log::ScopedCapture cap;
    auto started = start(rt.executor(), settings(false, true, port), "ab", make_address("0.0.0.0"));
    auto lan = listener::detect_lan_ip();
    if (!lan) {
        // Without a usable relay address TURN does not start at all.
        ASSERT_FALSE(started.has_value());
        // rfind with position 0 returns 0 only if the message begins with this prefix; the reason
        // after it is left open.
        EXPECT_EQ(started.error().message.rfind("TURN-Server konnte nicht starten: ", 0), 0u);
        EXPECT_TRUE(udp_free("0.0.0.0", port));
        return;
    }
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ASSERT_TRUE(started->has_value());
    EXPECT_EQ(std::get<TurnService>(**started).relay_ip, *lan);
    rt.await(stop(std::move(**started)));
    EXPECT_TRUE(udp_free("0.0.0.0", port));
}

TEST(MediaTest, RelayAddressThatCannotBeUsed) {
    Runtime rt;
    auto port = free_media_port();
    // An unspecified relay_ip, and one of another family than the bind address.
    for (std::string relay_ip : {"0.0.0.0", "::1"}) {
        auto started = start(rt.executor(), settings(false, true, port, relay_ip), "ab",
                             make_address("127.0.0.1"));
        // Both values are valid addresses, unlike "kein.host" above, so the failure carries the
        // start prefix and not "relay_ip ungültig".
        ASSERT_FALSE(started.has_value()) << relay_ip;
        EXPECT_EQ(started.error().message.rfind("TURN-Server konnte nicht starten: ", 0), 0u);
        EXPECT_TRUE(udp_free("127.0.0.1", port));
        EXPECT_TRUE(tcp_free("127.0.0.1", port));
    }
}

}  // namespace
}  // namespace kestrum::media
