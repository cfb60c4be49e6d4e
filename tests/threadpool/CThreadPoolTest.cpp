/*
 * Checks how a thread pool queues, steals, limits, resizes and fails, through CProbePool, which
 * exposes worker indices, queue sizes and start and exit hooks, and at the end through
 * CSampleThreadPool. The four constructor arguments are used as worker count (0 takes the
 * processor count), work stealing, paused and message pump. Tests fix the interleaving with
 * latches, promises and IsSleeping: a task parks a worker on a latch, the test thread arranges the
 * queues, then opens the latch and reads the order from COrder or the futures. Tests that check
 * what happens to tasks left over at destruction hold the pool in a unique_ptr, reset it and
 * expect broken promises.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ProbePool.h"
#include "platform/Messages.h"
#include "platform/SystemInfo.h"
#include "platform/system/ProcessorCount.h"
#include "threadpool/CSampleThreadPool.h"

namespace {

using namespace std::chrono_literals;

// Records events from several threads in the order they happen.
class COrder {
  public:
    void Add(int event) {
        std::lock_guard lock(m_Lock);
        m_Events.push_back(event);
    }
    // Hands out a copy made under the lock, so the caller can compare it while a worker is still
    // adding events.
    std::vector<int> Get() {
        std::lock_guard lock(m_Lock);
        return m_Events;
    }

  private:
    std::mutex m_Lock;
    std::vector<int> m_Events;
};

template <typename T>
bool IsReady(const std::future<T>& future) {
    // A zero wait only polls and leaves the result in place, so a later get() still works. The
    // future must be valid.
    return future.wait_for(0s) == std::future_status::ready;
}

template <typename T>
bool IsBrokenPromise(std::future<T>& future) {
    // Waits until the future is ready and uses it up, so it can be asked once only. A value or
    // another future_error code gives false; an exception thrown by the task itself passes through
    // to the test.
    try {
        future.get();
    } catch (const std::future_error& error) {
        return error.code() == std::future_errc::broken_promise;
    }
    return false;
}

// Whether the thread is asleep in the kernel. A submitter that has started
// SubmitWithLimit and sleeps, while nobody holds the pool's lock, can only be
// sleeping in the wait for room: this orders the test without any timing.
bool IsSleeping(DWORD threadId) {
    // If the thread has already ended, the file cannot be opened, the text stays empty and the
    // answer is false.
    std::ifstream stat("/proc/self/task/" + std::to_string(threadId) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable mark. In "17 (a) b) S 1" it is the one after b, and the state letter S
    // follows two characters later.
    auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// While it lives, creating a thread fails as when the system is out of
// resources: the default stack no longer fits in the address space.
class CThreadCreationFails {
  public:
    // The default attributes belong to the whole process, so while this object lives a std::thread
    // created anywhere in the test fails too. Threads that already run are not touched. Keep its
    // scope down to the call under test.
    CThreadCreationFails() {
        pthread_getattr_default_np(&m_Previous);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // 2^60 bytes is more than the user address space can hold, so mapping the stack fails and
        // std::thread throws resource_unavailable_try_again. Setting the attribute itself
        // succeeds, as it reserves nothing.
        pthread_attr_setstacksize(&huge, std::size_t{1} << 60);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);
    }
    ~CThreadCreationFails() {
        pthread_setattr_default_np(&m_Previous);
        pthread_attr_destroy(&m_Previous);
    }
    // A copy would restore and destroy the saved attributes a second time.
    CThreadCreationFails(const CThreadCreationFails&) = delete;
    CThreadCreationFails& operator=(const CThreadCreationFails&) = delete;

  private:
    pthread_attr_t m_Previous;
};

}  // namespace

TEST(CThreadPool, SubmitReturnsTheFutureOfTheCallWithCopiedArguments) {
    CProbePool pool(2, true, false, false);
    pool.Start();
    std::string text = "ab";
    auto joined = pool.Submit(
        [](std::string left, int times) {
            std::string result;
            for (int i = 0; i < times; ++i) result += left;
            return result;
        },
        text, 3);
    // Changed while the task may not have run yet: if the pool kept a reference to text instead of
    // a copy, the result could be built from "changed".
    text = "changed";
    EXPECT_EQ(joined.get(), "ababab");
    // A unique_ptr cannot be copied, so this compiles only if the argument is moved into the task
    // and from there into the call.
    auto moved = pool.Submit([](std::unique_ptr<int> value) { return *value + 1; }, std::make_unique<int>(41));
    EXPECT_EQ(moved.get(), 42);
    auto nothing = pool.Submit([] {});
    nothing.get();

    struct CHandler {
        int Handle(const std::shared_ptr<int>& buffer) const { return *buffer + m_Offset; }
        int m_Offset = 10;
    } handler;
    auto buffer = std::make_shared<int>(5);
    // The object is passed as a plain pointer, so handler must outlive the task; the shared_ptr is
    // copied into the task, which the use count below depends on.
    auto member = pool.Submit(&CHandler::Handle, &handler, buffer);
    EXPECT_EQ(member.get(), 15);
    // The worker destroys a task after its future is ready; once the workers
    // are joined, the copy the task held is gone.
    pool.SetThreadCount(0);
    EXPECT_EQ(buffer.use_count(), 1);
}

TEST(CThreadPool, TasksSubmittedBeforeStartRunAfterItInSubmissionOrder) {
    // With one worker the order of execution is the order of removal from the queue. A second
    // worker could let two tasks record their events swapped.
    CProbePool pool(1, true, false, false);
    COrder order;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 5; ++i) futures.push_back(pool.Submit([&order, i] { order.Add(i); }));
    EXPECT_EQ(pool.m_Starts, 0);
    EXPECT_EQ(pool.GlobalQueued(), 5u);
    for (auto& future : futures) EXPECT_FALSE(IsReady(future));

    pool.Start();
    for (auto& future : futures) future.get();
    EXPECT_EQ(order.Get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// The only worker is held inside outer while 100 goes to the global queue, and then submits 1, 2
// and 3 from its own thread. Once outer returns, the worker takes 3, 2, 1 from its own list and
// 100 last, although 100 was submitted first.
TEST(CThreadPool, WorkersOwnSubmissionsRunNewestFirstAndBeforeGlobalTasks) {
    CProbePool pool(1, true, false, false);
    pool.Start();
    COrder order;
    std::latch entered(1);
    std::latch gate(1);
    auto outer = pool.Submit([&] {
        entered.count_down();
        gate.wait();
        for (int i = 1; i <= 3; ++i) pool.Submit([&order, i] { order.Add(i); });
    });
    entered.wait();
    auto global = pool.Submit([&] { order.Add(100); });
    gate.count_down();
    outer.get();
    // The global task is expected to run last, so its completion also means the nested ones have
    // recorded their events; their own futures were dropped.
    global.get();
    EXPECT_EQ(order.Get(), (std::vector<int>{3, 2, 1, 100}));
}

TEST(CThreadPool, IdleWorkerStealsTheOldestTaskFirst) {
    CProbePool pool(2, true, false, false);
    pool.Start();
    COrder order;
    std::latch allRan(3);
    // 99 is no index of a two-worker pool, so the check below fails if no task has stored its
    // worker.
    std::atomic<std::size_t> thief{99};
    auto owner = pool.Submit([&] {
        const std::size_t me = CProbePool::WorkerIndex();
        for (int i = 1; i <= 3; ++i) {
            pool.Submit([&, i] {
                order.Add(i);
                thief = CProbePool::WorkerIndex();
                allRan.count_down();
            });
        }
        // Stay busy: only the other worker can run them, by stealing.
        allRan.wait();
        return me;
    });
    const std::size_t owningWorker = owner.get();
    EXPECT_EQ(order.Get(), (std::vector<int>{1, 2, 3}));
    // The indices are 0 and 1, so 1 minus the owner's index is the other worker: owner 0 gives
    // thief 1, owner 1 gives thief 0.
    EXPECT_EQ(thief.load(), 1 - owningWorker);
}

TEST(CThreadPool, StealingVisitsTheFollowingWorkersInTurn) {
    CProbePool pool(3, true, false, false);
    pool.Start();
    COrder order;
    std::latch allBusy(3);
    std::latch pushed(2);
    std::latch stolen(2);
    std::atomic<int> thiefRuns{0};
    std::vector<std::future<void>> busy;
    for (int k = 0; k < 3; ++k) {
        busy.push_back(pool.Submit([&] {
            // No task passes before three have arrived, and a waiting worker cannot take a second
            // one, so workers 0, 1 and 2 hold one task each.
            allBusy.arrive_and_wait();  // one of these tasks per worker
            const std::size_t me = CProbePool::WorkerIndex();
            if (me == 1) {
                pushed.wait();  // then worker 1 goes idle and steals
                return;
            }
            // Workers 0 and 2 put one task each on their own lists and then block on stolen, so
            // only worker 1 is free to run them. It is released once both are there, which makes
            // the order depend on the search alone and not on which push came first.
            pool.Submit([&, me] {
                order.Add(static_cast<int>(me));
                if (CProbePool::WorkerIndex() == 1) ++thiefRuns;
                stolen.count_down();
            });
            pushed.count_down();
            stolen.wait();
        }));
    }
    for (auto& future : busy) future.get();
    // Worker 1 looks at worker 2 first, then wraps around to worker 0.
    EXPECT_EQ(order.Get(), (std::vector<int>{2, 0}));
    EXPECT_EQ(thiefRuns, 2);
}

// Here the owner's tasks lie in reach of an idle second worker. A task from the test thread, which
// that worker has to run because the owner is blocked, proves it was awake and looking for work
// while they lay there.
TEST(CThreadPool, WithoutStealingAWorkerRunsItsOwnSubmissions) {
    CProbePool pool(2, false, false, false);
    pool.Start();
    COrder order;
    std::latch pushed(1);
    std::latch otherRan(1);
    std::atomic<bool> othersOnOwner{false};
    auto owner = pool.Submit([&] {
        const std::size_t me = CProbePool::WorkerIndex();
        std::vector<std::future<void>> locals;
        for (int i = 1; i <= 3; ++i) {
            locals.push_back(pool.Submit([&, i, me] {
                if (CProbePool::WorkerIndex() != me) othersOnOwner = true;
                order.Add(i);
            }));
        }
        pushed.count_down();
        otherRan.wait();  // the idle worker has had work and could have stolen since
        // The futures are handed out instead of awaited here: without stealing, only this worker
        // can run the tasks, so waiting for them inside outer work would block it forever.
        return locals;
    });
    pushed.wait();
    pool.Submit([&] { otherRan.count_down(); }).get();
    for (auto& local : owner.get()) local.get();
    EXPECT_EQ(order.Get(), (std::vector<int>{3, 2, 1}));
    EXPECT_FALSE(othersOnOwner);
}

TEST(CThreadPool, SubmissionFromAWorkerOfAnotherPoolGoesToThisPoolsGlobalQueue) {
    CProbePool first(1, true, false, false);
    CProbePool second(1, true, false, false);
    first.Start();
    second.Start();
    // The submitting thread is a worker, but of first. If second took it for one of its own, the
    // task could land in a list that its workers do not serve. The inner future is returned
    // through the outer one, so first's worker does not wait for second.
    auto outer = first.Submit([&] { return second.Submit([&] { return CProbePool::IsWorkerOf(&second); }); });
    auto inner = outer.get();
    EXPECT_TRUE(inner.get());
}

TEST(CThreadPool, ShrinkingToZeroWaitsForRunningTasksDropsLocalAndKeepsGlobalTasks) {
    CProbePool pool(1, true, false, false);
    pool.Start();
    std::promise<std::future<int>> localPromise;
    std::latch running(1);
    std::atomic<bool> runningFinished{false};
    auto first = pool.Submit([&] {
        // Submitted on the worker, so it goes to that worker's own list, where it is lost with the
        // worker. The one submitted from the test thread below goes to the global queue and
        // survives.
        localPromise.set_value(pool.Submit([] { return 1; }));
        running.count_down();
        pool.WaitUntilStopRequested(0);  // SetThreadCount(0) is under way
        runningFinished = true;
    });
    running.wait();
    auto global = pool.Submit([] { return 2; });

    pool.SetThreadCount(0);
    // Read right after SetThreadCount(0) returns, without waiting for the future: this holds only
    // if that call waited for the running task to finish.
    EXPECT_TRUE(runningFinished);
    first.get();
    auto local = localPromise.get_future().get();
    // Dropping the task destroys its promise, so whoever holds the future gets an error instead of
    // waiting forever.
    EXPECT_TRUE(IsBrokenPromise(local));
    EXPECT_FALSE(IsReady(global));
    EXPECT_EQ(pool.GlobalQueued(), 1u);
    EXPECT_EQ(pool.WorkerCount(), 0u);
    EXPECT_TRUE(pool.ListsMatchWorkers());
    EXPECT_EQ(pool.m_Exits, 1);

    pool.SetThreadCount(1);  // the kept task runs once there is a worker again
    EXPECT_EQ(global.get(), 2);
}

TEST(CThreadPool, GrowingAndShrinkingKeepsWorkerIndices) {
    CProbePool pool(1, true, false, false);
    pool.Start();
    pool.SetThreadCount(3);
    EXPECT_EQ(pool.WorkerCount(), 3u);
    pool.SetThreadCount(1);
    EXPECT_EQ(pool.WorkerCount(), 1u);
    EXPECT_TRUE(pool.ListsMatchWorkers());
    EXPECT_EQ(pool.Submit([] { return CProbePool::WorkerIndex(); }).get(), 0u);
    std::lock_guard lock(pool.m_IndicesLock);
    // Multisets, so that an index started or ended twice would show. Growing from 1 to 3 adds 1
    // and 2, and shrinking back to 1 removes these same two, which leaves worker 0 in place.
    EXPECT_EQ(pool.m_StartedIndices, (std::multiset<std::size_t>{0, 1, 2}));
    EXPECT_EQ(pool.m_ExitedIndices, (std::multiset<std::size_t>{1, 2}));
}

// The exception must end up in the future. An equal thread id for the two later tasks, with one
// start and no exit counted, rules out that the worker died and was replaced.
TEST(CThreadPool, ThrowingTaskDoesNotEndItsWorker) {
    CProbePool pool(1, true, false, false);
    pool.Start();
    auto failing = pool.Submit([]() -> std::thread::id { throw std::runtime_error("task failed"); });
    auto next = pool.Submit([] { return std::this_thread::get_id(); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    const auto worker = next.get();
    EXPECT_EQ(pool.Submit([] { return std::this_thread::get_id(); }).get(), worker);
    EXPECT_EQ(pool.m_Starts, 1);
    EXPECT_EQ(pool.m_Exits, 0);
}

TEST(CThreadPool, StartCreatesTheWorkersOnceEvenAfterTheyAreStopped) {
    CProbePool pool(2, true, false, false);
    pool.Start();
    pool.Start();
    EXPECT_EQ(pool.WorkerCount(), 2u);
    // Stopping the workers first makes the counts below final: the start hooks run on the workers,
    // so right after Start some of them may still be due.
    pool.SetThreadCount(0);
    EXPECT_EQ(pool.m_Starts, 2);
    EXPECT_EQ(pool.m_Exits, 2);
    pool.Start();
    EXPECT_EQ(pool.WorkerCount(), 0u);
    EXPECT_EQ(pool.m_Starts, 2);
}

TEST(CThreadPool, WorkerWhoseStartHookFailsTakesNoTask) {
    auto pool = std::make_unique<CProbePool>(1, true, false, false);
    // Set before Start, as the worker reads it when it begins. The exit hook runs even though the
    // start hook reported failure, and the test waits for that before it looks at the queue.
    pool->m_StartResult = false;
    std::latch exited(1);
    pool->m_OnExit = [&](std::size_t) { exited.count_down(); };
    auto task = pool->Submit([] { return 1; });
    pool->Start();
    exited.wait();
    EXPECT_EQ(pool->GlobalQueued(), 1u);
    EXPECT_FALSE(IsReady(task));
    pool.reset();
    EXPECT_TRUE(IsBrokenPromise(task));
}

TEST(CThreadPool, WorkerCountZeroMeansTheHardwareConcurrency) {
    Platform::CProcessorCountOverride three(3);
    CProbePool pool(0, true, false, false);
    pool.Start();
    EXPECT_EQ(pool.WorkerCount(), 3u);
}

TEST(CThreadPool, HardwareConcurrencyZeroGivesNoWorkersAndNeverRunsATask) {
    // The override must be in place before the pool is built with 0 workers, which stands for the
    // processor count; here that count is 0 as well.
    Platform::CProcessorCountOverride zero(0);
    auto pool = std::make_unique<CProbePool>(0, true, false, false);
    pool->Start();
    EXPECT_EQ(pool->WorkerCount(), 0u);
    auto queued = pool->Submit([] { return 1; });
    // Nobody could ever make room, so the limit does not hold the caller.
    auto limited = pool->SubmitWithLimit(1, [] { return 2; });
    EXPECT_EQ(pool->GlobalQueued(), 2u);
    EXPECT_EQ(pool->m_Starts, 0);
    pool.reset();
    EXPECT_TRUE(IsBrokenPromise(queued));
    EXPECT_TRUE(IsBrokenPromise(limited));
}

TEST(CThreadPool, PausedPoolTakesNoTaskAndDoesNotHoldLimitedSubmitters) {
    auto pool = std::make_unique<CProbePool>(2, true, true, false);
    pool->Start();
    auto queued = pool->Submit([] { return 1; });
    // The queue already holds 1 task and the limit is 1, so a running pool would hold the caller.
    // Paused workers take nothing, so waiting here would hang the test; the count of 2 shows the
    // task went in over the limit.
    auto limited = pool->SubmitWithLimit(1, [] { return 2; });
    EXPECT_EQ(pool->GlobalQueued(), 2u);
    pool.reset();
    EXPECT_TRUE(IsBrokenPromise(queued));
    EXPECT_TRUE(IsBrokenPromise(limited));
}

TEST(CThreadPool, SubmitWithLimitWaitsWhileTheQueueIsFull) {
    CProbePool pool(1, true, false, false);
    pool.Start();
    COrder order;
    std::latch entered(1);
    std::latch gate(1);
    auto blocker = pool.Submit([&] {
        entered.count_down();
        gate.wait();
    });
    entered.wait();
    auto ahead = pool.Submit([&] { order.Add(1); });  // the global queue now holds 1

    std::promise<DWORD> submitterId;
    std::atomic<bool> returned{false};
    std::thread submitter([&] {
        // The id is published just before the call, so the test thread can watch this thread fall
        // asleep. The loop below also ends when the call returns too early, and the check after it
        // then fails instead of hanging.
        submitterId.set_value(GetCurrentThreadId());
        auto behind = pool.SubmitWithLimit(1, [&] { order.Add(3); });
        returned = true;
        order.Add(2);
        behind.get();
    });
    const DWORD id = submitterId.get_future().get();
    while (!returned && !IsSleeping(id)) std::this_thread::yield();
    EXPECT_FALSE(returned);
    gate.count_down();
    submitter.join();
    ahead.get();
    // Only the number of events is certain. Room appears when the worker takes task 1 off the
    // queue, not when that task finishes, so the submitter can record 2 before 1 or after 3.
    EXPECT_EQ(order.Get().size(), 3u);
}

TEST(CThreadPool, SubmitWithLimitIsReleasedWhenThePoolShrinksToZero) {
    CProbePool pool(1, true, false, false);
    pool.Start();
    std::latch entered(1);
    std::latch gate(1);
    auto blocker = pool.Submit([&] {
        entered.count_down();
        gate.wait();
    });
    entered.wait();
    auto ahead = pool.Submit([] { return 1; });

    std::promise<DWORD> submitterId;
    std::atomic<bool> returned{false};
    // Written by the submitter and read by the test thread only after the join, which makes the
    // plain variable sufficient.
    std::future<int> behind;
    std::thread submitter([&] {
        submitterId.set_value(GetCurrentThreadId());
        behind = pool.SubmitWithLimit(1, [] { return 2; });
        returned = true;
    });
    const DWORD id = submitterId.get_future().get();
    while (!returned && !IsSleeping(id)) std::this_thread::yield();
    EXPECT_FALSE(returned);

    // Runs on a thread of its own because SetThreadCount(0) does not return while the blocker sits
    // at the gate. The gate opens only after the submitter is joined, so the release cannot come
    // from a task leaving the queue.
    std::thread stopper([&] { pool.SetThreadCount(0); });
    submitter.join();  // released while the last worker is still busy
    EXPECT_TRUE(returned);
    gate.count_down();
    stopper.join();
    blocker.get();
    EXPECT_EQ(pool.GlobalQueued(), 2u);  // the released task was queued anyway

    pool.SetThreadCount(1);
    // The new worker finds both tasks kept in the global queue: the one ahead and the one that
    // went in over the limit.
    EXPECT_EQ(ahead.get(), 1);
    EXPECT_EQ(behind.get(), 2);
}

TEST(CThreadPool, SubmitWithLimitOnAWorkerThatNobodyCanStealFromDoesNotWait) {
    struct CCase {
        std::size_t m_Workers;
        bool m_WorkStealing;
    };
    // In the first case there is no second worker, in the second the other one may not steal.
    // Either way only the calling worker could make room in its own list.
    for (const CCase& c : {CCase{1, true}, CCase{2, false}}) {
        SCOPED_TRACE(testing::Message() << c.m_Workers << " workers, stealing " << c.m_WorkStealing);
        CProbePool pool(c.m_Workers, c.m_WorkStealing, false, false);
        pool.Start();
        COrder order;
        auto locals = pool.Submit([&] {
                              auto first = pool.Submit([&] { order.Add(1); });
                              // The worker's list already holds 1 task and the limit is 1. Waiting
                              // would be a deadlock, as the worker would wait for itself, so the
                              // task is added and later runs first, being the newest.
                              auto second = pool.SubmitWithLimit(1, [&] { order.Add(2); });
                              return std::pair(std::move(first), std::move(second));
                          })
                          .get();
        locals.first.get();
        locals.second.get();
        EXPECT_EQ(order.Get(), (std::vector<int>{2, 1}));
    }
}

// Removing a worker means waiting for its thread to end, which a task on that very thread would
// prevent. The call must be refused before anything changes: both workers remain and still run
// tasks.
TEST(CThreadPool, SetThreadCountOnAWorkerItWouldRemoveIsRefused) {
    CProbePool pool(2, true, false, false);
    pool.Start();
    auto refused = pool.Submit([&] {
        try {
            pool.SetThreadCount(0);
        } catch (const std::system_error& error) {
            return error.code();
        }
        // Reached if the call was not refused; the empty code then fails the comparison below.
        return std::error_code();
    });
    EXPECT_EQ(refused.get(), std::errc::resource_deadlock_would_occur);
    EXPECT_EQ(pool.WorkerCount(), 2u);
    EXPECT_EQ(pool.Submit([] { return 5; }).get(), 5);
}

TEST(CThreadPool, StartThatCannotCreateThreadsStopsTheWorkersMadeAndReportsIt) {
    CProbePool pool(2, true, false, false);
    std::latch firstExited(1);
    pool.m_OnExit = [&](std::size_t index) {
        if (index == 0) firstExited.count_down();
    };
    pool.SetThreadCount(1);  // worker 0 exists before Start; Start must make worker 1
    auto queued = pool.Submit([] { return 1; });
    // Proves worker 0 is up and running tasks before thread creation is made to fail, so the
    // failure hits only the worker that Start has to add.
    queued.wait();
    {
        CThreadCreationFails fails;
        try {
            pool.Start();
            ADD_FAILURE() << "Start must report the failure";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
        }
    }
    firstExited.wait();  // told to stop by the failed Start, it ends by itself
    // The stopped worker has ended but still has its entry, so the count stays 1.
    // SetThreadCount(0) below removes that entry, and the grow after it can then create a working
    // thread.
    EXPECT_EQ(pool.WorkerCount(), 1u);
    EXPECT_TRUE(pool.ListsMatchWorkers());
    // Nobody is left to make room: a limited submitter is not held.
    pool.Submit([] {});
    auto limited = pool.SubmitWithLimit(1, [] { return 3; });
    pool.Start();  // started already
    pool.SetThreadCount(0);
    EXPECT_EQ(pool.WorkerCount(), 0u);
    pool.SetThreadCount(1);  // a later grow works
    EXPECT_EQ(limited.get(), 3);
}

// Unlike a failed Start, a failed grow must not stop the workers that were there. Of the 3 wanted,
// only worker 0 exists; it keeps its index and goes on taking tasks.
TEST(CThreadPool, GrowingThatCannotCreateAThreadKeepsTheWorkersMadeBefore) {
    CProbePool pool(1, true, false, false);
    pool.Start();
    {
        CThreadCreationFails fails;
        try {
            pool.SetThreadCount(3);
            ADD_FAILURE() << "SetThreadCount must report the failure";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
        }
    }
    EXPECT_EQ(pool.WorkerCount(), 1u);
    EXPECT_TRUE(pool.ListsMatchWorkers());
    EXPECT_EQ(pool.Submit([] { return CProbePool::WorkerIndex(); }).get(), 0u);
}

TEST(CThreadPool, ManySubmittersAndNestedTasksAllComplete) {
    CProbePool pool(4, true, false, false);
    pool.Start();
    constexpr int kSubmitters = 4;
    constexpr int kTasks = 200;
    std::atomic<long> sum{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            std::vector<std::future<std::future<int>>> outers;
            for (int t = 0; t < kTasks; ++t) {
                // Adds its value once on its own and once through a nested task submitted from the
                // worker, so both the global queue and the workers' own lists carry load. It
                // returns the nested future without waiting, which keeps workers free.
                auto work = [&pool, &sum](int value) {
                    sum += value;
                    return pool.Submit([&sum, value] {
                        sum += value;
                        return value;
                    });
                };
                // Submitters 0 and 2 submit without a limit, 1 and 3 wait while 8 tasks are
                // queued, so both ways in compete for the same queue.
                outers.push_back(s % 2 == 0 ? pool.Submit(work, t) : pool.SubmitWithLimit(8, work, t));
            }
            // Each future carries its own task's value: a result handed to the
            // wrong future shows here even when the sum still adds up.
            for (int t = 0; t < kTasks; ++t) EXPECT_EQ(outers[t].get().get(), t);
        });
    }
    for (auto& submitter : submitters) submitter.join();
    // Values 0 to 199 add up to 19900; four submitters make 79600, and counting each value twice,
    // in the outer and the nested task, gives 159200.
    EXPECT_EQ(sum.load(), 2L * kSubmitters * (kTasks * (kTasks - 1) / 2));
}

// Workers that run out of work first look for more without sleeping, and
// submitters then leave the wake-up to them. Submissions spaced so that they
// meet workers looking, workers falling asleep and workers asleep, in bursts
// and one at a time, and a pool shrinking under a submitter, must all still
// be run: a lost wake-up leaves a future that never becomes ready.
TEST(CThreadPool, SubmissionsMeetingWorkersLookingForWorkOrAsleepAreAllRun) {
    // Far beyond any real wait: a task not run by then was lost, and the
    // test says so instead of hanging until the test runner's timeout.
    constexpr auto kLostWakeUp = std::chrono::seconds(10);
    CProbePool pool(3, true, false, false);
    pool.Start();
    const std::chrono::microseconds gaps[] = {0us, 20us, 90us, 110us, 300us, 2000us};
    int rounds = 0;
    for (auto gap : gaps) {
        for (int round = 0; round < 40; ++round, ++rounds) {
            std::vector<std::future<int>> burst;
            // Burst sizes cycle through 1, 2, 3 and 4, so there are bursts below, at and above the
            // number of workers.
            for (int task = 0; task <= round % 4; ++task) burst.push_back(pool.Submit([task] { return task; }));
            for (int task = 0; task < static_cast<int>(burst.size()); ++task) {
                ASSERT_EQ(burst[task].wait_for(kLostWakeUp), std::future_status::ready)
                    << "a task submitted after a gap of " << gap.count() << " us was never run";
                EXPECT_EQ(burst[task].get(), task);
            }
            // The burst is finished by now, so the workers have nothing to do during the gap, and
            // its length decides what state the next burst finds them in.
            std::this_thread::sleep_for(gap);
        }
    }
    // Six gaps of 40 rounds each.
    EXPECT_EQ(rounds, 240);

    std::atomic<int> ran{0};
    // These tasks come from a thread outside the pool while two of its three workers are being
    // removed. A wake-up spent on a worker that is leaving must not strand a task.
    std::thread submitter([&] {
        for (int task = 0; task < 500; ++task) (void)pool.Submit([&ran] { ++ran; });
    });
    pool.SetThreadCount(1);
    submitter.join();
    // The last worker runs what the removed ones left in the global queue.
    std::future<void> last = pool.Submit([] {});
    ASSERT_EQ(last.wait_for(kLostWakeUp), std::future_status::ready) << "the last worker never ran its task";
    // Bounds the polling, so a lost task shows up as a count below 500 and not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + kLostWakeUp;
    while (ran.load() != 500 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 500);
}

namespace {

// Guards g_PumpCalls, which the worker fills and the test thread clears and reads.
std::mutex g_PumpLock;
std::vector<std::pair<UINT, DWORD>> g_PumpCalls;
// Points to a latch on the test's stack, one per round. It must be set before the pool starts,
// because the window procedure uses it without a check.
std::latch* g_PumpDispatched = nullptr;

// Runs with the pool's lock held: touches nothing of the pool.
LRESULT PumpProcedure(HWND, UINT message, WPARAM, LPARAM) {
    {
        std::lock_guard lock(g_PumpLock);
        g_PumpCalls.emplace_back(message, GetCurrentThreadId());
    }
    // Counted down after the entry is stored and the lock released, so a test thread woken by the
    // second message finds both entries.
    g_PumpDispatched->count_down();
    return 0;
}

}  // namespace

TEST(CThreadPool, MessagePumpWorkersDispatchPostedMessages) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = PumpProcedure;
    windowClass.lpszClassName = u"CThreadPoolTestPump";
    ASSERT_NE(RegisterClassW(&windowClass), 0);

    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        {
            std::lock_guard lock(g_PumpLock);
            g_PumpCalls.clear();
        }
        std::latch dispatched(2);
        g_PumpDispatched = &dispatched;
        auto pool = std::make_unique<CProbePool>(1, true, paused, true);
        std::promise<std::pair<HWND, DWORD>> created;
        HWND workerWindow = nullptr;  // used on the worker only
        // The window is created on the worker because posted messages go to the queue of the
        // thread that created the window. The promise then passes the handle and the thread id to
        // the test thread.
        pool->m_OnStart = [&](std::size_t) {
            workerWindow = CreateWindowExW(0, windowClass.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                           nullptr, nullptr);
            created.set_value({workerWindow, GetCurrentThreadId()});
        };
        // Windows can be destroyed only by the thread that created them, hence in the exit hook
        // and not in the test body.
        pool->m_OnExit = [&](std::size_t) { DestroyWindow(workerWindow); };
        pool->Start();
        auto [window, workerId] = created.get_future().get();
        ASSERT_NE(window, nullptr);

        EXPECT_TRUE(PostMessageW(window, WM_USER + 1, 0, 0));
        // WM_QUIT belongs to no window, so it adds no entry to the recorded calls. It is posted
        // between the two window messages: the second one arrives only if the worker went on
        // pumping after it.
        EXPECT_TRUE(PostThreadMessageW(workerId, WM_QUIT, 0, 0));  // ends no worker
        EXPECT_TRUE(PostMessageW(window, WM_USER + 2, 0, 0));
        dispatched.wait();
        {
            std::lock_guard lock(g_PumpLock);
            EXPECT_EQ(g_PumpCalls,
                      (std::vector<std::pair<UINT, DWORD>>{{WM_USER + 1, workerId}, {WM_USER + 2, workerId}}));
        }
        // A paused pool still dispatches messages but must leave this task alone until it is
        // destroyed. A running one has to run it on the same thread that has just handled the
        // messages.
        auto task = pool->Submit([] { return GetCurrentThreadId(); });
        if (paused) {
            pool.reset();
            EXPECT_TRUE(IsBrokenPromise(task));
        } else {
            EXPECT_EQ(task.get(), workerId);
            pool.reset();
        }
    }
    UnregisterClassW(windowClass.lpszClassName, nullptr);
}

TEST(CSampleThreadPool, RunsTasksAsTheDemonstrationConfiguresIt) {
    // With 0 passed as the worker count, this fixes the pool at two workers whatever machine the
    // test runs on.
    Platform::CProcessorCountOverride two(2);
    CSampleThreadPool pool(0, true, false, false);
    auto before = pool.Submit([] { return 1; });
    pool.Start();
    EXPECT_EQ(before.get(), 1);
    EXPECT_EQ(pool.Submit([](int value) { return value * 2; }, 21).get(), 42);
}

// The server drops every future at once: its tasks must still run, a throwing
// one must not end its worker, and a future kept (held, moved into a
// std::future, or made shared) still gets the result whichever way it is held.
TEST(CThreadPool, DroppedFuturesStillRunTheirTasksAndKeptOnesGetTheirResults) {
    CSampleThreadPool pool(2, true, false, false);
    pool.Start();
    constexpr int kTasks = 200;
    // Opens only when 200 tasks have run. Half of them throw and there are just two workers, so if
    // a throw ended its worker, the pool would soon have none and the wait would not end.
    std::latch ran(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        if (i % 2 == 0) {
            (void)pool.Submit([&ran] { ran.count_down(); });
        } else {
            (void)pool.Submit([&ran] {
                // Counted before the throw, as nothing after it would run.
                ran.count_down();
                throw std::runtime_error("nobody reads this");
            });
        }
    }
    ran.wait();
    auto held = pool.Submit([] { return 1; });
    // Naming std::future as the type makes the result of Submit convert to it, whereas auto above
    // keeps whatever type Submit returns.
    std::future<int> moved = pool.Submit([] { return 2; });
    std::shared_future<int> shared = pool.Submit([] { return 3; }).share();
    auto throwing = pool.Submit([]() -> int { throw std::runtime_error("kept"); });
    EXPECT_EQ(held.get(), 1);
    EXPECT_EQ(moved.get(), 2);
    EXPECT_EQ(shared.get(), 3);
    EXPECT_THROW(throwing.get(), std::runtime_error);
}
