/*
 * Starts a whole test server for each configuration, in some cases with the media port already
 * occupied, and compares the ICE JSON built from the server state with what really runs. A case
 * picks a port, occupies it if asked, starts the server and reads the JSON. Where TURN is
 * expected, the advertised credential is used for a real allocation. The server is then stopped
 * and the ports are searched for leftover sockets. The occupying sockets must be bound before the
 * server starts and stay open for the whole case.
 */
#include "api/hello.hpp"
#include "media/media.hpp"

#include "media_helpers.hpp"
#include "net_helpers.hpp"
#include "server_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>

namespace kestrum {
namespace {

using nlohmann::json;
using testing::free_media_port;
using testing::TestServer;
namespace stun = media::stun;

// The ICE information names what runs after the start, not what the configuration asked for.
TEST(MediaServer, IceInformationDescribesWhatRuns) {
    struct Case {
        const char* name;
        bool stun, turn;
        bool hold_udp, hold_tcp;  // ports taken by someone else before the start
        bool stun_port, has_turn, tcp;
    };
    const Case cases[] = {
        {"STUN runs", true, false, false, false, true, false, false},
        {"TURN runs over UDP and TCP", false, true, false, false, true, true, true},
        {"TURN, TCP port taken", false, true, false, true, true, true, false},
        {"UDP port taken: nothing runs", true, true, true, false, false, false, false},
        {"both off", false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto port = free_media_port();
        boost::asio::io_context io;
        std::optional<boost::asio::ip::udp::socket> udp;
        std::optional<listener::ListenSocket> tcp;
        if (c.hold_udp) {
            udp.emplace(io, boost::asio::ip::udp::endpoint(
                                boost::asio::ip::make_address("127.0.0.1"), port));
        }
        if (c.hold_tcp) {
            auto l = listener::bind_listener(boost::asio::ip::make_address("127.0.0.1"), port);
            ASSERT_TRUE(l.has_value());
            tcp.emplace(std::move(*l));
        }
        TestServer server([&](config::Config& cfg) {
            cfg.media.stun_enabled = c.stun;
            cfg.media.turn_enabled = c.turn;
            cfg.media.udp_port = port;
            // The relay range is the five ports directly above the media port: with port 40000 it
            // is 40001 to 40005. The sums are ints, hence the casts.
            cfg.media.relay_port_min = static_cast<std::uint16_t>(port + 1);
            cfg.media.relay_port_max = static_cast<std::uint16_t>(port + 5);
        });
        auto ice = hello::ice_json(server.state());
        // The port is expected with TURN alone as well, because the table sets stun_port for both
        // TURN rows. Null stands for nothing listening.
        EXPECT_EQ(ice["stun_port"], c.stun_port ? json(port) : json(nullptr)) << c.name;
        EXPECT_EQ(ice["turn"].is_object(), c.has_turn) << c.name;
        if (c.has_turn) {
            EXPECT_EQ(ice["turn"]["tcp"], c.tcp) << c.name;
            EXPECT_EQ(ice["turn"]["port"], port) << c.name;
        }
        // The credential handed out is one the running relay accepts; after the shutdown
        // neither the media port nor the relay port is open.
        std::optional<std::uint16_t> relay_port;
        if (c.has_turn) {
            testing::TurnClient client("127.0.0.1", port, false);
            client.set_credentials(ice["turn"]["username"].get<std::string>(),
                                   ice["turn"]["credential"].get<std::string>());
            auto reply = client.allocate();
            EXPECT_EQ(testing::reply_code(reply), 0) << c.name;
            auto relayed = testing::reply_address(reply, stun::attr::kXorRelayedAddress);
            ASSERT_TRUE(relayed) << c.name;
            relay_port = relayed->port();
            // Seeing the relay port open here gives the empty result after the shutdown its
            // meaning.
            EXPECT_NE(testing::own_sockets_on(*relay_port), "") << c.name;
        }
        server.stop();
        // In the hold cases the test's own socket still occupies this port, so it cannot be
        // expected to be empty.
        if (!c.hold_udp && !c.hold_tcp) {
            EXPECT_EQ(testing::own_sockets_on(port), "") << c.name;
        }
        if (relay_port) {
            EXPECT_EQ(testing::own_sockets_on(*relay_port), "") << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrum
