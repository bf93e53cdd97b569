// The session's outgoing calls and the connections they take: on a client an idle call
// connection of the pool (or one more, greeted for the purpose), on a server the back connection,
// and inside an incoming call the connection it came on.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "transport_session.h"
#include "transport_shm.h"
#include "transport_socket.h"

namespace hostbinder::transport {

// --- session: connections --------------------------------------------------------------------

std::shared_ptr<Connection> Session::openConnection(HelloRole role, Opened* opened) {
    *opened = Opened::Failed;
    int fd = connectTo(mPath.c_str());
    if (fd == -EMFILE || fd == -ENFILE || fd == -ENOBUFS || fd == -ENOMEM) {
        *opened = Opened::Exhausted;
    }
    if (fd < 0) return nullptr;
    auto connection = std::make_shared<Connection>(fd, mReceiveLimit, 0);
    if (!peerCredentials(fd, &connection->uid, &connection->pid)) return nullptr;
    HelloBody hello{kMagic, kVersion, static_cast<uint32_t>(role), mReceiveLimit, mId, {}};
    std::memcpy(hello.token, mToken, sizeof(mToken));
    if (!sendControl(*connection, FrameKind::Hello, &hello, sizeof(hello))) return nullptr;
    Frame frame;
    if (receiveGreeting(connection->channel, &frame, mHandshakeMs) != ReceiveResult::Frame ||
        frame.header.kind != static_cast<uint16_t>(FrameKind::Welcome) ||
        frame.data().size() != sizeof(WelcomeBody)) {
        return nullptr;
    }
    WelcomeBody welcome;
    std::memcpy(&welcome, frame.data().data(), sizeof(welcome));
    if (welcome.magic != kMagic || welcome.sessionId != mId) return nullptr;
    if (role == HelloRole::CallConnection && (welcome.features & kFeatureSharedMemory) != 0 &&
        sharedMemoryFromEnvironment() && !connection->channel.sendMailboxes(mHandshakeMs)) {
        return nullptr;
    }
    *opened = Opened::Yes;
    return connection;
}

binder_status_t Session::acquire(Lease* lease, bool forCall) {
    ThreadCalls& calls = threadCalls();
    for (auto it = calls.incoming.rbegin(); it != calls.incoming.rend(); ++it) {
        if (it->session == this) {
            lease->connection = it->connection;
            return STATUS_OK;
        }
    }
    if (Connection* last = leaseLast(calls.last)) {
        lease->connection = last;
        lease->pooled = true;
        return STATUS_OK;
    }
    return acquireOther(lease, forCall, &calls.last);
}

Connection* Session::leaseLast(const LastConnection& mine) {
    // The connection this thread used last, if no other call holds it: nothing shared by the
    // session's threads is written for it, not even a reference count. The session keeps its
    // call connections until it is destroyed, so the address is good while the serial matches.
    if (mRole != Role::Client || mine.session != mSerial || !alive()) return nullptr;
    bool expected = false;
    return mine.raw->leased.compare_exchange_strong(expected, true, std::memory_order_acquire)
                   ? mine.raw
                   : nullptr;
}

binder_status_t Session::acquireOther(Lease* lease, bool forCall, LastConnection* mine) {
    if (mRole == Role::Client) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!alive()) return STATUS_DEAD_OBJECT;
            lease->connection = leaseIdleLocked();
        }
        if (lease->connection == nullptr) {
            Opened opened = Opened::Failed;
            std::shared_ptr<Connection> fresh = openConnection(HelloRole::CallConnection, &opened);
            // Out of descriptors here says nothing about the server: the session lives on.
            if (opened == Opened::Exhausted) return STATUS_NO_MEMORY;
            Connection* taken = fresh.get();
            if (fresh != nullptr) {
                fresh->leased.store(true, std::memory_order_relaxed);
                if (!addConnection(std::move(fresh), true)) return STATUS_DEAD_OBJECT;
            } else {
                // A server that did not greet one more connection in time, or turned it away
                // (out of descriptors itself), is still serving the session's other connections:
                // the call waits for one of them. Had the server gone, its end would show on
                // the back connection and end the session, which wakes this wait.
                std::unique_lock<std::mutex> lock(mMutex);
                mPoolWaiters.fetch_add(1);
                mIdleChanged.wait(lock, [&] {
                    if (alive()) taken = leaseIdleLocked();
                    return !alive() || taken != nullptr;
                });
                mPoolWaiters.fetch_sub(1);
                if (taken == nullptr) return STATUS_DEAD_OBJECT;
            }
            lease->connection = taken;
        }
        lease->pooled = true;
        mine->session = mSerial;
        mine->raw = lease->connection;
        return STATUS_OK;
    }
    // Releases only write a frame, which the channel keeps whole; calls wait for the answer
    // and so need the back connection to themselves.
    if (forCall) lease->backLock = std::unique_lock<std::mutex>(mBackCallMutex);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!alive() || mBack == nullptr) return STATUS_DEAD_OBJECT;
    lease->owned = mBack;
    lease->connection = lease->owned.get();
    return STATUS_OK;
}

void Session::closeIfIdle(Connection& connection) {
    bool expected = false;
    if (!connection.leased.compare_exchange_strong(expected, true)) return;
    // Never given back: nobody uses the connection again.
    connection.releaseHeld();
    connection.channel.close();
}

Connection* Session::leaseIdleLocked() {
    // The newest first: the oldest ones are the likeliest to be some thread's last.
    for (auto it = mPool.rbegin(); it != mPool.rend(); ++it) {
        bool expected = false;
        if ((*it)->leased.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return it->get();
        }
    }
    return nullptr;
}

void Session::giveBack(Lease* lease) {
    if (lease->pooled) giveBackPooled(*lease->connection);
    lease->owned.reset();
}

void Session::giveBackPooled(Connection& connection) {
    // Sequentially consistent with the waiters' count: either a waiter counted before this
    // store is woken, or it finds the connection free when it looks.
    connection.leased.store(false);
    // After the session's end the connection is closed, by whoever holds it then.
    if (mCallConnectionsClose.load()) closeIfIdle(connection);
    if (mPoolWaiters.load() > 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mIdleChanged.notify_all();
    }
}

// --- session: calls --------------------------------------------------------------------------

binder_status_t Session::sendParcel(Connection& connection, FrameKind kind, uint32_t code,
                                    uint32_t flags, uint64_t target, const AParcel& parcel) {
    const auto& data = parcel.bytes();
    FrameHeader header{};
    header.kind = static_cast<uint16_t>(kind);
    header.code = code;
    header.flags = flags;
    header.target = target;
    header.dataSize = static_cast<uint32_t>(data.size());
    header.length = header.dataSize;
    // Bytes alone, most calls and replies: no object table to build, nothing to hold, and none
    // of the room that needs on the stack.
    if (!parcel.objects().empty() || !parcel.descriptors().empty()) {
        return sendParcelWithObjects(connection, header, parcel);
    }
    return connection.channel.sendPlain(header, data, parcel.roomBeforeBytes()) ? STATUS_OK
                                                                                : sendFailed();
}

binder_status_t Session::sendParcelWithObjects(Connection& connection, FrameHeader header,
                                               const AParcel& parcel) {
    const std::vector<AIBinder*>& binders = parcel.objects();
    const std::vector<int>& fds = parcel.descriptors();
    const auto& data = parcel.bytes();
    const size_t entries = binders.size() + fds.size();
    header.objectCount = static_cast<uint32_t>(entries);
    header.length += header.objectCount * static_cast<uint32_t>(sizeof(WireObject));
    constexpr size_t kInline = 8;
    WireObject inlineObjects[kInline];
    std::vector<WireObject> heapObjects;
    WireObject* objects = inlineObjects;
    if (entries > kInline) {
        heapObjects.resize(entries);
        objects = heapObjects.data();
    }
    for (size_t i = 0; i < binders.size(); ++i) {
        if (!writeObject(binders[i], &objects[i])) return STATUS_DEAD_OBJECT;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        objects[binders.size() + i] =
                WireObject{static_cast<uint32_t>(ObjectKind::Descriptor), 0, i};
    }
    std::span<const uint8_t> parts[] = {data, bytesOf(objects, entries * sizeof(WireObject))};
    if (!connection.channel.send(header, parts, fds)) return sendFailed();
    // A two-way request keeps its binders until the reply, which the peer sends after reading
    // it; other frames need the connection to hold them.
    if (header.kind == static_cast<uint16_t>(FrameKind::Reply) ||
        (header.flags & FLAG_ONEWAY) != 0) {
        for (size_t i = 0; i < binders.size(); ++i) {
            if (objects[i].kind == static_cast<uint32_t>(ObjectKind::ReceiverBinder)) {
                connection.hold(binders[i]);
            }
        }
    }
    return STATUS_OK;
}

binder_status_t Session::sendFailed() {
    logSessionEnd(*this, mSendTimeoutMs >= 0 ? "limit: the peer did not take a frame in time"
                                             : "peer gone: a frame could not be sent");
    end();
    return STATUS_DEAD_OBJECT;
}

bool Session::sendStatusReply(Connection& connection, binder_status_t status) {
    FrameHeader header{};
    header.kind = static_cast<uint16_t>(FrameKind::Reply);
    header.code = static_cast<uint32_t>(status);
    return connection.channel.send(header, {});
}

binder_status_t Session::awaitReply(Connection& connection, AParcel* reply) {
    for (;;) {
        Frame frame;
        if (connection.channel.receive(&frame) != ReceiveResult::Frame) {
            logSessionEnd(*this, connection.channel.endReason());
            end();
            return STATUS_DEAD_OBJECT;
        }
        connection.releaseHeld();
        if (frame.header.kind == static_cast<uint16_t>(FrameKind::Reply)) {
            auto status = static_cast<binder_status_t>(frame.header.code);
            // Before the parcel may take the frame's body over.
            const bool ack = sendsOwnBindersBack(frame);
            const char* broken = nullptr;
            if (status != STATUS_OK && frame.header.length != 0) {
                broken = "malformed frame: a failed Reply with a body";
            } else if (status == STATUS_OK && reply != nullptr && !buildParcel(frame, reply)) {
                broken = "malformed frame: its object table names no binder or is refused";
            }
            if (broken != nullptr) {
                refuse(broken);
                end();
                return STATUS_DEAD_OBJECT;
            }
            if (ack &&
                !sendControl(connection, FrameKind::Ack, nullptr, 0)) {
                end();
            }
            return status;
        }
        // The peer calls back while it serves this call: run it here, where it is awaited.
        if (!handleIncoming(connection, frame)) {
            end();
            return STATUS_DEAD_OBJECT;
        }
    }
}

binder_status_t Session::transact(uint64_t target, transaction_code_t code, const AParcel& request,
                                  AParcel* reply, binder_flags_t flags) {
    if (!alive()) return STATUS_DEAD_OBJECT;
    if (!fitsFrame(request, mSendLimit)) {
        logRefusedForSize(*this, "transaction", request, mSendLimit);
        return STATUS_FAILED_TRANSACTION;
    }
    // Most calls: a client thread outside any incoming call, whose last connection is free.
    // What acquire() would find, taken with no lease to set up and let go.
    ThreadCalls& calls = threadCalls();
    if (Connection* last = calls.incoming.empty() ? leaseLast(calls.last) : nullptr) {
        binder_status_t status = callOn(*last, target, code, request, reply, flags);
        giveBackPooled(*last);
        return status;
    }
    Lease lease;
    binder_status_t status = acquire(&lease, true);
    if (status != STATUS_OK) return status;
    status = callOn(*lease.connection, target, code, request, reply, flags);
    giveBack(&lease);
    return status;
}

binder_status_t Session::callOn(Connection& connection, uint64_t target, transaction_code_t code,
                                const AParcel& request, AParcel* reply, binder_flags_t flags) {
    binder_status_t status =
            sendParcel(connection, FrameKind::Transaction, code, flags, target, request);
    if (status == STATUS_OK && (flags & FLAG_ONEWAY) == 0) status = awaitReply(connection, reply);
    return status;
}

binder_status_t Session::dump(uint64_t target, int fd, const char** args, uint32_t numArgs) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return STATUS_BAD_VALUE;
    if (numArgs > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
    if (!alive()) return STATUS_DEAD_OBJECT;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < numArgs; ++i) {
        const char* arg = args[i] == nullptr ? "" : args[i];
        size_t length = std::strlen(arg);
        if (length > mSendLimit) return STATUS_FAILED_TRANSACTION;
        auto length32 = static_cast<uint32_t>(length);
        data.insert(data.end(), reinterpret_cast<const uint8_t*>(&length32),
                    reinterpret_cast<const uint8_t*>(&length32) + sizeof(length32));
        data.insert(data.end(), arg, arg + length);
        if (data.size() > mSendLimit) return STATUS_FAILED_TRANSACTION;
    }
    Lease lease;
    binder_status_t status = acquire(&lease, true);
    if (status != STATUS_OK) return status;
    FrameHeader header{};
    header.kind = static_cast<uint16_t>(FrameKind::Dump);
    header.code = numArgs;
    header.target = target;
    header.dataSize = static_cast<uint32_t>(data.size());
    header.length = header.dataSize;
    std::span<const uint8_t> parts[] = {std::span<const uint8_t>(data.data(), data.size())};
    if (!lease.connection->channel.send(header, parts, std::span<const int>(&fd, 1))) {
        end();
        status = STATUS_DEAD_OBJECT;
    } else {
        status = awaitReply(*lease.connection, nullptr);
    }
    giveBack(&lease);
    return status;
}

}  // namespace hostbinder::transport
