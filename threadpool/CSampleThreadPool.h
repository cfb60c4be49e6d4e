// The pool type of the demonstration server.
#pragma once

#include <cstddef>

#include "threadpool/CThreadPool.h"

class CSampleThreadPool : public Skelvane::CThreadPool {
  public:
    using CThreadPool::CThreadPool;
    // Ends the workers while this object's hook is still the one they call.
    ~CSampleThreadPool() override;

  protected:
    bool OnThreadStart(std::size_t index) override;
};
