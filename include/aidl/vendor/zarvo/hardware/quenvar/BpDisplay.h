#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>

#include <atomic>
#include <mutex>
#include <string>

#pragma GCC visibility push(default)

namespace aidl::vendor::zarvo::hardware::quenvar {

/**
 * Client proxy: each operation is one two-way transaction on the binder it holds. When the
 * service does not know an operation (the transaction fails with STATUS_UNKNOWN_TRANSACTION) the
 * call goes to IDisplay::getDefaultImpl(), if one is installed. The service's version and hash are
 * fetched once per proxy and then served locally. Safe to call from any number of threads.
 * Obtain one with IDisplay::fromBinder.
 */
class BpDisplay : public ::ndk::BpCInterface<IDisplay> {
public:
    explicit BpDisplay(const ::ndk::SpAIBinder& binder);
    virtual ~BpDisplay();

    ::ndk::ScopedAStatus displayGetBrightness(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus displayGetFps(int32_t in_query, DisplayOutInfo* _aidl_return) override;
    ::ndk::ScopedAStatus displayGetFpsSequence(int32_t in_query,
                                               DisplayOutInfo* _aidl_return) override;
    ::ndk::ScopedAStatus displayGetInfo(int32_t in_query, DisplayOutInfo* _aidl_return) override;
    ::ndk::ScopedAStatus displaySetAodBrightness(int32_t in_brightness,
                                                 DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus displaySetBrightness(int32_t in_brightness,
                                              DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus displaySetFps(int32_t in_fps, DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus getDisplayPanelType(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus mftDisplayTest(DISPLAY_TEST_MODE in_mode, DISPLAY_TEST_ITEM in_item,
                                        DisplayOutInfo* _aidl_return) override;
    ::ndk::ScopedAStatus mftSetEndTimeOfAgeing(DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus setColortemperature(int32_t in_temperature,
                                             DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus displayWriteToOeminfo(int32_t in_value,
                                               DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus displayWriteToOeminfoExt(int32_t in_entry, int32_t in_value,
                                                  DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus KXsetLightBrightness(int32_t in_brightness,
                                              DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus KXsetLight(KXType in_type, const std::vector<LightState>& in_states,
                                    DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus displaySetIdleMode(int32_t in_mode, DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus displaySetSelfAdaptMinFps(int32_t in_fps,
                                                   DISPLAY_RET* _aidl_return) override;
    ::ndk::ScopedAStatus DisplayUniversal(int32_t in_command, const DISPLAY_DATA& in_data,
                                          DisplayOutInfo* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) override;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) override;

private:
    // The binder the calls go to, borrowed from the base, which holds a reference to it for the
    // proxy's whole life: a call then takes and drops no reference of its own.
    AIBinder* const target;
    // -1 and "-1" mean "not fetched yet"; the version is read without the mutex.
    std::atomic<int32_t> cachedVersion = -1;
    std::string cachedHash = "-1";
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::zarvo::hardware::quenvar

#pragma GCC visibility pop
