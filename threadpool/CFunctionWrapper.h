// The move-only, type-erased holder of one queued task.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace Skelvane {

class CFunctionWrapper {
  public:
    struct Implbase {
        virtual ~Implbase() = default;
        virtual void Call() = 0;
    };

    template <typename F>
    struct Impltype final : Implbase {
        explicit Impltype(F&& function) : m_Function(std::move(function)) {}
        explicit Impltype(const F& function) : m_Function(function) {}
        void Call() override { m_Function(); }

        F m_Function;
    };

    CFunctionWrapper() noexcept = default;

    // Takes the callable over; move-only callables (tasks holding a promise) are the point.
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CFunctionWrapper>>>
    CFunctionWrapper(F&& function)  // NOLINT(google-explicit-constructor): a task converts to its holder
        : m_Impl(std::make_unique<Impltype<std::decay_t<F>>>(std::forward<F>(function))) {}

    CFunctionWrapper(CFunctionWrapper&&) noexcept = default;
    CFunctionWrapper& operator=(CFunctionWrapper&&) noexcept = default;
    CFunctionWrapper(const CFunctionWrapper&) = delete;
    CFunctionWrapper& operator=(const CFunctionWrapper&) = delete;

    // Calls the held object. An empty wrapper (default-made or moved from)
    // throws std::bad_function_call rather than crashing.
    void operator()() {
        if (!m_Impl) throw std::bad_function_call();
        m_Impl->Call();
    }

    explicit operator bool() const noexcept { return m_Impl != nullptr; }

  private:
    std::unique_ptr<Implbase> m_Impl;
};

}  // namespace Skelvane
