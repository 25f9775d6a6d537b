// The pin verifier against `openssl s_server` on loopback: pinned, unpinned and CA-signed
// certificates, and the fingerprint each failure reports.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include "client.hpp"
#include "http.hpp"
#include "transfer.hpp"

#include "net_test_util.hpp"

namespace kestrum::net {
namespace {

namespace fs = std::filesystem;

// s_server -WWW serving the folder's files over TLS on a loopback port.
struct OpensslServer {
    // Starts the server and waits until its output shows "ACCEPT", so a test that has checked
    // ready can connect without racing the start. The child runs in dir because -WWW resolves
    // request paths against the working directory.
    OpensslServer(const fs::path& dir, const test::CertFiles& cert)
        : port(test::unused_port()),
          child({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                 cert.cert.string(), "-key", cert.key.string(), "-WWW"},
                dir) {
        ready = child.wait_for("ACCEPT").has_value();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Must stay declared before child: members are initialised in declaration order, and the
    // child's argument list reads port.
    std::uint16_t port;
    test::Child child;
    bool ready = false;
};

class TlsTest : public ::testing::Test {
  protected:
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a test starts a server on the folder.
    void SetUp() override { std::ofstream(dir.path / "hello.txt") << "hallo"; }
    // Blocks until the request for /hello.txt has finished on rt. The pin is handed on exactly as
    // written, so normalising it is left to the code under test.
    NetResult<std::string> fetch(NetState& state, const std::string& address,
                                 std::optional<std::string> pin) {
        return rt.run(net_bytes(state, address, std::move(pin), "/hello.txt", std::nullopt));
    }
    test::TempDir dir;
    test::Runtime rt;
};

// A self-signed certificate for another name whose validity ended years ago, made with
// `openssl ca`, which takes explicit dates.
test::CertFiles expired_self_signed(const fs::path& dir) {
    // The config written below names its files relative to this folder, so the command has to
    // change into it first. After that cd the key and certificate paths still have to resolve, so
    // dir must be an absolute path.
    const fs::path ca = dir / "expired-ca";
    fs::create_directories(ca);
    // `openssl ca` expects its database file to exist already; an empty one means that nothing has
    // been issued yet.
    std::ofstream(ca / "index.txt").flush();
    std::ofstream(ca / "serial") << "01\n";
    // copy_extensions carries the subjectAltName from the request into the certificate; without it
    // the name would be lost. The policy asks for a common name and nothing else.
    std::ofstream(ca / "ca.cnf") << "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\n"
                                    "new_certs_dir=.\nserial=serial\ndefault_md=sha256\n"
                                    "policy=p\ncopy_extensions=copy\nunique_subject=no\n"
                                    "[p]\ncommonName=supplied\n";
    test::CertFiles f{dir / "old.crt", dir / "old.key"};
    // Signing with -selfsign and the key that made the request makes the certificate its own
    // issuer. The two dates give it a validity of one month in 2020.
    test::sh("cd " + ca.string() +
             " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=old"
             " -addext subjectAltName=DNS:elsewhere.example -keyout " +
             f.key.string() + " -out old.csr 2>/dev/null && openssl ca -batch -config ca.cnf " +
             "-selfsign -keyfile " + f.key.string() +
             " -in old.csr -startdate 20200101000000Z -enddate 20200201000000Z -out " +
             f.cert.string() + " 2>/dev/null");
    return f;
}

// With the right pin, name, chain and validity dates play no part.
TEST_F(TlsTest, PinnedSelfSignedCertificate) {
    const test::CertFiles certs[] = {test::self_signed(dir.path, "srv", "DNS:elsewhere.example"),
                                     expired_self_signed(dir.path)};
    for (const auto& cert : certs) {
        SCOPED_TRACE(cert.cert.string());
        const std::string fp = test::openssl_fingerprint(cert.cert);
        // 64 hex digits are 32 bytes. The loop below reads digits in pairs and relies on this even
        // length.
        ASSERT_EQ(fp.size(), 64u);
        OpensslServer server(dir.path, cert);
        ASSERT_TRUE(server.ready);

        // A new state for each certificate, so no client cached for the previous one plays a part.
        NetState state;
        // The pin as the user might have written it: lower case with colons.
        std::string written;
        // "ABCD" becomes "ab:cd": a colon goes before each pair except the first.
        for (std::size_t i = 0; i < fp.size(); i += 2) {
            if (i) written += ':';
            written += static_cast<char>(std::tolower(fp[i]));
            written += static_cast<char>(std::tolower(fp[i + 1]));
        }
        auto ok = fetch(state, server.address(), written);
        ASSERT_TRUE(ok) << to_json(ok.error());
        EXPECT_NE(ok->find("hallo"), std::string::npos);

        std::string wrong = fp;
        // The replacement always differs from the old digit and is still valid hex: "A3" becomes
        // "B3" and "73" becomes "A3". The pin therefore stays well formed and is wrong in one
        // digit only.
        wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
        auto mismatch = fetch(state, server.address(), wrong);
        ASSERT_FALSE(mismatch);
        EXPECT_EQ(mismatch.error(), NetError::mismatch(wrong, fp));

        // Without a pin the ordinary chain check decides, and a self-signed certificate fails it.
        // The error still carries the fingerprint.
        auto untrusted = fetch(state, server.address(), std::nullopt);
        ASSERT_FALSE(untrusted);
        EXPECT_EQ(untrusted.error(), NetError::untrusted(fp));
        // The client's shared slot holds what it was shown last.
        auto client = get_client(state, server.address(), std::nullopt);
        // Same address text and again no pin, so this is the cache entry that the failed fetch has
        // just used.
        EXPECT_EQ(last_seen(*client->seen), fp);

        // One byte short (62 digits) and one byte long (66 digits). Both agree with the
        // certificate as far as they go, so a comparison of the common prefix alone would wrongly
        // accept them.
        for (const std::string& other : {fp.substr(0, 62), fp + "00"}) {
            auto near = fetch(state, server.address(), other);
            ASSERT_FALSE(near);
            EXPECT_EQ(near.error(), NetError::mismatch(other, fp));
        }
    }
}

TEST_F(TlsTest, TestCaThroughTheSeam) {
    auto ca = test::ca_signed(dir.path, "IP:127.0.0.1");
    OpensslServer server(dir.path, ca.server);
    ASSERT_TRUE(server.ready);
    NetState state;
    // Unknown to the built-in roots.
    auto before = fetch(state, server.address(), std::nullopt);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), NetError::untrusted(test::openssl_fingerprint(ca.server.cert)));

    // A second state instead of changing the first: the client cached there for this address would
    // be handed out again with the TLS config it already has.
    NetState seamed;
    seamed.extra_roots_pem = test::read_file(ca.ca_cert);
    auto ok = fetch(seamed, server.address(), std::nullopt);
    ASSERT_TRUE(ok) << to_json(ok.error());
    EXPECT_NE(ok->find("hallo"), std::string::npos);
}

TEST_F(TlsTest, TestCaCertificateForAnotherName) {
    auto ca = test::ca_signed(dir.path, "DNS:other.example,IP:10.1.2.3");
    OpensslServer server(dir.path, ca.server);
    ASSERT_TRUE(server.ready);
    NetState seamed;
    seamed.extra_roots_pem = test::read_file(ca.ca_cert);
    auto refused = fetch(seamed, server.address(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NetError::untrusted(test::openssl_fingerprint(ca.server.cert)));
}

TEST_F(TlsTest, PlainHttpToATlsServerIsAConnectError) {
    auto cert = test::self_signed(dir.path, "srv", "IP:127.0.0.1");
    OpensslServer server(dir.path, cert);
    ASSERT_TRUE(server.ready);
    NetState state;
    auto r = fetch(state, "http://" + server.address(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetError::Kind::Connect) << to_json(r.error());
}

// A listener that takes the connection and never answers the TLS handshake: the handshake is
// part of connecting, so the connect limit ends it, not the far longer request or idle limit.
TEST_F(TlsTest, HandshakeEndsWithinTheConnectLimit) {
    boost::asio::io_context io;
    // The constructor already binds and listens, so the system completes TCP connections although
    // nothing accepts them and io never runs. Port 0 lets the system choose a free port, which is
    // read back below.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string mute = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    NetState state;
    state.limits.connect = std::chrono::milliseconds(300);
    state.limits.request = std::chrono::seconds(10);
    state.limits.transfer_idle = std::chrono::seconds(10);
    using Clock = std::chrono::steady_clock;
    // Requests and downloads have different result types, so each lambda drops the value and keeps
    // the error, which lets one loop check both.
    const std::function<NetResult<void>()> calls[] = {
        [&]() -> NetResult<void> {
            auto r = rt.run(net_http(state, mute, std::nullopt, "GET", "/api/v1/info", std::nullopt,
                                     std::nullopt));
            if (!r) return std::unexpected(r.error());
            return {};
        },
        [&]() -> NetResult<void> {
            auto r = rt.run(net_download(state, mute, std::nullopt, "/f", "t",
                                         (dir.path / "f.bin").string(), "d1", nullptr, rt.files()));
            if (!r) return std::unexpected(r.error());
            return {};
        },
    };
    for (const auto& call : calls) {
        const auto start = Clock::now();
        auto r = call();
        const auto took = Clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), NetError::timeout());
        // Far above the 300 ms connect limit, to allow for a slow machine, yet well below the 10 s
        // of the other two, so it shows which limit fired.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace kestrum::net
