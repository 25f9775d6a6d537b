// Name lookups within the time limits. The test re-runs itself in a mount and network namespace
// of its own whose only name server, 127.0.0.1:53, first refuses and then never answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include "http.hpp"
#include "net_test_util.hpp"
#include "silent_dns.hpp"
#include "transfer.hpp"
#include "ws.hpp"

namespace kestrum::net {
namespace {

constexpr const char* kInner = "KESTRUM_NET_DNS_INNER";

void in_namespace() {
    test::Runtime rt;
    // Nothing listens on port 53 yet: the lookup fails at once, which a transfer reports as a
    // connect failure, not as its idle limit.
    NetState refused;
    UploadArgs args;
    args.address = "nosuch.invalid";
    args.path = "/api/v1/files";
    args.body = "x";
    auto up = rt.run(net_upload(refused, args, nullptr));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind, NetError::Kind::Connect) << to_json(up.error());

    // A name server that takes the queries and never answers.
    const int sink = bench::bind_silent_name_server();
    ASSERT_GE(sink, 0);

    NetState quick;
    quick.limits.ws_open = std::chrono::milliseconds(300);
    quick.limits.connect = std::chrono::milliseconds(300);
    auto ws = rt.run(ws_open(quick, "d#1", "hang.invalid", std::nullopt, nullptr));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error(), NetError::timeout());
    auto http = rt.run(net_http(quick, "hang.invalid", std::nullopt, "GET", "/api/v1/info",
                                std::nullopt, std::nullopt));
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error(), NetError::timeout());
    // An IP address needs no lookup and does not wait behind the ones still running.
    const std::string closed = "127.0.0.1:" + std::to_string(test::unused_port());
    auto direct = rt.run(
        net_http(quick, closed, std::nullopt, "GET", "/api/v1/info", std::nullopt, std::nullopt));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(),
              NetError::connect("connection refused: error sending request for url (https://" +
                                closed + "/api/v1/info)"));
    ::close(sink);
}

TEST(Dns, LookupsKeepTheirTimeLimits) {
    if (bench::in_silent_dns_namespace(kInner)) return in_namespace();
    const auto rerun = bench::rerun_with_silent_dns(kInner, "Dns.LookupsKeepTheirTimeLimits", 1);
    EXPECT_EQ(rerun.status, 0) << rerun.output;
    EXPECT_NE(rerun.output.find("[  PASSED  ] 1 test"), std::string::npos) << rerun.output;
}

}  // namespace
}  // namespace kestrum::net
