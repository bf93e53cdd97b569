// The smallest display service: keeps the brightness, answers everything else with defaults.
// Shared by the transport's library test and its benchmark.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>

#include <atomic>

namespace tiny {

namespace q = ::aidl::vendor::zarvo::hardware::quenvar;
using ::ndk::ScopedAStatus;

// Keeps one brightness value in memory and serves it over binder: a set stores the value and a get
// on the same object returns it. The remaining calls do no work and go through one private helper
// that reports success. No call depends on another having come first.
class TinyDisplay : public q::BnDisplay {
  public:
    // Atomic because binder may run calls on several threads at once; with concurrent sets, the
    // last store wins. A get before any set returns 0.
    std::atomic<int32_t> brightness{0};

    // The value is stored without a range check, so setting -5 succeeds and the next get returns
    // -5. The result pointer must not be null.
    ScopedAStatus displaySetBrightness(int32_t value, q::DISPLAY_RET* ret) override {
        brightness = value;
        *ret = q::DISPLAY_RET::SUCCESS;
        return ScopedAStatus::ok();
    }
    ScopedAStatus displayGetBrightness(int32_t* ret) override {
        *ret = brightness;
        return ScopedAStatus::ok();
    }
    // From here on, arguments are ignored and output pointers are left unwritten, so an ok status
    // says nothing about their contents.
    ScopedAStatus displayGetFps(int32_t, q::DisplayOutInfo*) override { return ok(); }
    ScopedAStatus displayGetFpsSequence(int32_t, q::DisplayOutInfo*) override { return ok(); }
    ScopedAStatus displayGetInfo(int32_t, q::DisplayOutInfo*) override { return ok(); }
    ScopedAStatus displaySetAodBrightness(int32_t, q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus displaySetFps(int32_t, q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus getDisplayPanelType(int32_t*) override { return ok(); }
    ScopedAStatus mftDisplayTest(q::DISPLAY_TEST_MODE, q::DISPLAY_TEST_ITEM,
                                 q::DisplayOutInfo*) override {
        return ok();
    }
    ScopedAStatus mftSetEndTimeOfAgeing(q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus setColortemperature(int32_t, q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus displayWriteToOeminfo(int32_t, q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus displayWriteToOeminfoExt(int32_t, int32_t, q::DISPLAY_RET*) override {
        return ok();
    }
    ScopedAStatus KXsetLightBrightness(int32_t, q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus KXsetLight(q::KXType, const std::vector<q::LightState>&,
                             q::DISPLAY_RET*) override {
        return ok();
    }
    ScopedAStatus displaySetIdleMode(int32_t, q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus displaySetSelfAdaptMinFps(int32_t, q::DISPLAY_RET*) override { return ok(); }
    ScopedAStatus DisplayUniversal(int32_t, const q::DISPLAY_DATA&, q::DisplayOutInfo*) override {
        return ok();
    }

  private:
    // Inside this class an unqualified ok() finds this helper, which keeps the stubs to one short
    // statement.
    static ScopedAStatus ok() { return ScopedAStatus::ok(); }
};

}  // namespace tiny
