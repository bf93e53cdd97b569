/*
 * Defines the int32-backed selector for what a manufacturing test displays, with a text form for
 * printing and a compile-time list of its enumerators for iteration through the NDK's enum
 * support.
 */
#pragma once

#include <android/binder_enums.h>

#include <array>
#include <cstdint>
#include <string>

namespace aidl::vendor::zarvo::hardware::quenvar {

/** What a manufacturing test shows (second argument of mftDisplayTest).
 * Travels as an int32; values that match no enumerator pass through unchanged. */
enum class DISPLAY_TEST_ITEM : int32_t {
    // These numbers are what the other process receives, so renumbering one would make separately
    // built peers select a different item.
    PATTERN_WHITE = 0,
    PATTERN_BLACK = 1,
    PATTERN_RED = 2,
    PATTERN_GREEN = 3,
    PATTERN_BLUE = 4,
    GRAY_SCALE = 5,
    FLICKER = 6,
};

/** The enumerator's name, or the number for a value that matches none. */
[[nodiscard]] inline std::string toString(DISPLAY_TEST_ITEM value) {
    // There is no default label, so compilers that check enum switches can warn when a new
    // enumerator lacks a case.
    switch (value) {
        case DISPLAY_TEST_ITEM::PATTERN_WHITE:
            return "PATTERN_WHITE";
        case DISPLAY_TEST_ITEM::PATTERN_BLACK:
            return "PATTERN_BLACK";
        case DISPLAY_TEST_ITEM::PATTERN_RED:
            return "PATTERN_RED";
        case DISPLAY_TEST_ITEM::PATTERN_GREEN:
            return "PATTERN_GREEN";
        case DISPLAY_TEST_ITEM::PATTERN_BLUE:
            return "PATTERN_BLUE";
        case DISPLAY_TEST_ITEM::GRAY_SCALE:
            return "GRAY_SCALE";
        case DISPLAY_TEST_ITEM::FLICKER:
            return "FLICKER";
    }
    // Reached for unlisted values: one holding 9 prints "9".
    return std::to_string(static_cast<int32_t>(value));
}

}  // namespace aidl::vendor::zarvo::hardware::quenvar

namespace ndk::internal {
// This list is maintained by hand alongside the enum. The size must match too: raising it to 8
// without adding an entry would zero-fill the last slot, listing PATTERN_WHITE twice.
template <>
inline constexpr std::array<aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM, 7>
        enum_values<aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM> = {
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM::PATTERN_WHITE,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM::PATTERN_BLACK,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM::PATTERN_RED,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM::PATTERN_GREEN,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM::PATTERN_BLUE,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM::GRAY_SCALE,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM::FLICKER,
};
}  // namespace ndk::internal
