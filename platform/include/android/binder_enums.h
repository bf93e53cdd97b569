/*
 * Iteration over the enumerators of an interface enumeration:
 *   for (auto value : ndk::enum_range<MyEnum>()) ...
 * Each enumeration's header specialises ndk::internal::enum_values with its enumerators in order.
 */
#pragma once

#include <iterator>
#include <type_traits>

namespace ndk {
namespace internal {
/** Specialised by each enumeration's header. */
template <typename EnumType>
inline constexpr int enum_values = 0;
}  // namespace internal

template <typename EnumType, typename = std::enable_if_t<std::is_enum_v<EnumType>>>
struct enum_range {
    constexpr auto begin() const { return std::begin(internal::enum_values<EnumType>); }
    constexpr auto end() const { return std::end(internal::enum_values<EnumType>); }
};

}  // namespace ndk
