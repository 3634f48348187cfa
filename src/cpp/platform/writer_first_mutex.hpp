#pragma once
// A shared mutex under which a waiting writer gets its turn: glibc's
// std::shared_mutex lets new readers in while a writer waits, so threads that
// take shared locks back to back can keep a writer out indefinitely.

#include <mutex>
#include <shared_mutex>

namespace kelvor {

// A turnstile in front of a std::shared_mutex: a writer holds it from the
// moment it asks until it has the lock, so readers that come after it wait
// for it, and those already in finish and leave it the lock. Readers pass
// the turnstile one after another but hold the lock together. Not recursive:
// a thread that holds a shared lock must not ask for another.
class WriterFirstMutex {
public:
    void lock() {
        const std::lock_guard turn(turnstile_);
        shared_.lock();
    }
    void unlock() { shared_.unlock(); }

    void lock_shared() {
        {
            const std::lock_guard turn(turnstile_);
        }
        shared_.lock_shared();
    }
    void unlock_shared() { shared_.unlock_shared(); }

private:
    std::mutex turnstile_;
    std::shared_mutex shared_;
};

}  // namespace kelvor
