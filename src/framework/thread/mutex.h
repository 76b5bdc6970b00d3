#pragma once
// Lock types the compiler checks: std::mutex and std::shared_mutex as
// capabilities, their scoped lockers, and a condition variable that waits on
// a locker. They add nothing at run time: each is the standard type inside.
//
//   ov::Mutex mutex_;
//   int count_ OV_GUARDED_BY(mutex_) = 0;
//   void bump() { ov::MutexLocker lock(mutex_); ++count_; }
//
// A predicate of a wait runs with the mutex held: mark the lambda
// OV_REQUIRES(mutex_) so the analysis knows.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "framework/thread/thread_annotations.h"

namespace ov {

class ConditionVariable;
class MutexLocker;

class OV_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() OV_ACQUIRE() { mutex_.lock(); }
    void unlock() OV_RELEASE() { mutex_.unlock(); }
    bool try_lock() OV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLocker;
    std::mutex mutex_;
};

// Holds a Mutex for its scope (or, with std::adopt_lock, takes over one the
// caller has locked); unlock() and lock() in between for a stretch without it.
class OV_SCOPED_CAPABILITY MutexLocker {
public:
    explicit MutexLocker(Mutex& mutex) OV_ACQUIRE(mutex) : lock_(mutex.mutex_) { }
    MutexLocker(Mutex& mutex, std::adopt_lock_t) OV_REQUIRES(mutex) : lock_(mutex.mutex_, std::adopt_lock) { }
    ~MutexLocker() OV_RELEASE() = default;
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    void lock() OV_ACQUIRE() { lock_.lock(); }
    void unlock() OV_RELEASE() { lock_.unlock(); }

    // The standard lock inside, for interfaces that wait on one
    // (HotplugDebounceClock::waitUntil).
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

class OV_CAPABILITY("shared_mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() OV_ACQUIRE() { mutex_.lock(); }
    void unlock() OV_RELEASE() { mutex_.unlock(); }
    void lock_shared() OV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() OV_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for its scope.
class OV_SCOPED_CAPABILITY ExclusiveLocker {
public:
    explicit ExclusiveLocker(SharedMutex& mutex) OV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ExclusiveLocker() OV_RELEASE() { mutex_.unlock(); }
    ExclusiveLocker(const ExclusiveLocker&) = delete;
    ExclusiveLocker& operator=(const ExclusiveLocker&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex shared for its scope.
class OV_SCOPED_CAPABILITY SharedLocker {
public:
    explicit SharedLocker(SharedMutex& mutex) OV_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~SharedLocker() OV_RELEASE_GENERIC() { mutex_.unlock_shared(); }
    SharedLocker(const SharedLocker&) = delete;
    SharedLocker& operator=(const SharedLocker&) = delete;

private:
    SharedMutex& mutex_;
};

// std::condition_variable waiting on a MutexLocker.
class ConditionVariable {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    template <typename Predicate>
    void wait(MutexLocker& locker, Predicate predicate)
    {
        cv_.wait(locker.native(), predicate);
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(MutexLocker& locker, const std::chrono::time_point<Clock, Duration>& deadline, Predicate predicate)
    {
        return cv_.wait_until(locker.native(), deadline, predicate);
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(MutexLocker& locker, const std::chrono::duration<Rep, Period>& timeout, Predicate predicate)
    {
        return cv_.wait_for(locker.native(), timeout, predicate);
    }

    // The standard condition variable inside, for interfaces that wait on one.
    std::condition_variable& native() { return cv_; }

private:
    std::condition_variable cv_;
};

}  // namespace ov
