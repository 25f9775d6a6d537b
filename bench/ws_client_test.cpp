#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "ws_client.hpp"

namespace kestrum::bench {
namespace {

// A connected loopback pair: `client` is an ArrivalStream with stamps on, `peer` a plain socket.
struct Pair {
    asio::io_context io;
    ArrivalStream client{io.get_executor()};
    tcp::socket peer{io};

    Pair() {
        tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        client.next_layer().socket().connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        client.stamp_arrivals();
    }
};

struct ReadResult {
    boost::system::error_code ec;
    std::size_t n = 0;
};

TEST(ArrivalStream, AReadNotesWhenTheKernelReceivedItsBytes) {
    for (bool wait_for_data : {false, true}) {
        SCOPED_TRACE(wait_for_data ? "the read waits for the data" : "the data is there first");
        Pair p;
        // The kernel starts stamping a moment after the first socket asks; reads until then
        // report no arrival.
        bool stamped = false;
        const std::int64_t give_up = now_ns() + 5'000'000'000;
        while (!stamped && now_ns() < give_up) {
            char buf[64];
            std::optional<ReadResult> got;
            std::int64_t sent_at = 0;
            auto send = [&] {
                sent_at = now_ns();
                asio::write(p.peer, asio::buffer(std::string("hello")));
            };
            if (!wait_for_data) send();
            p.client.async_read_some(asio::buffer(buf), [&](auto ec, std::size_t n) {
                got = ReadResult{ec, n};
            });
            if (wait_for_data) {
                p.io.poll();
                EXPECT_FALSE(got) << "completed before any data was sent";
                send();
            }
            p.io.run();
            p.io.restart();
            const std::int64_t read_at = now_ns();
            ASSERT_TRUE(got);
            ASSERT_FALSE(got->ec) << got->ec.message();
            ASSERT_EQ(std::string(buf, got->n), "hello");
            const std::int64_t arrival = p.client.last_arrival_ns();
            if (arrival == 0) continue;
            stamped = true;
            // On this process's clock, between the write and the end of the read.
            EXPECT_GE(arrival, sent_at);
            EXPECT_LE(arrival, read_at);
        }
        EXPECT_TRUE(stamped) << "no read bore the kernel's stamp";
    }
}

TEST(ArrivalStream, AnEmptyReadCompletesThroughTheExecutorAndAClosedPeerIsTheEnd) {
    Pair p;
    std::optional<ReadResult> empty;
    p.client.async_read_some(asio::mutable_buffer(), [&](auto ec, std::size_t n) {
        empty = ReadResult{ec, n};
    });
    // The TLS layer's empty reads rely on a completion that is not made inside the call.
    EXPECT_FALSE(empty);
    p.io.run();
    p.io.restart();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->ec);
    EXPECT_EQ(empty->n, 0u);

    p.peer.close();
    char buf[8];
    std::optional<ReadResult> end;
    p.client.async_read_some(asio::buffer(buf), [&](auto ec, std::size_t n) {
        end = ReadResult{ec, n};
    });
    p.io.run();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->ec, asio::error::eof);
    EXPECT_EQ(end->n, 0u);
}

}  // namespace
}  // namespace kestrum::bench
