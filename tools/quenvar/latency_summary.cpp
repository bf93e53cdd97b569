#include "latency_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quenvar::tool {

namespace {

size_t bucketOf(std::chrono::nanoseconds latency) {
    const double ns = static_cast<double>(latency.count());
    if (ns <= LatencySummary::kSmallestNs) return 0;
    const double index =
            std::floor(std::log(ns / LatencySummary::kSmallestNs) / std::log(LatencySummary::kGrowth));
    return std::min(static_cast<size_t>(index), LatencySummary::kBuckets - 1);
}

}  // namespace

void LatencySummary::add(std::chrono::nanoseconds latency) {
    latency = std::max(latency, std::chrono::nanoseconds(0));
    if (mCount == 0 || latency < mMin) mMin = latency;
    if (mCount == 0 || latency > mMax) mMax = latency;
    ++mCount;
    ++mBuckets[bucketOf(latency)];
}

std::chrono::nanoseconds LatencySummary::quantile(double q) const {
    if (mCount == 0) return std::chrono::nanoseconds(0);
    // Nearest rank: the smallest latency with at least q of the round trips at or below it.
    const auto rank = std::max<uint64_t>(
            1, static_cast<uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(mCount))));
    // The first and last ranks are the ends, which are known exactly.
    if (rank == 1) return mMin;
    if (rank >= mCount) return mMax;
    uint64_t seen = 0;
    size_t bucket = 0;
    for (; bucket < kBuckets; ++bucket) {
        seen += mBuckets[bucket];
        if (seen >= rank) break;
    }
    // The bucket's geometric middle, kept within what was seen.
    const double middle = kSmallestNs * std::pow(kGrowth, static_cast<double>(bucket) + 0.5);
    const auto value = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(middle)));
    return std::clamp(value, mMin, mMax);
}

std::string LatencySummary::text() const {
    if (mCount == 0) return "no round trips";
    auto ms = [](std::chrono::nanoseconds value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(value.count()) / 1e6);
        return std::string(buffer);
    };
    return "min " + ms(mMin) + " median " + ms(quantile(0.5)) + " p99 " + ms(quantile(0.99)) +
           " max " + ms(mMax) + " ms";
}

}  // namespace quenvar::tool
