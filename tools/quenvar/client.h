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

/** Checks that binder speaks IDisplay; where names it in errors ("the service at PATH"). With a
 * trace sink, the proxy's transactions pass through a relay that reports each of them. */
Connection adoptDisplay(ndk::SpAIBinder binder, const std::string& where, TransactionSink trace);

}  // namespace quenvar::tool
