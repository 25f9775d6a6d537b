// Writing one request and reading its whole answer over a fresh connection; shared by the
// request functions and uploads.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "connection.hpp"
#include "http.hpp"

namespace kestrum::net {

// The most an answer's read buffer holds at once. The parser takes a head of at most 8 KiB and
// body bytes as they come, but waits for a chunk header line or a trailer section whole, with
// no end of its own: past this they are refused. Below 64 KiB, the most one parsed trailer
// field can hold (a longer one would throw from inside the read).
inline constexpr std::size_t kMaxReadBuffer = 32768;

// Reads the answer's head, then its body (at most max_body bytes; none for HEAD).
template <class Stream>
asio::awaitable<std::expected<NetResponse, Failure>> read_answer(Stream& stream, Connection& conn,
                                                                 const Timing& timing,
                                                                 const std::string& url,
                                                                 std::size_t max_body, bool head) {
    namespace http = beast::http;
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    beast::flat_buffer buffer(kMaxReadBuffer);
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    if (head) parser.skip(true);
    timing.arm(conn.lowest());
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    (void)hn;
    if (hec) {
        co_return std::unexpected(timing.fail(Failure::at(Failure::Stage::Send, url, hec)));
    }
    while (!parser.is_done()) {
        timing.arm(conn.lowest());
        auto [bec, bn] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
        (void)bn;
        if (bec == http::error::body_limit) {
            co_return std::unexpected(timing.fail(Failure::at(Failure::Stage::TooLarge, url, bec)));
        }
        if (bec) {
            co_return std::unexpected(timing.fail(Failure::at(Failure::Stage::Body, url, bec)));
        }
    }
    auto msg = parser.release();
    co_return NetResponse{static_cast<std::uint16_t>(msg.result_int()), std::move(msg.body())};
}

// Opens a connection, writes `req`, reads the answer.
asio::awaitable<std::expected<NetResponse, Failure>> exchange(
    const PinnedClient& client, beast::http::request<beast::http::string_body> req, Timing timing,
    std::string url, std::size_t max_body, bool head);

}  // namespace kestrum::net
