// A pool that lets tests see which worker runs what, and hook the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "threadpool/CThreadPool.h"

class CProbePool : public Skelvane::CThreadPool {
  public:
    using CThreadPool::CThreadPool;
    ~CProbePool() override { SetThreadCount(0); }

    // On a worker of any pool: its index, and whether it belongs to `pool`.
    static std::size_t WorkerIndex() { return t_WorkerIndex; }
    static bool IsWorkerOf(const CThreadPool* pool) { return t_LocalQueue.m_Pool == pool && t_LocalQueue.m_Queue; }

    std::size_t WorkerCount() {
        std::lock_guard lock(m_Lock);
        return m_Threads.size();
    }
    bool ListsMatchWorkers() {
        std::lock_guard lock(m_Lock);
        return m_StopFlags.size() == m_Threads.size() && m_LocalQueues.size() == m_Threads.size();
    }
    std::size_t GlobalQueued() {
        std::lock_guard lock(m_Lock);
        return m_GlobalQueue.size();
    }
    bool StopRequested(std::size_t index) {
        std::lock_guard lock(m_Lock);
        return index < m_StopFlags.size() && m_StopFlags[index]->load();
    }
    // Spins (yielding) until SetThreadCount has told worker `index` to stop.
    void WaitUntilStopRequested(std::size_t index) {
        while (!StopRequested(index)) std::this_thread::yield();
    }

    std::atomic<int> m_Starts{0};
    std::atomic<int> m_Exits{0};
    std::atomic<bool> m_StartResult{true};
    std::mutex m_IndicesLock;
    std::multiset<std::size_t> m_StartedIndices;
    std::multiset<std::size_t> m_ExitedIndices;
    // Runs on the worker at the end of OnThreadStart / start of OnThreadExit.
    std::function<void(std::size_t)> m_OnStart;
    std::function<void(std::size_t)> m_OnExit;

  protected:
    bool OnThreadStart(std::size_t index) override {
        {
            std::lock_guard lock(m_IndicesLock);
            m_StartedIndices.insert(index);
        }
        ++m_Starts;
        if (m_OnStart) m_OnStart(index);
        return m_StartResult.load();
    }
    void OnThreadExit(std::size_t index) override {
        if (m_OnExit) m_OnExit(index);
        {
            std::lock_guard lock(m_IndicesLock);
            m_ExitedIndices.insert(index);
        }
        ++m_Exits;
    }
};
