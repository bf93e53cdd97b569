// Driver for bench/instructions.sh: repeats one record workload ITERATIONS times so that
// callgrind's instruction counts at two iteration counts differ only by the workload.
//
//   records_driver lightstate ITERATIONS        1000-element LightState array, read in place
//   records_driver lightstate-fresh ITERATIONS  the same, read into a fresh vector each time
//   records_driver displayoutinfo ITERATIONS    one DisplayOutInfo behind its marker
//   records_driver int64s ITERATIONS            1000 int64 as one array, through ndk:: vectors
//   records_driver int64s-memcpy ITERATIONS     the same bytes copied there and back by memcpy
//
// Each iteration empties the parcel, writes, rewinds and reads back. Prints the records per
// iteration; exits non-zero if anything fails or the last read differs from what was written.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel_utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "records_wire.h"

using namespace ::quenvar_bench;

namespace {

int lights(long iterations, bool fresh) {
    const std::vector<LightState> sent = sampleLights();
    std::vector<LightState> received;
    ndk::ScopedAParcel parcel(AParcel_create());
    for (long i = 0; i < iterations; ++i) {
        AParcel_reset(parcel.get());
        if (writeLights(parcel.get(), sent) != STATUS_OK) return 1;
        AParcel_setDataPosition(parcel.get(), 0);
        if (fresh) {
            std::vector<LightState> into;
            if (readLights(parcel.get(), &into) != STATUS_OK) return 1;
            received = std::move(into);
        } else if (readLights(parcel.get(), &received) != STATUS_OK) {
            return 1;
        }
    }
    if (iterations > 0 && received != sent) return 1;
    std::printf("records per iteration: %d\n", kLightCount);
    return 0;
}

int info(long iterations) {
    const DisplayOutInfo sent = sampleInfo();
    DisplayOutInfo received;
    ndk::ScopedAParcel parcel(AParcel_create());
    for (long i = 0; i < iterations; ++i) {
        AParcel_reset(parcel.get());
        if (writeInfo(parcel.get(), sent) != STATUS_OK) return 1;
        AParcel_setDataPosition(parcel.get(), 0);
        if (readInfo(parcel.get(), &received) != STATUS_OK) return 1;
    }
    if (iterations > 0 && received != sent) return 1;
    std::printf("records per iteration: 1\n");
    return 0;
}

constexpr int kInt64Count = 1000;

int int64s(long iterations) {
    std::vector<int64_t> sent(kInt64Count);
    for (int i = 0; i < kInt64Count; ++i) sent[static_cast<size_t>(i)] = int64_t{i} * 0x100000001;
    std::vector<int64_t> received;
    ndk::ScopedAParcel parcel(AParcel_create());
    for (long i = 0; i < iterations; ++i) {
        AParcel_reset(parcel.get());
        if (ndk::AParcel_writeVector(parcel.get(), sent) != STATUS_OK) return 1;
        AParcel_setDataPosition(parcel.get(), 0);
        if (ndk::AParcel_readVector(parcel.get(), &received) != STATUS_OK) return 1;
    }
    if (iterations > 0 && received != sent) return 1;
    std::printf("elements per iteration: %d\n", kInt64Count);
    return 0;
}

// The floor for the workload above: its bytes into a buffer and back, nothing else.
int int64sMemcpy(long iterations) {
    std::vector<int64_t> sent(kInt64Count, 7);
    std::vector<int64_t> received(kInt64Count);
    std::vector<unsigned char> buffer(sizeof(int64_t) * kInt64Count);
    for (long i = 0; i < iterations; ++i) {
        std::memcpy(buffer.data(), sent.data(), buffer.size());
        asm volatile("" : : "r"(buffer.data()) : "memory");
        std::memcpy(received.data(), buffer.data(), buffer.size());
        asm volatile("" : : "r"(received.data()) : "memory");
    }
    if (iterations > 0 && received != sent) return 1;
    std::printf("elements per iteration: %d\n", kInt64Count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s lightstate|lightstate-fresh|displayoutinfo|int64s|int64s-memcpy "
                     "ITERATIONS\n",
                     argv[0]);
        return 2;
    }
    const long iterations = std::strtol(argv[2], nullptr, 10);
    if (std::strcmp(argv[1], "lightstate") == 0) return lights(iterations, false);
    if (std::strcmp(argv[1], "lightstate-fresh") == 0) return lights(iterations, true);
    if (std::strcmp(argv[1], "displayoutinfo") == 0) return info(iterations);
    if (std::strcmp(argv[1], "int64s") == 0) return int64s(iterations);
    if (std::strcmp(argv[1], "int64s-memcpy") == 0) return int64sMemcpy(iterations);
    std::fprintf(stderr, "unknown workload %s\n", argv[1]);
    return 2;
}
