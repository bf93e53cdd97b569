// A display service base for tests whose operations all take one path: each of the 18 calls
// Derived::serve<&IDisplay::operation>(result, inputs...), so a test service is written once as
// that template instead of 18 near-identical overrides.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>

#include <cstdint>
#include <vector>

namespace quenvar_test {

// Turns each virtual call on the display interface into a compile-time call on the derived class.
// The operation's member pointer travels as a template argument, the result pointer moves from
// last place to first, and the inputs follow in their declared order. So displaySetBrightness(5,
// &ret) becomes serve<&IDisplay::displaySetBrightness>(&ret, 5), and the status serve returns goes
// back to the caller unchanged. Derived must name itself as the template argument and keep serve
// accessible to this base. No state is held here, so whatever a test wants to record belongs in
// Derived.
template <typename Derived>
class ForwardingDisplay : public ::aidl::vendor::zarvo::hardware::quenvar::BnDisplay {
protected:
    using Status = ::ndk::ScopedAStatus;
    using IDisplay = ::aidl::vendor::zarvo::hardware::quenvar::IDisplay;
    using DISPLAY_RET = ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET;
    using DISPLAY_DATA = ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_DATA;
    using DISPLAY_TEST_MODE = ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_MODE;
    using DISPLAY_TEST_ITEM = ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_TEST_ITEM;
    using DisplayOutInfo = ::aidl::vendor::zarvo::hardware::quenvar::DisplayOutInfo;
    using KXType = ::aidl::vendor::zarvo::hardware::quenvar::KXType;
    using LightState = ::aidl::vendor::zarvo::hardware::quenvar::LightState;

public:
    // With no inputs, serve gets the result pointer alone and its input pack is empty. The word
    // template is needed because self() has a dependent type; without it the < would parse as
    // less-than.
    Status displayGetBrightness(int32_t* r) override {
        return self().template serve<&IDisplay::displayGetBrightness>(r);
    }
    // Has the same parameter types as displayGetFpsSequence and displayGetInfo, so the member
    // pointer is all that tells serve which of them was called.
    Status displayGetFps(int32_t a, DisplayOutInfo* r) override {
        return self().template serve<&IDisplay::displayGetFps>(r, a);
    }
    Status displayGetFpsSequence(int32_t a, DisplayOutInfo* r) override {
        return self().template serve<&IDisplay::displayGetFpsSequence>(r, a);
    }
    Status displayGetInfo(int32_t a, DisplayOutInfo* r) override {
        return self().template serve<&IDisplay::displayGetInfo>(r, a);
    }
    Status displaySetAodBrightness(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::displaySetAodBrightness>(r, a);
    }
    Status displaySetBrightness(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::displaySetBrightness>(r, a);
    }
    Status displaySetFps(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::displaySetFps>(r, a);
    }
    Status getDisplayPanelType(int32_t* r) override {
        return self().template serve<&IDisplay::getDisplayPanelType>(r);
    }
    Status mftDisplayTest(DISPLAY_TEST_MODE a, DISPLAY_TEST_ITEM b, DisplayOutInfo* r) override {
        return self().template serve<&IDisplay::mftDisplayTest>(r, a, b);
    }
    Status mftSetEndTimeOfAgeing(DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::mftSetEndTimeOfAgeing>(r);
    }
    Status setColortemperature(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::setColortemperature>(r, a);
    }
    Status displayWriteToOeminfo(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::displayWriteToOeminfo>(r, a);
    }
    // Both inputs are int32_t, so swapping a and b here would still compile; keep them in declared
    // order.
    Status displayWriteToOeminfoExt(int32_t a, int32_t b, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::displayWriteToOeminfoExt>(r, a, b);
    }
    Status KXsetLightBrightness(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::KXsetLightBrightness>(r, a);
    }
    // The vector is handed on by reference, so a serve that takes its inputs by const reference
    // sees the caller's own elements without a copy.
    Status KXsetLight(KXType a, const std::vector<LightState>& b, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::KXsetLight>(r, a, b);
    }
    Status displaySetIdleMode(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::displaySetIdleMode>(r, a);
    }
    Status displaySetSelfAdaptMinFps(int32_t a, DISPLAY_RET* r) override {
        return self().template serve<&IDisplay::displaySetSelfAdaptMinFps>(r, a);
    }
    Status DisplayUniversal(int32_t a, const DISPLAY_DATA& b, DisplayOutInfo* r) override {
        return self().template serve<&IDisplay::DisplayUniversal>(r, a, b);
    }

private:
    // The cast is not checked at run time: it holds only when the object really is a Derived, as
    // with OkDisplay deriving from ForwardingDisplay<OkDisplay>.
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace quenvar_test
