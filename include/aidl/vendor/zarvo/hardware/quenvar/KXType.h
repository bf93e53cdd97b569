#pragma once

#include <android/binder_enums.h>

#include <array>
#include <cstdint>
#include <string>

namespace aidl::vendor::zarvo::hardware::quenvar {

/** Which light KXsetLight addresses.
 * Travels as an int32; values that match no enumerator pass through unchanged. */
enum class KXType : int32_t {
    BACKLIGHT = 0,
    NOTIFICATION = 1,
    BATTERY = 2,
    ATTENTION = 3,
    BUTTONS = 4,
};

/** The enumerator's name, or the number for a value that matches none. */
[[nodiscard]] inline std::string toString(KXType value) {
    switch (value) {
        case KXType::BACKLIGHT:
            return "BACKLIGHT";
        case KXType::NOTIFICATION:
            return "NOTIFICATION";
        case KXType::BATTERY:
            return "BATTERY";
        case KXType::ATTENTION:
            return "ATTENTION";
        case KXType::BUTTONS:
            return "BUTTONS";
    }
    return std::to_string(static_cast<int32_t>(value));
}

}  // namespace aidl::vendor::zarvo::hardware::quenvar

namespace ndk::internal {
template <>
inline constexpr std::array<aidl::vendor::zarvo::hardware::quenvar::KXType, 5>
        enum_values<aidl::vendor::zarvo::hardware::quenvar::KXType> = {
                aidl::vendor::zarvo::hardware::quenvar::KXType::BACKLIGHT,
                aidl::vendor::zarvo::hardware::quenvar::KXType::NOTIFICATION,
                aidl::vendor::zarvo::hardware::quenvar::KXType::BATTERY,
                aidl::vendor::zarvo::hardware::quenvar::KXType::ATTENTION,
                aidl::vendor::zarvo::hardware::quenvar::KXType::BUTTONS,
};
}  // namespace ndk::internal
