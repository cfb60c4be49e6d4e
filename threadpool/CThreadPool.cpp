#include "threadpool/CThreadPool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/Messages.h"
#include "platform/SystemInfo.h"

namespace Skelvane {

namespace {

// How long a task may wait, at most, behind workers that are all busy with
// long tasks before the watching worker takes it.
constexpr std::chrono::milliseconds kWatchInterval{1};

}  // namespace

thread_local std::size_t CThreadPool::t_WorkerIndex = static_cast<std::size_t>(-1);
thread_local CThreadPool::CWorkerQueue CThreadPool::t_LocalQueue;

CThreadPool::CThreadPool(std::size_t threadCount, bool workStealing, bool paused, bool messagePump)
    : m_MessagePump(messagePump),
      m_Paused(paused),
      m_WorkStealing(workStealing),
      m_Started(false),
      m_ThreadCount(threadCount != 0 ? threadCount : GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)) {}

// SetThreadCount throws only when the pool is destroyed on one of its own
// workers, which cannot wait for itself to end: a caller error that ends the
// program.
CThreadPool::~CThreadPool() {  // NOLINT(bugprone-exception-escape)
    SetThreadCount(0);
    // The members release the lists and the global queue; tasks still queued
    // are destroyed unrun.
}

bool CThreadPool::DispatchOneMessage() {
    MSG message{};
    BOOL result = GetMessageW(&message, nullptr, 0, 0);
    // -1 (an error) retrieved nothing: stop pumping for this round, as for WM_QUIT.
    if (result == 0 || result == -1) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
    return true;
}

bool CThreadPool::DispatchPendingMessages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) {
        if (!DispatchOneMessage()) return false;
    }
    return true;
}

bool CThreadPool::OnThreadStart(std::size_t) {
    return true;
}

void CThreadPool::OnThreadExit(std::size_t) {}

void CThreadPool::WorkerThread(std::size_t index) {
    CTaskQueue* own = nullptr;
    std::atomic<bool>* stop = nullptr;
    {
        // The creating thread holds the lock until every new worker exists.
        Tessaloom::CMutexLock lock(m_Lock);
        own = m_LocalQueues[index].get();
        stop = m_StopFlags[index].get();
        // Awake from here: a task submitted meanwhile is found in the loop.
        ++m_Running;
    }
    t_WorkerIndex = index;
    t_LocalQueue = CWorkerQueue{this, own};

    if (!OnThreadStart(index)) {
        LeaveRunning(false);
        OnThreadExit(index);
        return;
    }
    bool ranTask = false;
    while (!stop->load()) {
        Tessaloom::CMutexLock lock(m_Lock);
        if (ranTask) --m_Busy;
        ranTask = false;
        if (m_MessagePump) {
            DispatchPendingMessages();
        } else {
            while (!stop->load() && !HasWorkFor_locked(index, *own)) AwaitWork_locked(lock);
        }
        if (stop->load()) break;
        if (m_Paused.load()) {
            lock.Unlock();
            if (m_MessagePump) std::this_thread::yield();
            continue;
        }
        CFunctionWrapper task;
        if (TakeTask_locked(index, *own, task)) {
            ++m_Busy;
            ranTask = true;
            // More work queued needs another worker; and while one is busy
            // another must watch.
            bool another = !m_MessagePump && m_Sleeping != 0 &&
                           (m_QueuedTasks.load(std::memory_order_relaxed) != 0 || !m_Watching);
            lock.Unlock();
            if (another) m_WorkAvailable.notify_one();
            // The task keeps whatever the callable throws for its future.
            task();
            m_TaskFinished.notify_all();
            task = CFunctionWrapper();
        } else {
            lock.Unlock();
            if (m_MessagePump) std::this_thread::yield();
        }
    }
    LeaveRunning(ranTask);
    OnThreadExit(index);
}

// A worker that leaves wakes a sleeper for a task it leaves behind: a
// submitter may have counted on it being awake.
void CThreadPool::LeaveRunning(bool ranTask) {
    bool left = false;
    {
        Tessaloom::CMutexLock lock(m_Lock);
        if (ranTask) --m_Busy;
        --m_Running;
        left = m_Sleeping != 0 && m_QueuedTasks.load(std::memory_order_relaxed) != 0;
    }
    if (left) m_WorkAvailable.notify_one();
}

// One sleeping worker watches while others are busy: it wakes every
// kWatchInterval to look for a task that submitters left to the busy workers
// (which wake nobody). When no worker is busy every sleeper sleeps until woken.
void CThreadPool::AwaitWork_locked(Tessaloom::CMutexLock& lock) {
    ++m_Sleeping;
    if (m_Busy != 0 && !m_Watching) {
        m_Watching = true;
        (void)lock.WaitFor(m_WorkAvailable, kWatchInterval);
        m_Watching = false;
    } else {
        lock.Wait(m_WorkAvailable);
    }
    --m_Sleeping;
}

// A worker sleeps only while there is nothing it may take: a paused pool's
// workers and, with stealing off, work that only other workers may take do
// not wake it, so that no worker spins on work it cannot run.
bool CThreadPool::HasWorkFor_locked(std::size_t index, const CTaskQueue& own) const {
    if (m_Paused.load()) return false;
    if (!own.empty() || !m_GlobalQueue.empty()) return true;
    if (!m_WorkStealing) return false;
    for (std::size_t other = 0; other < m_LocalQueues.size(); ++other) {
        if (other != index && !m_LocalQueues[other]->empty()) return true;
    }
    return false;
}

bool CThreadPool::TakeTask_locked(std::size_t index, CTaskQueue& own, CFunctionWrapper& task) {
    if (!own.empty()) {
        task = std::move(own.front());
        own.pop_front();
        m_QueuedTasks.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    if (!m_GlobalQueue.empty()) {
        task = std::move(m_GlobalQueue.front());
        m_GlobalQueue.pop_front();
        m_QueuedTasks.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    if (!m_WorkStealing) return false;
    std::size_t count = m_LocalQueues.size();
    for (std::size_t step = 1; step < count; ++step) {
        CTaskQueue& victim = *m_LocalQueues[(index + step) % count];
        if (!victim.empty()) {
            task = std::move(victim.back());
            victim.pop_back();
            m_QueuedTasks.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void CThreadPool::Enqueue_locked(CFunctionWrapper&& task) {
    if (IsOwnWorker()) {
        t_LocalQueue.m_Queue->push_front(std::move(task));
    } else {
        m_GlobalQueue.push_back(std::move(task));
    }
    m_QueuedTasks.fetch_add(1, std::memory_order_relaxed);
}

// Whether the queue a submitter waits on can still shrink. Without this a
// submitter would wait for ever on a pool that is stopped, paused, has no
// workers, or on a worker's own queue that nobody else may take from.
bool CThreadPool::CanMakeRoom_locked() const {
    if (m_Paused.load()) return false;
    if (IsOwnWorker()) {
        if (!m_WorkStealing) return false;
        for (std::size_t other = 0; other < m_StopFlags.size(); ++other) {
            if (other != t_WorkerIndex && !m_StopFlags[other]->load()) return true;
        }
        return false;
    }
    if (!m_Started.load()) return m_ThreadCount > 0;
    return std::any_of(m_StopFlags.begin(), m_StopFlags.end(), [](const auto& flag) { return !flag->load(); });
}

void CThreadPool::WaitForRoom_locked(Tessaloom::CMutexLock& lock, std::size_t limit) {
    limit = std::max<std::size_t>(limit, 1);
    const CTaskQueue& queue = IsOwnWorker() ? *t_LocalQueue.m_Queue : m_GlobalQueue;
    lock.Wait(m_TaskFinished, [&]() REQUIRES(m_Lock) { return queue.size() < limit || !CanMakeRoom_locked(); });
}

void CThreadPool::Start() {
    if (m_Started.load()) return;
    try {
        SetThreadCount(m_ThreadCount);
    } catch (...) {
        {
            Tessaloom::CMutexLock lock(m_Lock);
            m_Started.exchange(true);
        }
        StopAll();
        throw;
    }
    {
        // Under the lock, so that a submitter deciding whether to wait sees it.
        Tessaloom::CMutexLock lock(m_Lock);
        m_Started.exchange(true);
    }
    m_TaskFinished.notify_all();
}

void CThreadPool::StopAll() {
    {
        Tessaloom::CMutexLock lock(m_Lock);
        for (auto& flag : m_StopFlags) flag->exchange(true);
    }
    m_WorkAvailable.notify_all();
    m_TaskFinished.notify_all();
}

void CThreadPool::SetThreadCount(std::size_t count) {
    Tessaloom::CMutexLock lock(m_Lock);
    const std::size_t current = m_Threads.size();
    if (count > current) {
        // Workers read the lists under the lock (stealing looks at them all).
        try {
            while (m_StopFlags.size() < count) m_StopFlags.push_back(std::make_unique<std::atomic<bool>>(false));
            while (m_LocalQueues.size() < count) m_LocalQueues.push_back(std::make_unique<CTaskQueue>());
            m_Threads.reserve(count);
            for (std::size_t index = current; index < count; ++index) {
                m_Threads.emplace_back(&CThreadPool::WorkerThread, this, index);
            }
        } catch (...) {
            // Keep one entry per worker: drop the entries of the workers not made.
            m_StopFlags.resize(m_Threads.size());
            m_LocalQueues.resize(m_Threads.size());
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "CThreadPool: cannot create a worker thread");
        }
        return;
    }
    if (count == current) return;

    if (IsOwnWorker() && t_WorkerIndex >= count) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "CThreadPool: a worker cannot wait for itself to end");
    }
    for (std::size_t index = count; index < current; ++index) m_StopFlags[index]->exchange(true);
    lock.Unlock();
    m_WorkAvailable.notify_all();
    // A submitter waiting for room may now have nobody left to make it.
    m_TaskFinished.notify_all();

    // Only this thread changes m_Threads, so it may read it unlocked; the
    // workers that stay may still be stealing from the queues being removed.
    for (std::size_t index = count; index < current; ++index) {
        if (m_Threads[index].joinable()) m_Threads[index].join();
    }
    std::vector<std::unique_ptr<CTaskQueue>> dropped;
    lock.Lock();
    std::move(m_LocalQueues.begin() + static_cast<std::ptrdiff_t>(count), m_LocalQueues.end(),
              std::back_inserter(dropped));
    for (const auto& queue : dropped) m_QueuedTasks.fetch_sub(queue->size(), std::memory_order_relaxed);
    m_Threads.resize(count);
    m_LocalQueues.resize(count);
    m_StopFlags.resize(count);
    lock.Unlock();
    // Destroyed unrun here, outside the lock: a task's bound arguments may do
    // anything in their destructors.
    dropped.clear();
}

}  // namespace Skelvane
