// What the record tests share: each record's fields by index, frames written by hand as a writer
// of another revision would write them, and the light array as the proxy writes it and the
// dispatcher reads it.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_DATA.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DisplayOutInfo.h>
#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>
#include <android/binder_parcel.h>
#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "LightStateArray.h"
#include "test_util.h"

namespace quenvar_test::records {

using namespace ::aidl::vendor::zarvo::hardware::quenvar;

inline constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
// Written right after a frame: it reads back only if the reader ended exactly at the frame's end.
inline constexpr int32_t kSentinel = 0x5e4f1a2b;

// ---------------------------------------------------------------------------------------------
// Each record's fields by index, so that one test covers the three records, and a hand-written
// writer of an older (fewer fields) or newer (more fields) revision.

template <typename R>
struct TextRecordTraits {
    static constexpr int kFields = 2;
    static R sample() { return {0x01020304, "sixteen byte txt"}; }
    static R previous() { return {-5, "a previous text, longer than the sample's"}; }
    static binder_status_t writeField(AParcel* parcel, const R& record, int field) {
        return field == 0 ? AParcel_writeInt32(parcel, record.value)
                          : writeText(parcel, record.text);
    }
    static void copyField(R& to, const R& from, int field) {
        if (field == 0)
            to.value = from.value;
        else
            to.text = from.text;
    }
};

template <typename R>
struct Traits;
template <>
struct Traits<DISPLAY_DATA> : TextRecordTraits<DISPLAY_DATA> {};
template <>
struct Traits<DisplayOutInfo> : TextRecordTraits<DisplayOutInfo> {};
template <>
struct Traits<LightState> {
    static constexpr int kFields = 5;
    static LightState sample() { return {10, {1, 2, 3, 4}, 11, 12, 13}; }
    // Six values, so that reading the sample's four shows the array cut in place.
    static LightState previous() { return {-1, {9, 9, 9, 9, 9, 9}, -2, -3, -4}; }
    static binder_status_t writeField(AParcel* parcel, const LightState& record, int field) {
        switch (field) {
            case 0:
                return AParcel_writeInt32(parcel, record.value0);
            case 1:
                return AParcel_writeInt32Array(parcel, record.values.data(),
                                               static_cast<int32_t>(record.values.size()));
            case 2:
                return AParcel_writeInt32(parcel, record.value1);
            case 3:
                return AParcel_writeInt32(parcel, record.value2);
            default:
                return AParcel_writeInt32(parcel, record.value3);
        }
    }
    static void copyField(LightState& to, const LightState& from, int field) {
        switch (field) {
            case 0:
                to.value0 = from.value0;
                break;
            case 1:
                to.values = from.values;
                break;
            case 2:
                to.value1 = from.value1;
                break;
            case 3:
                to.value2 = from.value2;
                break;
            default:
                to.value3 = from.value3;
                break;
        }
    }
};

// `base` with its first `fields` fields taken from `from`: what a reader holds after a frame that
// reaches only those fields.
template <typename R>
R withFirstFields(R base, const R& from, int fields) {
    for (int i = 0; i < fields; ++i) Traits<R>::copyField(base, from, i);
    return base;
}

// A frame written by hand: the size item, the record's first `fields` fields, then `extra` (the
// fields of a newer revision). The size item is the frame's true length unless `size` is given.
// Returns the position after the frame.
template <typename R>
int32_t writeFrame(AParcel* parcel, const R& record, int fields,
                   const std::function<void(AParcel*)>& extra = {},
                   std::optional<int32_t> size = std::nullopt) {
    const int32_t start = AParcel_getDataPosition(parcel);
    EXPECT_EQ(AParcel_writeInt32(parcel, 0), STATUS_OK);
    for (int i = 0; i < fields; ++i) EXPECT_EQ(Traits<R>::writeField(parcel, record, i), STATUS_OK);
    if (extra) extra(parcel);
    const int32_t end = AParcel_getDataPosition(parcel);
    AParcel_setDataPosition(parcel, start);
    EXPECT_EQ(AParcel_writeInt32(parcel, size.value_or(end - start)), STATUS_OK);
    AParcel_setDataPosition(parcel, end);
    return end;
}

// Where field `field` of the sample begins, counted from the start of its frame.
template <typename R>
int32_t offsetOfField(int field) {
    ndk::ScopedAParcel scratch = newParcel();
    AParcel_writeInt32(scratch.get(), 0);
    for (int i = 0; i < field; ++i) Traits<R>::writeField(scratch.get(), Traits<R>::sample(), i);
    return AParcel_getDataPosition(scratch.get());
}

// Items before the frame, so that it starts at `start` (a multiple of 4).
inline void writePrefix(AParcel* parcel, int32_t start) {
    for (int32_t i = 0; i < start; i += 4) AParcel_writeInt32(parcel, 0x70000000 | i);
}

inline void expectSentinelAt(const AParcel* parcel, int32_t position) {
    EXPECT_EQ(AParcel_getDataPosition(parcel), position);
    int32_t next = 0;
    EXPECT_EQ(AParcel_readInt32(parcel, &next), STATUS_OK);
    EXPECT_EQ(next, kSentinel);
}

// The array as the proxy writes it and the dispatcher reads it.
inline binder_status_t writeLights(AParcel* parcel, const std::vector<LightState>& lights) {
    return light_state_array::write(parcel, lights);
}

inline binder_status_t readLights(const AParcel* parcel, std::vector<LightState>* lights) {
    return light_state_array::read(parcel, lights);
}

}  // namespace quenvar_test::records
