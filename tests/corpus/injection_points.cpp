#include "injection_points.h"

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace injection {
namespace {

struct State {
    int64_t failAt = 0;
    binder_status_t status = STATUS_OK;
    bool fired = false;
    int depth = 0;  // transactions in progress on this thread
    std::vector<Point> passed;
};
thread_local State state;

bool& countingAllocations();

// True when this point is the one to fail.
bool failHere(const char* function) {
    // The record of the points is the test's own allocation, not the call's.
    const bool counting = countingAllocations();
    countingAllocations() = false;
    state.passed.push_back(Point{function, state.depth > 0});
    countingAllocations() = counting;
    if (static_cast<int64_t>(state.passed.size()) != state.failAt) return false;
    state.fired = true;
    return true;
}

template <typename Function>
Function next(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<Function>(symbol);
}

// Touched from inside operator new, so it may hold nothing that allocates.
struct AllocationState {
    static constexpr int kMaxRecorded = 4096;
    bool counting = false;
    bool alsoInLibrary = false;
    bool fired = false;
    int64_t failAt = 0;
    int64_t passed = 0;
    bool serviceSide[kMaxRecorded];
};
thread_local AllocationState allocations;

bool& countingAllocations() { return allocations.counting; }

// Allocations count inside the platform calls the library makes, on either side. The code around
// them is not the call's: the caller building its arguments or printing its result, and the
// service object's own work, which runs inside the transaction but outside any nested call.
thread_local int platformCallsInProgress = 0;

struct InPlatformCall {
    InPlatformCall() { ++platformCallsInProgress; }
    ~InPlatformCall() { --platformCallsInProgress; }
};

bool failThisAllocation() {
    if (!allocations.counting) return false;
    const bool inLibrary = allocations.alsoInLibrary && state.depth == 0;
    if (platformCallsInProgress <= state.depth && !inLibrary) return false;
    const int64_t index = allocations.passed++;
    if (index < AllocationState::kMaxRecorded) allocations.serviceSide[index] = state.depth > 0;
    if (index + 1 != allocations.failAt) return false;
    allocations.fired = true;
    return true;
}

}  // namespace

void armAllocation(int64_t failAt) {
    allocations.counting = true;
    allocations.alsoInLibrary = false;
    allocations.fired = false;
    allocations.failAt = failAt;
    allocations.passed = 0;
}

void armAllocationAlsoInLibrary(int64_t failAt) {
    armAllocation(failAt);
    allocations.alsoInLibrary = true;
}

void stopCountingAllocations() { allocations.counting = false; }

std::vector<bool> allocationsPassed() {
    const bool wasCounting = allocations.counting;
    allocations.counting = false;
    const int64_t recorded = std::min<int64_t>(allocations.passed, AllocationState::kMaxRecorded);
    std::vector<bool> sides(allocations.serviceSide, allocations.serviceSide + recorded);
    allocations.counting = wasCounting;
    return sides;
}

bool allocationFired() { return allocations.fired; }

void arm(int64_t failAt, binder_status_t status) {
    state.failAt = failAt;
    state.status = status;
    state.fired = false;
    state.passed.clear();
}

const std::vector<Point>& pointsPassed() { return state.passed; }
bool fired() { return state.fired; }

}  // namespace injection

// Each point forwards to the platform's function of the same name unless it is chosen to fail.
#define INJECTION_POINT(name, params, args)                                           \
    extern "C" binder_status_t name params {                                          \
        if (injection::failHere(#name)) return injection::state.status;               \
        static const auto platform = injection::next<decltype(&name)>(#name);         \
        injection::InPlatformCall inside;                                             \
        return platform args;                                                         \
    }

INJECTION_POINT(AIBinder_prepareTransaction, (AIBinder * binder, AParcel** in), (binder, in))
// A frame's size item is written over its placeholder inside the data, where a write needs no
// memory and cannot fail; the frame ignores that write's result by design, so it is no point.
extern "C" binder_status_t AParcel_writeInt32(AParcel* parcel, int32_t value) {
    static const auto platform =
            injection::next<decltype(&AParcel_writeInt32)>("AParcel_writeInt32");
    const bool inPlace = AParcel_getDataPosition(parcel) + 4 <= AParcel_getDataSize(parcel);
    if (!inPlace && injection::failHere("AParcel_writeInt32")) return injection::state.status;
    injection::InPlatformCall inside;
    return platform(parcel, value);
}
INJECTION_POINT(AParcel_readInt32, (const AParcel* parcel, int32_t* value), (parcel, value))
INJECTION_POINT(AParcel_writeString, (AParcel * parcel, const char* string, int32_t length),
                (parcel, string, length))
INJECTION_POINT(AParcel_readString,
                (const AParcel* parcel, void* stringData, AParcel_stringAllocator allocator),
                (parcel, stringData, allocator))
INJECTION_POINT(AParcel_writeInt32Array, (AParcel * parcel, const int32_t* array, int32_t length),
                (parcel, array, length))
INJECTION_POINT(AParcel_readInt32Array,
                (const AParcel* parcel, void* arrayData, AParcel_int32ArrayAllocator allocator),
                (parcel, arrayData, allocator))
INJECTION_POINT(AParcel_writeParcelableArray,
                (AParcel * parcel, const void* arrayData, int32_t length,
                 AParcel_writeParcelableElement elementWriter),
                (parcel, arrayData, length, elementWriter))
INJECTION_POINT(AParcel_readParcelableArray,
                (const AParcel* parcel, void* arrayData,
                 AParcel_parcelableArrayAllocator allocator,
                 AParcel_readParcelableElement elementReader),
                (parcel, arrayData, allocator, elementReader))
namespace injection {
namespace {
std::atomic<bool> copiesRefused{false};
}  // namespace
void refuseCopies(bool refuse) { copiesRefused = refuse; }
}  // namespace injection

extern "C" binder_status_t AParcel_marshal(const AParcel* parcel, uint8_t* buffer, size_t start,
                                           size_t len) {
    static const auto platform = injection::next<decltype(&AParcel_marshal)>("AParcel_marshal");
    if (injection::copiesRefused) return STATUS_INVALID_OPERATION;
    injection::InPlatformCall inside;
    return platform(parcel, buffer, start, len);
}

INJECTION_POINT(AParcel_writeStatusHeader, (AParcel * parcel, const AStatus* status),
                (parcel, status))
INJECTION_POINT(AParcel_readStatusHeader, (const AParcel* parcel, AStatus** status),
                (parcel, status))

// The transaction is a point too, and it marks what runs inside it as the service's side. Its
// request belongs to the platform once it is called, so a failure here still releases it.
extern "C" binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code,
                                             AParcel** in, AParcel** out, binder_flags_t flags) {
    static const auto platform = injection::next<decltype(&AIBinder_transact)>("AIBinder_transact");
    if (injection::failHere("AIBinder_transact")) {
        if (in != nullptr) {
            AParcel_delete(*in);
            *in = nullptr;
        }
        if (out != nullptr) *out = nullptr;
        return injection::state.status;
    }
    ++injection::state.depth;
    injection::InPlatformCall inside;
    binder_status_t status = platform(binder, code, in, out, flags);
    --injection::state.depth;
    return status;
}

// Every allocation of the program goes through here; while counting, the chosen one fails as an
// exhausted heap would.
void* operator new(std::size_t size) {
    if (injection::failThisAllocation()) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
