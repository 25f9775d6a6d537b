/*
 * Answers STUN Binding requests over UDP with the address they came from. One coroutine owns the
 * socket and loops over receive, check and send; a datagram that fails a check gets no reply.
 * Cancellation is polled at the top of the loop, so the socket is closed on the way out.
 */
#include "media/stun.hpp"

#include "media/stun_msg.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>

namespace kestrum::media {

namespace asio = boost::asio;
using asio::ip::udp;

std::optional<std::vector<std::uint8_t>> binding_answer(std::span<const std::uint8_t> d,
                                                        const udp::endpoint& sender) {
    // This must come first: the code below reads up to byte 19 without further checks.
    if (d.size() < stun::kHeaderSize) return std::nullopt;
    if (d[0] > 63) return std::nullopt;
    if (stun::be32(&d[4]) != stun::kMagicCookie) return std::nullopt;
    if (d[0] != 0x00 || d[1] != 0x01) return std::nullopt;
    stun::TxId txid{};
    // Bytes 8 to 19 are the 12-byte transaction ID, echoed so that the client can match the answer
    // to its request. Type 0x0101 is the success response to request 0x0001.
    std::copy(d.begin() + 8, d.begin() + 20, txid.begin());
    return stun::Builder(0x0101, txid)
        .add_xor_address(stun::attr::kXorMappedAddress, sender)
        .take();
}

asio::awaitable<void> stun_responder(udp::socket socket) {
    // With throwing turned off, a cancelled wait returns an error code instead of leaving the
    // coroutine by exception, which would skip the close at the end.
    co_await asio::this_coro::throw_if_cancelled(false);
    std::array<std::uint8_t, 1500> buf{};  // one buffer for the task's whole life
    asio::steady_timer pause(socket.get_executor());
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            break;
        }
        udp::endpoint sender;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), sender,
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // A failing socket is retried after a pause instead of spinning.
            pause.expires_after(std::chrono::milliseconds(5));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto answer = binding_answer(std::span(buf.data(), n), sender);
        if (!answer) continue;
        // The send result is dropped: UDP promises no delivery, and one unreachable sender must
        // not end the loop.
        co_await socket.async_send_to(asio::buffer(*answer), sender,
                                      asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

task::Handle spawn_stun_responder(udp::socket socket) {
    // Taken before the call, because the socket may already be moved from when the arguments are
    // evaluated.
    auto ex = socket.get_executor();
    return task::spawn(ex, stun_responder(std::move(socket)));
}

}  // namespace kestrum::media
