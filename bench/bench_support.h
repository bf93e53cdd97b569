// Shared by the Google Benchmark programs: which runs failed, and the main that runs the
// registered benchmarks through a program's own reporter.
#pragma once

#include <benchmark/benchmark.h>

namespace quenvar_bench {

// Google Benchmark renamed how a run reports its failure; either form is read.
template <typename Run>
bool failed(const Run& run) {
    if constexpr (requires { run.error_occurred; }) {
        return run.error_occurred;
    } else {
        return static_cast<bool>(run.skipped);  // Google Benchmark 1.8 and later
    }
}

// Runs every registered benchmark with a Reporter and returns the process's exit code.
template <typename Reporter>
int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace quenvar_bench
