// Copies of parcel and frame bytes, the large ones a call makes in user space.
//
// On AMD Zen processors the C library's memcpy (as Debian 12 ships it) moves blocks from a few
// KiB up to a few hundred KiB with `rep movsb`, which runs 15 to 60 times slower when the
// destination lies 1 to 31 bytes past the source within a 64-byte line: a 64 KiB text took 22 µs
// instead of 1.4 µs, for no reason but where the heap had put the two buffers. Such a copy goes
// here in 64-byte steps to a destination aligned to 16 bytes instead, which on the same machine
// runs within a tenth or two of the C library's good case at every alignment; every other copy
// stays the C library's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hostbinder {

// Below this the C library copies with vector moves at any alignment.
constexpr size_t kStepCopyFrom = 2048;

// A copy of kStepCopyFrom bytes or more.
[[gnu::noinline]] inline void copyLargeBytes(uint8_t* to, const uint8_t* from, size_t n) noexcept {
    const uintptr_t ahead =
            (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 63;
    if (ahead == 0 || ahead >= 32) {
        std::memcpy(to, from, n);
        return;
    }
    // The first 16 bytes cover the way to an aligned destination; the steps start there, and the
    // last copy takes what is left of the final step.
    const size_t head = (0 - reinterpret_cast<uintptr_t>(to)) & 15;
    std::memcpy(to, from, 16);
    to += head;
    from += head;
    n -= head;
    for (; n >= 64; to += 64, from += 64, n -= 64) std::memcpy(to, from, 64);
    std::memcpy(to, from, n);
}

// Up to 32 bytes (a short text, a token) as two copies of a fixed size that may overlap, each a
// load and a store: a call to the C library's copy costs more than the copy.
template <size_t kChunk>
[[gnu::always_inline]] inline void copyTwoChunks(uint8_t* to, const uint8_t* from, size_t n) {
    struct Chunk {
        uint8_t bytes[kChunk];
    };
    Chunk first, last;
    std::memcpy(&first, from, kChunk);
    std::memcpy(&last, from + n - kChunk, kChunk);
    std::memcpy(to, &first, kChunk);
    std::memcpy(to + n - kChunk, &last, kChunk);
}

// memcpy(to, from, n): the ranges do not overlap. Nothing is copied, and neither pointer is
// looked at, for n == 0 (either may then be null). Inline in every caller, as cheap as the plain
// copy it stands for: most copies are small.
[[gnu::always_inline]] inline void copyBytes(void* to, const void* from, size_t n) noexcept {
    auto* target = static_cast<uint8_t*>(to);
    const auto* source = static_cast<const uint8_t*>(from);
    if (n > 32) {
        if (n >= kStepCopyFrom) {
            copyLargeBytes(target, source, n);
        } else {
            std::memcpy(target, source, n);
        }
    } else if (n >= 16) {
        copyTwoChunks<16>(target, source, n);
    } else if (n >= 8) {
        copyTwoChunks<8>(target, source, n);
    } else if (n >= 4) {
        copyTwoChunks<4>(target, source, n);
    } else if (n > 0) {
        target[0] = source[0];
        target[n / 2] = source[n / 2];
        target[n - 1] = source[n - 1];
    }
}

}  // namespace hostbinder
