// What the web view shows, as JSON: the simulated panel's state, read the way the reference
// service means it, and the calls of its log. The page only draws what this says.
//
// A light's LightState steps, as the reference service interprets them:
//   values  the colour: red, green, blue, each 0 to 255 (clamped); missing ones are 0, more
//           are ignored;
//   value0  the mode: 0 dark, 1 lit, 2 breathing (rises over value1, falls over value2); any
//           other value is shown as lit;
//   value1  milliseconds lit (breathing: rising), 0 to 3600000 (clamped);
//   value2  milliseconds dark afterwards (breathing: falling), likewise;
//   value3  not used.
// The steps play in order and then again from the first; a step whose two times are both 0
// holds for good, so one such step is a steady light. The light brightness scales them all.
#pragma once

#include "call_log.h"
#include "operation_catalogue.h"
#include "panel_service.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quenvar::tool {

/** One step of a light as the indicator plays it. */
struct LightStep {
    std::string colour;  // "#rrggbb"
    std::string mode;    // "dark", "lit" or "breathing"
    int32_t onMs = 0;
    int32_t offMs = 0;
};

LightStep interpretLightState(const display::LightState& state);

/** What the service reports about itself, asked once: it does not change. */
struct PanelIdentity {
    int32_t type = 0;
    std::string description;
    std::string resolution;
    int32_t width = 0;
    int32_t height = 0;
};

/** Asks the service through its own operations, as a client would see them. */
PanelIdentity identityOf(display::IDisplay& service);

nlohmann::json panelJson(const PanelService::State& state, const PanelIdentity& identity,
                         const OperationSet& disabled);

/** A call of the log as JSON text; seq numbers the calls from 1 in the order they were taken.
 * Written out directly: the web view makes one for every call it shows, and a document of
 * objects only to print it would cost several times as much. Texts that are not UTF-8 are
 * shown with replacement characters. */
std::string callJson(const CallRecord& record, uint64_t seq);

/** text as a JSON string, bytes that are not UTF-8 replaced. */
void appendJsonString(std::string& out, std::string_view text);

}  // namespace quenvar::tool
