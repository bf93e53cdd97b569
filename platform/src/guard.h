// Keeps C++ exceptions from crossing the C API: every exported function body runs inside one of
// these, so an allocation failure becomes a status (or a null object) instead of a terminate.
#pragma once

#include <android/binder_status.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

struct AParcel;

namespace hostbinder {

// Inline in every C function: it costs nothing on the way through, and left to the compiler it
// becomes a call on some of the hottest paths.
template <typename Body>
[[gnu::always_inline]] inline binder_status_t guardStatus(Body&& body) noexcept {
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

// Live-object counters behind the leak-check test hooks. A parcel is made and freed on every
// call on both sides, so one shared count would be a cache line every calling thread writes:
// each thread counts in a slot of its own, and a read sums them all. A slot outlives its thread
// (a thread may exit holding objects, or free what another made) and is handed to the next
// thread that needs one, so slots number at most the threads alive at once.
enum class Live : int { Binders, Parcels, Statuses };
constexpr int kLiveKinds = 3;

// Most emptied parcels a slot keeps for reuse (parcel.cpp): a call needs two at once (request
// and reply), a nested call two more.
constexpr int kSlotKeptParcels = 4;

struct alignas(64) LiveSlot {
    // Written only by the thread that holds the slot; atomic so that a read may sum it meanwhile.
    std::atomic<int64_t> counts[kLiveKinds] = {};
    // The slot's kept parcels, used only by the thread that holds it and passed on with the slot.
    // They stay counted in counts[Parcels] while kept and a read subtracts keptCount, so that
    // keeping a parcel and taking it again change no count but this one.
    std::atomic<int32_t> keptCount{0};
    AParcel* kept[kSlotKeptParcels] = {};
    // The memory of the last large parcel let go (parcel_internal.h, kKeptLargeCapacity), for
    // the next buffer that grows as far; used as the kept parcels are.
    void* largeData = nullptr;
    size_t largeCapacity = 0;
    LiveSlot* next = nullptr;
    bool held = false;
};

// The calling thread's slot, or null where none can be had (no memory, or the thread is past
// its own exit steps): such changes go to the shared count below instead.
LiveSlot* claimLiveSlot() noexcept;
int64_t liveTotal(Live kind) noexcept;
inline std::atomic<int64_t> liveUnslotted[kLiveKinds] = {};
// Static TLS, constant-initialised: reaching it is one load, with no initialisation check.
[[gnu::tls_model("initial-exec")]] inline thread_local LiveSlot* tLiveSlot = nullptr;

template <Live kKind>
struct LiveCounter {
    static void add(int64_t delta) noexcept {
        constexpr int index = static_cast<int>(kKind);
        LiveSlot* slot = tLiveSlot;
        if (slot == nullptr) [[unlikely]] slot = claimLiveSlot();
        if (slot != nullptr) [[likely]] {
            std::atomic<int64_t>& count = slot->counts[index];
            count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
        } else {
            liveUnslotted[index].fetch_add(delta, std::memory_order_relaxed);
        }
    }
    void up() noexcept { add(1); }
    void down() noexcept { add(-1); }
    int64_t total() const noexcept { return liveTotal(kKind); }
};
inline LiveCounter<Live::Binders> liveBinders;
inline LiveCounter<Live::Parcels> liveParcels;
inline LiveCounter<Live::Statuses> liveStatuses;

}  // namespace hostbinder
