// failure.cpp: raising failures through the caller's hook.
#include "failure.hpp"

#include <atomic>

namespace kelmor {
namespace {

// Constant-initialised, so that the first failure of a process or of a thread finds it ready.
constinit std::atomic<RaiseHook> g_raise_hook{nullptr};

} // namespace

RaiseHook set_raise_hook(RaiseHook hook) noexcept {
    return g_raise_hook.exchange(hook, std::memory_order_acq_rel);
}

void raise_failure(Failure failure, std::source_location where) {
    failure.set_where(where);
    if (const RaiseHook hook = g_raise_hook.load(std::memory_order_acquire); hook != nullptr)
        hook(failure);
    // The exception object itself comes from the C++ runtime, which keeps an emergency
    // reserve for exceptions thrown when the heap is exhausted.
    throw std::move(failure);
}

} // namespace kelmor
