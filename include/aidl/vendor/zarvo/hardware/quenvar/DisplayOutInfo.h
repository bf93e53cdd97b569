#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <compare>
#include <cstdint>
#include <string>

#pragma GCC visibility push(default)

namespace aidl::vendor::zarvo::hardware::quenvar {

/**
 * The record result of the query operations: a value and a text whose meaning is the service's.
 *
 * Wire form: int32 frame size (the whole frame in bytes, itself included), int32 value, string
 * text. A reader stops at the end of the frame, so older and newer revisions of the record read
 * each other: fields the frame does not reach keep their previous values, unknown trailing fields
 * are skipped.
 */
class DisplayOutInfo {
public:
    static const char* descriptor;

    int32_t value = 0;
    std::string text;

    /** Reads one frame at the parcel's position into this record, in place (no reset first). */
    binder_status_t readFromParcel(const AParcel* parcel);
    /** Writes this record's frame at the parcel's position. */
    binder_status_t writeToParcel(AParcel* parcel) const;

    bool operator==(const DisplayOutInfo&) const = default;
    auto operator<=>(const DisplayOutInfo&) const = default;

    /** Printed form: DisplayOutInfo{value: 7, text: "abc"} */
    std::string toString() const;
};

}  // namespace aidl::vendor::zarvo::hardware::quenvar

#pragma GCC visibility pop
