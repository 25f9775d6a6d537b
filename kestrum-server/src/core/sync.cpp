/*
 * Implements a read-write lock that favours writers, as a thin layer over pthread, and a mutex
 * whose waiters are suspended coroutines. AsyncMutex::lock() takes a free mutex at once or queues
 * a waiter and awaits its channel; unlock(), reached through Guard, hands ownership to the front
 * waiter by a message on that channel. The short-lived lock on mu_ covers locked_, queue_ and the
 * granted flags and is not held across a co_await.
 */
#include "core/sync.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kestrum {

WriterPreferringMutex::WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Under this kind a thread that holds the lock shared must not lock it shared again: with a
    // writer waiting in between, both would wait forever.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
}

WriterPreferringMutex::~WriterPreferringMutex() {
    pthread_rwlock_destroy(&rw_);
}

void WriterPreferringMutex::lock() {
    pthread_rwlock_wrlock(&rw_);
}
bool WriterPreferringMutex::try_lock() {
    return pthread_rwlock_trywrlock(&rw_) == 0;
}
void WriterPreferringMutex::unlock() {
    pthread_rwlock_unlock(&rw_);
}
void WriterPreferringMutex::lock_shared() {
    pthread_rwlock_rdlock(&rw_);
}
bool WriterPreferringMutex::try_lock_shared() {
    return pthread_rwlock_tryrdlock(&rw_) == 0;
}
void WriterPreferringMutex::unlock_shared() {
    pthread_rwlock_unlock(&rw_);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        // The mutex held so far is released before the other is taken over; emptying `o` ensures
        // that its destructor does not unlock a second time.
        if (m_) m_->unlock();
        m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    if (m_) m_->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lock(mu_);
        if (!locked_) {
            locked_ = true;
            w = nullptr;
        } else {
            w = std::make_shared<Waiter>(ex);
            queue_.push_back(w);
        }
    }
    if (!w) co_return Guard(this);
    try {
        co_await w->ch.async_receive(boost::asio::use_awaitable);
    } catch (...) {
        // Under mu_ a waiter is either still queued, and is removed so that no later unlock()
        // picks it, or already granted, and then owns a mutex that it must release.
        bool granted = false;
        {
            std::lock_guard lock(mu_);
            granted = w->granted;
            if (!granted) std::erase(queue_, w);
        }
        // Handed over just as the wait was cancelled: pass it on.
        if (granted) unlock();
        throw;
    }
    co_return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void AsyncMutex::unlock() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    // locked_ stays true during the handover, so a newcomer cannot slip in. If A holds the mutex
    // while B and C wait, A's unlock makes B the owner and leaves C at the front.
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    // The channel buffers one message, so the grant is kept even if the waiter has not begun to
    // receive.
    next->ch.try_send(boost::system::error_code{});
}

}  // namespace kestrum
