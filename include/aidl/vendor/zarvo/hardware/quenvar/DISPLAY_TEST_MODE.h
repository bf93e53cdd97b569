#pragma once

#include <android/binder_enums.h>

#include <array>
#include <cstdint>
#include <string>

namespace aidl::vendor::zarvo::hardware::quenvar {

/** How a manufacturing test runs (first argument of mftDisplayTest).
 * Travels as an int32; values that match no enumerator pass through unchanged. */
enum class DISPLAY_TEST_MODE : int32_t {
    NORMAL = 0,
    FACTORY = 1,
    AGEING = 2,
};

/** The enumerator's name, or the number for a value that matches none. */
[[nodiscard]] inline std::string toString(DISPLAY_TEST_MODE value) {
    switch (value) {
        case DISPLAY_TEST_MODE::NORMAL:
            return "NORMAL";
        case DISPLAY_TEST_MODE::FACTORY:
            return "FACTORY";
        case DISPLAY_TEST_MODE::AGEING:
            return "AGEING";
    }
    return std::to_string(static_cast<int32_t>(value));
}

}  // namespace aidl::vendor::zarvo::hardware::quenvar

namespace ndk::internal {
template <>
inline constexpr std::array<aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_MODE, 3>
        enum_values<aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_MODE> = {
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_MODE::NORMAL,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_MODE::FACTORY,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_MODE::AGEING,
};
}  // namespace ndk::internal
