// Background tasks on the Asio runtime that can be cancelled and awaited: the serving task,
// the media tasks and the housekeeping task are held through one of these.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kestrum::task {

namespace asio = boost::asio;

class Handle {
  public:
    Handle() = default;
    // Asks the task to stop: a terminal cancellation reaches the operation it awaits.
    void cancel() const;
    // Completes once the task's coroutine has ended (at once when it has already ended or
    // the handle is empty). Any number of joiners may wait.
    asio::awaitable<void> join() const;
    bool done() const;
    bool valid() const { return state_ != nullptr; }

    struct State;

  private:
    friend Handle spawn(asio::any_io_executor ex, asio::awaitable<void> body);
    std::shared_ptr<State> state_;
};

// Starts `body` on a new strand of `ex`. An exception that escapes the body ends the task
// (it is swallowed: tasks report through their own channels).
Handle spawn(asio::any_io_executor ex, asio::awaitable<void> body);

}  // namespace kestrum::task
