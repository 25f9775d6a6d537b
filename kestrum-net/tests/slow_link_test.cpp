// Downloads over a link that delivers slowly but steadily: an in-process HTTP peer on a
// loopback port sends its body one byte at a time, and may fall silent part way through.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "net_test_util.hpp"
#include "transfer.hpp"

namespace kestrum::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Answers one GET with a declared body of `size` bytes, one byte every `step`; after `sent`
// bytes it sends nothing more and waits for the client to go.
class DribblePeer {
  public:
    DribblePeer(std::size_t size, std::size_t sent, std::chrono::milliseconds step)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          size_(size),
          sent_(sent),
          step_(step) {
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DribblePeer() {
        io_.stop();
        thread_.join();
    }
    std::string address() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    asio::awaitable<void> serve() {
        auto [aec, sock] = co_await acceptor_.async_accept(use_tuple);
        if (aec) co_return;
        asio::streambuf request;
        auto [rec, rn] = co_await asio::async_read_until(sock, request, "\r\n\r\n", use_tuple);
        if (rec) co_return;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head), use_tuple);
        if (hec) co_return;
        asio::steady_timer timer(io_);
        for (std::size_t i = 0; i < sent_; ++i) {
            timer.expires_after(step_);
            co_await timer.async_wait(use_tuple);
            auto [wec, wn] = co_await asio::async_write(sock, asio::buffer("x", 1), use_tuple);
            if (wec) co_return;
        }
        char c = 0;
        co_await sock.async_read_some(asio::buffer(&c, 1), use_tuple);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::size_t size_, sent_;
    std::chrono::milliseconds step_;
    std::thread thread_;
};

TEST(SlowLink, DownloadRunsWhileBytesKeepComingAndStopsWhenTheyStop) {
    struct Case {
        std::size_t size, sent;
        bool completes;
    };
    // One byte every 40 ms, against an idle limit of 250 ms: 16 bytes take well beyond the
    // limit in all, yet no gap comes near it.
    const Case cases[] = {{16, 16, true}, {16, 4, false}};
    for (const Case& c : cases) {
        test::Runtime rt;
        test::TempDir dir;
        DribblePeer peer(c.size, c.sent, std::chrono::milliseconds(40));
        NetState state;
        state.limits.transfer_idle = std::chrono::milliseconds(250);
        const auto dest = dir.path / "slow.bin";
        auto status = rt.run(net_download(state, peer.address(), std::nullopt, "/slow", "t",
                                          dest.string(), "s1", nullptr, rt.files()));
        if (c.completes) {
            ASSERT_TRUE(status) << to_json(status.error());
            EXPECT_EQ(*status, 200);
            EXPECT_EQ(test::read_file(dest), std::string(c.size, 'x'));
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), NetError::timeout());
            EXPECT_FALSE(std::filesystem::exists(dest));
        }
    }
}

}  // namespace
}  // namespace kestrum::net
