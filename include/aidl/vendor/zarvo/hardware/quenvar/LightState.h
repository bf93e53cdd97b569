#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace aidl::vendor::zarvo::hardware::quenvar {

/**
 * One light's state, the element of KXsetLight's array; the meaning of the values is the
 * service's.
 *
 * Wire form: int32 frame size (the whole frame in bytes, itself included), int32 value0, int32
 * array values (count, then the elements), int32 value1, value2, value3. A reader stops at the end
 * of the frame: fields the frame does not reach keep their previous values, unknown trailing
 * fields are skipped. In an array each element is preceded by the non-null marker int32 1.
 */
class LightState {
public:
    static const char* descriptor;

    int32_t value0 = 0;
    std::vector<int32_t> values;
    int32_t value1 = 0;
    int32_t value2 = 0;
    int32_t value3 = 0;

    /** Reads one frame at the parcel's position into this record, in place (no reset first). */
    binder_status_t readFromParcel(const AParcel* parcel);
    /** Writes this record's frame at the parcel's position. */
    binder_status_t writeToParcel(AParcel* parcel) const;

    bool operator==(const LightState&) const = default;
    auto operator<=>(const LightState&) const = default;

    /** Printed form: LightState{value0: 1, values: [2, 3], value1: 4, value2: 5, value3: 6} */
    std::string toString() const;
};

}  // namespace aidl::vendor::zarvo::hardware::quenvar

#pragma GCC visibility pop
