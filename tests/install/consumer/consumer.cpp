// A service and a client in one process, built against an installed package: the client's proxy
// reaches the service through the service's own binder, so every call crosses the library's wire
// code both ways.
#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>

#include <cstdio>

using namespace aidl::vendor::zarvo::hardware::quenvar;

// The operations the client uses; the rest answer as unsupported.
class Display : public BnDisplay {
public:
    // Gives back what displaySetBrightness stored last, or 0 if nothing has been stored yet.
    ndk::ScopedAStatus displayGetBrightness(int32_t* out) override {
        *out = mBrightness;
        return ndk::ScopedAStatus::ok();
    }
    // Stores the value without a range check, so any int32_t is accepted and answered with
    // SUCCESS.
    ndk::ScopedAStatus displaySetBrightness(int32_t value, DISPLAY_RET* out) override {
        mBrightness = value;
        *out = DISPLAY_RET::SUCCESS;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus DisplayUniversal(int32_t command, const DISPLAY_DATA& data,
                                        DisplayOutInfo* out) override {
        // The sum depends on both inputs, so an error in either shows in one number: command 10
        // and data.value 3 give 13.
        out->value = command + data.value;
        out->text = data.text;
        return ndk::ScopedAStatus::ok();
    }
// The whole declarator is one macro argument, because its commas sit inside its own parentheses.
// With override, a signature that does not match the interface fails to compile.
#define QUENVAR_UNSUPPORTED(signature) \
    ndk::ScopedAStatus signature override { return unsupported(); }
    QUENVAR_UNSUPPORTED(displayGetFps(int32_t, DisplayOutInfo*))
    QUENVAR_UNSUPPORTED(displayGetFpsSequence(int32_t, DisplayOutInfo*))
    QUENVAR_UNSUPPORTED(displayGetInfo(int32_t, DisplayOutInfo*))
    QUENVAR_UNSUPPORTED(displaySetAodBrightness(int32_t, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(displaySetFps(int32_t, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(getDisplayPanelType(int32_t*))
    QUENVAR_UNSUPPORTED(mftDisplayTest(DISPLAY_TEST_MODE, DISPLAY_TEST_ITEM, DisplayOutInfo*))
    QUENVAR_UNSUPPORTED(mftSetEndTimeOfAgeing(DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(setColortemperature(int32_t, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(displayWriteToOeminfo(int32_t, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(displayWriteToOeminfoExt(int32_t, int32_t, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(KXsetLightBrightness(int32_t, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(KXsetLight(KXType, const std::vector<LightState>&, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(displaySetIdleMode(int32_t, DISPLAY_RET*))
    QUENVAR_UNSUPPORTED(displaySetSelfAdaptMinFps(int32_t, DISPLAY_RET*))
#undef QUENVAR_UNSUPPORTED

private:
    // Operations that end here leave their out-parameter unwritten; the caller learns the outcome
    // from the exception code alone.
    static ndk::ScopedAStatus unsupported() {
        return ndk::ScopedAStatus::fromExceptionCode(EX_UNSUPPORTED_OPERATION);
    }
    int32_t mBrightness = 0;
};

int main() {
    auto service = ndk::SharedRefBase::make<Display>();
    // The proxy is built directly on the binder, since IDisplay::fromBinder would return the
    // service object itself for a local binder and the calls would skip the parcels.
    auto client = ndk::SharedRefBase::make<BpDisplay>(service->asBinder());

    // This and brightness start at values the checks below reject, so a call that reports OK
    // without writing its result is caught.
    DISPLAY_RET ret = DISPLAY_RET::FAILURE;
    int32_t brightness = -1;
    DisplayOutInfo info;
    DISPLAY_DATA data;
    data.text = "consumer";
    data.value = 3;
    std::string hash;
    // The order matters: && stops at the first failure, and the brightness read expects the 77 set
    // just before it. The last call has to fail, and with the unsupported code in particular.
    const bool ok = client->displaySetBrightness(77, &ret).isOk() && ret == DISPLAY_RET::SUCCESS &&
                    client->displayGetBrightness(&brightness).isOk() && brightness == 77 &&
                    client->DisplayUniversal(10, data, &info).isOk() && info.value == 13 &&
                    info.text == "consumer" && client->getInterfaceHash(&hash).isOk() &&
                    hash == IDisplay::hash &&
                    client->displayGetFps(0, &info).getExceptionCode() == EX_UNSUPPORTED_OPERATION;
    std::printf("consumer: %s\n", ok ? "every call answered as expected" : "a call went wrong");
    return ok ? 0 : 1;
}
