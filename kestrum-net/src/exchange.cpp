/*
 * Runs the open, the write and read_answer in turn under one Timing, on a strand made for this
 * exchange, and hands back the first Failure unclassified for the caller to turn into a NetError.
 */
#include "exchange.hpp"

#include <boost/beast/http/write.hpp>

namespace kestrum::net {

namespace {

asio::awaitable<std::expected<NetResponse, Failure>> exchange_steps(
    const PinnedClient& client, beast::http::request<beast::http::string_body> req, Timing timing,
    std::string url, std::size_t max_body, bool head) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto opened = co_await open_connection(client, timing, url);
    if (!opened) co_return std::unexpected(opened.error());
    Connection& conn = **opened;
    // Generic because the TLS and plain streams differ in type. Its captures are references, valid
    // because the frame that awaits it holds the connection and the arguments.
    auto run = [&](auto& stream) -> asio::awaitable<std::expected<NetResponse, Failure>> {
        timing.arm(conn.lowest());
        auto [wec, wn] = co_await beast::http::async_write(stream, req, use_tuple);
        (void)wn;
        if (wec) {
            co_return std::unexpected(timing.fail(Failure::at(Failure::Stage::Send, url, wec)));
        }
        co_return co_await read_answer(stream, conn, timing, url, max_body, head);
    };
    if (conn.tls) co_return co_await run(*conn.tls);
    co_return co_await run(*conn.plain);
}

}  // namespace

asio::awaitable<std::expected<NetResponse, Failure>> exchange(
    const PinnedClient& client, beast::http::request<beast::http::string_body> req, Timing timing,
    std::string url, std::size_t max_body, bool head) {
    auto ex = co_await asio::this_coro::executor;
    // client stays a reference in both coroutines, so the caller must keep it alive until this
    // await ends.
    auto running = on_own_strand(
        ex, exchange_steps(client, std::move(req), timing, std::move(url), max_body, head));
    co_return co_await std::move(running);
}

}  // namespace kestrum::net
