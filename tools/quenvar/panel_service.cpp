/*
 * Simulates a display panel in memory: the operations read and change one State, guarded by
 * mMutex, and no hardware is touched. Setters check their argument, store it and report the
 * outcome as a DISPLAY_RET, while queries fill a DisplayOutInfo with a number and a text.
 * kStateEntries gives some of the values a name, a reader and a setter, which DisplayUniversal and
 * the shell commands share. Methods ending in Locked expect the caller to hold mMutex; the public
 * operations take it themselves, so they must not be called with it held.
 */
#include "panel_service.h"

#include "typed_values.h"
#include "write_all.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace quenvar::tool {

using display::DISPLAY_DATA;
using display::DISPLAY_RET;
using display::DISPLAY_TEST_ITEM;
using display::DISPLAY_TEST_MODE;
using display::DisplayOutInfo;
using display::KXType;
using display::LightState;
using ndk::ScopedAStatus;

namespace {

// Used where a query or test is unknown, so there is no result to give. The caller gets a binder
// exception and out is left unwritten.
ScopedAStatus illegalArgument(const std::string& message) {
    return ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, message.c_str());
}

// The panel's verdict travels in out while the binder status stays OK, even for INVALID_ARGUMENT
// or FAILURE. A caller has to check both.
ScopedAStatus answered(DISPLAY_RET* out, DISPLAY_RET ret) {
    *out = ret;
    return ScopedAStatus::ok();
}

// Both ends are included.
bool inRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

bool isSupportedFps(int32_t fps) {
    return std::ranges::find(PanelLimits::kSupportedFps, fps) != std::end(PanelLimits::kSupportedFps);
}

std::string hertz(int32_t fps) { return std::to_string(fps) + " Hz"; }

// The separator is added only once text is non-empty, so an empty list gives "" and there is no
// leading separator. This relies on format giving a non-empty text for the first item.
template <typename List, typename Format>
std::string joined(const List& list, Format format, const char* separator = ",") {
    std::string text;
    for (const auto& item : list) {
        if (!text.empty()) text += separator;
        text += format(item);
    }
    return text;
}

std::string number(int32_t value) { return std::to_string(value); }

}  // namespace

// The state entries by name, written once for DisplayUniversal READ and the shell's state and
// set: each with its setter, which checks the value as the operation does.
struct PanelService::StateEntry {
    // Matched exactly, case included, by READ and by the shell's set.
    const char* name;
    // Reads from the State it is given and takes no lock, so it works on mState under the lock as
    // well as on a snapshot.
    int32_t (*read)(const State&);
    // The public operation itself, so a value set from the shell passes the same checks as one set
    // by a client.
    ScopedAStatus (PanelService::*set)(int32_t, DISPLAY_RET*);
    // Text for help and error messages only. The check itself is in the setter, so a changed limit
    // must be changed here as well.
    const char* range;
};

// The order here is the order in which help, state and settableStateNames list the entries.
const PanelService::StateEntry PanelService::kStateEntries[] = {
        {"brightness", [](const State& s) { return s.brightness; },
         &PanelService::displaySetBrightness, "0..255"},
        {"aodBrightness", [](const State& s) { return s.aodBrightness; },
         &PanelService::displaySetAodBrightness, "0..255"},
        {"fps", [](const State& s) { return s.fps; }, &PanelService::displaySetFps,
         "30, 60, 90 or 120, not below adaptiveMinFps"},
        {"adaptiveMinFps", [](const State& s) { return s.adaptiveMinFps; },
         &PanelService::displaySetSelfAdaptMinFps, "1 up to fps"},
        {"idle", [](const State& s) { return s.idle ? 1 : 0; }, &PanelService::displaySetIdleMode,
         "0 or 1"},
        {"colourTemperature", [](const State& s) { return s.colourTemperature; },
         &PanelService::setColortemperature, "2500..10000"},
        {"lightBrightness", [](const State& s) { return s.lightBrightness; },
         &PanelService::KXsetLightBrightness, "0..255"},
};

ScopedAStatus PanelService::displayGetBrightness(int32_t* out) {
    std::lock_guard lock(mMutex);
    *out = mState.brightness;
    return ScopedAStatus::ok();
}

ScopedAStatus PanelService::displayGetFps(int32_t query, DisplayOutInfo* out) {
    std::lock_guard lock(mMutex);
    // A number that is no known query matches no case and reaches the exception after the switch.
    switch (static_cast<FpsQuery>(query)) {
        case FpsQuery::CURRENT:
            *out = {mState.fps, hertz(mState.fps)};
            return ScopedAStatus::ok();
        case FpsQuery::ADAPTIVE_MIN:
            *out = {mState.adaptiveMinFps, hertz(mState.adaptiveMinFps)};
            return ScopedAStatus::ok();
    }
    return illegalArgument("unknown frame-rate query " + number(query));
}

// The number returned is the count of rates and the text lists them, separated by commas.
ScopedAStatus PanelService::displayGetFpsSequence(int32_t query, DisplayOutInfo* out) {
    std::lock_guard lock(mMutex);
    switch (static_cast<FpsSequenceQuery>(query)) {
        case FpsSequenceQuery::SUPPORTED:
            *out = {static_cast<int32_t>(std::size(PanelLimits::kSupportedFps)),
                    joined(PanelLimits::kSupportedFps, number)};
            return ScopedAStatus::ok();
        case FpsSequenceQuery::ADAPTIVE: {
            // Computed on each call from the current limits: with adaptiveMinFps 45 and fps 90,
            // the supported rates in between are 60 and 90, so the answer is 2 and "60,90".
            const std::vector<int32_t> rates = adaptiveRatesLocked();
            *out = {static_cast<int32_t>(rates.size()), joined(rates, number)};
            return ScopedAStatus::ok();
        }
    }
    return illegalArgument("unknown frame-rate sequence query " + number(query));
}

ScopedAStatus PanelService::displayGetInfo(int32_t query, DisplayOutInfo* out) {
    // Made of constants only, so it needs no lock.
    const std::string resolution = number(PanelLimits::kWidth) + "x" + number(PanelLimits::kHeight);
    std::lock_guard lock(mMutex);
    switch (static_cast<InfoQuery>(query)) {
        case InfoQuery::PANEL:
            *out = {PanelLimits::kPanelType, "simulated AMOLED " + resolution};
            return ScopedAStatus::ok();
        case InfoQuery::RESOLUTION:
            *out = {PanelLimits::kWidth, resolution};
            return ScopedAStatus::ok();
        // The number is how many entries have been written, not how many exist. With only entry 0
        // written, as 5, the answer is 1 and "0=5".
        case InfoQuery::OEM_INFO:
            *out = {static_cast<int32_t>(mState.oemInfo.size()),
                    joined(mState.oemInfo, [](const auto& entry) {
                        return number(entry.first) + "=" + number(entry.second);
                    })};
            return ScopedAStatus::ok();
    }
    return illegalArgument("unknown information query " + number(query));
}

ScopedAStatus PanelService::displaySetAodBrightness(int32_t brightness, DISPLAY_RET* out) {
    // Compared with constants only, so a refused value never takes the lock.
    if (!inRange(brightness, 0, PanelLimits::kMaxAodBrightness)) {
        return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    }
    std::lock_guard lock(mMutex);
    mState.aodBrightness = brightness;
    return answered(out, DISPLAY_RET::SUCCESS);
}

ScopedAStatus PanelService::displaySetBrightness(int32_t brightness, DISPLAY_RET* out) {
    if (!inRange(brightness, 0, PanelLimits::kMaxBrightness)) {
        return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    }
    std::lock_guard lock(mMutex);
    mState.brightness = brightness;
    return answered(out, DISPLAY_RET::SUCCESS);
}

// Together with displaySetSelfAdaptMinFps this keeps adaptiveMinFps <= fps. The check depends on
// the state, so it shares one lock with the store; otherwise the other setter could change the
// minimum in between. To go from 90 to 30 while the minimum is 60, the minimum has to be lowered
// first.
ScopedAStatus PanelService::displaySetFps(int32_t fps, DISPLAY_RET* out) {
    std::lock_guard lock(mMutex);
    // Adaptive refresh never goes below its minimum, so the fixed rate cannot either.
    if (!isSupportedFps(fps) || fps < mState.adaptiveMinFps) {
        return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    }
    mState.fps = fps;
    return answered(out, DISPLAY_RET::SUCCESS);
}

ScopedAStatus PanelService::getDisplayPanelType(int32_t* out) {
    *out = PanelLimits::kPanelType;
    return ScopedAStatus::ok();
}

// No test is really run: ageing is marked as running, and the others report a pass at once.
ScopedAStatus PanelService::mftDisplayTest(DISPLAY_TEST_MODE mode, DISPLAY_TEST_ITEM item,
                                           DisplayOutInfo* out) {
    // An enum parameter can carry a number that is none of its enumerators, so both are checked
    // before anything is stored.
    if (!isEnumerator(mode) || !isEnumerator(item)) {
        return illegalArgument("unknown test " + toString(mode) + " " + toString(item));
    }
    const std::string test = toString(mode) + " " + toString(item);
    std::lock_guard lock(mMutex);
    mState.lastTest = test;
    mState.tested = true;
    mState.testMode = mode;
    mState.testItem = item;
    // Starting again while ageing runs restarts the clock, and clearing the end time keeps an
    // earlier run's end from being paired with the new start. Other tests leave the ageing fields
    // alone.
    if (mode == DISPLAY_TEST_MODE::AGEING) {
        mState.ageing = true;
        mState.ageingStarted = std::chrono::system_clock::now();
        mState.ageingEnded = {};
        *out = {0, test + " running"};
    } else {
        *out = {0, test + " passed"};
    }
    return ScopedAStatus::ok();
}

ScopedAStatus PanelService::mftSetEndTimeOfAgeing(DISPLAY_RET* out) {
    std::lock_guard lock(mMutex);
    // Ageing can be ended only while it runs, so a second call in a row answers FAILURE and keeps
    // the recorded end time.
    if (!mState.ageing) return answered(out, DISPLAY_RET::FAILURE);
    mState.ageing = false;
    mState.ageingEnded = std::chrono::system_clock::now();
    return answered(out, DISPLAY_RET::SUCCESS);
}

ScopedAStatus PanelService::setColortemperature(int32_t kelvin, DISPLAY_RET* out) {
    if (!inRange(kelvin, PanelLimits::kMinColourTemperature, PanelLimits::kMaxColourTemperature)) {
        return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    }
    std::lock_guard lock(mMutex);
    mState.colourTemperature = kelvin;
    return answered(out, DISPLAY_RET::SUCCESS);
}

// Writes entry 0, the same one displayWriteToOeminfoExt reaches with entry 0, and overwrites what
// was there.
ScopedAStatus PanelService::displayWriteToOeminfo(int32_t value, DISPLAY_RET* out) {
    std::lock_guard lock(mMutex);
    mState.oemInfo[0] = value;
    return answered(out, DISPLAY_RET::SUCCESS);
}

ScopedAStatus PanelService::displayWriteToOeminfoExt(int32_t entry, int32_t value,
                                                     DISPLAY_RET* out) {
    // Entries count from 0, so kOemInfoEntries itself is already out of range.
    if (!inRange(entry, 0, PanelLimits::kOemInfoEntries - 1)) {
        return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    }
    std::lock_guard lock(mMutex);
    mState.oemInfo[entry] = value;
    return answered(out, DISPLAY_RET::SUCCESS);
}

ScopedAStatus PanelService::KXsetLightBrightness(int32_t brightness, DISPLAY_RET* out) {
    if (!inRange(brightness, 0, PanelLimits::kMaxLightBrightness)) {
        return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    }
    std::lock_guard lock(mMutex);
    mState.lightBrightness = brightness;
    return answered(out, DISPLAY_RET::SUCCESS);
}

// Replaces the whole list for that type and leaves other types as they are. An empty list is
// accepted and stored, and the description then shows the light as "[]".
ScopedAStatus PanelService::KXsetLight(KXType type, const std::vector<LightState>& states,
                                       DISPLAY_RET* out) {
    if (!isEnumerator(type) || states.size() > static_cast<size_t>(PanelLimits::kMaxLightStates)) {
        return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    }
    std::lock_guard lock(mMutex);
    mState.lights[type] = states;
    return answered(out, DISPLAY_RET::SUCCESS);
}

ScopedAStatus PanelService::displaySetIdleMode(int32_t mode, DISPLAY_RET* out) {
    // Only 0 and 1 are accepted; other numbers are refused, not taken as true.
    if (!inRange(mode, 0, 1)) return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    std::lock_guard lock(mMutex);
    mState.idle = mode == 1;
    return answered(out, DISPLAY_RET::SUCCESS);
}

// The minimum may be as high as the current rate and need not be a supported rate itself: with fps
// at 60, 45 is accepted and leaves 60 as the only adaptive rate.
ScopedAStatus PanelService::displaySetSelfAdaptMinFps(int32_t fps, DISPLAY_RET* out) {
    std::lock_guard lock(mMutex);
    if (!inRange(fps, 1, mState.fps)) return answered(out, DISPLAY_RET::INVALID_ARGUMENT);
    mState.adaptiveMinFps = fps;
    return answered(out, DISPLAY_RET::SUCCESS);
}

ScopedAStatus PanelService::DisplayUniversal(int32_t command, const DISPLAY_DATA& data,
                                             DisplayOutInfo* out) {
    switch (static_cast<UniversalCommand>(command)) {
        // Returns the caller's own value and text, and needs no lock because it does not touch the
        // state.
        case UniversalCommand::ECHO:
            *out = {data.value, data.text};
            return ScopedAStatus::ok();
        case UniversalCommand::READ: {
            std::lock_guard lock(mMutex);
            for (const StateEntry& entry : kStateEntries) {
                if (data.text == entry.name) {
                    *out = {entry.read(mState), entry.name};
                    return ScopedAStatus::ok();
                }
            }
            return illegalArgument("no state entry named '" + data.text + "'");
        }
        // Produces a service-specific error on request, with the caller's value as its code and
        // the caller's text as its message.
        case UniversalCommand::FAIL:
            return ScopedAStatus::fromServiceSpecificErrorWithMessage(data.value,
                                                                      data.text.c_str());
    }
    return ScopedAStatus::fromExceptionCodeWithMessage(
            EX_UNSUPPORTED_OPERATION, ("unknown command " + number(command)).c_str());
}

binder_status_t PanelService::dump(int fd, const char**, uint32_t) {
    // describe has released the lock by the time the text is written, so a slow reader of fd does
    // not hold up other calls.
    return writeAll(fd, describe()) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
}

std::vector<std::string> PanelService::shellCommandNames() { return {"help", "state", "set"}; }

std::vector<std::string> PanelService::settableStateNames() {
    std::vector<std::string> names;
    for (const StateEntry& entry : kStateEntries) names.emplace_back(entry.name);
    return names;
}

std::string PanelService::shellHelp() const {
    std::string text =
            "simulated display panel, shell commands:\n"
            "  help             this list\n"
            "  state            the panel's state, one NAME VALUE line per entry\n"
            "  set NAME VALUE   sets one entry, checked as its operation checks it:\n";
    for (const StateEntry& entry : kStateEntries) {
        text += "                     " + std::string(entry.name) + " (" + entry.range + ")\n";
    }
    return text;
}

// Returns STATUS_BAD_VALUE with a message on err for a bad command, and STATUS_UNKNOWN_ERROR when
// an answer cannot be written to out.
binder_status_t PanelService::handleShellCommand(int, int out, int err, const char** argv,
                                                 uint32_t argc) {
    // Copies the words into strings so that they can be compared with == below.
    const std::vector<std::string> args(argv, argv + argc);
    auto complain = [err](const std::string& message) {
        writeAll(err, message + "\n");
        return STATUS_BAD_VALUE;
    };
    auto answer = [out](const std::string& text) {
        return writeAll(out, text) ? STATUS_OK : STATUS_UNKNOWN_ERROR;
    };
    if (args.size() == 1 && args[0] == "help") return answer(shellHelp());
    if (args.size() == 1 && args[0] == "state") {
        // One snapshot serves all lines, so they show the same moment, and the lock is not held
        // while writing.
        const State state = snapshot();
        std::string text;
        for (const StateEntry& entry : kStateEntries) {
            text += std::string(entry.name) + " " + number(entry.read(state)) + "\n";
        }
        return answer(text);
    }
    if (!args.empty() && args[0] == "set") {
        if (args.size() != 3) return complain("usage: set NAME VALUE (help lists the names)");
        const StateEntry* found = nullptr;
        // The names in the table are distinct, so at most one entry matches and going on to the
        // end does no harm.
        for (const StateEntry& entry : kStateEntries) {
            if (args[1] == entry.name) found = &entry;
        }
        if (found == nullptr) {
            return complain("set: no state entry named '" + args[1] + "' (help lists them)");
        }
        int32_t value = 0;
        if (ParseError error = parseInt32(args[2], value)) {
            return complain("set " + args[1] + ": " + *error);
        }
        // Starts as FAILURE so that the message below has a definite value even if the setter
        // fails without writing one.
        DISPLAY_RET ret = DISPLAY_RET::FAILURE;
        // Called without holding mMutex, since the setter locks it. "set fps 100" gets past
        // parseInt32 but is refused here, and the message ends with the entry's range text.
        ScopedAStatus status = (this->*found->set)(value, &ret);
        if (!status.isOk() || ret != DISPLAY_RET::SUCCESS) {
            return complain("set " + args[1] + " " + args[2] + ": " + toString(ret) + " (" +
                            found->range + ")");
        }
        // A successful set prints nothing; the status alone reports it.
        return STATUS_OK;
    }
    if (args.empty()) return complain("no command given (help lists them)");
    return complain("unknown command '" + args[0] + "' (help lists them)");
}

std::string PanelService::describe() const {
    std::lock_guard lock(mMutex);
    return describeLocked();
}

// The caller must hold mMutex for the whole call, so that the rates, the lights and the OEM
// entries belong to the same moment.
std::string PanelService::describeLocked() const {
    std::ostringstream text;
    text << "simulated display panel\n"
         << "  brightness: " << mState.brightness << "\n"
         << "  AOD brightness: " << mState.aodBrightness << "\n"
         << "  frame rate: " << hertz(mState.fps) << "\n"
         << "  adaptive minimum frame rate: " << hertz(mState.adaptiveMinFps) << "\n"
         << "  adaptive sequence: " << joined(adaptiveRatesLocked(), number) << "\n"
         << "  idle mode: " << (mState.idle ? "on" : "off") << "\n"
         << "  colour temperature: " << mState.colourTemperature << " K\n"
         << "  light brightness: " << mState.lightBrightness << "\n"
         << "  ageing: " << (mState.ageing ? "running" : "stopped")
         << ", last test: " << mState.lastTest << "\n"
         << "  OEM info: "
         << (mState.oemInfo.empty()
                     ? std::string("none")
                     : joined(mState.oemInfo,
                              [](const auto& entry) {
                                  return number(entry.first) + "=" + number(entry.second);
                              },
                              ", "))
         << "\n";
    // Only light types that KXsetLight has stored have a line here.
    for (const auto& [type, states] : mState.lights) {
        text << "  light " << toString(type) << ": ["
             << joined(states, [](const LightState& state) { return state.toString(); }, ", ")
             << "]\n";
    }
    return text.str();
}

// Returns a copy, made before the lock is released, so the caller can read it at leisure without
// blocking setters.
PanelService::State PanelService::snapshot() const {
    std::lock_guard lock(mMutex);
    return mState;
}

// Works on the State passed in, so it serves a snapshot as well as the live state. Rates keep the
// order of kSupportedFps, and both limits are included.
std::vector<int32_t> PanelService::adaptiveRates(const State& state) {
    std::vector<int32_t> rates;
    for (int32_t fps : PanelLimits::kSupportedFps) {
        if (inRange(fps, state.adaptiveMinFps, state.fps)) rates.push_back(fps);
    }
    return rates;
}

// Reads mState without locking, for callers that already hold mMutex.
std::vector<int32_t> PanelService::adaptiveRatesLocked() const { return adaptiveRates(mState); }

}  // namespace quenvar::tool
