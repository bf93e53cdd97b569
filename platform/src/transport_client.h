// The client's side of the handshake: a new session's first connection and its back
// connection.
#pragma once

#include <cstdint>

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

namespace hostbinder::transport {

binder_status_t connectSession(const char* path, uint32_t maxData, AIBinder** binder);

}  // namespace hostbinder::transport
