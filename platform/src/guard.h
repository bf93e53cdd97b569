// Keeps C++ exceptions from crossing the C API: every exported function body runs inside one of
// these, so an allocation failure becomes a status (or a null object) instead of a terminate.
#pragma once

#include <android/binder_status.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace hostbinder {

template <typename Body>
binder_status_t guardStatus(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    } catch (...) {
        return STATUS_UNKNOWN_ERROR;
    }
}

template <typename Body>
auto guardPointer(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return nullptr;
    }
}

// Live-object counters behind the leak-check test hooks.
struct LiveCounter {
    std::atomic<int64_t> count{0};
    void up() { count.fetch_add(1, std::memory_order_relaxed); }
    void down() { count.fetch_sub(1, std::memory_order_relaxed); }
};
inline LiveCounter liveBinders;
inline LiveCounter liveParcels;
inline LiveCounter liveStatuses;

}  // namespace hostbinder
