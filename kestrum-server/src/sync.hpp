// Locks shared by the server's hot read-mostly maps.
#pragma once

#include <pthread.h>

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

}  // namespace kestrum
