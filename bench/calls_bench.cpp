// One in-process call through the client proxy on a local binder, beside a direct virtual call on
// the service object in the same run:
//   (a) displaySetBrightness: one int32 in, one DISPLAY_RET out;
//   (b) DisplayUniversal: an int32 and a DISPLAY_DATA with a 16-byte text in, a DisplayOutInfo
//       with the same text out.
// Every row shows ns/call and the heap allocations per call (global operator new and malloc,
// both counted here); proxy rows also x_direct, their time over the direct row's. A summary
// follows the table. For a stable figure count instructions with bench/instructions.sh.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "calls_service.h"
#include "heap_counter.h"

namespace {

using namespace ::quenvar_bench;

constexpr int kCountedCalls = 1000;

// Heap allocations per call of `call`, over kCountedCalls calls made after the timed ones (so
// that whatever a first call sets up is not counted).
template <typename Call>
double allocationsPerCall(Call&& call) {
    const HeapCounts before = heapCounts();
    for (int i = 0; i < kCountedCalls; ++i) call(i);
    const HeapCounts made = heapCounts() - before;
    return static_cast<double>(made.allocations + made.reallocations) / kCountedCalls;
}

template <typename Call>
void runCalls(benchmark::State& state, Call&& call) {
    int32_t i = 0;
    for (auto _ : state) {
        if (!call(i++)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    state.counters["allocs/call"] = allocationsPerCall(call);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// (a) -------------------------------------------------------------------------------------------

void brightness(benchmark::State& state, bool throughProxy) {
    CallRig rig;
    IDisplay* target = throughProxy ? rig.proxy.get() : rig.direct;
    DISPLAY_RET result = DISPLAY_RET::FAILURE;
    runCalls(state, [&](int32_t value) {
        benchmark::DoNotOptimize(target);  // no devirtualising the direct call
        const bool ok = target->displaySetBrightness(value, &result).isOk();
        benchmark::DoNotOptimize(result);
        return ok && rig.service->brightness == value;
    });
}

void Brightness_direct(benchmark::State& state) {
    brightness(state, false);
}
void Brightness_proxy(benchmark::State& state) {
    brightness(state, true);
}

// (b) -------------------------------------------------------------------------------------------

void universal(benchmark::State& state, bool throughProxy) {
    CallRig rig;
    IDisplay* target = throughProxy ? rig.proxy.get() : rig.direct;
    const DISPLAY_DATA data = sampleData();
    DisplayOutInfo result;
    runCalls(state, [&](int32_t command) {
        benchmark::DoNotOptimize(target);
        const bool ok = target->DisplayUniversal(command, data, &result).isOk();
        benchmark::DoNotOptimize(result);
        return ok && result.value == data.value + command && result.text == data.text;
    });
}

void Universal_direct(benchmark::State& state) {
    universal(state, false);
}
void Universal_proxy(benchmark::State& state) {
    universal(state, true);
}

// Reporting ---------------------------------------------------------------------------------------

// The console table with ns/call and, for proxy rows, x_direct; then a summary. A row's group is
// its name up to the first '_'; the group's direct row runs first.
class CallReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, so that the table stays readable in a file or a pipe.
    CallReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown = runs;
        for (Run& run : shown) {
            if (run.run_type != Run::RT_Iteration || failed(run)) continue;
            const double ns = run.GetAdjustedRealTime() /
                              benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            const double allocs = run.counters["allocs/call"].value;
            const std::string name = run.run_name.function_name;
            const std::string group = name.substr(0, name.find('_'));
            run.counters["ns/call"] = ns;
            if (name.ends_with("_direct")) {
                direct[group] = {ns, allocs};
                run.counters["x_direct"] = 1;  // same columns on every row: one table
                continue;
            }
            const auto baseline = direct.find(group);
            if (baseline == direct.end()) continue;
            run.counters["x_direct"] = ns / baseline->second.ns;
            summary.push_back({group, {ns, allocs}, baseline->second});
        }
        ConsoleReporter::ReportRuns(shown);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-12s %12s %12s %8s %14s %14s\n", "call", "proxy ns", "direct ns", "ratio",
                    "proxy allocs", "direct allocs");
        for (const Line& line : summary) {
            std::printf("%-12s %12.1f %12.1f %7.1fx %14.2f %14.2f\n", line.group.c_str(),
                        line.proxy.ns, line.direct.ns, line.proxy.ns / line.direct.ns,
                        line.proxy.allocs, line.direct.allocs);
        }
        std::printf("(allocs: heap allocations per call, operator new and malloc)\n");
        std::fflush(stdout);
    }

  private:
    struct Figures {
        double ns;
        double allocs;
    };
    struct Line {
        std::string group;
        Figures proxy;
        Figures direct;
    };
    std::map<std::string, Figures> direct;
    std::vector<Line> summary;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Brightness_direct", Brightness_direct);
    benchmark::RegisterBenchmark("Brightness_proxy", Brightness_proxy);
    benchmark::RegisterBenchmark("Universal_direct", Universal_direct);
    benchmark::RegisterBenchmark("Universal_proxy", Universal_proxy);
    return quenvar_bench::runBenchmarks<CallReporter>(argc, argv);
}
