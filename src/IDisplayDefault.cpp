// The stock fallback: every operation answers STATUS_UNKNOWN_TRANSACTION, as a service that
// does not know it would, and the meta-operations answer version 0 and an empty hash.

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>

#include <android/binder_auto_utils.h>
#include <android/binder_status.h>

#include <string>
#include <vector>

namespace aidl::vendor::zarvo::hardware::quenvar {

using ::ndk::ScopedAStatus;
using ::ndk::SpAIBinder;

namespace {
// Builds a new status on each call because ScopedAStatus is the sole owner of its AStatus and
// deletes it when destroyed, so one shared object could not be handed out repeatedly. The result
// is not ok: isOk() is false and getStatus() gives the code passed in here.
ScopedAStatus unknownTransaction() {
    return ScopedAStatus(AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION));
}
}  // namespace

// Here and in the operations down to DisplayUniversal the parameters are unnamed and unused.
// Out-parameters keep whatever the caller had in them, so a caller must check the status before
// reading one.
ScopedAStatus IDisplayDefault::displayGetBrightness(int32_t*) { return unknownTransaction(); }
ScopedAStatus IDisplayDefault::displayGetFps(int32_t, DisplayOutInfo*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displayGetFpsSequence(int32_t, DisplayOutInfo*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displayGetInfo(int32_t, DisplayOutInfo*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displaySetAodBrightness(int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displaySetBrightness(int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displaySetFps(int32_t, DISPLAY_RET*) { return unknownTransaction(); }
ScopedAStatus IDisplayDefault::getDisplayPanelType(int32_t*) { return unknownTransaction(); }
ScopedAStatus IDisplayDefault::mftDisplayTest(DISPLAY_TEST_MODE, DISPLAY_TEST_ITEM,
                                              DisplayOutInfo*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::mftSetEndTimeOfAgeing(DISPLAY_RET*) { return unknownTransaction(); }
ScopedAStatus IDisplayDefault::setColortemperature(int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displayWriteToOeminfo(int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displayWriteToOeminfoExt(int32_t, int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::KXsetLightBrightness(int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
// The vector is not looked at, so an empty one gets the same answer as a full one.
ScopedAStatus IDisplayDefault::KXsetLight(KXType, const std::vector<LightState>&, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displaySetIdleMode(int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::displaySetSelfAdaptMinFps(int32_t, DISPLAY_RET*) {
    return unknownTransaction();
}
ScopedAStatus IDisplayDefault::DisplayUniversal(int32_t, const DISPLAY_DATA&, DisplayOutInfo*) {
    return unknownTransaction();
}

// Unlike the operations above, this one succeeds and writes its result, so the pointer must not be
// null. An ok status here therefore does not mean that the display operations work.
ScopedAStatus IDisplayDefault::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = 0;
    return ScopedAStatus::ok();
}

// The assignment replaces any text the caller's string already held; the pointer must not be null.
ScopedAStatus IDisplayDefault::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = "";
    return ScopedAStatus::ok();
}

// A default-constructed SpAIBinder holds a null binder, so callers must test it before using it
// for a transaction.
SpAIBinder IDisplayDefault::asBinder() { return SpAIBinder(); }
// False means only that no proxy is involved; asBinder() still has no local binder to offer.
bool IDisplayDefault::isRemote() { return false; }

}  // namespace aidl::vendor::zarvo::hardware::quenvar
