// The platform's copy of large parcel bytes takes its own way for some placements of source and
// destination: every placement of both within a cache line, and every size around the steps it
// takes, must copy exactly the bytes asked for and touch nothing beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "copy_bytes.h"

namespace {

TEST(CopyBytesTest, EveryPlacementCopiesExactlyItsBytes) {
    constexpr size_t kGuard = 80;
    const size_t sizes[] = {0,    1,    15,   16,   63,   64,          2047,
                            2048, 2049, 2063, 2111, 4096 + 13, 65536 + 5};
    std::vector<uint8_t> source(65536 + 5 + 2 * kGuard + 64);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    std::vector<uint8_t> target(source.size() + 64);
    for (size_t n : sizes) {
        for (size_t from = 0; from < 64; from += 3) {
            for (size_t to = 0; to < 64; to += 5) {
                SCOPED_TRACE(testing::Message() << n << " bytes, source at " << from
                                                << ", destination at " << to);
                std::fill(target.begin(), target.end(), 0xee);
                hostbinder::copyBytes(target.data() + kGuard + to, source.data() + from, n);
                for (size_t i = 0; i < target.size(); ++i) {
                    const bool inside = i >= kGuard + to && i < kGuard + to + n;
                    const uint8_t expected = inside ? source[from + (i - kGuard - to)] : 0xee;
                    if (target[i] != expected) {
                        ADD_FAILURE() << "byte " << i << " is " << int{target[i]} << ", not "
                                      << int{expected};
                        break;
                    }
                }
            }
        }
    }
}

}  // namespace
