// Writing and reading back the records through a parcel, beside a memcpy of the same wire bytes
// (copied in and copied back out, as the record is written and read back) in the same run:
//   (a) one DisplayOutInfo with a 16-byte text, behind its non-null marker;
//   (b) the KXsetLight array of 1000 LightState with 8 values each, read back into the same
//       vector (in place) and into a fresh vector every time (as the dispatcher does).
// Every row shows ns/record; the parcel rows also x_memcpy, their time over the memcpy row's of
// the same data. A summary follows the table. Time is noisy on shared machines: for a stable
// figure count instructions with bench/instructions.sh.
#include <benchmark/benchmark.h>

#include <android/binder_auto_utils.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "records_wire.h"

namespace {

using namespace ::quenvar_bench;

// Wire bytes of what `write` puts into a parcel.
template <typename Write>
size_t wireBytes(Write write) {
    ndk::ScopedAParcel parcel(AParcel_create());
    write(parcel.get());
    return static_cast<size_t>(AParcel_getDataSize(parcel.get()));
}

void finish(benchmark::State& state, double recordsPerIteration, size_t bytesPerIteration) {
    state.counters["records"] = recordsPerIteration;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * recordsPerIteration));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
}

void memcpyBaseline(benchmark::State& state, size_t bytes, double records) {
    std::vector<uint8_t> source(bytes, 0x5a), wire(bytes), back(bytes);
    benchmark::DoNotOptimize(source.data());
    benchmark::DoNotOptimize(wire.data());
    benchmark::DoNotOptimize(back.data());
    for (auto _ : state) {
        std::memcpy(wire.data(), source.data(), bytes);
        benchmark::ClobberMemory();
        std::memcpy(back.data(), wire.data(), bytes);
        benchmark::ClobberMemory();
    }
    finish(state, records, bytes);
}

// (a) -------------------------------------------------------------------------------------------

void DisplayOutInfo_memcpy(benchmark::State& state) {
    memcpyBaseline(state, wireBytes([](AParcel* p) { writeInfo(p, sampleInfo()); }), 1);
}

void DisplayOutInfo_parcel(benchmark::State& state) {
    const DisplayOutInfo sent = sampleInfo();
    DisplayOutInfo received;
    ndk::ScopedAParcel parcel(AParcel_create());
    for (auto _ : state) {
        AParcel_reset(parcel.get());
        if (writeInfo(parcel.get(), sent) != STATUS_OK) state.SkipWithError("write failed");
        AParcel_setDataPosition(parcel.get(), 0);
        if (readInfo(parcel.get(), &received) != STATUS_OK) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(received);
    }
    if (received != sent) state.SkipWithError("read back differs");
    finish(state, 1, static_cast<size_t>(AParcel_getDataSize(parcel.get())));
}

// (b) -------------------------------------------------------------------------------------------

void LightStateArray_memcpy(benchmark::State& state) {
    const std::vector<LightState> lights = sampleLights();
    memcpyBaseline(state, wireBytes([&](AParcel* p) { writeLights(p, lights); }), kLightCount);
}

template <bool kFreshVector>
void lightStateArray(benchmark::State& state) {
    const std::vector<LightState> sent = sampleLights();
    std::vector<LightState> received;
    ndk::ScopedAParcel parcel(AParcel_create());
    for (auto _ : state) {
        AParcel_reset(parcel.get());
        if (writeLights(parcel.get(), sent) != STATUS_OK) state.SkipWithError("write failed");
        AParcel_setDataPosition(parcel.get(), 0);
        if constexpr (kFreshVector) {
            std::vector<LightState> fresh;
            if (readLights(parcel.get(), &fresh) != STATUS_OK) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(fresh.data());
            received = std::move(fresh);
        } else {
            if (readLights(parcel.get(), &received) != STATUS_OK) {
                state.SkipWithError("read failed");
            }
            benchmark::DoNotOptimize(received.data());
        }
    }
    if (received != sent) state.SkipWithError("read back differs");
    finish(state, kLightCount, static_cast<size_t>(AParcel_getDataSize(parcel.get())));
}

void LightStateArray_parcel(benchmark::State& state) {
    lightStateArray<false>(state);
}
void LightStateArray_parcel_fresh(benchmark::State& state) {
    lightStateArray<true>(state);
}

// Reporting ---------------------------------------------------------------------------------------

// The console table with ns/record and, for parcel rows, x_memcpy; then a summary. A row's group
// is its name up to the first '_'; the group's memcpy row runs first.
class RecordReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, so that the table stays readable in a file or a pipe.
    RecordReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown = runs;
        for (Run& run : shown) {
            if (run.run_type != Run::RT_Iteration || failed(run)) continue;
            const auto records = run.counters.find("records");
            if (records == run.counters.end() || records->second.value <= 0) continue;
            const double ns = run.GetAdjustedRealTime() /
                              benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9 /
                              records->second.value;
            const std::string name = run.run_name.function_name;
            const std::string group = name.substr(0, name.find('_'));
            run.counters["ns/record"] = ns;
            if (name.ends_with("_memcpy")) {
                memcpyNs[group] = ns;
                run.counters["x_memcpy"] = 1;  // same columns on every row: one table
                continue;
            }
            const auto baseline = memcpyNs.find(group);
            if (baseline == memcpyNs.end()) continue;
            run.counters["x_memcpy"] = ns / baseline->second;
            summary.push_back({name, ns, baseline->second});
        }
        ConsoleReporter::ReportRuns(shown);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-30s %12s %14s %10s\n", "record", "ns/record", "memcpy ns/rec", "ratio");
        for (const Line& line : summary) {
            std::printf("%-30s %12.2f %14.2f %9.1fx\n", line.name.c_str(), line.ns, line.memcpyNs,
                        line.ns / line.memcpyNs);
        }
        std::fflush(stdout);
    }

  private:
    struct Line {
        std::string name;
        double ns;
        double memcpyNs;
    };
    std::map<std::string, double> memcpyNs;
    std::vector<Line> summary;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("DisplayOutInfo_memcpy", DisplayOutInfo_memcpy);
    benchmark::RegisterBenchmark("DisplayOutInfo_parcel", DisplayOutInfo_parcel);
    benchmark::RegisterBenchmark("LightStateArray_memcpy", LightStateArray_memcpy);
    benchmark::RegisterBenchmark("LightStateArray_parcel", LightStateArray_parcel);
    benchmark::RegisterBenchmark("LightStateArray_parcel_fresh", LightStateArray_parcel_fresh);
    return quenvar_bench::runBenchmarks<RecordReporter>(argc, argv);
}
