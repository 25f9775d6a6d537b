#include "core/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace kestrum::task {

struct Handle::State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // used only on `strand`
    std::mutex mu;
    bool finished = false;
    std::vector<asio::any_completion_handler<void()>> waiters;

    void finish() {
        std::vector<asio::any_completion_handler<void()>> ws;
        {
            std::lock_guard lock(mu);
            finished = true;
            ws.swap(waiters);
        }
        // post() runs each waiter on its own associated executor.
        for (auto& w : ws) asio::post(strand, std::move(w));
    }
};

Handle spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
    auto strand = asio::make_strand(ex);
    auto state = std::make_shared<Handle::State>(strand);
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr) { state->finish(); }));
    Handle h;
    h.state_ = std::move(state);
    return h;
}

void Handle::cancel() const {
    if (!state_) return;
    // The signal belongs to the task's strand; once the task has ended the slot is empty and
    // the emit does nothing.
    asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool Handle::done() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->finished;
}

asio::awaitable<void> Handle::join() const {
    if (!state_) co_return;
    // The frame keeps the state alive; the initiation only carries a plain pointer (g++ 12
    // may destroy temporaries of a co_await expression twice).
    std::shared_ptr<State> keep = state_;
    State* s = keep.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [s](auto handler) {
            std::unique_lock lock(s->mu);
            if (s->finished) {
                lock.unlock();
                asio::post(s->strand, std::move(handler));
                return;
            }
            s->waiters.emplace_back(std::move(handler));
        },
        asio::use_awaitable);
}

}  // namespace kestrum::task
