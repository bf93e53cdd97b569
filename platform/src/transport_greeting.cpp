/*
 * Holds the greeting's helpers: comparing session tokens, awaiting the server's Welcome, and
 * sending a control frame whose body is all data.
 */
#include "transport_greeting.h"

#include <unistd.h>

namespace hostbinder::transport {

// Gathers the differing bits of all 16 bytes without an early exit: 0x0f against 0x0e leaves 0x01
// in diff, which later equal bytes cannot clear.
bool tokensEqual(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

ReceiveResult receiveGreeting(SocketChannel& channel, Frame* frame, int timeoutMs) {
    channel.expectFirst(FrameKind::Welcome);
    const ReceiveResult result = channel.receive(frame, timeoutMs);
    if (result == ReceiveResult::Frame && frame->fd >= 0) {
        ::close(frame->fd);
        frame->fd = -1;
    }
    return result;
}

bool sendControl(Connection& connection, FrameKind kind, const void* body, uint32_t size) {
    FrameHeader header{};
    header.length = size;
    header.kind = static_cast<uint16_t>(kind);
    header.dataSize = size;
    std::span<const uint8_t> parts[] = {bytesOf(body, size)};
    return connection.channel.send(header, parts, -1);
}

}  // namespace hostbinder::transport
