// A minimal display service, as a device builds it: registers one BnDisplay with the service
// manager under its instance name and serves it on the process's binder thread pool.
//   display_service [INSTANCE]   (default: vendor.zarvo.hardware.quenvar.IDisplay/default)
#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <cstdio>
#include <mutex>
#include <string>

using namespace aidl::vendor::zarvo::hardware::quenvar;

// Operations run on several binder threads at once, so the state is guarded.
class Display : public BnDisplay {
public:
    ndk::ScopedAStatus displayGetBrightness(int32_t* out) override {
        std::lock_guard lock(mMutex);
        *out = mBrightness;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus displaySetBrightness(int32_t value, DISPLAY_RET* out) override {
        std::lock_guard lock(mMutex);
        if (value < 0 || value > 255) {
            *out = DISPLAY_RET::INVALID_ARGUMENT;
        } else {
            mBrightness = value;
            *out = DISPLAY_RET::SUCCESS;
        }
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus displayGetInfo(int32_t, DisplayOutInfo* out) override {
        out->value = 1;
        out->text = "example panel";
        return ndk::ScopedAStatus::ok();
    }
    // The operations this example does not offer answer as an older service would.
    ndk::ScopedAStatus displayGetFps(int32_t, DisplayOutInfo*) override { return unknown(); }
    ndk::ScopedAStatus displayGetFpsSequence(int32_t, DisplayOutInfo*) override { return unknown(); }
    ndk::ScopedAStatus displaySetAodBrightness(int32_t, DISPLAY_RET*) override { return unknown(); }
    ndk::ScopedAStatus displaySetFps(int32_t, DISPLAY_RET*) override { return unknown(); }
    ndk::ScopedAStatus getDisplayPanelType(int32_t*) override { return unknown(); }
    ndk::ScopedAStatus mftDisplayTest(DISPLAY_TEST_MODE, DISPLAY_TEST_ITEM,
                                      DisplayOutInfo*) override {
        return unknown();
    }
    ndk::ScopedAStatus mftSetEndTimeOfAgeing(DISPLAY_RET*) override { return unknown(); }
    ndk::ScopedAStatus setColortemperature(int32_t, DISPLAY_RET*) override { return unknown(); }
    ndk::ScopedAStatus displayWriteToOeminfo(int32_t, DISPLAY_RET*) override { return unknown(); }
    ndk::ScopedAStatus displayWriteToOeminfoExt(int32_t, int32_t, DISPLAY_RET*) override {
        return unknown();
    }
    ndk::ScopedAStatus KXsetLightBrightness(int32_t, DISPLAY_RET*) override { return unknown(); }
    ndk::ScopedAStatus KXsetLight(KXType, const std::vector<LightState>&, DISPLAY_RET*) override {
        return unknown();
    }
    ndk::ScopedAStatus displaySetIdleMode(int32_t, DISPLAY_RET*) override { return unknown(); }
    ndk::ScopedAStatus displaySetSelfAdaptMinFps(int32_t, DISPLAY_RET*) override {
        return unknown();
    }
    ndk::ScopedAStatus DisplayUniversal(int32_t, const DISPLAY_DATA&, DisplayOutInfo*) override {
        return unknown();
    }

private:
    static ndk::ScopedAStatus unknown() {
        return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);
    }
    std::mutex mMutex;
    int32_t mBrightness = 128;
};

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [INSTANCE]\n", argv[0]);
        return 2;
    }
    const std::string instance =
            argc == 2 ? argv[1] : std::string(IDisplay::descriptor) + "/default";

    // Transactions run on the pool's threads; joining below adds this one to them.
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    auto display = ndk::SharedRefBase::make<Display>();
    const binder_exception_t registered =
            AServiceManager_addService(display->asBinder().get(), instance.c_str());
    if (registered != EX_NONE) {
        std::fprintf(stderr, "cannot register %s: exception %d\n", instance.c_str(), registered);
        return 1;
    }
    std::printf("registered %s\n", instance.c_str());
    std::fflush(stdout);
    ABinderProcess_joinThreadPool();
    return 1;  // joinThreadPool never returns
}
