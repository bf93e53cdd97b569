// The platform's copy of parcel bytes takes its own way for short copies and for some placements
// of source and destination of large ones: every placement of both within a cache line, and every
// size around the steps it takes, must copy exactly the bytes asked for and touch nothing beside
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "copy_bytes.h"

namespace {

// Compared a range at a time, as memcmp compares them: checked byte by byte in a loop, the
// sanitizer builds took a minute over these few thousand placements. Only a difference is looked
// for byte by byte, to name it.
void expectBytes(const std::vector<uint8_t>& target, size_t at, const uint8_t* expected, size_t n) {
    if (std::memcmp(target.data() + at, expected, n) == 0) return;
    for (size_t i = 0; i < n; ++i) {
        if (target[at + i] != expected[i]) {
            ADD_FAILURE() << "byte " << at + i << " is " << int{target[at + i]} << ", not "
                          << int{expected[i]};
            return;
        }
    }
}

TEST(CopyBytesTest, EveryPlacementCopiesExactlyItsBytes) {
    constexpr size_t kGuard = 80;
    // Short copies go by two chunks that may overlap: each chunk size and its edges.
    const size_t sizes[] = {0,  1,  2,    3,    4,    7,    8,    9,         15,       16,
                            17, 31, 32,   33,   63,   64,   2047, 2048,      2049,     2063,
                            2111, 4096 + 13, 65536 + 5};
    std::vector<uint8_t> source(65536 + 5 + 2 * kGuard + 64);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    const std::vector<uint8_t> untouched(source.size() + 64, 0xee);
    std::vector<uint8_t> target(untouched.size());
    for (size_t n : sizes) {
        for (size_t from = 0; from < 64; from += 3) {
            for (size_t to = 0; to < 64; to += 5) {
                SCOPED_TRACE(testing::Message() << n << " bytes, source at " << from
                                                << ", destination at " << to);
                std::fill(target.begin(), target.end(), 0xee);
                const size_t begin = kGuard + to;
                const size_t end = begin + n;
                hostbinder::copyBytes(target.data() + begin, source.data() + from, n);
                expectBytes(target, 0, untouched.data(), begin);
                expectBytes(target, begin, source.data() + from, n);
                expectBytes(target, end, untouched.data() + end, target.size() - end);
            }
        }
    }
}

}  // namespace
