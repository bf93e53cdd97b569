// A minimal display client, as a device builds it: waits for the service to register under its
// instance name and calls three operations.
//   display_client [INSTANCE]   (default: vendor.zarvo.hardware.quenvar.IDisplay/default)
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_manager.h>

#include <cstdio>
#include <string>

using namespace aidl::vendor::zarvo::hardware::quenvar;

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [INSTANCE]\n", argv[0]);
        return 2;
    }
    const std::string instance =
            argc == 2 ? argv[1] : std::string(IDisplay::descriptor) + "/default";
    ndk::SpAIBinder binder(AServiceManager_waitForService(instance.c_str()));
    std::shared_ptr<IDisplay> display = IDisplay::fromBinder(binder);
    if (display == nullptr) {
        std::fprintf(stderr, "%s is not a display\n", instance.c_str());
        return 1;
    }
    // Operations an older service lacks are answered by the stock fallback instead.
    IDisplay::setDefaultImpl(ndk::SharedRefBase::make<IDisplayDefault>());

    DISPLAY_RET ret = DISPLAY_RET::FAILURE;
    ndk::ScopedAStatus status = display->displaySetBrightness(200, &ret);
    std::printf("displaySetBrightness(200): %s, %s\n", status.getDescription().c_str(),
                toString(ret).c_str());

    int32_t brightness = -1;
    status = display->displayGetBrightness(&brightness);
    std::printf("displayGetBrightness: %s, %d\n", status.getDescription().c_str(), brightness);

    DisplayOutInfo fps;
    status = display->displayGetFps(0, &fps);
    std::printf("displayGetFps(0): %s\n", status.getDescription().c_str());

    // The fallback's "unknown transaction" is the expected answer for displayGetFps here.
    const bool fellBack = status.getStatus() == STATUS_UNKNOWN_TRANSACTION;
    return ret == DISPLAY_RET::SUCCESS && brightness == 200 && fellBack ? 0 : 1;
}
