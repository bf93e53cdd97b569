// Latencies of repeated round trips, summarised as ping does: count, min, median, p99, max. The
// quantiles come from a histogram of 1 % wide buckets, so a run of any length takes the same
// few kilobytes; min and max are exact, and a quantile never lies outside them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace quenvar::tool {

class LatencySummary {
public:
    void add(std::chrono::nanoseconds latency);

    uint64_t count() const { return mCount; }
    std::chrono::nanoseconds min() const { return mMin; }
    std::chrono::nanoseconds max() const { return mMax; }
    /** The latency below which the fraction q (0 to 1) of the round trips lie, by nearest rank,
     * within 1 %; 0 when nothing was added. */
    std::chrono::nanoseconds quantile(double q) const;

    /** "min 0.041 median 0.052 p99 0.120 max 0.300 ms", or "no round trips". */
    std::string text() const;

    /** Bucket i holds latencies from kSmallest * kGrowth^i up to the next. */
    static constexpr double kSmallestNs = 100.0;
    static constexpr double kGrowth = 1.01;
    /** 100 ns to beyond 1000 s; the last bucket also takes anything longer. */
    static constexpr size_t kBuckets = 2320;

private:
    std::array<uint64_t, kBuckets> mBuckets{};
    uint64_t mCount = 0;
    std::chrono::nanoseconds mMin{0};
    std::chrono::nanoseconds mMax{0};
};

}  // namespace quenvar::tool
