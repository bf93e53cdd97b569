// What an operation's member function says about it: its inputs are its parameters but the
// last, which points at its result.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quenvar::tool {

namespace internal {
template <typename Tuple, typename Indices>
struct DecayedPrefix;
template <typename Tuple, size_t... I>
struct DecayedPrefix<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>...>;
};
}  // namespace internal

template <typename Method>
struct Signature;
template <typename... Params>
struct Signature<ndk::ScopedAStatus (::aidl::vendor::zarvo::hardware::quenvar::IDisplay::*)(
        Params...)> {
    using Parameters = std::tuple<Params...>;
    static constexpr size_t kInputCount = sizeof...(Params) - 1;
    using Inputs = typename internal::DecayedPrefix<Parameters,
                                                    std::make_index_sequence<kInputCount>>::type;
    using Result = std::remove_pointer_t<std::tuple_element_t<kInputCount, Parameters>>;
};

/** The signature of an operation of the table (an Operation<...> type). */
template <typename Op>
using SignatureOf = Signature<std::remove_cv_t<decltype(Op::method)>>;

}  // namespace quenvar::tool
