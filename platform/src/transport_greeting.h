// The greeting that opens every connection: Hello from the client, Welcome from the server.
#pragma once

#include <cstdint>

#include "transport_channel.h"
#include "transport_connection.h"

namespace hostbinder::transport {

constexpr uint32_t kMagic = 0x50545651;  // "QVTP" in memory order
constexpr uint32_t kVersion = 1;

enum class HelloRole : uint32_t { NewSession = 1, CallConnection = 2, BackConnection = 3 };

struct HelloBody {
    uint32_t magic;
    uint32_t version;
    uint32_t role;
    uint32_t maxTransactionSize;  // the largest transaction the sender accepts
    uint64_t sessionId;           // 0 for NewSession
    uint8_t token[16];            // zero for NewSession
};
static_assert(sizeof(HelloBody) == 40);

struct WelcomeBody {
    uint32_t magic;
    uint32_t version;
    uint32_t maxTransactionSize;
    uint32_t features;  // kFeatureSharedMemory; zero from a server that offers nothing
    uint64_t sessionId;
    uint8_t token[16];
    uint64_t rootId;
};
static_assert(sizeof(WelcomeBody) == 48);

// Compares two session tokens in time that does not depend on where they differ.
bool tokensEqual(const uint8_t* a, const uint8_t* b);
// The server's answer to a greeting, within the handshake limit. The channel takes nothing but a
// Welcome first, and no descriptor with it.
ReceiveResult receiveGreeting(SocketChannel& channel, Frame* frame, int timeoutMs);
// A frame of a kind with a small fixed body (Hello, Welcome, Release, Ack).
bool sendControl(Connection& connection, FrameKind kind, const void* body, uint32_t size);

}  // namespace hostbinder::transport
