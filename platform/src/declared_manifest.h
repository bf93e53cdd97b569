// The registry's manifest of declared instances: the host's stand-in for a device's list of the
// services it ships. A text file named "manifest" in the registry directory, one instance per
// line, optionally followed by the command that starts it when a client waits for it (a lazy
// instance); blank lines and text after '#' are ignored:
//
//   # instance                                      command (optional)
//   vendor.zarvo.hardware.quenvar.IDisplay/default
//   vendor.zarvo.hardware.quenvar.IDisplay/lazy     /opt/display/bin/display-service lazy
//
// It runs commands, so it counts only as a regular file of this user that nobody else may write;
// any other file there, and any line whose instance is not a valid name, is ignored.
#pragma once

#include <string>
#include <vector>

#include "service_registry.h"

namespace hostbinder::registry {

inline constexpr const char* kManifestName = "manifest";

struct Declared {
    std::string instance;
    std::string command;  // empty: not lazy
};

std::vector<Declared> readManifest(const Directory& directory);

}  // namespace hostbinder::registry
