// Name lookups within the time limits. The test re-runs itself in a mount and network namespace
// of its own whose only name server, 127.0.0.1:53, first refuses and then never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "http.hpp"
#include "net_test_util.hpp"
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
    const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sink, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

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
    if (std::getenv(kInner)) return in_namespace();
    test::TempDir dir;
    const auto conf = dir.path / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    int status = -1;
    const std::string out =
        test::sh("unshare -m -n sh -c 'mount --bind " + conf.string() +
                     " /etc/resolv.conf && ip link set lo up && exec env " + kInner + "=1 " +
                     self.string() + " --gtest_filter=Dns.LookupsKeepTheirTimeLimits' 2>&1",
                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrum::net
