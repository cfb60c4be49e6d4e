#include "platform/ThreadSafety.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Tessaloom::CMutex;
using Tessaloom::CMutexLock;

// CMutexLock may be released and taken again within its scope, and a
// condition variable's wait through it gives the lock to another thread.
TEST(ThreadSafetyLock, IsReleasedAndRetakenWithinItsScopeAndAcrossAWait) {
    CMutex mutex;
    std::condition_variable changed;
    bool ready = false;
    {
        CMutexLock lock(mutex);
        EXPECT_TRUE(lock.OwnsLock());
        lock.Unlock();
        EXPECT_FALSE(lock.OwnsLock());
        EXPECT_TRUE(mutex.TryLock());
        mutex.Unlock();
        lock.Lock();
        EXPECT_TRUE(lock.OwnsLock());

        std::thread other([&] {
            CMutexLock inner(mutex);
            ready = true;
            changed.notify_one();
        });
        lock.Wait(changed, [&] { return ready; });
        EXPECT_TRUE(lock.OwnsLock());
        lock.Unlock();
        other.join();
    }
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

}  // namespace
