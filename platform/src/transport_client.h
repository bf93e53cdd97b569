// The client's side of the handshake: a new session's first connection and its back
// connection.
#pragma once

#include <cstdint>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

#include "hostbinder/transport.h"

namespace hostbinder::transport {

binder_status_t connectSession(const char* path, uint32_t maxData, AIBinder** binder);

// ABinderHost_connectWithOptions leaving the process's thread pool as it is: a device's client
// starts its pool itself, or receives no callbacks.
binder_status_t connect(const char* path, const ABinderHost_ConnectOptions* options,
                        AIBinder** binder);

}  // namespace hostbinder::transport
