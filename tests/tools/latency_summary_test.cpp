// The latency summary of quenvar ping: exact ends, quantiles by nearest rank within 1 %.
#include "latency_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace quenvar::tool {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The tolerance is 1 % of the wanted value, so 500 µs may be off by 5 µs.
void expectNear(nanoseconds got, nanoseconds want) {
    EXPECT_LE(std::abs(static_cast<double>(got.count() - want.count())),
              0.01 * static_cast<double>(want.count()))
            << got.count() << " ns, expected about " << want.count() << " ns";
}

TEST(LatencySummary, QuantilesByNearestRankWithinOnePercent) {
    LatencySummary summary;
    EXPECT_EQ(summary.text(), "no round trips");
    // An empty summary answers zero instead of failing.
    EXPECT_EQ(summary.quantile(0.5), nanoseconds(0));
    // 1 to 1000 µs, added out of order.
    for (int i = 1000; i >= 1; --i) summary.add(microseconds((i * 7919) % 1000 + 1));
    // 7919 shares no factor with 1000, so the loop adds each value from 1 to 1000 once. Rank and
    // value in µs therefore coincide: the median is 500 and the 99th percentile 990.
    EXPECT_EQ(summary.count(), 1000u);
    EXPECT_EQ(summary.min(), microseconds(1));
    EXPECT_EQ(summary.max(), microseconds(1000));
    expectNear(summary.quantile(0.5), microseconds(500));
    expectNear(summary.quantile(0.99), microseconds(990));
    expectNear(summary.quantile(0.0), microseconds(1));
    EXPECT_EQ(summary.quantile(1.0), microseconds(1000)) << "the last rank is the largest";
}

TEST(LatencySummary, OneValueIsEveryQuantileAndTheTextIsInMilliseconds) {
    // Compared exactly, without the 1 % allowance, from zero up to more than an hour.
    for (nanoseconds value : {nanoseconds(0), nanoseconds(37), nanoseconds(microseconds(41)),
                              nanoseconds(seconds(5000))}) {
        SCOPED_TRACE(value.count());
        LatencySummary summary;
        summary.add(value);
        EXPECT_EQ(summary.quantile(0.5), value);
        EXPECT_EQ(summary.quantile(0.99), value);
    }
    LatencySummary summary;
    summary.add(microseconds(41));
    summary.add(microseconds(52));
    summary.add(microseconds(300));
    // With three values the median is rank 2, as 1.5 rounds up, and p99 is rank 3, as 2.97 does,
    // so p99 equals the maximum.
    EXPECT_EQ(summary.text(), "min 0.041 median 0.052 p99 0.300 max 0.300 ms");
    // A clock that stepped back counts as no time rather than a huge one.
    summary.add(nanoseconds(-5));
    EXPECT_EQ(summary.min(), nanoseconds(0));
}

}  // namespace
}  // namespace quenvar::tool
