// The reference display service: a simulated panel whose state lives in memory.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>

#include "typed_values.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quenvar::tool {

/** Limits of the simulated panel, public so that clients and tests can name them. */
struct PanelLimits {
    static constexpr int32_t kMaxBrightness = 255;
    static constexpr int32_t kMaxAodBrightness = 255;
    static constexpr int32_t kMaxLightBrightness = 255;
    static constexpr int32_t kMinColourTemperature = 2500;
    static constexpr int32_t kMaxColourTemperature = 10000;
    static constexpr int32_t kOemInfoEntries = 16;
    static constexpr int32_t kMaxLightStates = 32;
    static constexpr int32_t kPanelType = 2;
    static constexpr int32_t kWidth = 1080;
    static constexpr int32_t kHeight = 2400;
    static constexpr int32_t kSupportedFps[] = {30, 60, 90, 120};
};

/** Selectors of the query operations (displayGetFps, displayGetFpsSequence, displayGetInfo). */
enum class FpsQuery : int32_t { CURRENT = 0, ADAPTIVE_MIN = 1 };
enum class FpsSequenceQuery : int32_t { SUPPORTED = 0, ADAPTIVE = 1 };
enum class InfoQuery : int32_t { PANEL = 0, RESOLUTION = 1, OEM_INFO = 2 };
/** Commands of DisplayUniversal: ECHO returns the record, READ the state entry named by text, FAIL
 * answers the service-specific error numbered by value with text as its message (so that a client
 * can be tried against one). */
enum class UniversalCommand : int32_t { ECHO = 0, READ = 1, FAIL = 2 };

/**
 * Every operation validates its input: an out-of-range value leaves the state alone and answers
 * DISPLAY_RET::INVALID_ARGUMENT; a query with an unknown selector fails with
 * EX_ILLEGAL_ARGUMENT. Transactions run on several binder threads at once, so one mutex guards
 * the whole state.
 */
class PanelService : public display::BnDisplay {
public:
    ndk::ScopedAStatus displayGetBrightness(int32_t* out) override;
    ndk::ScopedAStatus displayGetFps(int32_t query, display::DisplayOutInfo* out) override;
    ndk::ScopedAStatus displayGetFpsSequence(int32_t query, display::DisplayOutInfo* out) override;
    ndk::ScopedAStatus displayGetInfo(int32_t query, display::DisplayOutInfo* out) override;
    ndk::ScopedAStatus displaySetAodBrightness(int32_t brightness,
                                               display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus displaySetBrightness(int32_t brightness, display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus displaySetFps(int32_t fps, display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus getDisplayPanelType(int32_t* out) override;
    ndk::ScopedAStatus mftDisplayTest(display::DISPLAY_TEST_MODE mode,
                                      display::DISPLAY_TEST_ITEM item,
                                      display::DisplayOutInfo* out) override;
    ndk::ScopedAStatus mftSetEndTimeOfAgeing(display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus setColortemperature(int32_t kelvin, display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus displayWriteToOeminfo(int32_t value, display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus displayWriteToOeminfoExt(int32_t entry, int32_t value,
                                                display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus KXsetLightBrightness(int32_t brightness, display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus KXsetLight(display::KXType type,
                                  const std::vector<display::LightState>& states,
                                  display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus displaySetIdleMode(int32_t mode, display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus displaySetSelfAdaptMinFps(int32_t fps, display::DISPLAY_RET* out) override;
    ndk::ScopedAStatus DisplayUniversal(int32_t command, const display::DISPLAY_DATA& data,
                                        display::DisplayOutInfo* out) override;

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    /** The panel's shell commands (what `quenvar shell` sends): help, state, set NAME VALUE.
     * Output goes to out, complaints to err; a command that does not run answers
     * STATUS_BAD_VALUE. */
    binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                       uint32_t argc) override;

    /** The shell's command words, and the state entries that `set` takes, for completion. */
    static std::vector<std::string> shellCommandNames();
    static std::vector<std::string> settableStateNames();

    /** The panel as it is; snapshot() copies it for a viewer. */
    struct State {
        int32_t brightness = 128;
        int32_t aodBrightness = 40;
        int32_t fps = 60;
        int32_t adaptiveMinFps = 30;
        bool idle = false;
        int32_t colourTemperature = 6500;
        int32_t lightBrightness = 128;
        std::map<display::KXType, std::vector<display::LightState>> lights;
        std::map<int32_t, int32_t> oemInfo;
        bool ageing = false;
        std::string lastTest = "none";
        /** The last test asked for, when there was one; its pattern is up while ageing runs. */
        bool tested = false;
        display::DISPLAY_TEST_MODE testMode = display::DISPLAY_TEST_MODE::NORMAL;
        display::DISPLAY_TEST_ITEM testItem = display::DISPLAY_TEST_ITEM::PATTERN_WHITE;
        /** Wall-clock times, 0 while unset: when the last ageing started and when it ended. */
        std::chrono::system_clock::time_point ageingStarted{};
        std::chrono::system_clock::time_point ageingEnded{};
    };

    /** A copy of the state, taken under the lock that the operations hold. */
    State snapshot() const;

    /** The supported rates that adaptive refresh may use: from its minimum to the current rate. */
    static std::vector<int32_t> adaptiveRates(const State& state);


    /** The state as text, as dump writes it. */
    std::string describe() const;

private:
    std::string shellHelp() const;
    std::string describeLocked() const;
    /** The supported rates that adaptive refresh may use: from its minimum to the current rate. */
    std::vector<int32_t> adaptiveRatesLocked() const;

    struct StateEntry;
    static const StateEntry kStateEntries[];

    mutable std::mutex mMutex;
    State mState;
};

}  // namespace quenvar::tool
