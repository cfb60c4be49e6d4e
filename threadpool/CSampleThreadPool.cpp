#include "threadpool/CSampleThreadPool.h"

CSampleThreadPool::~CSampleThreadPool() {
    SetThreadCount(0);
}

// The demonstration needs nothing per worker; this is where a pool would set
// a worker up (thread name, affinity, per-thread state).
bool CSampleThreadPool::OnThreadStart(std::size_t) {
    return true;
}
