#pragma once

#include <android/binder_ibinder.h>

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

namespace aidl::vendor::zarvo::hardware::quenvar {

/**
 * The operation table of IDisplay, read by the client proxy, the service dispatcher and tools.
 *
 * An operation's transaction code is FIRST_CALL_TRANSACTION plus its position in
 * DisplayOperations; its inputs, in wire order, and its result are the parameters of its member
 * function, and the names after its own name are its inputs' names. Nothing else describes an
 * operation, so the two ends cannot disagree.
 */
template <size_t N>
struct OperationName {
    char text[N];
    constexpr OperationName(const char (&name)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = name[i];
    }
};

namespace internal {
template <typename Method>
struct InputCount;
// Every parameter but the last, which points at the result.
template <typename Class, typename Result, typename... Params>
struct InputCount<Result (Class::*)(Params...)> {
    static constexpr size_t value = sizeof...(Params) - 1;
};
}  // namespace internal

// Parameters names the inputs in wire order, as IDisplay declares them without their "in_"
// prefix. They are constant data for tools and diagnostics: the proxy and the dispatcher read
// only method.
template <auto Method, OperationName Name, OperationName... Parameters>
struct Operation {
    static_assert(sizeof...(Parameters) ==
                          internal::InputCount<std::remove_cv_t<decltype(Method)>>::value,
                  "one name per input");
    static constexpr auto method = Method;
    static constexpr const char* name = Name.text;
    static constexpr std::array<const char*, sizeof...(Parameters)> parameterNames = {
            Parameters.text...};
};

using DisplayOperations = std::tuple<
        Operation<&IDisplay::displayGetBrightness, "displayGetBrightness">,
        Operation<&IDisplay::displayGetFps, "displayGetFps", "query">,
        Operation<&IDisplay::displayGetFpsSequence, "displayGetFpsSequence", "query">,
        Operation<&IDisplay::displayGetInfo, "displayGetInfo", "query">,
        Operation<&IDisplay::displaySetAodBrightness, "displaySetAodBrightness", "brightness">,
        Operation<&IDisplay::displaySetBrightness, "displaySetBrightness", "brightness">,
        Operation<&IDisplay::displaySetFps, "displaySetFps", "fps">,
        Operation<&IDisplay::getDisplayPanelType, "getDisplayPanelType">,
        Operation<&IDisplay::mftDisplayTest, "mftDisplayTest", "mode", "item">,
        Operation<&IDisplay::mftSetEndTimeOfAgeing, "mftSetEndTimeOfAgeing">,
        Operation<&IDisplay::setColortemperature, "setColortemperature", "temperature">,
        Operation<&IDisplay::displayWriteToOeminfo, "displayWriteToOeminfo", "value">,
        Operation<&IDisplay::displayWriteToOeminfoExt, "displayWriteToOeminfoExt", "entry",
                  "value">,
        Operation<&IDisplay::KXsetLightBrightness, "KXsetLightBrightness", "brightness">,
        Operation<&IDisplay::KXsetLight, "KXsetLight", "type", "states">,
        Operation<&IDisplay::displaySetIdleMode, "displaySetIdleMode", "mode">,
        Operation<&IDisplay::displaySetSelfAdaptMinFps, "displaySetSelfAdaptMinFps", "fps">,
        Operation<&IDisplay::DisplayUniversal, "DisplayUniversal", "command", "data">>;

inline constexpr size_t kDisplayOperationCount = std::tuple_size_v<DisplayOperations>;

template <size_t Index>
using DisplayOperation = std::tuple_element_t<Index, DisplayOperations>;

/** The two meta-transactions, answered by the service base from its constants. */
inline constexpr transaction_code_t kGetInterfaceVersionCode = LAST_CALL_TRANSACTION;
inline constexpr transaction_code_t kGetInterfaceHashCode = LAST_CALL_TRANSACTION - 1;

namespace internal {
// Identity of a member as a type: template-argument equivalence compares members by identity,
// which == cannot do at compile time for virtual members.
template <auto Member>
struct MemberTag {};

template <auto Method, size_t... I>
constexpr size_t indexOfOperation(std::index_sequence<I...>) {
    size_t index = sizeof...(I);
    (void)((std::is_same_v<MemberTag<Method>, MemberTag<DisplayOperation<I>::method>>
                    ? (index = I, true)
                    : false) ||
           ...);
    return index;
}
}  // namespace internal

/** The position of an operation in DisplayOperations. */
template <auto Method>
inline constexpr size_t kOperationIndex =
        internal::indexOfOperation<Method>(std::make_index_sequence<kDisplayOperationCount>());

/** The transaction code of an operation. */
template <auto Method>
inline constexpr transaction_code_t kOperationCode = [] {
    static_assert(kOperationIndex<Method> < kDisplayOperationCount, "not an IDisplay operation");
    return static_cast<transaction_code_t>(FIRST_CALL_TRANSACTION + kOperationIndex<Method>);
}();

}  // namespace aidl::vendor::zarvo::hardware::quenvar
