// Finding the display service: by instance name in the host's service registry, as a device's
// clients do, or at a socket path (the host-only form).
#pragma once

#include "client.h"
#include "transaction_relay.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace quenvar::tool {

/** The instance a device's display service registers as, and the tool's default. */
std::string defaultInstance();

/** The instance name the user means: a name without '/' is an instance of IDisplay
 * ("second" is "<IDisplay descriptor>/second"). */
std::string instanceName(const std::string& given);

/** Why the registry would not take name (a usage error), or "". */
std::string checkInstanceName(const std::string& name);

/** Where a subcommand finds its service. */
struct ServiceTarget {
    /** Not empty: the service serving at this path; instance and wait do not apply. */
    std::string socket;
    /** Otherwise the service registered under this (full) name. */
    std::string instance;
    /** Seconds to wait for the instance to register; 0: it must be registered now. */
    int waitSeconds = 0;
};

/** What connectService asks of the service it reaches. */
enum class ServiceCheck {
    /** It speaks IDisplay (display is set). */
    kDisplay,
    /** Anything that answers: only binder is set, for a caller that speaks the wire itself. */
    kAnyInterface,
};

/** Connects to the target; on failure binder and display are empty and error names what is wrong
 * (a missing, dead or stopped instance, the registry, the path, or with kDisplay an interface
 * other than IDisplay). trace applies to kDisplay's proxy. */
Connection connectService(const ServiceTarget& target, TransactionSink trace = {},
                          ServiceCheck check = ServiceCheck::kDisplay);

/** How errors name the target: "the service at PATH" or "the service registered as NAME". */
std::string targetDescription(const ServiceTarget& target);

/** One name of the registry, as a device's `service list` shows it. */
struct RegisteredService {
    std::string instance;
    std::string descriptor;
    pid_t pid = 0;
    bool alive = false;
    /** Alive but stopped by a signal: it answers nothing until continued. */
    bool stopped = false;
};

/** The registry's directory and entries; error set (and nothing listed) when it is unusable. */
struct RegistryView {
    std::string directory;
    std::string error;
    std::vector<RegisteredService> services;
};

RegistryView readRegistry();

}  // namespace quenvar::tool
