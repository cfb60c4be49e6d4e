// Must not compile under clang's -Wthread-safety -Werror: a guarded field is
// read without its lock. The test that compiles it expects the failure.
#include "platform/ThreadSafety.h"

class CCounter {
  public:
    int Read() { return m_Value; }

  private:
    Tessaloom::CMutex m_Lock;
    int m_Value GUARDED_BY(m_Lock) = 0;
};

int main() {
    CCounter counter;
    return counter.Read();
}
