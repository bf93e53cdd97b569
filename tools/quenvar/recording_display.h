// A display service that answers through another one and writes every call into a CallLog: who
// called (the binder's calling pid and uid), what with, what came back and how long the service
// took. `quenvar serve --web` puts it between the relay and the simulated panel.
#pragma once

#include "call_log.h"
#include "operation_catalogue.h"
#include "transaction_relay.h"
#include "typed_values.h"

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace quenvar::tool {

namespace display = ::aidl::vendor::zarvo::hardware::quenvar;

class RecordingDisplay : public display::BnDisplay {
public:
    RecordingDisplay(std::shared_ptr<display::IDisplay> inner, CallLog& log)
        : mInner(std::move(inner)), mLog(log) {}

    using Status = ndk::ScopedAStatus;
    using DISPLAY_RET = display::DISPLAY_RET;
    using DisplayOutInfo = display::DisplayOutInfo;

    Status displayGetBrightness(int32_t* r) override { return call<&IDisplay::displayGetBrightness>(r); }
    Status displayGetFps(int32_t a, DisplayOutInfo* r) override { return call<&IDisplay::displayGetFps>(r, a); }
    Status displayGetFpsSequence(int32_t a, DisplayOutInfo* r) override {
        return call<&IDisplay::displayGetFpsSequence>(r, a);
    }
    Status displayGetInfo(int32_t a, DisplayOutInfo* r) override { return call<&IDisplay::displayGetInfo>(r, a); }
    Status displaySetAodBrightness(int32_t a, DISPLAY_RET* r) override {
        return call<&IDisplay::displaySetAodBrightness>(r, a);
    }
    Status displaySetBrightness(int32_t a, DISPLAY_RET* r) override {
        return call<&IDisplay::displaySetBrightness>(r, a);
    }
    Status displaySetFps(int32_t a, DISPLAY_RET* r) override { return call<&IDisplay::displaySetFps>(r, a); }
    Status getDisplayPanelType(int32_t* r) override { return call<&IDisplay::getDisplayPanelType>(r); }
    Status mftDisplayTest(display::DISPLAY_TEST_MODE a, display::DISPLAY_TEST_ITEM b,
                          DisplayOutInfo* r) override {
        return call<&IDisplay::mftDisplayTest>(r, a, b);
    }
    Status mftSetEndTimeOfAgeing(DISPLAY_RET* r) override { return call<&IDisplay::mftSetEndTimeOfAgeing>(r); }
    Status setColortemperature(int32_t a, DISPLAY_RET* r) override {
        return call<&IDisplay::setColortemperature>(r, a);
    }
    Status displayWriteToOeminfo(int32_t a, DISPLAY_RET* r) override {
        return call<&IDisplay::displayWriteToOeminfo>(r, a);
    }
    Status displayWriteToOeminfoExt(int32_t a, int32_t b, DISPLAY_RET* r) override {
        return call<&IDisplay::displayWriteToOeminfoExt>(r, a, b);
    }
    Status KXsetLightBrightness(int32_t a, DISPLAY_RET* r) override {
        return call<&IDisplay::KXsetLightBrightness>(r, a);
    }
    Status KXsetLight(display::KXType a, const std::vector<display::LightState>& b,
                      DISPLAY_RET* r) override {
        return call<&IDisplay::KXsetLight>(r, a, b);
    }
    Status displaySetIdleMode(int32_t a, DISPLAY_RET* r) override {
        return call<&IDisplay::displaySetIdleMode>(r, a);
    }
    Status displaySetSelfAdaptMinFps(int32_t a, DISPLAY_RET* r) override {
        return call<&IDisplay::displaySetSelfAdaptMinFps>(r, a);
    }
    Status DisplayUniversal(int32_t a, const display::DISPLAY_DATA& b, DisplayOutInfo* r) override {
        return call<&IDisplay::DisplayUniversal>(r, a, b);
    }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return mInner->dump(fd, args, numArgs);
    }
    // A shell command may change the panel, so it goes into the log like a call: the view then
    // draws the state it left.
    binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                       uint32_t argc) override {
        CallRecord record;
        record.arrived = std::chrono::system_clock::now();
        record.pid = AIBinder_getCallingPid();
        record.uid = AIBinder_getCallingUid();
        record.operation = "shell";
        const auto start = std::chrono::steady_clock::now();
        const binder_status_t status = mInner->handleShellCommand(in, out, err, argv, argc);
        record.duration = std::chrono::steady_clock::now() - start;
        std::string text;
        for (uint32_t i = 0; i < argc; ++i) {
            if (i > 0) text += ' ';
            text += argv[i];
        }
        record.ownTexts().arguments = CallLog::clipped(std::move(text));
        record.ok = status == STATUS_OK;
        if (!record.ok) record.ownTexts().status = statusName(status);
        mLog.add(std::move(record));
        return status;
    }

private:
    /** Calls Method on the inner service and records the call. */
    template <auto Method, typename Result, typename... Args>
    Status call(Result* result, const Args&... args);

    std::shared_ptr<display::IDisplay> mInner;
    CallLog& mLog;
};

namespace recording {

template <typename... Args>
inline std::string argumentText(const Args&... args) {
    std::string text;
    ((text += (text.empty() ? "" : ", ") + Codec<std::decay_t<Args>>::text(args)), ...);
    return text;
}

struct ArgumentFormatter {
    template <typename... Args>
    static std::string text(const Args&... args) {
        return argumentText(args...);
    }
};

/** Keeps values in kept when they are plain bytes, else their text, cut, in text. */
template <typename... Args>
void keepValues(CallValues& kept, CallRecord& record, std::string CallTexts::*text,
                const Args&... args) {
    if constexpr (requires { CallValues::plain<ArgumentFormatter>(args...); }) {
        kept = CallValues::plain<ArgumentFormatter>(args...);
    } else {
        record.ownTexts().*text = CallLog::clipped(argumentText(args...));
    }
}

/** The record of one call of Method that returned status, and result when it is OK. It is what
 * a binder thread spends on the log besides the handing over, so it makes no text of values
 * that are plain bytes. */
template <auto Method, typename Result, typename... Args>
CallRecord recordOf(std::chrono::system_clock::time_point arrived,
                    std::chrono::nanoseconds duration, const ndk::ScopedAStatus& status,
                    const Result& result, const Args&... args) {
    CallRecord record;
    record.arrived = arrived;
    record.pid = AIBinder_getCallingPid();
    record.uid = AIBinder_getCallingUid();
    constexpr size_t index = display::kOperationIndex<Method>;
    record.operation = display::DisplayOperation<index>::name;
    record.code = display::kOperationCode<Method>;
    record.duration = duration;
    keepValues(record.arguments, record, &CallTexts::arguments, args...);
    record.ok = status.isOk();
    if (record.ok) {
        keepValues(record.result, record, &CallTexts::result, result);  // and OK is the default
    } else {
        record.ownTexts().status = CallLog::clipped(statusText(status));
    }
    return record;
}

}  // namespace recording

template <auto Method, typename Result, typename... Args>
ndk::ScopedAStatus RecordingDisplay::call(Result* result, const Args&... args) {
    const auto start = std::chrono::steady_clock::now();
    Status status = ((*mInner).*Method)(args..., result);
    const auto duration = std::chrono::steady_clock::now() - start;
    mLog.add(recording::recordOf<Method>(mLog.wallTime(start), duration, status, *result, args...));
    return status;
}

/** A relay's trace sink that logs the calls the relay refused for being in refused (they never
 * reach a RecordingDisplay), then hands every record on to next, if any. */
inline TransactionSink recordRefusals(CallLog& log, OperationSet refused, TransactionSink next) {
    return [&log, refused, next = std::move(next)](const TransactionRecord& record) {
        if (next) next(record);
        const transaction_code_t index = record.code - FIRST_CALL_TRANSACTION;
        if (record.code < FIRST_CALL_TRANSACTION || index >= refused.size() || !refused.test(index)) {
            return;
        }
        CallRecord call;
        call.arrived = std::chrono::system_clock::now() - record.elapsed;
        call.pid = AIBinder_getCallingPid();
        call.uid = AIBinder_getCallingUid();
        call.operation = operationCatalogue()[index].name.data();
        call.code = record.code;
        call.ownTexts().status = statusName(record.status) + " (disabled)";
        call.duration = record.elapsed;
        log.add(std::move(call));
    };
}

}  // namespace quenvar::tool
