/*
 * Turns panel state and logged calls into JSON. panelJson builds a whole document from a State, a
 * PanelIdentity and the set of disabled operations, passing each light state through
 * interpretLightState on the way. callJson instead appends to one string piece by piece, and
 * leaves quoting to appendJsonString. Only identityOf calls the service; the rest work on what
 * they are given and take no lock, so panelJson needs a State that no other thread is changing,
 * such as the copy from snapshot().
 */
#include "panel_view.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quenvar::tool {

using display::DISPLAY_TEST_MODE;
using display::KXType;
using display::LightState;

namespace {

// One hour, the ceiling for both times of a step.
constexpr int32_t kMaxStepMs = 3'600'000;

int64_t millisSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A default time_point is the epoch, which State uses for "not set"; null keeps the reader from
// taking it for a date in 1970.
nlohmann::json timeOrNull(std::chrono::system_clock::time_point time) {
    if (time == std::chrono::system_clock::time_point{}) return nullptr;
    return millisSinceEpoch(time);
}

}  // namespace

// Out-of-range input is clamped, not refused: values {300, -5} give "#ff0000", the absent blue
// counting as 0, and a value1 of -1 gives an onMs of 0.
LightStep interpretLightState(const LightState& state) {
    LightStep step;
    // Exactly '#', six digits and the terminator. It fits because each channel is clamped first; a
    // negative one would print as eight hex digits.
    char colour[8];
    int32_t channel[3] = {0, 0, 0};
    for (size_t i = 0; i < 3 && i < state.values.size(); ++i) {
        channel[i] = std::clamp(state.values[i], 0, 255);
    }
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", channel[0], channel[1], channel[2]);
    step.colour = colour;
    step.mode = state.value0 == 0 ? "dark" : state.value0 == 2 ? "breathing" : "lit";
    step.onMs = std::clamp(state.value1, 0, kMaxStepMs);
    step.offMs = std::clamp(state.value2, 0, kMaxStepMs);
    return step;
}

// The description and the resolution are each taken only from a successful answer, so a failed
// query leaves its fields at their defaults.
PanelIdentity identityOf(display::IDisplay& service) {
    PanelIdentity identity;
    service.getDisplayPanelType(&identity.type);
    display::DisplayOutInfo info;
    if (service.displayGetInfo(static_cast<int32_t>(InfoQuery::PANEL), &info).isOk()) {
        identity.description = info.text;
    }
    if (service.displayGetInfo(static_cast<int32_t>(InfoQuery::RESOLUTION), &info).isOk()) {
        identity.resolution = info.text;
        // "1080x2400" converts both numbers. A text such as "1080" would set the width alone, so
        // anything short of two resets both to 0.
        if (std::sscanf(info.text.c_str(), "%dx%d", &identity.width, &identity.height) != 2) {
            identity.width = identity.height = 0;
        }
    }
    return identity;
}

nlohmann::json panelJson(const PanelService::State& state, const PanelIdentity& identity,
                         const OperationSet& disabled) {
    nlohmann::json lights = nlohmann::json::array();
    // Walks the enum, not the map, so a type without stored states still appears, with empty
    // arrays.
    for (KXType type : ndk::enum_range<KXType>()) {
        nlohmann::json steps = nlohmann::json::array();
        nlohmann::json raw = nlohmann::json::array();
        if (auto found = state.lights.find(type); found != state.lights.end()) {
            for (const LightState& light : found->second) {
                const LightStep step = interpretLightState(light);
                steps.push_back({{"colour", step.colour},
                                 {"mode", step.mode},
                                 {"onMs", step.onMs},
                                 {"offMs", step.offMs}});
                // The codec works on a list, so the state is wrapped in one and element 0 taken
                // back out. Both arrays grow together: the same index means the same state.
                raw.push_back(Codec<std::vector<LightState>>::json({light})[0]);
            }
        }
        lights.push_back({{"type", toString(type)}, {"steps", steps}, {"states", raw}});
    }
    nlohmann::json oem = nlohmann::json::array();
    for (const auto& [entry, value] : state.oemInfo) oem.push_back({{"entry", entry}, {"value", value}});
    nlohmann::json operations = nlohmann::json::array();
    for (const OperationEntry& entry : operationCatalogue()) {
        // tableIndex is tested before it is dereferenced; an operation without one is reported as
        // not disabled.
        operations.push_back({{"name", entry.name},
                              {"disabled", entry.tableIndex && disabled.test(*entry.tableIndex)}});
    }
    // Mode and item are null until a test has been asked for, since State holds default values
    // there. Both arms are wrapped as json to give the conditional one type.
    return {
            {"brightness", state.brightness},
            {"maxBrightness", PanelLimits::kMaxBrightness},
            {"aodBrightness", state.aodBrightness},
            {"maxAodBrightness", PanelLimits::kMaxAodBrightness},
            {"fps", state.fps},
            {"adaptiveMinFps", state.adaptiveMinFps},
            {"supportedFps", PanelLimits::kSupportedFps},
            {"adaptiveFps", PanelService::adaptiveRates(state)},
            {"idle", state.idle},
            {"colourTemperature", state.colourTemperature},
            {"lightBrightness", state.lightBrightness},
            {"maxLightBrightness", PanelLimits::kMaxLightBrightness},
            {"panel",
             {{"type", identity.type},
              {"description", identity.description},
              {"resolution", identity.resolution},
              {"width", identity.width},
              {"height", identity.height}}},
            {"test",
             {{"mode", state.tested ? nlohmann::json(toString(state.testMode)) : nlohmann::json()},
              {"item", state.tested ? nlohmann::json(toString(state.testItem)) : nlohmann::json()},
              {"last", state.lastTest},
              {"ageing", state.ageing},
              {"ageingStarted", timeOrNull(state.ageingStarted)},
              {"ageingEnded", timeOrNull(state.ageingEnded)}}},
            {"lights", lights},
            {"oemInfo", oem},
            {"operations", operations},
    };
}

void appendJsonString(std::string& out, std::string_view text) {
    // Most texts need no escaping; those are copied as they are.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        // Bytes from 0x80 up leave the fast path because they may not be valid UTF-8.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // The default error handler would throw on invalid UTF-8. Passing false for ensure_ascii keeps
    // valid non-ASCII characters as they are.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
}

std::string callJson(const CallRecord& record, uint64_t seq) {
    std::string out;
    out.reserve(256);
    // to_chars ignores the locale, so the decimal separator stays a point. It writes no
    // terminator, hence the append by range; 32 characters hold any 64-bit integer or
    // shortest-form double.
    const auto number = [&out](const char* key, auto value) {
        out += key;
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    };
    number("{\"seq\":", seq);
    number(",\"time\":", millisSinceEpoch(record.arrived));
    number(",\"pid\":", record.pid);
    number(",\"uid\":", record.uid);
    out += ",\"operation\":";
    appendJsonString(out, record.operation != nullptr ? std::string(record.operation)
                                                      : "code " + std::to_string(record.code));
    number(",\"code\":", record.code);
    out += ",\"arguments\":";
    appendJsonString(out, record.argumentText());
    out += ",\"result\":";
    // A failed call has null here, which keeps it apart from a successful one whose result text is
    // empty.
    if (record.ok) {
        appendJsonString(out, record.resultText());
    } else {
        out += "null";
    }
    out += ",\"status\":";
    appendJsonString(out, record.statusText());
    out += record.ok ? ",\"ok\":true" : ",\"ok\":false";
    // Counting in double keeps fractions of a microsecond: 1500 nanoseconds become 1.5.
    number(",\"durationUs\":", std::chrono::duration<double, std::micro>(record.duration).count());
    out += '}';
    return out;
}

}  // namespace quenvar::tool
