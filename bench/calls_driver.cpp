// Driver for bench/instructions.sh: repeats one call ITERATIONS times so that callgrind's
// instruction counts at two iteration counts differ only by the calls.
//
//   calls_driver brightness ITERATIONS         displaySetBrightness through the proxy
//   calls_driver brightness-direct ITERATIONS  the same as a direct virtual call on the service
//   calls_driver universal ITERATIONS          DisplayUniversal (16-byte text) through the proxy
//   calls_driver universal-direct ITERATIONS   the same as a direct virtual call on the service
//
// The proxy sits straight on the service's local binder. One call is made before the counted
// ones, so that what a first call sets up falls into both runs alike. Prints the calls per
// iteration and the heap operations of the counted calls (allocations, reallocations, frees);
// exits non-zero if a call fails or its result is wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calls_service.h"
#include "heap_counter.h"

using namespace ::quenvar_bench;

namespace {

// Opaque to the optimiser, so that the direct call stays a virtual call.
IDisplay* volatile target = nullptr;

int brightness(IDisplay* display, const BenchDisplay& service, long iterations) {
    target = display;
    DISPLAY_RET result = DISPLAY_RET::FAILURE;
    for (long i = 0; i <= iterations; ++i) {
        const int32_t value = static_cast<int32_t>(i);
        if (!target->displaySetBrightness(value, &result).isOk()) return 1;
        if (result != DISPLAY_RET::SUCCESS || service.brightness != value) return 1;
    }
    return 0;
}

int universal(IDisplay* display, long iterations) {
    target = display;
    const DISPLAY_DATA data = sampleData();
    DisplayOutInfo result;
    for (long i = 0; i <= iterations; ++i) {
        const int32_t command = static_cast<int32_t>(i);
        if (!target->DisplayUniversal(command, data, &result).isOk()) return 1;
        if (result.value != data.value + command || result.text != data.text) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s brightness|brightness-direct|universal|universal-direct "
                     "ITERATIONS\n",
                     argv[0]);
        return 2;
    }
    const long iterations = std::strtol(argv[2], nullptr, 10);
    CallRig rig;
    const HeapCounts before = heapCounts();
    int failed = 2;
    if (std::strcmp(argv[1], "brightness") == 0) {
        failed = brightness(rig.proxy.get(), *rig.service, iterations);
    } else if (std::strcmp(argv[1], "brightness-direct") == 0) {
        failed = brightness(rig.direct, *rig.service, iterations);
    } else if (std::strcmp(argv[1], "universal") == 0) {
        failed = universal(rig.proxy.get(), iterations);
    } else if (std::strcmp(argv[1], "universal-direct") == 0) {
        failed = universal(rig.direct, iterations);
    } else {
        std::fprintf(stderr, "unknown workload %s\n", argv[1]);
        return 2;
    }
    if (failed != 0) {
        if (failed == 1) std::fprintf(stderr, "%s: a call failed or answered wrongly\n", argv[1]);
        return failed;
    }
    const HeapCounts made = heapCounts() - before;
    std::printf("calls per iteration: 1\n");
    std::printf("heap operations: %ld %ld %ld\n", made.allocations, made.reallocations,
                made.frees);
    return 0;
}
