// The application both HTTP fuzz targets serve: the server's route table with a handler of
// each kind (answers without reading, whole bodies, path parameters, header-first bodies read
// to the end or refused unread, a WebSocket upgrade that echoes).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/http/http.hpp"
#include "transport/serve.hpp"

namespace fuzz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using kestrum::http::Body;
using kestrum::http::RouteRequest;
using kestrum::http::StreamRouteRequest;
using kestrum::serve::Reply;

// A header-first body larger than this is refused after reading past it.
inline constexpr std::size_t kUploadLimit = 256 * 1024;

// Echoes WebSocket messages until the first error, which is also how a close from the peer or the
// time limit ends the loop. Only the plain TCP alternative of the stream variant is served; with
// another one the coroutine returns before any handshake.
inline asio::awaitable<void> websocket_echo(kestrum::serve::Upgraded up) {
    auto* plain = std::get_if<beast::tcp_stream>(&up.stream);
    if (!plain) co_return;
    // Set once and never renewed, so the two seconds cover the handshake and all echoes together;
    // a client that goes silent can't hold the coroutine longer.
    plain->expires_after(std::chrono::seconds(2));
    // Holds only a reference: the socket stays in `up`, which lives in the coroutine frame and so
    // outlasts `ws`.
    beast::websocket::stream<beast::tcp_stream&> ws(*plain);
    // A longer message makes async_read fail, which ends the loop instead of growing the buffer.
    ws.read_message_max(4096);
    boost::system::error_code ec;
    // The upgrade request has already been read, so it is handed over here rather than awaited
    // from the socket.
    co_await ws.async_accept(up.request, asio::redirect_error(asio::use_awaitable, ec));
    while (!ec) {
        // New for each message, because async_read appends to what the buffer already holds.
        beast::flat_buffer msg;
        co_await ws.async_read(msg, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Gives the reply the kind, text or binary, of the message just read.
        ws.text(ws.got_text());
        co_await ws.async_write(msg.data(), asio::redirect_error(asio::use_awaitable, ec));
    }
}

// The handlers capture nothing, so requests share no state through them.
inline kestrum::serve::App make_app() {
    using bhttp::verb;
    kestrum::http::RouteTable table;
    table.add(verb::get, "/", Body::Ignored,
              [](RouteRequest) -> asio::awaitable<Reply> { co_return kestrum::http::root(); });
    table.add(verb::post, "/echo", Body::Whole, [](RouteRequest r) -> asio::awaitable<Reply> {
        co_return kestrum::serve::make_response(bhttp::status::ok, std::move(r.request.body()),
                                                "application/octet-stream");
    });
    table.add(verb::put, "/items/{id}", Body::Whole, [](RouteRequest r) -> asio::awaitable<Reply> {
        co_return kestrum::serve::make_response(bhttp::status::ok, r.param, "text/plain");
    });
    table.add(verb::delete_, "/items/{id}", Body::Ignored,
              [](RouteRequest) -> asio::awaitable<Reply> {
                  co_return kestrum::serve::make_response(bhttp::status::no_content);
              });
    table.add_streamed(
        verb::post, "/upload/{name}", [](StreamRouteRequest r) -> asio::awaitable<Reply> {
            std::size_t total = 0;
            for (;;) {
                auto piece = co_await r.request.body.next();
                if (!piece) {
                    co_return kestrum::serve::make_response(bhttp::status::bad_request);
                }
                // An empty piece is the normal end of the body, while a missing one is a failed
                // read, answered above with 400.
                if (piece->empty()) break;
                total += piece->size();
                // Tested after adding: a total of exactly 262144 passes, 262145 gets 413.
                if (total > kUploadLimit) {
                    co_return kestrum::serve::make_response(bhttp::status::payload_too_large);
                }
            }
            co_return kestrum::serve::make_response(bhttp::status::ok, std::to_string(total),
                                                    "text/plain");
        });
    // Refuses before reading: the server answers and then drains what the client sends.
    table.add_streamed(verb::put, "/upload/{name}",
                       [](StreamRouteRequest) -> asio::awaitable<Reply> {
                           co_return kestrum::serve::make_response(bhttp::status::forbidden);
                       });
    table.add(verb::get, "/ws", Body::Ignored, [](RouteRequest r) -> asio::awaitable<Reply> {
        // A refusal goes out as an ordinary reply; otherwise the returned Upgrade names the
        // coroutine to run on the connection.
        if (auto refusal = kestrum::serve::check_upgrade(r.request)) co_return std::move(*refusal);
        co_return kestrum::serve::Upgrade{websocket_echo};
    });
    return table.app(nullptr);
}

}  // namespace fuzz
