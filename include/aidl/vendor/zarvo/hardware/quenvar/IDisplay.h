#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_DATA.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_RET.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_TEST_ITEM.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DISPLAY_TEST_MODE.h>
#include <aidl/vendor/zarvo/hardware/quenvar/DisplayOutInfo.h>
#include <aidl/vendor/zarvo/hardware/quenvar/KXType.h>
#include <aidl/vendor/zarvo/hardware/quenvar/LightState.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace aidl::vendor::zarvo::hardware::quenvar {

/**
 * The display service's interface. Every operation returns a status; its result (the last,
 * pointer argument) is meaningful only when that status is OK.
 *
 * The order of the virtual operations below is the binary contract with separately built services
 * and clients, and their position gives each its transaction code (FIRST_CALL_TRANSACTION plus
 * the position from 0): never reorder, insert or remove one.
 */
class IDisplay : public ::ndk::ICInterface {
public:
    static const char* descriptor;
    IDisplay();
    virtual ~IDisplay();

    static constexpr int32_t version = 2;
    static inline const std::string hash = "notfrozen";

    /** The local service object for a binder of this process, a new proxy for any other binder
     * of this interface, an empty pointer for anything else. */
    static std::shared_ptr<IDisplay> fromBinder(const ::ndk::SpAIBinder& binder);
    /** Writes the object's binder (or none for an empty pointer or an object without one). */
    static binder_status_t writeToParcel(AParcel* parcel, const std::shared_ptr<IDisplay>& instance);
    /** Reads a binder and stores fromBinder of it; on failure the destination is unchanged. */
    static binder_status_t readFromParcel(const AParcel* parcel,
                                          std::shared_ptr<IDisplay>* instance);

    /** Installs the object that proxies call when the service does not know an operation. An
     * empty pointer changes nothing and returns false. Install it before the calls that may
     * consult it; the slot is read without a lock. */
    static bool setDefaultImpl(const std::shared_ptr<IDisplay>& impl);
    static const std::shared_ptr<IDisplay>& getDefaultImpl();

    /** Panel brightness. */
    virtual ::ndk::ScopedAStatus displayGetBrightness(int32_t* _aidl_return) = 0;
    /** Frame-rate information for a query selector. */
    virtual ::ndk::ScopedAStatus displayGetFps(int32_t in_query, DisplayOutInfo* _aidl_return) = 0;
    /** The supported frame-rate sequence for a query selector. */
    virtual ::ndk::ScopedAStatus displayGetFpsSequence(int32_t in_query,
                                                       DisplayOutInfo* _aidl_return) = 0;
    /** Panel information for a query selector. */
    virtual ::ndk::ScopedAStatus displayGetInfo(int32_t in_query, DisplayOutInfo* _aidl_return) = 0;
    /** Always-on-display brightness. */
    virtual ::ndk::ScopedAStatus displaySetAodBrightness(int32_t in_brightness,
                                                         DISPLAY_RET* _aidl_return) = 0;
    /** Panel brightness. */
    virtual ::ndk::ScopedAStatus displaySetBrightness(int32_t in_brightness,
                                                      DISPLAY_RET* _aidl_return) = 0;
    /** Frame rate. */
    virtual ::ndk::ScopedAStatus displaySetFps(int32_t in_fps, DISPLAY_RET* _aidl_return) = 0;
    /** The panel's type identifier. */
    virtual ::ndk::ScopedAStatus getDisplayPanelType(int32_t* _aidl_return) = 0;
    /** Runs a manufacturing test. */
    virtual ::ndk::ScopedAStatus mftDisplayTest(DISPLAY_TEST_MODE in_mode, DISPLAY_TEST_ITEM in_item,
                                                DisplayOutInfo* _aidl_return) = 0;
    /** Ends the panel's ageing test. */
    virtual ::ndk::ScopedAStatus mftSetEndTimeOfAgeing(DISPLAY_RET* _aidl_return) = 0;
    /** Colour temperature. */
    virtual ::ndk::ScopedAStatus setColortemperature(int32_t in_temperature,
                                                     DISPLAY_RET* _aidl_return) = 0;
    /** Writes a value into the OEM information. */
    virtual ::ndk::ScopedAStatus displayWriteToOeminfo(int32_t in_value,
                                                       DISPLAY_RET* _aidl_return) = 0;
    /** Writes a value into an entry of the OEM information. */
    virtual ::ndk::ScopedAStatus displayWriteToOeminfoExt(int32_t in_entry, int32_t in_value,
                                                          DISPLAY_RET* _aidl_return) = 0;
    /** Brightness of the lights. */
    virtual ::ndk::ScopedAStatus KXsetLightBrightness(int32_t in_brightness,
                                                      DISPLAY_RET* _aidl_return) = 0;
    /** States of one kind of light. */
    virtual ::ndk::ScopedAStatus KXsetLight(KXType in_type, const std::vector<LightState>& in_states,
                                            DISPLAY_RET* _aidl_return) = 0;
    /** Idle mode. */
    virtual ::ndk::ScopedAStatus displaySetIdleMode(int32_t in_mode, DISPLAY_RET* _aidl_return) = 0;
    /** Minimum frame rate of adaptive refresh. */
    virtual ::ndk::ScopedAStatus displaySetSelfAdaptMinFps(int32_t in_fps,
                                                           DISPLAY_RET* _aidl_return) = 0;
    /** A general command with a record argument. */
    virtual ::ndk::ScopedAStatus DisplayUniversal(int32_t in_command, const DISPLAY_DATA& in_data,
                                                  DisplayOutInfo* _aidl_return) = 0;
    /** The service's interface version (this definition's is `version`). */
    virtual ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) = 0;
    /** The service's interface hash (this definition's is `hash`). */
    virtual ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) = 0;

private:
    static std::shared_ptr<IDisplay> default_impl;
};

/** An IDisplay that performs nothing: every operation answers STATUS_UNKNOWN_TRANSACTION and
 * leaves its result untouched; the version is 0 and the hash empty. Meant for setDefaultImpl. */
class IDisplayDefault : public IDisplay {
public:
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
    ::ndk::SpAIBinder asBinder() override;
    bool isRemote() override;
};

}  // namespace aidl::vendor::zarvo::hardware::quenvar

#pragma GCC visibility pop
