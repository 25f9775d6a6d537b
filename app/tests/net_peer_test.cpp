// The networking commands against a scripted HTTP peer on loopback that answers the way a broken
// or hostile server might: framing that never ends, and an answer sent before the request body
// was read. Each case ends with the peer's script; nothing waits on a clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell_test_util.hpp"

namespace quendra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends `count` bytes of `c`; stops early once the client has gone.
void send_filler(int fd, char c, std::size_t count) {
    const std::string piece(65536, c);
    while (count > 0) {
        const std::size_t n = std::min(count, piece.size());
        if (!send_all(fd, std::string_view(piece).substr(0, n))) return;
        count -= n;
    }
}

// Accepts connections on 127.0.0.1; for each one reads the request head and hands the socket to
// the script, then closes it (a close with unread request bytes resets the connection).
class ScriptedPeer {
  public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "peer socket: " << std::strerror(errno);
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        ::shutdown(listen_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        ::close(listen_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // A client that stops sending never keeps the peer waiting long.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string head;
            char c;
            while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
            script_(fd);
            ::close(fd);
        }
    }

    Script script_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class NetPeer : public ::testing::Test {
  protected:
    TempHome home;
    Harness h{home.data()};
};

// A chunk header or a trailer section without an end is not gathered in memory without bound:
// the answer fails, and a download leaves its destination and folder as they were.
TEST_F(NetPeer, ChunkFramingWithoutAnEndIsRefused) {
    struct Case {
        std::string name;
        std::string before, after;  // around `filler` bytes of 'a'
        std::size_t filler;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"chunk extension", head + "5;x=", "\r\nhello\r\n0\r\n\r\n", 8u << 20},
        {"trailer section", head + "5\r\nhello\r\n0\r\nX-Pad: ", "\r\n\r\n", 8u << 20},
        // One field longer than a parsed header field can hold.
        {"trailer field", head + "5\r\nhello\r\n0\r\nX-Pad: ", "\r\n\r\n", 70000},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int fd) {
            if (send_all(fd, c.before)) send_filler(fd, 'a', c.filler);
            send_all(fd, c.after);
        });
        auto answer = h.call(
            "net_http", json{{"address", peer.address()}, {"method", "GET"}, {"path", "/"}}.dump());
        EXPECT_FALSE(answer.ok) << c.name << ": " << answer.body.substr(0, 200);
        EXPECT_EQ(json::parse(answer.body, nullptr, false).value("kind", ""), "connect") << c.name;

        const fs::path folder = home.root() / "dl";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path dest = folder / "file.bin";
        std::ofstream(dest) << "old";
        h.shell().saves.grant(dest.string());
        auto down = h.call("net_download", json{{"address", peer.address()},
                                                {"path", "/"},
                                                {"token", "t"},
                                                {"dest", dest.string()},
                                                {"downloadId", "d"}}
                                               .dump());
        EXPECT_FALSE(down.ok) << c.name << ": " << down.body.substr(0, 200);
        EXPECT_EQ(read_file(dest), "old") << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1)
            << c.name;
    }
}

// A server that refuses an upload answers before it has read the body and closes; the client's
// writes then fail, but the answer it already got is the command's answer.
TEST_F(NetPeer, AnAnswerBeforeTheWholeUploadIsTheAnswer) {
    const std::string body = R"({"error":{"code":"TOO_LARGE","msg":"Datei zu groß"}})";
    ScriptedPeer peer([&](int fd) {
        send_all(fd,
                 "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    });
    auto up = h.raw("net_upload", std::string(32u << 20, 'u'),
                    {{"x-address", peer.address()}, {"x-path", "/api/v1/files"}, {"x-token", "t"}});
    ASSERT_TRUE(up.ok) << up.body;
    EXPECT_EQ(up.body, R"({"status":413,"body":)" + json(body).dump() + "}");
}

}  // namespace
}  // namespace quendra::test
