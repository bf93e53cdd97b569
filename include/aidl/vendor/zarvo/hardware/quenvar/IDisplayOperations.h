#pragma once

#include <android/binder_ibinder.h>

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace aidl::vendor::zarvo::hardware::quenvar {

/**
 * The operation table of IDisplay, read by the client proxy, the service dispatcher and tools.
 *
 * An operation's transaction code is FIRST_CALL_TRANSACTION plus its position in
 * DisplayOperations; its inputs, in wire order, and its result are the parameters of its member
 * function. Nothing else describes an operation, so the two ends cannot disagree.
 */
template <size_t N>
struct OperationName {
    char text[N];
    constexpr OperationName(const char (&name)[N]) {
        for (size_t i = 0; i < N; ++i) text[i] = name[i];
    }
};

template <auto Method, OperationName Name>
struct Operation {
    static constexpr auto method = Method;
    static constexpr const char* name = Name.text;
};

using DisplayOperations = std::tuple<
        Operation<&IDisplay::displayGetBrightness, "displayGetBrightness">,
        Operation<&IDisplay::displayGetFps, "displayGetFps">,
        Operation<&IDisplay::displayGetFpsSequence, "displayGetFpsSequence">,
        Operation<&IDisplay::displayGetInfo, "displayGetInfo">,
        Operation<&IDisplay::displaySetAodBrightness, "displaySetAodBrightness">,
        Operation<&IDisplay::displaySetBrightness, "displaySetBrightness">,
        Operation<&IDisplay::displaySetFps, "displaySetFps">,
        Operation<&IDisplay::getDisplayPanelType, "getDisplayPanelType">,
        Operation<&IDisplay::mftDisplayTest, "mftDisplayTest">,
        Operation<&IDisplay::mftSetEndTimeOfAgeing, "mftSetEndTimeOfAgeing">,
        Operation<&IDisplay::setColortemperature, "setColortemperature">,
        Operation<&IDisplay::displayWriteToOeminfo, "displayWriteToOeminfo">,
        Operation<&IDisplay::displayWriteToOeminfoExt, "displayWriteToOeminfoExt">,
        Operation<&IDisplay::KXsetLightBrightness, "KXsetLightBrightness">,
        Operation<&IDisplay::KXsetLight, "KXsetLight">,
        Operation<&IDisplay::displaySetIdleMode, "displaySetIdleMode">,
        Operation<&IDisplay::displaySetSelfAdaptMinFps, "displaySetSelfAdaptMinFps">,
        Operation<&IDisplay::DisplayUniversal, "DisplayUniversal">>;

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
