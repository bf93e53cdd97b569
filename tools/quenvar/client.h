// Reaching a display service from the command line.
#pragma once

#include "transaction_relay.h"

#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>

#include <memory>
#include <string>

namespace quenvar::tool {

/** A connected display service; on failure display is empty and error says why. */
struct Connection {
    /** The service's own (remote) binder. */
    ndk::SpAIBinder binder;
    std::shared_ptr<::aidl::vendor::zarvo::hardware::quenvar::IDisplay> display;
    std::string error;
};

/** Connects to whatever service listens at path: binder is set, or null with error naming what
 * is wrong at the path. display stays empty. */
Connection connectService(const std::string& path);

/** Connects and checks that the service speaks IDisplay. With a trace sink, the proxy's
 * transactions pass through a relay that reports each of them. */
Connection connectDisplay(const std::string& path, TransactionSink trace = {});

}  // namespace quenvar::tool
