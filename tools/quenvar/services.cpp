// quenvar services: the registry's names, as a device's `service list` shows its service manager's.
#include "commands.h"
#include "service_lookup.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace quenvar::tool {

namespace {

// Tests alive first, so an entry whose process has ended reads "dead" whatever its stopped flag
// says.
const char* stateOf(const RegisteredService& service) {
    if (!service.alive) return "dead";
    return service.stopped ? "stopped" : "alive";
}

}  // namespace

int runServices(bool json) {
    const RegistryView registry = readRegistry();
    if (!registry.error.empty()) {
        std::cerr << "quenvar: " << registry.error << "\n";
        return kExitUnavailable;
    }
    // Handled before the check for an empty registry, so that a JSON reader still gets a valid
    // document, [], when nothing is registered.
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const RegisteredService& service : registry.services) {
            list.push_back({{"instance", service.instance},
                            {"descriptor", service.descriptor},
                            {"pid", service.pid},
                            {"alive", service.alive},
                            {"state", stateOf(service)}});
        }
        std::cout << list.dump(2) << "\n";
        return kExitOk;
    }
    // An empty registry is a success, unlike an unusable one: the notice goes to standard error
    // and standard output stays empty.
    if (registry.services.empty()) {
        std::cerr << "quenvar: no services are registered in " << registry.directory << "\n";
        return kExitOk;
    }
    // The starting widths are the lengths of the headings "instance" and "interface", so a column
    // is never narrower than its title; a 30-character instance name widens the first to 30.
    int instanceWidth = 8;
    int descriptorWidth = 9;
    for (const RegisteredService& service : registry.services) {
        instanceWidth = std::max(instanceWidth, static_cast<int>(service.instance.size()));
        descriptorWidth = std::max(descriptorWidth, static_cast<int>(service.descriptor.size()));
    }
    std::printf("%-*s  %-*s  %7s  %s\n", instanceWidth, "instance", descriptorWidth, "interface",
                "pid", "state");
    for (const RegisteredService& service : registry.services) {
        // The "-" for an empty descriptor keeps four words in the row for anything that splits it
        // at spaces.
        std::printf("%-*s  %-*s  %7d  %s\n", instanceWidth, service.instance.c_str(),
                    descriptorWidth, service.descriptor.empty() ? "-" : service.descriptor.c_str(),
                    static_cast<int>(service.pid), stateOf(service));
    }
    return kExitOk;
}

}  // namespace quenvar::tool
