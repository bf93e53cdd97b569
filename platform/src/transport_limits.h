// How long the transport gives a peer: the named limits on greetings, stalled frames, writes
// and handshakes, and the host-only setting that shortens them all for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace hostbinder::transport {

// The times the transport gives a peer before it treats it as gone. Each bounds what one peer
// can hold: a thread, a descriptor, a buffer.
//
// A server that accepted but never answers the greeting must not hang the client for ever; one
// that is merely busy answers greetings on a thread of their own, well within this.
constexpr int kHandshakeTimeoutMs = 10000;
// A client greets as soon as it has connected, in one small frame. A few seconds cover a loaded
// machine; a connection that has said nothing by then is not a client.
constexpr int kGreetingTimeoutMs = 3000;
// A peer writes each frame in one go; one that leaves a frame incomplete with no byte arriving
// for this long has stopped, and its buffer and descriptors go back.
constexpr int kFrameStallMs = 5000;
// A frame the server writes (a reply, a release, a call back) must be taken whole by the peer
// within this time. The socket buffers about 200 KiB, so a peer that reads what it is sent
// never comes near it; one that stops reading would otherwise hold the writing binder thread.
// Unread output is thus bounded by the socket's buffer plus the one frame being written.
constexpr int kSendTimeoutMs = 5000;
// A server connection keeps the buffer its last large frame was read into for this long after
// that frame, so that a client sending large frames now and then does not pay for the memory
// (and its page faults) each time; the server's sweep gives it back once the connection has had
// no large frame for so long. Other buffers go back when the binder thread stops waiting on an
// idle connection (after a park time or a few more, see below).
constexpr int kIdleBodyMs = 1000;
// How long a binder thread waits on the connection it has just served (blocked in the socket's
// read, or asleep on its mailbox) before it goes back to watching all its connections.
constexpr long kParkMicroseconds = 2000;
// While another binder thread waits on the set, nobody needs the parked one: it waits on, a park
// time at a time, for up to this much longer (with the first, more than a display frame at
// 60 Hz), so that a caller whose calls come some milliseconds apart finds it waiting rather than
// going through the set each time. Each park time ends with a look at whether one still waits.
constexpr long kParkOnMicroseconds = 18000;
// Host-only, for tests: a positive number of milliseconds here replaces every time above, so a
// test of a stalled peer need not wait for the real one.
constexpr const char* kPeerTimeoutVariable = "ABINDERHOST_PEER_TIMEOUT_MS";

struct PeerTimeouts {
    int handshakeMs = kHandshakeTimeoutMs;
    int greetingMs = kGreetingTimeoutMs;
    int frameStallMs = kFrameStallMs;
    int sendMs = kSendTimeoutMs;

    static PeerTimeouts fromEnvironment() {
        PeerTimeouts timeouts;
        if (const char* text = std::getenv(kPeerTimeoutVariable); text != nullptr) {
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && value > 0 && value <= 3600 * 1000) {
                const int ms = static_cast<int>(value);
                timeouts = PeerTimeouts{ms, ms, ms, ms};
            }
        }
        return timeouts;
    }
};

inline int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

}  // namespace hostbinder::transport
