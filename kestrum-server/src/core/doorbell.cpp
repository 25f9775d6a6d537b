#include "core/doorbell.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <exception>

namespace kestrum::doorbell {

namespace asio = boost::asio;

asio::execution_context::id Doorbell::id;

Doorbell::Doorbell(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
    // Without an eventfd (out of descriptors), ring() posts instead.
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Doorbell::~Doorbell() {
    if (!fd_in_watch_ && fd_ >= 0) ::close(fd_);
}

void Doorbell::shutdown() {
    std::vector<Work> dropped;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.swap(queue_);
        // Letting go of the watch here, while the runtime's services still exist, abandons its
        // wait. The descriptor stays open until the doorbell goes: a ring that left the lock just
        // before may still write to it, and a closed number could by then name another file.
        if (watch_) {
            watch_->release();
            watch_.reset();
            fd_in_watch_ = false;
        }
    }
    // Dropping queued work may release objects that hand more work on; that is refused now.
}

bool Doorbell::start_wait(const asio::any_io_executor& runtime) {
    if (fd_ < 0) return false;
    try {
        if (!watch_) {
            watch_.emplace(runtime, fd_);
            fd_in_watch_ = true;
        }
        watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [this](const boost::system::error_code& ec) { answer(ec); });
        return true;
    } catch (...) {
        return false;
    }
}

void Doorbell::ring(const asio::any_io_executor& runtime, Work work) {
    bool write = false;
    std::vector<Work> to_post;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        queue_.push_back(std::move(work));
        if (!rung_) {
            // The wait exists before the write below, so the write's wake-up finds it. No wait
            // stays pending between rings: the runtime can run out of work and stop.
            if (start_wait(runtime)) {
                rung_ = true;
                write = true;
            } else {
                // A bell that cannot ring loses nothing: what it holds is posted instead.
                to_post.swap(queue_);
            }
        }
    }
    for (auto& w : to_post) asio::post(runtime, std::move(w));
    if (write) {
        const std::uint64_t one = 1;
        // Only a full counter could refuse this, and every answer reads it back to zero.
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
}

void Doorbell::answer(const boost::system::error_code& ec) {
    if (ec) return;  // abandoned at shutdown
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
    std::vector<Work> work;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // A ring from here on rings again; one before this found the bell rung and queued
        // into what is taken now.
        work.swap(queue_);
        rung_ = false;
    }
    std::exception_ptr first;
    for (auto& w : work) {
        try {
            w();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    // Like a posted handler's exception, it leaves the runtime's run(), after the rest ran.
    if (first) std::rethrow_exception(first);
}

void hand_to(const asio::any_io_executor& runtime, Work work) {
    auto& ctx = asio::query(runtime, asio::execution::context);
    asio::use_service<Doorbell>(ctx).ring(runtime, std::move(work));
}

}  // namespace kestrum::doorbell
