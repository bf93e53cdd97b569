// A display service for tests, and the means to call any IDisplay the same way every time.
//
// FakeDisplay implements all 18 operations: it records each call (operation and inputs, printed)
// and answers with a result that names the operation (1000 + its code), unless a test told it to
// fail or to leave the result alone. It is safe to call from any number of threads.
//
// everyOperation() lists the 20 operations, each called with inputs that differ from those of
// every other operation, together with what a correct service sees and a correct proxy sends.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <android/binder_auto_utils.h>

#include "forwarding_display.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quenvar_test {

namespace display = ::aidl::vendor::zarvo::hardware::quenvar;

// ---------------------------------------------------------------------------------------------
// Printed values: how inputs and results are compared and shown. Independent of the records'
// own toString, so that a change there cannot hide a fault here.

inline std::string printValue(int32_t value) { return std::to_string(value); }

template <typename E>
    requires std::is_enum_v<E>
std::string printValue(E value) {
    return std::to_string(static_cast<int32_t>(value));
}

inline std::string printValue(const std::string& text) { return '"' + text + '"'; }

inline std::string printList(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

inline std::string printValue(const std::vector<int32_t>& values) {
    std::vector<std::string> items;
    for (int32_t value : values) items.push_back(printValue(value));
    return '[' + printList(items) + ']';
}

inline std::string printValue(const display::DISPLAY_DATA& record) {
    return "DISPLAY_DATA{" + printValue(record.value) + ", " + printValue(record.text) + '}';
}

inline std::string printValue(const display::DisplayOutInfo& record) {
    return "DisplayOutInfo{" + printValue(record.value) + ", " + printValue(record.text) + '}';
}

inline std::string printValue(const display::LightState& state) {
    return "LightState{" + printList({printValue(state.value0), printValue(state.values),
                                      printValue(state.value1), printValue(state.value2),
                                      printValue(state.value3)}) +
           '}';
}

inline std::string printValue(const std::vector<display::LightState>& states) {
    std::vector<std::string> items;
    for (const display::LightState& state : states) items.push_back(printValue(state));
    return '[' + printList(items) + ']';
}

template <typename... T>
std::string printInputs(const T&... inputs) {
    return printList({printValue(inputs)...});
}

// A status as one exact, readable text: exception, transport code, service error and message.
inline std::string describe(const ndk::ScopedAStatus& status) { return status.getDescription(); }

// ---------------------------------------------------------------------------------------------
// Operation signatures, from the member function: the inputs and the type of the result.

template <typename Method>
struct MethodTraits;

template <typename... Args>
struct MethodTraits<ndk::ScopedAStatus (display::IDisplay::*)(Args...)> {
    using Arguments = std::tuple<std::remove_cvref_t<Args>...>;
    using Result = std::remove_pointer_t<std::tuple_element_t<sizeof...(Args) - 1, Arguments>>;
};

template <auto Method>
using ResultOf = typename MethodTraits<decltype(Method)>::Result;

// What a result place holds before a call: a value that no service or proxy produces, so that
// "untouched" is visible.
template <typename R>
R untouched() {
    if constexpr (std::is_same_v<R, display::DisplayOutInfo>) {
        return display::DisplayOutInfo{-7, "untouched"};
    } else if constexpr (std::is_same_v<R, std::string>) {
        return "untouched";
    } else {
        return static_cast<R>(-7);
    }
}

// ---------------------------------------------------------------------------------------------
// The fake service.

// One call as the service received it.
struct Call {
    std::string operation;
    std::string inputs;
    bool operator==(const Call&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.operation << '(' << call.inputs << ')';
}

// How FakeDisplay answers an operation.
struct Answer {
    std::function<ndk::ScopedAStatus()> status = [] { return ndk::ScopedAStatus::ok(); };
    // Whether the result place gets the operation's result, whatever the status.
    bool setsResult = true;
};

inline Answer failWith(std::function<ndk::ScopedAStatus()> status, bool setsResult = true) {
    return Answer{std::move(status), setsResult};
}

inline Answer okLeavingResultUntouched() { return Answer{.setsResult = false}; }

class FakeDisplay : public ForwardingDisplay<FakeDisplay> {
public:
    // The result each operation gives: 1000 + its code, and for records its name as the text.
    template <typename R>
    static R resultFor(transaction_code_t code, const std::string& operation) {
        if constexpr (std::is_same_v<R, display::DisplayOutInfo>) {
            return display::DisplayOutInfo{static_cast<int32_t>(1000 + code), operation};
        } else {
            return static_cast<R>(1000 + code);
        }
    }

    void answer(transaction_code_t code, Answer how) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers[code] = std::move(how);
    }
    void answerEveryOperation(const Answer& how) {
        for (transaction_code_t code = FIRST_CALL_TRANSACTION;
             code < FIRST_CALL_TRANSACTION + display::kDisplayOperationCount; ++code) {
            answer(code, how);
        }
    }
    // Forgets the calls seen and the answers given.
    void reset() {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
        mAnswers.clear();
        mLastResultPlace = nullptr;
        mDumpStatus = STATUS_OK;
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    size_t callCount() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.size();
    }
    // The result pointer of the latest call: shows whose out-parameter an operation received.
    const void* lastResultPlace() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLastResultPlace;
    }

    using Status = ndk::ScopedAStatus;
    using DISPLAY_RET = display::DISPLAY_RET;
    using DisplayOutInfo = display::DisplayOutInfo;
    using IDisplay = display::IDisplay;

    // Recorded, then answered with the status set by answerDump (STATUS_OK at first).
    binder_status_t dump(int fd, const char** args, uint32_t count) override {
        std::vector<std::string> inputs{std::to_string(fd)};
        for (uint32_t i = 0; i < count; ++i) inputs.push_back(args[i]);
        record("dump", printList(inputs), nullptr);
        std::lock_guard<std::mutex> lock(mMutex);
        return mDumpStatus;
    }
    void answerDump(binder_status_t status) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDumpStatus = status;
    }

    // Recorded, then answered by the service base, so that direct calls still give 2 and
    // "notfrozen" and a test can tell whether anything asked the object.
    Status getInterfaceVersion(int32_t* r) override {
        record("getInterfaceVersion", "", r);
        return BnDisplay::getInterfaceVersion(r);
    }
    Status getInterfaceHash(std::string* r) override {
        record("getInterfaceHash", "", r);
        return BnDisplay::getInterfaceHash(r);
    }

private:
    // Every operation, from ForwardingDisplay: recorded, then answered as the test said.
    friend class ForwardingDisplay<FakeDisplay>;
    template <auto Method, typename R, typename... Inputs>
    Status serve(R* result, const Inputs&... inputs) {
        constexpr transaction_code_t code = display::kOperationCode<Method>;
        const std::string operation =
                display::DisplayOperation<display::kOperationIndex<Method>>::name;
        Answer how = record(operation, printInputs(inputs...), result, code);
        if (how.setsResult) *result = resultFor<R>(code, operation);
        return how.status();
    }

    Answer record(std::string operation, std::string inputs, const void* result,
                  transaction_code_t code = 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Call{std::move(operation), std::move(inputs)});
        mLastResultPlace = result;
        auto found = mAnswers.find(code);
        return found == mAnswers.end() ? Answer{} : found->second;
    }

    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    std::map<transaction_code_t, Answer> mAnswers;
    const void* mLastResultPlace = nullptr;
    binder_status_t mDumpStatus = STATUS_OK;
};

// ---------------------------------------------------------------------------------------------
// Calling any operation the same way.

// A call's status and its result place afterwards, printed.
struct Outcome {
    ndk::ScopedAStatus status;
    std::string result;
};

// Calls one operation on an IDisplay with fixed inputs and a result place preset to untouched().
using Invocation = std::function<Outcome(display::IDisplay&)>;

template <auto Method, typename... Inputs>
Invocation invoke(Inputs... inputs) {
    return [=](display::IDisplay& target) {
        ResultOf<Method> result = untouched<ResultOf<Method>>();
        ndk::ScopedAStatus status = (target.*Method)(inputs..., &result);
        return Outcome{std::move(status), printValue(result)};
    };
}

// One operation called with inputs of its own, and what each side must make of it.
struct OperationCase {
    std::string name;
    transaction_code_t code;      // written out, not taken from the library's table
    std::string inputs;           // as FakeDisplay records them
    std::string request;          // the request after the interface token, as hex words
    std::string serviceResult;    // the result FakeDisplay gives (or the library's constant)
    std::string initialResult;    // what a service that leaves its result alone sends
    std::string untouchedResult;  // the result place when nothing may write it
    bool isMeta;                  // answered by the library without asking the service object
    bool recordResult;            // the result is a DisplayOutInfo behind the non-null marker
    Invocation call;
};

inline std::ostream& operator<<(std::ostream& out, const OperationCase& operation) {
    return out << operation.name;
}

// Members compared by identity: two operations may share a type.
template <auto Member>
struct MemberTag {};

template <auto Method, typename... Inputs>
OperationCase operationCase(std::string name, transaction_code_t code, std::string inputs,
                            std::string request, Inputs... values) {
    using R = ResultOf<Method>;
    constexpr bool isMeta =
            std::is_same_v<MemberTag<Method>, MemberTag<&display::IDisplay::getInterfaceVersion>> ||
            std::is_same_v<MemberTag<Method>, MemberTag<&display::IDisplay::getInterfaceHash>>;
    std::string serviceResult;
    if constexpr (std::is_same_v<R, std::string>) {
        serviceResult = printValue(std::string("notfrozen"));
    } else if constexpr (isMeta) {
        serviceResult = printValue(int32_t{2});
    } else {
        serviceResult = printValue(FakeDisplay::resultFor<R>(code, name));
    }
    return OperationCase{std::move(name),
                         code,
                         std::move(inputs),
                         std::move(request),
                         std::move(serviceResult),
                         printValue(R{}),
                         printValue(untouched<R>()),
                         isMeta,
                         std::is_same_v<R, display::DisplayOutInfo>,
                         invoke<Method>(values...)};
}

inline std::vector<display::LightState> twoLights() {
    return {display::LightState{1, {2, 3}, 4, 5, 6}, display::LightState{7, {}, 8, 9, 10}};
}

// All 20 operations in code order. The int32 inputs of operation c are 10c + 1 and 10c + 2.
inline const std::vector<OperationCase>& everyOperation() {
    using display::IDisplay;
    using Mode = display::DISPLAY_TEST_MODE;
    using Item = display::DISPLAY_TEST_ITEM;
    static const std::vector<OperationCase> cases = {
            operationCase<&IDisplay::displayGetBrightness>("displayGetBrightness", 1, "", ""),
            operationCase<&IDisplay::displayGetFps>("displayGetFps", 2, "21", "00000015", 21),
            operationCase<&IDisplay::displayGetFpsSequence>("displayGetFpsSequence", 3, "31",
                                                            "0000001f", 31),
            operationCase<&IDisplay::displayGetInfo>("displayGetInfo", 4, "41", "00000029", 41),
            operationCase<&IDisplay::displaySetAodBrightness>("displaySetAodBrightness", 5, "51",
                                                              "00000033", 51),
            operationCase<&IDisplay::displaySetBrightness>("displaySetBrightness", 6, "61",
                                                           "0000003d", 61),
            operationCase<&IDisplay::displaySetFps>("displaySetFps", 7, "71", "00000047", 71),
            operationCase<&IDisplay::getDisplayPanelType>("getDisplayPanelType", 8, "", ""),
            operationCase<&IDisplay::mftDisplayTest>("mftDisplayTest", 9, "2, 6",
                                                     "00000002 00000006", Mode::AGEING,
                                                     Item::FLICKER),
            operationCase<&IDisplay::mftSetEndTimeOfAgeing>("mftSetEndTimeOfAgeing", 10, "", ""),
            operationCase<&IDisplay::setColortemperature>("setColortemperature", 11, "111",
                                                          "0000006f", 111),
            operationCase<&IDisplay::displayWriteToOeminfo>("displayWriteToOeminfo", 12, "121",
                                                            "00000079", 121),
            operationCase<&IDisplay::displayWriteToOeminfoExt>(
                    "displayWriteToOeminfoExt", 13, "131, 132", "00000083 00000084", 131, 132),
            operationCase<&IDisplay::KXsetLightBrightness>("KXsetLightBrightness", 14, "141",
                                                           "0000008d", 141),
            operationCase<&IDisplay::KXsetLight>(
                    "KXsetLight", 15,
                    "3, [LightState{1, [2, 3], 4, 5, 6}, LightState{7, [], 8, 9, 10}]",
                    // type, count; per element: marker, frame size, value0, values, value1..3
                    "00000003 00000002 "
                    "00000001 00000020 00000001 00000002 00000002 00000003 00000004 00000005 "
                    "00000006 "
                    "00000001 00000018 00000007 00000000 00000008 00000009 0000000a",
                    display::KXType::ATTENTION, twoLights()),
            operationCase<&IDisplay::displaySetIdleMode>("displaySetIdleMode", 16, "161",
                                                         "000000a1", 161),
            operationCase<&IDisplay::displaySetSelfAdaptMinFps>("displaySetSelfAdaptMinFps", 17,
                                                                "171", "000000ab", 171),
            operationCase<&IDisplay::DisplayUniversal>(
                    "DisplayUniversal", 18, "181, DISPLAY_DATA{182, \"ab\"}",
                    // command, marker, frame size, value, text
                    "000000b5 00000001 00000010 000000b6 00000002 00006261", 181,
                    display::DISPLAY_DATA{182, "ab"}),
            operationCase<&IDisplay::getInterfaceVersion>("getInterfaceVersion", 16777215, "",
                                                          ""),
            operationCase<&IDisplay::getInterfaceHash>("getInterfaceHash", 16777214, "", ""),
    };
    return cases;
}

// The 18 operations that the service object answers.
inline std::vector<OperationCase> serviceOperations() {
    std::vector<OperationCase> operations;
    for (const OperationCase& operation : everyOperation()) {
        if (!operation.isMeta) operations.push_back(operation);
    }
    return operations;
}

}  // namespace quenvar_test
