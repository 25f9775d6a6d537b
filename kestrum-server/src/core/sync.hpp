// Locks shared by the server's hot read-mostly maps.
#pragma once

#include <pthread.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrum {

// A shared mutex that lets a waiting writer in before new readers (glibc's default rwlock
// prefers readers, which lets steady fan-out starve a reload). Meets SharedMutex, so it works
// with std::shared_lock and std::unique_lock.
class WriterPreferringMutex {
  public:
    WriterPreferringMutex();
    ~WriterPreferringMutex();
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

  private:
    pthread_rwlock_t rw_;
};

// A mutex that a coroutine waits for without blocking its thread, handed on in arrival
// order. For sections that span units of work (a settings change: copy, save, replace).
class AsyncMutex {
  public:
    // Owns the mutex until destroyed.
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        bool owns() const { return m_ != nullptr; }

      private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once the caller owns the mutex; a cancelled wait throws and owns nothing.
    boost::asio::awaitable<Guard> lock();
    // How many callers wait for the mutex now (tests).
    std::size_t waiting() const;

  private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& ex) : ch(ex, 1) {}
        Channel ch;
        bool granted = false;  // guarded by mu_
    };
    void unlock();

    mutable std::mutex mu_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace kestrum
