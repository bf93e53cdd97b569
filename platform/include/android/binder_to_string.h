/*
 * Text of any value the NDK carries, for the toString() of records and for diagnostics:
 * android::internal::ToString(value).
 *
 *   bool            true / false
 *   integers        decimal; char16_t as its code; int8_t and uint8_t as numbers, not characters
 *   floating point  as std::to_string
 *   std::string     the text itself
 *   enums           toString(value) when one is found by lookup, else the underlying number
 *   records         value.toString() when the type has it
 *   SpAIBinder      "binder:" and the address in hex; ScopedFileDescriptor "fd:" and the number
 *   std::vector     "[" elements joined by ", " "]"
 *   std::optional, pointers  "(null)" or the value's text
 * Anything else is "{no toString() implemented}".
 */
#pragma once

#include <android/binder_auto_utils.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace android {
namespace internal {

template <typename T>
std::string ToString(const T& t);

namespace details {

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_pointer_like : std::is_pointer<T> {};
template <typename T>
struct is_pointer_like<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct is_pointer_like<std::unique_ptr<T>> : std::true_type {};

template <typename T>
concept HasToStringMember = requires(const T& t) {
    { t.toString() } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasToStringFunction = requires(const T& t) {
    { toString(t) } -> std::convertible_to<std::string>;
};

}  // namespace details

template <typename T>
std::string ToString(const T& t) {
    if constexpr (std::is_same_v<T, bool>) {
        return t ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char16_t>) {
        return std::to_string(static_cast<uint32_t>(t));
    } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
        return std::to_string(static_cast<int>(t));
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(t);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return t;
    } else if constexpr (std::is_enum_v<T>) {
        if constexpr (details::HasToStringFunction<T>) {
            return toString(t);
        } else {
            return std::to_string(static_cast<std::underlying_type_t<T>>(t));
        }
    } else if constexpr (std::is_same_v<T, ::ndk::SpAIBinder>) {
        char text[32];
        std::snprintf(text, sizeof(text), "binder:%p", static_cast<const void*>(t.get()));
        return text;
    } else if constexpr (std::is_same_v<T, ::ndk::ScopedFileDescriptor>) {
        return "fd:" + std::to_string(t.get());
    } else if constexpr (details::HasToStringMember<T>) {
        return t.toString();
    } else if constexpr (details::is_vector<T>::value) {
        std::string text = "[";
        bool first = true;
        for (const auto& element : t) {
            if (!first) text += ", ";
            first = false;
            text += ToString(element);
        }
        return text + "]";
    } else if constexpr (details::is_optional<T>::value) {
        return t.has_value() ? ToString(*t) : "(null)";
    } else if constexpr (details::is_pointer_like<T>::value) {
        return t ? ToString(*t) : "(null)";
    } else {
        return "{no toString() implemented}";
    }
}

}  // namespace internal
}  // namespace android
