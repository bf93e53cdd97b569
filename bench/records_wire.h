// The records' wire form as the proxy and the dispatcher exchange them, and the benchmarks' data:
// shared by the Google Benchmark binary and the callgrind driver so that both measure the same.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/DisplayOutInfo.h>
#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>

#include "LightStateArray.h"

#include <cstdint>
#include <vector>

namespace quenvar_bench {

using ::aidl::vendor::zarvo::hardware::quenvar::DisplayOutInfo;
using ::aidl::vendor::zarvo::hardware::quenvar::LightState;

inline constexpr int kLightCount = 1000;
inline constexpr int kValuesPerLight = 8;

// (a) one DisplayOutInfo with a 16-byte text.
inline DisplayOutInfo sampleInfo() {
    return {0x01020304, "sixteen byte txt"};
}

// (b) 1000 LightState with 8 values each, all distinct.
inline std::vector<LightState> sampleLights() {
    std::vector<LightState> lights(kLightCount);
    for (int i = 0; i < kLightCount; ++i) {
        LightState& light = lights[static_cast<size_t>(i)];
        light.value0 = i;
        for (int v = 0; v < kValuesPerLight; ++v) light.values.push_back(i * 16 + v);
        light.value1 = -i;
        light.value2 = i * 3;
        light.value3 = i ^ 0x5a5a;
    }
    return lights;
}

// A single record travels behind the non-null marker (the DisplayOutInfo result).
inline binder_status_t writeInfo(AParcel* parcel, const DisplayOutInfo& info) {
    return ndk::AParcel_writeData(parcel, info);
}
inline binder_status_t readInfo(const AParcel* parcel, DisplayOutInfo* info) {
    return ndk::AParcel_readData(parcel, info);
}

// The LightState array of KXsetLight, written as the proxy writes it and read as the dispatcher
// reads it.
inline binder_status_t writeLights(AParcel* parcel, const std::vector<LightState>& lights) {
    return ::aidl::vendor::zarvo::hardware::quenvar::light_state_array::write(parcel, lights);
}
inline binder_status_t readLights(const AParcel* parcel, std::vector<LightState>* lights) {
    return ::aidl::vendor::zarvo::hardware::quenvar::light_state_array::read(parcel, lights);
}

}  // namespace quenvar_bench
