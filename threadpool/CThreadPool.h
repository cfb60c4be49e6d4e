// A pool of worker threads with one global task queue, one local task queue
// per worker and optional work stealing between workers.
//
// Tasks submitted from a thread that is not a worker of this pool go to the
// back of the global queue (first in, first out); tasks submitted from one of
// its workers go to the front of that worker's local queue, where that worker
// finds them first (last in, first out). An idle worker takes the front of its
// own queue, else the front of the global queue, else (with stealing on) the
// back, that is the oldest task, of the next worker's queue that has one,
// looking at workers i+1, i+2, ... in turn.
//
// Start, SetThreadCount and the destructor are for the owning thread: never
// call them from a worker of the pool, nor from two threads at once.
//
// A derived pool that overrides a hook must call SetThreadCount(0) in its own
// destructor: the workers call the hooks through the virtual slots, and once
// the derived part is gone they would reach the base versions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ThreadSafety.h"
#include "threadpool/CFunctionWrapper.h"
#include "threadpool/CTaskFuture.h"

namespace Skelvane {

class CThreadPool {
  public:
    // The result type of a submitted task: that of calling decayed copies of
    // the callable and its arguments, as std::async would (a task returning
    // the future of another submission gives a std::future of it).
    template <typename F, typename... Args>
    using TaskResult =
        typename Detail::CFutureValue<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>::Type;

    // threadCount 0 means the hardware concurrency the platform reports (which
    // may itself be 0: then the pool has no workers and runs nothing). Creates
    // no thread.
    CThreadPool(std::size_t threadCount, bool workStealing, bool paused, bool messagePump);
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

  protected:
    // Virtual slots, in this order.
    virtual bool DispatchOneMessage();
    virtual bool DispatchPendingMessages();
    virtual void WorkerThread(std::size_t index);
    virtual bool OnThreadStart(std::size_t index);
    virtual void OnThreadExit(std::size_t index);

  public:
    // Stops and joins every worker; tasks still queued are destroyed unrun
    // (their futures report a broken promise).
    virtual ~CThreadPool();  // NOLINT(bugprone-exception-escape): see the definition

    // Creates the workers, once: later calls do nothing, even after
    // SetThreadCount(0) or a failed first call. A thread that cannot be created
    // makes it throw std::system_error (resource_unavailable_try_again) after
    // telling the workers already made to end; SetThreadCount(0) joins them.
    void Start();

    // Grows or shrinks the set of workers to `count`. Growing adds workers with
    // the next indices; if a thread cannot be created, the workers made before
    // it stay and std::system_error (resource_unavailable_try_again) is thrown.
    // Shrinking waits for the removed workers to finish the task each is
    // running; the tasks left in their local queues are destroyed unrun. The
    // global queue is kept, also at 0 workers. Called on a worker that it would
    // remove, it throws std::system_error (resource_deadlock_would_occur) and
    // changes nothing.
    void SetThreadCount(std::size_t count);

    // Queues f(args...) (with copies of f and args) and returns the future of
    // its result; an exception thrown by the task is stored in the future. Never
    // refuses a task: the queues have no size limit. A future dropped before
    // the task runs spares the task making its result ready (CTaskFuture.h).
    template <typename F, typename... Args>
    CTaskFuture<TaskResult<F, Args...>> Submit(F&& function, Args&&... args) {
        auto [task, future] = Package(std::forward<F>(function), std::forward<Args>(args)...);
        bool wake = false;
        {
            Tessaloom::CMutexLock lock(m_Lock);
            Enqueue_locked(std::move(task));
            wake = NoneAwake_locked();
        }
        if (wake) m_WorkAvailable.notify_one();
        return std::move(future);
    }

    // As Submit, but first waits while the queue the task would go to holds
    // `limit` or more tasks (a limit of 0 counts as 1). The wait ends early,
    // and the task is queued anyway, when nothing could make room any more:
    // the pool is paused; it was started and has no worker left that is not
    // told to stop (after SetThreadCount(0), or a start that failed, or a
    // hardware concurrency of 0); or, for a worker's own local queue, no other
    // worker could steal from it. A task queued so is run if the pool grows
    // again, else destroyed with the pool (broken promise), like any task
    // submitted to a stopped pool.
    template <typename F, typename... Args>
    CTaskFuture<TaskResult<F, Args...>> SubmitWithLimit(std::size_t limit, F&& function, Args&&... args) {
        auto [task, future] = Package(std::forward<F>(function), std::forward<Args>(args)...);
        bool wake = false;
        {
            Tessaloom::CMutexLock lock(m_Lock);
            WaitForRoom_locked(lock, limit);
            Enqueue_locked(std::move(task));
            wake = NoneAwake_locked();
        }
        if (wake) m_WorkAvailable.notify_one();
        return std::move(future);
    }

  protected:
    using CTaskQueue = std::deque<CFunctionWrapper>;

    // A worker's local queue together with the pool it belongs to, so that a
    // worker of one pool submitting to another reaches that pool's global queue.
    struct CWorkerQueue {
        CThreadPool* m_Pool = nullptr;
        CTaskQueue* m_Queue = nullptr;
    };

    // The pool's one lock: known to the lock analysis, and lockable by
    // std::lock_guard as well, as derived pools may do.
    class CAPABILITY("mutex") CPoolLock : public Tessaloom::CMutex {
      public:
        void lock() ACQUIRE() { Lock(); }
        void unlock() RELEASE() { Unlock(); }
    };

    bool m_MessagePump;
    std::atomic<bool> m_Paused;
    CPoolLock m_Lock;
    std::condition_variable m_WorkAvailable;
    std::condition_variable m_TaskFinished;
    CTaskQueue m_GlobalQueue GUARDED_BY(m_Lock);
    // The lists hold one entry per worker. The flags themselves are atomic
    // and read without the lock by their own worker.
    std::vector<std::unique_ptr<std::atomic<bool>>> m_StopFlags GUARDED_BY(m_Lock);
    std::vector<std::unique_ptr<CTaskQueue>> m_LocalQueues GUARDED_BY(m_Lock);
    // Changed only by the owning thread, under the lock; that thread reads
    // it without the lock (it joins the workers with the lock released).
    std::vector<std::thread> m_Threads;
    bool m_WorkStealing;
    std::atomic<bool> m_Started;
    std::size_t m_ThreadCount;
    // Tasks in all queues, kept under m_Lock but read without it: only a hint
    // for a worker deciding whether more work needs another worker.
    std::atomic<std::size_t> m_QueuedTasks{0};
    // Workers between their start and their exit; of them, those asleep on
    // m_WorkAvailable, and those running a task.
    std::size_t m_Running GUARDED_BY(m_Lock) = 0;
    std::size_t m_Sleeping GUARDED_BY(m_Lock) = 0;
    std::size_t m_Busy GUARDED_BY(m_Lock) = 0;
    // A sleeping worker that wakes by itself now and then while others are
    // busy (see WorkerThread).
    bool m_Watching GUARDED_BY(m_Lock) = false;

    // The index of the worker running on this thread (meaningless elsewhere),
    // and its local queue; m_Queue is null on threads that are not workers.
    static thread_local std::size_t t_WorkerIndex;
    static thread_local CWorkerQueue t_LocalQueue;

  private:
    template <typename F, typename... Args>
    static auto Package(F&& function, Args&&... args) {
        using R = TaskResult<F, Args...>;
        auto call = [function = std::forward<F>(function), ... args = std::forward<Args>(args)]() mutable -> R {
            return std::invoke(std::move(function), std::move(args)...);
        };
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        Detail::CTaskRunner<R, decltype(call)> runner(std::move(call), dropped);
        CTaskFuture<R> future(runner.GetFuture(), std::move(dropped));
        return std::pair<CFunctionWrapper, CTaskFuture<R>>(CFunctionWrapper(std::move(runner)), std::move(future));
    }

    bool IsOwnWorker() const { return t_LocalQueue.m_Pool == this && t_LocalQueue.m_Queue != nullptr; }
    void Enqueue_locked(CFunctionWrapper&& task) REQUIRES(m_Lock);
    void WaitForRoom_locked(Tessaloom::CMutexLock& lock, std::size_t limit) REQUIRES(m_Lock);
    bool CanMakeRoom_locked() const REQUIRES(m_Lock);
    bool HasWorkFor_locked(std::size_t index, const CTaskQueue& own) const REQUIRES(m_Lock);
    bool TakeTask_locked(std::size_t index, CTaskQueue& own, CFunctionWrapper& task) REQUIRES(m_Lock);
    void AwaitWork_locked(Tessaloom::CMutexLock& lock) REQUIRES(m_Lock);
    void LeaveRunning(bool ranTask) EXCLUDES(m_Lock);
    void StopAll() EXCLUDES(m_Lock);
    // A submission wakes a worker only when none is awake: a worker that is
    // awake takes the task when it is next back under the lock, and a wake
    // costs the submitter (the server's one receiving thread) a system call
    // and the woken worker a processor that, with more threads than
    // processors, another thread needed. Work spreads from the workers that
    // are awake instead: one that takes a task and finds more queued wakes
    // the next. A task queued behind workers that all stay busy for long is
    // taken by the watching worker within kWatchInterval. Workers never wait
    // for work awake (no spinning).
    bool NoneAwake_locked() const REQUIRES(m_Lock) { return m_Sleeping != 0 && m_Sleeping == m_Running; }
};

}  // namespace Skelvane
