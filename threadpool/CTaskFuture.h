// The future Submit returns, and the task behind it.
//
// A std::packaged_task makes its result ready through std::call_once, which
// costs a futex wake-up system call on every task, whether anyone waits for
// the result or not. The server drops the future of every request at once, so
// the task it queues can tell that nobody will ever read the result and skip
// making it ready: a CTaskFuture destroyed while it still holds the result's
// state says so. A future moved into a std::future (or shared) keeps the
// usual behaviour: the result, or the exception the callable threw, is stored.
#pragma once

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace Skelvane {

template <typename R>
class CTaskFuture : public std::future<R> {
  public:
    CTaskFuture(std::future<R>&& future, std::shared_ptr<std::atomic<bool>> dropped) noexcept
        : std::future<R>(std::move(future)), m_Dropped(std::move(dropped)) {}
    CTaskFuture(CTaskFuture&&) noexcept = default;
    CTaskFuture& operator=(CTaskFuture&& other) noexcept {
        MarkDropped();
        std::future<R>::operator=(std::move(other));
        m_Dropped = std::move(other.m_Dropped);
        return *this;
    }
    CTaskFuture(const CTaskFuture&) = delete;
    CTaskFuture& operator=(const CTaskFuture&) = delete;
    ~CTaskFuture() { MarkDropped(); }

  private:
    // Still valid: the result was neither taken nor moved elsewhere, and now
    // nobody can take it.
    void MarkDropped() noexcept {
        if (m_Dropped && this->valid()) m_Dropped->store(true, std::memory_order_release);
    }

    std::shared_ptr<std::atomic<bool>> m_Dropped;
};

namespace Detail {

// What a task's future holds: a task that itself returns the future of a
// submission gives a plain std::future of it.
template <typename R>
struct CFutureValue {
    using Type = R;
};
template <typename R>
struct CFutureValue<CTaskFuture<R>> {
    using Type = std::future<R>;
};

// The queued task: the callable and the promise of its result, owned by the
// task alone, so that a task destroyed unrun breaks its promise at once; and
// the flag its future sets when it is dropped.
template <typename R, typename F>
class CTaskRunner {
  public:
    CTaskRunner(F&& function, std::shared_ptr<std::atomic<bool>> dropped)
        : m_Function(std::move(function)), m_Dropped(std::move(dropped)) {}

    std::future<R> GetFuture() { return m_Promise.get_future(); }

    void operator()() {
        if (m_Dropped->load(std::memory_order_acquire)) {
            // Nobody reads the result or the exception: both are lost, as
            // they would be in a future nobody holds.
            try {
                (void)m_Function();
            } catch (...) {
            }
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                m_Function();
                m_Promise.set_value();
            } else {
                m_Promise.set_value(m_Function());
            }
        } catch (...) {
            m_Promise.set_exception(std::current_exception());
        }
    }

  private:
    F m_Function;
    std::promise<R> m_Promise;
    std::shared_ptr<std::atomic<bool>> m_Dropped;
};

}  // namespace Detail

}  // namespace Skelvane
