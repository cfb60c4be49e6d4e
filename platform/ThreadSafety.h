// The thread contract, written where the compiler can check it: every field
// shared between threads names the lock that guards it, and every private
// method says which locks it expects held or free. Clang's -Wthread-safety
// reads the annotations (an error in the clang build); other compilers see
// nothing. std::mutex carries no annotations in libstdc++, so shared state is
// guarded by CMutex and locked through CMutexLock, which clang can follow.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define TESSALOOM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSALOOM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TESSALOOM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TESSALOOM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TESSALOOM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TESSALOOM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TESSALOOM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TESSALOOM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TESSALOOM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TESSALOOM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSALOOM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESSALOOM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSALOOM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TESSALOOM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TESSALOOM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TESSALOOM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Tessaloom {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") CMutex {
  public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock() ACQUIRE() { m_Mutex.lock(); }
    void Unlock() RELEASE() { m_Mutex.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return m_Mutex.try_lock(); }
    // Tells the analysis what a caller's contract already guarantees (a
    // callback documented to run under this lock).
    void AssertHeld() const ASSERT_CAPABILITY(this) {}

    // For std::condition_variable only: waits go through CMutexLock::Wait.
    std::mutex& Native() { return m_Mutex; }

  private:
    std::mutex m_Mutex;
};

// Holds a CMutex for its scope, like std::unique_lock: it may be released
// and taken again inside the scope (around a wait or a call that must not
// run under the lock), and a condition variable waits on it.
class SCOPED_CAPABILITY CMutexLock {
  public:
    explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : m_Lock(mutex.Native()) {}
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;
    ~CMutexLock() RELEASE() = default;

    void Unlock() RELEASE() { m_Lock.unlock(); }
    void Lock() ACQUIRE() { m_Lock.lock(); }
    bool OwnsLock() const { return m_Lock.owns_lock(); }

    // Waits with the lock released; it is held again on return. The analysis
    // treats the lock as held throughout, which is what the caller sees.
    void Wait(std::condition_variable& condition) { condition.wait(m_Lock); }
    template <typename TPredicate>
    void Wait(std::condition_variable& condition, TPredicate predicate) {
        condition.wait(m_Lock, std::move(predicate));
    }
    template <typename TTimePoint>
    std::cv_status WaitUntil(std::condition_variable& condition, const TTimePoint& deadline) {
        return condition.wait_until(m_Lock, deadline);
    }
    template <typename TTimePoint, typename TPredicate>
    bool WaitUntil(std::condition_variable& condition, const TTimePoint& deadline, TPredicate predicate) {
        return condition.wait_until(m_Lock, deadline, std::move(predicate));
    }
    template <typename TDuration>
    std::cv_status WaitFor(std::condition_variable& condition, const TDuration& duration) {
        return condition.wait_for(m_Lock, duration);
    }

    // The underlying lock, for code that must hand a std::unique_lock on.
    std::unique_lock<std::mutex>& Native() { return m_Lock; }

  private:
    std::unique_lock<std::mutex> m_Lock;
};

}  // namespace Tessaloom
