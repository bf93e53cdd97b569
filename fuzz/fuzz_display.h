// Shared by the fuzz targets and the seed generator: the calls the targets can make, a service
// whose answers depend on what it receives, a scripted far end for the proxy, and the checks that
// a run leaves nothing behind.
//
// Input layouts (the first bytes choose, the rest is the parcel's data):
//   fuzz_request  [call or code] [request data...]
//   fuzz_reply    [call] [transport outcome] [reply data...]
//   fuzz_records  [record kind] [start word] [parcel data...]
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <hostbinder/test_hooks.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace quenvar_fuzz {

using ::aidl::vendor::zarvo::hardware::quenvar::BnDisplay;
using ::aidl::vendor::zarvo::hardware::quenvar::BpDisplay;
using ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_DATA;
using ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET;
using ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM;
using ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_MODE;
using ::aidl::vendor::zarvo::hardware::quenvar::DisplayOutInfo;
using ::aidl::vendor::zarvo::hardware::quenvar::IDisplay;
using ::aidl::vendor::zarvo::hardware::quenvar::KXType;
using ::aidl::vendor::zarvo::hardware::quenvar::LightState;
using ::ndk::ScopedAStatus;

// A broken expectation is a finding: stop so that the fuzzer keeps the input.
inline void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The 20 calls in code order, then the two meta-transactions; a call's index is its selector.
inline constexpr size_t kCallCount = 20;
inline constexpr size_t kVersionCall = 18;
inline constexpr size_t kHashCall = 19;
inline constexpr std::array<const char*, kCallCount> kCallNames = {"displayGetBrightness",
                                                                   "displayGetFps",
                                                                   "displayGetFpsSequence",
                                                                   "displayGetInfo",
                                                                   "displaySetAodBrightness",
                                                                   "displaySetBrightness",
                                                                   "displaySetFps",
                                                                   "getDisplayPanelType",
                                                                   "mftDisplayTest",
                                                                   "mftSetEndTimeOfAgeing",
                                                                   "setColortemperature",
                                                                   "displayWriteToOeminfo",
                                                                   "displayWriteToOeminfoExt",
                                                                   "KXsetLightBrightness",
                                                                   "KXsetLight",
                                                                   "displaySetIdleMode",
                                                                   "displaySetSelfAdaptMinFps",
                                                                   "DisplayUniversal",
                                                                   "getInterfaceVersion",
                                                                   "getInterfaceHash"};

inline transaction_code_t codeOfCall(size_t call) {
    if (call == kVersionCall)
        return ::aidl::vendor::zarvo::hardware::quenvar::kGetInterfaceVersionCode;
    if (call == kHashCall) return ::aidl::vendor::zarvo::hardware::quenvar::kGetInterfaceHashCode;
    return static_cast<transaction_code_t>(FIRST_CALL_TRANSACTION + call);
}

// How the service answers, chosen by its first int32 input (calls without one always succeed):
// OK with a result, a service-specific error after setting the result (which must not travel),
// an exception with a message, or OK without touching the result.
enum class Answer { kResult, kServiceError, kException, kUntouched };

inline Answer answerFor(int32_t input) {
    return static_cast<Answer>(static_cast<uint32_t>(input) & 3);
}

class FuzzDisplay : public BnDisplay {
  public:
    ScopedAStatus displayGetBrightness(int32_t* r) override { return number(0, 180, r); }
    ScopedAStatus displayGetFps(int32_t q, DisplayOutInfo* r) override { return info(q, "fps", r); }
    ScopedAStatus displayGetFpsSequence(int32_t q, DisplayOutInfo* r) override {
        return info(q, "60,90,120", r);
    }
    ScopedAStatus displayGetInfo(int32_t q, DisplayOutInfo* r) override {
        return info(q, "panel", r);
    }
    ScopedAStatus displaySetAodBrightness(int32_t v, DISPLAY_RET* r) override { return ret(v, r); }
    ScopedAStatus displaySetBrightness(int32_t v, DISPLAY_RET* r) override { return ret(v, r); }
    ScopedAStatus displaySetFps(int32_t v, DISPLAY_RET* r) override { return ret(v, r); }
    ScopedAStatus getDisplayPanelType(int32_t* r) override { return number(0, 3, r); }
    ScopedAStatus mftDisplayTest(DISPLAY_TEST_MODE mode, DISPLAY_TEST_ITEM item,
                                 DisplayOutInfo* r) override {
        return info(static_cast<int32_t>(mode) ^ static_cast<int32_t>(item), "test", r);
    }
    ScopedAStatus mftSetEndTimeOfAgeing(DISPLAY_RET* r) override { return ret(0, r); }
    ScopedAStatus setColortemperature(int32_t v, DISPLAY_RET* r) override { return ret(v, r); }
    ScopedAStatus displayWriteToOeminfo(int32_t v, DISPLAY_RET* r) override { return ret(v, r); }
    ScopedAStatus displayWriteToOeminfoExt(int32_t entry, int32_t v, DISPLAY_RET* r) override {
        return ret(entry ^ v, r);
    }
    ScopedAStatus KXsetLightBrightness(int32_t v, DISPLAY_RET* r) override { return ret(v, r); }
    ScopedAStatus KXsetLight(KXType type, const std::vector<LightState>& states,
                             DISPLAY_RET* r) override {
        // Walks every element, so that whatever the reader built is touched.
        uint32_t sum = 0;
        for (const LightState& state : states) {
            for (int32_t v : {state.value0, state.value1, state.value2, state.value3}) {
                sum += static_cast<uint32_t>(v);
            }
            for (int32_t v : state.values) sum += static_cast<uint32_t>(v);
        }
        return number(static_cast<int32_t>(type), static_cast<DISPLAY_RET>(sum), r);
    }
    ScopedAStatus displaySetIdleMode(int32_t v, DISPLAY_RET* r) override { return ret(v, r); }
    ScopedAStatus displaySetSelfAdaptMinFps(int32_t v, DISPLAY_RET* r) override {
        return ret(v, r);
    }
    // Echoes the record, so that a long text read from the request is written into the reply.
    ScopedAStatus DisplayUniversal(int32_t command, const DISPLAY_DATA& data,
                                   DisplayOutInfo* r) override {
        if (answerFor(command) != Answer::kUntouched) {
            r->value = data.value;
            r->text = data.text;
        }
        return outcome(command);
    }

  private:
    static ScopedAStatus outcome(int32_t input) {
        switch (answerFor(input)) {
            case Answer::kServiceError:
                return ScopedAStatus::fromServiceSpecificErrorWithMessage(input, "refused");
            case Answer::kException:
                return ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                   "bad input");
            case Answer::kResult:
            case Answer::kUntouched:
                break;
        }
        return ScopedAStatus::ok();
    }
    template <typename T>
    static ScopedAStatus number(int32_t input, T value, T* r) {
        if (answerFor(input) != Answer::kUntouched) *r = value;
        return outcome(input);
    }
    static ScopedAStatus ret(int32_t input, DISPLAY_RET* r) {
        if (answerFor(input) != Answer::kUntouched) *r = DISPLAY_RET::BUSY;
        return outcome(input);
    }
    static ScopedAStatus info(int32_t input, const char* text, DisplayOutInfo* r) {
        if (answerFor(input) != Answer::kUntouched) {
            r->value = input;
            r->text = text;
        }
        return outcome(input);
    }
};

// The far end a proxy talks to in fuzz_reply: a binder of its own class with the display
// interface's descriptor, whose every reply is the bytes and the transport result set here.
class ScriptedPeer {
  public:
    static ScriptedPeer& instance() {
        static ScriptedPeer* peer = new ScriptedPeer();  // lives for the process
        return *peer;
    }

    void script(binder_status_t result, const uint8_t* data, size_t size) {
        mResult = result;
        mData = data;
        mSize = size;
        mTransactions = 0;
    }
    int transactions() const { return mTransactions; }
    const ::ndk::SpAIBinder& binder() const { return mBinder; }

  private:
    ScriptedPeer() {
        static AIBinder_Class* const clazz =
                AIBinder_Class_define(IDisplay::descriptor, onCreate, onDestroy, onTransact);
        mBinder = ::ndk::SpAIBinder(AIBinder_new(clazz, this));
        check(mBinder.get() != nullptr, "scripted peer binder");
    }

    static void* onCreate(void* args) { return args; }
    static void onDestroy(void*) {}
    static binder_status_t onTransact(AIBinder* binder, transaction_code_t, const AParcel*,
                                      AParcel* reply) {
        auto* peer = static_cast<ScriptedPeer*>(AIBinder_getUserData(binder));
        ++peer->mTransactions;
        if (peer->mSize > 0) {
            binder_status_t status = AParcel_unmarshal(reply, peer->mData, peer->mSize);
            if (status != STATUS_OK) return status;
        }
        return peer->mResult;
    }

    ::ndk::SpAIBinder mBinder;
    binder_status_t mResult = STATUS_OK;
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    int mTransactions = 0;
};

// The platform's live objects before a run must be exactly those after it.
class NothingLeft {
  public:
    NothingLeft()
        : mBinders(ABinderHost_liveBinderCount()),
          mParcels(ABinderHost_liveParcelCount()),
          mStatuses(ABinderHost_liveStatusCount()) {}
    ~NothingLeft() {
        check(ABinderHost_liveBinderCount() == mBinders, "binders left alive");
        check(ABinderHost_liveParcelCount() == mParcels, "parcels left alive");
        check(ABinderHost_liveStatusCount() == mStatuses, "statuses left alive");
    }
    NothingLeft(const NothingLeft&) = delete;
    NothingLeft& operator=(const NothingLeft&) = delete;

  private:
    int64_t mBinders;
    int64_t mParcels;
    int64_t mStatuses;
};

// A parcel holding exactly the given bytes, positioned at its start.
inline ::ndk::ScopedAParcel parcelOf(const uint8_t* data, size_t size) {
    ::ndk::ScopedAParcel parcel(AParcel_create());
    check(parcel.get() != nullptr, "parcel");
    if (size > 0) check(AParcel_unmarshal(parcel.get(), data, size) == STATUS_OK, "unmarshal");
    AParcel_setDataPosition(parcel.get(), 0);
    return parcel;
}

// The parcel's bytes from `from` to its end.
inline std::vector<uint8_t> bytesOf(const AParcel* parcel, int32_t from = 0) {
    const int32_t size = AParcel_getDataSize(parcel);
    if (from >= size) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size - from));
    check(AParcel_marshal(parcel, bytes.data(), static_cast<size_t>(from), bytes.size()) ==
                  STATUS_OK,
          "marshal");
    return bytes;
}

}  // namespace quenvar_fuzz
