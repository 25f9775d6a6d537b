// Running one blocking function on the blocking pool from a coroutine: the caller resumes on
// its own executor with the function's value. Nothing thrown crosses back into the caller:
// a throw is logged as ERROR under the caller's target, with the exception's text, and the
// caller gets the value it named for that case.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/log.hpp"

namespace kestrum::pool {

// The text of a caught exception ("unknown exception" for one that is no std::exception).
std::string describe(std::exception_ptr e);

// Runs `work` on `pool`. When it throws, logs ERROR `message` under `target` with the field
// "error" and yields `on_throw`.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run(boost::asio::thread_pool::executor_type pool, F work, R on_throw,
                              std::string_view target, std::string_view message) {
    // The work's events carry the caller's instance tag.
    auto task = [work = std::move(work),
                 tag = log::current_instance()]() mutable -> boost::asio::awaitable<R> {
        log::InstanceScope scope(tag);
        co_return work();
    };
    std::exception_ptr failure;
    try {
        co_return co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    log::error(target, message, {{"error", describe(failure)}});
    co_return on_throw;
}

}  // namespace kestrum::pool
