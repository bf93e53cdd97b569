// One connection of a session: its socket channel, the peer's credentials, and the binders it
// holds until the peer has read the frame that sent them back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "binder_internal.h"
#include "transport_channel.h"

namespace hostbinder::transport {

class Session;

struct Connection {
    Connection(int fd, uint32_t maxData, uint64_t key) : channel(fd, maxData), key(key) {}
    ~Connection() {
        releaseHeld();
        if (root != nullptr) root->decStrong();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A binder of the peer that this side sent back to it in a reply or a one-way call must
    // live until the peer has read that frame: the release of this side's last reference may
    // take another connection and overtake the frame. Any frame from the peer on this
    // connection shows that it has read everything before.
    void hold(AIBinder* binder) {
        std::lock_guard<std::mutex> lock(heldMutex);
        if (held.insert(binder).second) binder->incStrong();
        holding.store(true, std::memory_order_release);
    }
    void releaseHeld() {
        if (!holding.load(std::memory_order_acquire)) return;
        std::unordered_set<AIBinder*> released;
        {
            std::lock_guard<std::mutex> lock(heldMutex);
            released.swap(held);
            holding.store(false, std::memory_order_release);
        }
        for (AIBinder* binder : released) binder->decStrong();
    }

    SocketChannel channel;
    const uint64_t key;  // the server's epoll key; 0 on a client
    uid_t uid = 0;
    pid_t pid = 0;
    // Server side: set by the greeting, before the binder threads can see the connection.
    // Weak: the server's session registry owns the session until it ends.
    std::weak_ptr<Session> session;
    std::atomic<bool> back{false};
    int64_t acceptedAt = 0;  // server side, until the greeting: when it was accepted
    // Server side, the greeter's: welcomed with the mailboxes offered, the Region not yet read.
    bool awaitingRegion = false;
    // Server side: bumped by the thread that re-arms the connection and read by the next one to
    // be woken for it. The one-shot epoll registration already lets one thread at a time in;
    // this pair makes that hand-over visible to the memory model (and to ThreadSanitizer).
    std::atomic<uint32_t> turns{0};
    // Client side: a call holds this call connection.
    std::atomic<bool> leased{false};
    // The session's root as the last Transaction on this connection addressed it, with a
    // reference of its own, dropped with the connection: the next one needs neither the
    // session's lock nor a reference count shared by every caller. Only the thread that reads
    // the connection touches it.
    AIBinder* root = nullptr;

    std::mutex heldMutex;
    std::unordered_set<AIBinder*> held;
    std::atomic<bool> holding{false};
};

inline std::span<const uint8_t> bytesOf(const void* p, size_t n) {
    return std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
}

}  // namespace hostbinder::transport
