#pragma once

#include <android/binder_enums.h>

#include <array>
#include <cstdint>
#include <string>

namespace aidl::vendor::zarvo::hardware::quenvar {

/** Result of the set-style operations and of mftSetEndTimeOfAgeing.
 * Travels as an int32; values that match no enumerator pass through unchanged. */
enum class DISPLAY_RET : int32_t {
    SUCCESS = 0,
    FAILURE = 1,
    INVALID_ARGUMENT = 2,
    NOT_SUPPORTED = 3,
    BUSY = 4,
};

/** The enumerator's name, or the number for a value that matches none. */
[[nodiscard]] inline std::string toString(DISPLAY_RET value) {
    switch (value) {
        case DISPLAY_RET::SUCCESS:
            return "SUCCESS";
        case DISPLAY_RET::FAILURE:
            return "FAILURE";
        case DISPLAY_RET::INVALID_ARGUMENT:
            return "INVALID_ARGUMENT";
        case DISPLAY_RET::NOT_SUPPORTED:
            return "NOT_SUPPORTED";
        case DISPLAY_RET::BUSY:
            return "BUSY";
    }
    return std::to_string(static_cast<int32_t>(value));
}

}  // namespace aidl::vendor::zarvo::hardware::quenvar

namespace ndk::internal {
template <>
inline constexpr std::array<aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET, 5>
        enum_values<aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET> = {
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET::SUCCESS,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET::FAILURE,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET::INVALID_ARGUMENT,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET::NOT_SUPPORTED,
                aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET::BUSY,
};
}  // namespace ndk::internal
