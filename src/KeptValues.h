// The dispatcher's inputs that lend their memory from one call to the next. A fresh vector of a
// thousand records is a thousand and one allocations, and as many frees, on every call; a fresh
// text of half a MiB is an allocation and a fill of zeros that the read then overwrites. Instead a
// few values are kept between calls, each only while it holds at most kMaxKeptBytes (keptBytes()
// tells), and every call still reads into what is, to it, a fresh value.
//
// Internal to the library.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace aidl::vendor::zarvo::hardware::quenvar::kept {

inline size_t keptBytes(const std::vector<LightState>& array) {
    size_t bytes = array.capacity() * sizeof(LightState);
    for (const LightState& state : array) bytes += state.values.capacity() * sizeof(int32_t);
    return bytes;
}
inline size_t keptBytes(const std::string& text) { return text.capacity(); }

template <typename T, size_t kSlots, size_t kMaxKeptBytes>
class KeptValues {
public:
    constexpr KeptValues() = default;
    ~KeptValues() {
        for (Slot& slot : mSlots) delete slot.value.load(std::memory_order_acquire);
    }

    T* take() {
        for (Slot& slot : mSlots) {
            if (slot.value.load(std::memory_order_relaxed) == nullptr) continue;
            if (T* value = slot.value.exchange(nullptr, std::memory_order_acquire)) return value;
        }
        return new T();
    }

    void give(T* value) noexcept {
        if (keptBytes(*value) <= kMaxKeptBytes) {
            for (Slot& slot : mSlots) {
                T* empty = nullptr;
                if (slot.value.compare_exchange_strong(empty, value, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
                    return;
                }
            }
        }
        delete value;
    }

private:
    // A line each: threads taking and giving back different values do not share one.
    struct alignas(64) Slot {
        std::atomic<T*> value{nullptr};
    };
    std::array<Slot, kSlots> mSlots{};
};

}  // namespace aidl::vendor::zarvo::hardware::quenvar::kept
