// Mapping against miniupnpd, from the LAN namespace that reach_miniupnpd_test.sh makes: the
// real search (SSDP multicast with the fixed limits), the LAN address from the route, and
// miniupnpd's SOAP answers. Outside that namespace these cases skip.
#include <gtest/gtest.h>

#include <cstdlib>

#include "reach/upnp.hpp"
#include "reach_fakes.hpp"

namespace quendra::test {
namespace {

bool in_namespace() {
    return std::getenv("QUENDRA_UPNP_NETNS") != nullptr;
}

// The real search and the route's LAN address: every option at its default.
reach::UpnpEnv real_env() {
    return {};
}

TEST(ReachMiniupnpd, MapsBothPorts) {
    if (!in_namespace()) GTEST_SKIP() << "runs inside the namespaces of reach_miniupnpd_test.sh";
    ReachRuntime rt;
    auto env = real_env();
    auto gw = rt.await(reach::search_gateway(env));
    ASSERT_TRUE(gw) << gw.error();
    EXPECT_EQ(gw->control_url, "http://192.168.77.1:5000/ctl/IPConn");
    auto st = rt.await(reach::map_ports(env, 4710, std::uint16_t{4711}));
    EXPECT_EQ(st, (reach::UpnpStatus{true, "11.22.33.44", false, std::nullopt}))
        << reach::to_json(st).dump();
    // A second attempt renews the same mappings.
    auto again = rt.await(reach::map_ports(env, 4710, std::uint16_t{4711}));
    EXPECT_TRUE(again.mapped) << reach::to_json(again).dump();
}

TEST(ReachMiniupnpd, UnmapsBothPorts) {
    if (!in_namespace()) GTEST_SKIP() << "runs inside the namespaces of reach_miniupnpd_test.sh";
    ReachRuntime rt;
    rt.await(reach::unmap_ports(real_env(), 4710, std::uint16_t{4711}));
}

}  // namespace
}  // namespace quendra::test
