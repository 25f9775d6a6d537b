/*
 * Wraps a pthread rwlock set up to favour writers, and forwards the standard shared mutex calls to
 * it.
 */
#include "sync.hpp"

namespace kestrum {

WriterPreferringMutex::WriterPreferringMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // With this kind a thread must not take the shared lock twice: a writer queued in between
    // blocks the second call, and both wait forever.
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

}  // namespace kestrum
