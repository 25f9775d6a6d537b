// A hand-off to the runtime that never keeps the caller waiting. Posting to the runtime wakes
// one of its sleeping threads through a condition variable, and glibc's signal can wait until
// threads woken earlier have left their wait; on a busy machine that held a thread handing
// out a fan-out's wake-ups for a millisecond per post. Here the caller queues its work and,
// when the runtime's doorbell is not rung yet, rings it (one write to an eventfd the runtime
// watches); a thread of the runtime then runs everything queued, in the order it was queued.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrum::doorbell {

using Work = std::move_only_function<void()>;

// Runs `work` on a thread of the runtime under `runtime` (an executor of an io_context), after
// everything handed to that runtime before it. Work still queued when the runtime shuts down is
// dropped without running, like a posted handler.
void hand_to(const boost::asio::any_io_executor& runtime, Work work);

// The queue and eventfd of one runtime (one per execution context).
class Doorbell : public boost::asio::execution_context::service {
  public:
    using key_type = Doorbell;
    static boost::asio::execution_context::id id;

    explicit Doorbell(boost::asio::execution_context& ctx);
    ~Doorbell() override;

    void ring(const boost::asio::any_io_executor& runtime, Work work);

  private:
    void shutdown() override;
    // Under mu_: makes the watch if need be and waits for the write that follows; false when
    // the bell cannot ring (no eventfd, or the watch or its wait failed).
    bool start_wait(const boost::asio::any_io_executor& runtime);
    void answer(const boost::system::error_code& ec);

    std::mutex mu_;
    std::vector<Work> queue_;  // guarded by mu_
    bool rung_ = false;        // guarded by mu_: rung and not answered yet
    bool closed_ = false;      // guarded by mu_
    int fd_ = -1;
    bool fd_in_watch_ = false;                                    // the watch closes it
    std::optional<boost::asio::posix::stream_descriptor> watch_;  // guarded by mu_
};

}  // namespace kestrum::doorbell
