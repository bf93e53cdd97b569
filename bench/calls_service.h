// The service behind the call benchmarks and their callgrind driver: as little work per operation
// as a real service could do, so that what a call through the proxy adds stands out beside a
// direct virtual call on the same object.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <android/binder_auto_utils.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenvar_bench {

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

class BenchDisplay : public BnDisplay {
  public:
    int32_t brightness = 0;
    int32_t lastCommand = 0;

    ScopedAStatus displaySetBrightness(int32_t value, DISPLAY_RET* result) override {
        brightness = value;
        *result = DISPLAY_RET::SUCCESS;
        return ScopedAStatus::ok();
    }
    // The answer reuses the text's storage across calls, as a service holding its reply would.
    ScopedAStatus DisplayUniversal(int32_t command, const DISPLAY_DATA& data,
                                   DisplayOutInfo* result) override {
        lastCommand = command;
        result->value = data.value + command;
        result->text = data.text;
        return ScopedAStatus::ok();
    }

    ScopedAStatus displayGetBrightness(int32_t* result) override { return answer(result); }
    ScopedAStatus displayGetFps(int32_t, DisplayOutInfo*) override { return ScopedAStatus::ok(); }
    ScopedAStatus displayGetFpsSequence(int32_t, DisplayOutInfo*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus displayGetInfo(int32_t, DisplayOutInfo*) override { return ScopedAStatus::ok(); }
    ScopedAStatus displaySetAodBrightness(int32_t, DISPLAY_RET*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus displaySetFps(int32_t, DISPLAY_RET*) override { return ScopedAStatus::ok(); }
    ScopedAStatus getDisplayPanelType(int32_t* result) override { return answer(result); }
    ScopedAStatus mftDisplayTest(DISPLAY_TEST_MODE, DISPLAY_TEST_ITEM, DisplayOutInfo*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus mftSetEndTimeOfAgeing(DISPLAY_RET*) override { return ScopedAStatus::ok(); }
    ScopedAStatus setColortemperature(int32_t, DISPLAY_RET*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus displayWriteToOeminfo(int32_t, DISPLAY_RET*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus displayWriteToOeminfoExt(int32_t, int32_t, DISPLAY_RET*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus KXsetLightBrightness(int32_t, DISPLAY_RET*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus KXsetLight(KXType, const std::vector<LightState>&, DISPLAY_RET*) override {
        return ScopedAStatus::ok();
    }
    ScopedAStatus displaySetIdleMode(int32_t, DISPLAY_RET*) override { return ScopedAStatus::ok(); }
    ScopedAStatus displaySetSelfAdaptMinFps(int32_t, DISPLAY_RET*) override {
        return ScopedAStatus::ok();
    }

  private:
    ScopedAStatus answer(int32_t* result) {
        *result = brightness;
        return ScopedAStatus::ok();
    }
};

// DisplayUniversal's argument: a 16-byte text, as in the record benchmarks.
inline DISPLAY_DATA sampleData() {
    return {0x01020304, "sixteen byte txt"};
}

// The service, and a proxy straight on its local binder (fromBinder would hand back the service
// object itself, which is the direct call, not a transaction).
struct CallRig {
    std::shared_ptr<BenchDisplay> service = ::ndk::SharedRefBase::make<BenchDisplay>();
    ::ndk::SpAIBinder binder = service->asBinder();
    std::shared_ptr<IDisplay> proxy = ::ndk::SharedRefBase::make<BpDisplay>(binder);
    // The same object, reached only through its interface.
    IDisplay* direct = service.get();
};

}  // namespace quenvar_bench
