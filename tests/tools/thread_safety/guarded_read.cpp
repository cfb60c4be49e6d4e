// Must compile under clang's -Wthread-safety -Werror: the same read as
// unguarded_read.cpp, under its lock, and a wait that releases it.
#include <condition_variable>

#include "platform/ThreadSafety.h"

class CCounter {
  public:
    int Read() EXCLUDES(m_Lock) {
        Tessaloom::CMutexLock lock(m_Lock);
        lock.Wait(m_Changed, [&]() REQUIRES(m_Lock) { return m_Value >= 0; });
        return m_Value;
    }

  private:
    Tessaloom::CMutex m_Lock;
    std::condition_variable m_Changed;
    int m_Value GUARDED_BY(m_Lock) = 0;
};

int main() {
    CCounter counter;
    return counter.Read();
}
