// A minimal display service: publishes one BnDisplay on a socket until SIGINT or SIGTERM.
//   display_service SOCKET
#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <hostbinder/transport.h>

#include <csignal>
#include <cstdio>
#include <mutex>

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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the binder threads start

    auto display = ndk::SharedRefBase::make<Display>();
    ABinderHost_Server* server = nullptr;
    binder_status_t status = ABinderHost_serve(argv[1], display->asBinder().get(), nullptr, &server);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "cannot serve at %s: status %d\n", argv[1], status);
        return 1;
    }
    std::printf("serving on %s\n", argv[1]);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    ABinderHost_Server_shutdown(server);
    return 0;
}
