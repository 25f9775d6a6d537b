// Running a blocking call (libminiupnpc's HTTP requests) on the blocking pool without tying
// the caller to it: a cancelled caller resumes at once and the call's late result is dropped,
// so an abort never waits for a router that does not answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace quendra::reach {

// Runs `fn` on `blocking` and resumes with its value; `fn` must own everything it touches.
// A throw inside `fn` yields `on_throw`.
template <class R, class F>
boost::asio::awaitable<R> offload(boost::asio::any_io_executor blocking, F fn, R on_throw) {
    namespace asio = boost::asio;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, R)>;
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Channel>(ex, 1);
    asio::post(blocking, [ch, fn = std::move(fn), on_throw = std::move(on_throw)]() mutable {
        R value = on_throw;
        try {
            value = fn();
        } catch (...) {
        }
        ch->try_send(boost::system::error_code{}, std::move(value));
    });
    co_return co_await ch->async_receive(asio::use_awaitable);
}

}  // namespace quendra::reach
