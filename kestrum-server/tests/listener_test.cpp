/*
 * Opens listeners through bind_listener on real sockets and checks them from outside: with
 * getsockopt and fcntl on the descriptor, with ss for the accept queue, and with clients that
 * connect. The bind tests first ask for port 0, read the number the kernel picked from
 * local_endpoint, and use that number in the checks that follow. They cover single-family
 * addresses, the dual-stack wildcard, a port that is already taken and a socket whose ownership
 * has moved.
 */
#include "transport/listener.hpp"

#include "core/log.hpp"
#include "net_helpers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

namespace kestrum::listener {
namespace {

using boost::asio::ip::make_address;
using kestrum::testing::RawClient;
using kestrum::testing::run_command;

// v starts at -1 and the result of the call is ignored, so a failed getsockopt shows up as -1,
// which matches no value expected in these tests.
int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

// The accept queue length that ss reports for the listening port (its Send-Q column).
std::string backlog_of(unsigned short port) {
    auto out = run_command("ss -ltnH 'sport = :" + std::to_string(port) + "'");
    // With -H there is no header row, so the first three words are the state, Recv-Q and Send-Q.
    // Empty output leaves send_q empty.
    std::istringstream in(out);
    std::string state, recv_q, send_q;
    in >> state >> recv_q >> send_q;
    return send_q;
}

// A kernel without IPv6 refuses the socket call itself, so nothing has to be bound to find out.
bool has_ipv6() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(ListenerTest, SocketsCarryTheirOptions) {
    struct Case {
        const char* ip;
        int family;
        const char* local;  // the bound address as read back
        const char* backlog;
        std::vector<const char*> reachable_from;
    };
    std::vector<Case> cases = {
        {"127.0.0.1", AF_INET, "127.0.0.1", "128", {"127.0.0.1"}},
    };
    if (has_ipv6()) {
        cases.push_back({"::1", AF_INET6, "::1", "128", {"::1"}});
        // Dual stack: one IPv6 socket that takes IPv4 clients too.
        cases.push_back({"0.0.0.0", AF_INET6, "::", "1024", {"127.0.0.1", "::1"}});
    }
    for (const auto& c : cases) {
        log::ScopedCapture cap;
        auto sock = bind_listener(make_address(c.ip), 0);
        ASSERT_TRUE(sock.has_value()) << c.ip << ": " << sock.error().message();
        int fd = sock->native();
        auto local = sock->local_endpoint();
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->address().to_string(), c.local) << c.ip;
        EXPECT_NE(local->port(), 0);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), c.family) << c.ip;
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1) << c.ip;
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1) << c.ip;
        if (std::string(c.ip) == "0.0.0.0") {
            EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
        }
        // Close-on-exec keeps the listening descriptor out of programs started by this process.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.ip;
        EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << c.ip;  // blocking until served
        EXPECT_EQ(backlog_of(local->port()), c.backlog) << c.ip;
        for (const char* from : c.reachable_from) {
            // Nothing calls accept here: the kernel completes the handshake and parks the
            // connection in the accept queue, so connecting alone proves the address is reachable.
            RawClient client(from, local->port());
            EXPECT_TRUE(client.connected()) << c.ip << " from " << from;
        }
        EXPECT_TRUE(cap.find("IPv6 nicht verfügbar – nur IPv4").empty());

        // A false result means success here, as the next check finds the flag set.
        EXPECT_FALSE(sock->set_nonblocking());
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
}

TEST(ListenerTest, PortInUseGivesAddressInUseAtOnce) {
    for (const char* ip : {"127.0.0.1", "0.0.0.0"}) {
        auto first = bind_listener(make_address(ip), 0);
        ASSERT_TRUE(first.has_value()) << ip;
        auto port = first->local_endpoint()->port();
        log::ScopedCapture cap;
        // first is still open at this point, so its port is held while the second bind asks for
        // it.
        auto second = bind_listener(make_address(ip), port);
        ASSERT_FALSE(second.has_value()) << ip;
        EXPECT_EQ(second.error(), std::errc::address_in_use) << ip;
        // No IPv6 warning and no IPv4 attempt for a port in use.
        EXPECT_TRUE(cap.find("IPv6 nicht verfügbar – nur IPv4").empty()) << ip;
    }
    // A dual-stack listener also blocks the IPv4 loopback address of its port.
    auto any = bind_listener(make_address("0.0.0.0"), 0);
    ASSERT_TRUE(any.has_value());
    auto loop = bind_listener(make_address("127.0.0.1"), any->local_endpoint()->port());
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error(), std::errc::address_in_use);
}

TEST(ListenerTest, ReleasedSocketIsClosedOnlyByItsNewOwner) {
    auto sock = bind_listener(make_address("127.0.0.1"), 0);
    ASSERT_TRUE(sock.has_value());
    auto port = sock->local_endpoint()->port();
    ListenSocket moved = std::move(*sock);
    EXPECT_FALSE(sock->valid());
    EXPECT_TRUE(moved.valid());
    moved.close();
    // On Linux SO_REUSEADDR does not let two listening sockets share an address and port, so this
    // bind succeeds only if close released the first one.
    EXPECT_TRUE(bind_listener(make_address("127.0.0.1"), port).has_value());
}

TEST(ListenerTest, LanAddressIsIpv4WhenFound) {
    auto ip = detect_lan_ip();
    // Finding no address is an accepted outcome, so the checks apply only to a result that exists.
    if (ip) {
        EXPECT_TRUE(ip->is_v4());
        EXPECT_FALSE(ip->is_unspecified());
    }
}

}  // namespace
}  // namespace kestrum::listener
