// The session's binder objects and reference counts, its end, and the frames it runs.
#include "transport_session.h"

#include <unistd.h>

#include <optional>

#include "guard.h"
#include "thread_pool.h"
#include "platform_log.h"
#include "transport_dump_relay.h"
#include "transport_server.h"

namespace hostbinder::transport {

ThreadCalls& threadCalls() {
    // Static TLS, as the parcel shelf's: the general model's lookup costs as much again.
    [[gnu::tls_model("initial-exec")]] static thread_local ThreadCalls calls;
    return calls;
}

// --- session: log lines ---------------------------------------------------------------------

void logSessionEnd(const Session& session, const char* why) {
    if (!session.alive()) return;
    static LogLimiter limiter;
    const bool peerGone = std::strncmp(why, "peer gone", 9) == 0;
    logLimited(limiter, peerGone ? ANDROID_LOG_INFO : ANDROID_LOG_WARN,
               "session %llu with pid %d ended: %s", static_cast<unsigned long long>(session.id()),
               static_cast<int>(session.peerPid()), why);
}

void logRefusedForSize(const Session& session, const char* what, const AParcel& parcel,
                       uint32_t limit) {
    static LogLimiter limiter;
    logLimited(limiter, ANDROID_LOG_WARN,
               "%s to pid %d refused: %zu bytes, %zu binders, %zu descriptors (limit %u bytes)",
               what, static_cast<int>(session.peerPid()), parcel.bytes().size(),
               parcel.objects().size(), parcel.descriptors().size(), limit);
}

// --- session: objects ------------------------------------------------------------------------

bool Session::writeObject(AIBinder* binder, WireObject* out) {
    if (auto* peer = dynamic_cast<TransportPeer*>(binder->remotePeer());
        peer != nullptr && peer->session() == this) {
        *out = WireObject{static_cast<uint32_t>(ObjectKind::ReceiverBinder), 0, peer->id()};
        return true;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (!alive()) return false;
    uint64_t id;
    auto known = mExportIds.find(binder);
    if (known != mExportIds.end()) {
        id = known->second;
        ++mExports.at(id).refs;
    } else {
        id = mNextExportId++;
        mExports.emplace(id, Export{binder, 1});
        mExportIds.emplace(binder, id);
        binder->incStrong();
    }
    *out = WireObject{static_cast<uint32_t>(ObjectKind::SenderBinder), 0, id};
    return true;
}

AIBinder* Session::findExport(uint64_t id) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mExports.find(id);
    if (found == mExports.end()) return nullptr;
    found->second.binder->incStrong();
    return found->second.binder;
}

AIBinder* Session::targetOf(Connection& connection, uint64_t id, bool* owned) {
    // A root no longer exported is found (or not) the slow way; the connection's reference only
    // delays the root's last release to the connection's end, and a server holds its root for
    // as long as it serves anyway.
    if (id == kRootId && mRootExported.load(std::memory_order_acquire)) {
        if (connection.root == nullptr) connection.root = findExport(kRootId);
        if (connection.root != nullptr) {
            *owned = false;
            return connection.root;
        }
    }
    *owned = true;
    return findExport(id);
}

AIBinder* Session::readObject(const WireObject& object) {
    if (object.reserved != 0) return nullptr;
    if (object.kind == static_cast<uint32_t>(ObjectKind::ReceiverBinder))
        return findExport(object.id);
    if (object.kind != static_cast<uint32_t>(ObjectKind::SenderBinder)) return nullptr;

    AIBinder* proxy = nullptr;
    TransportPeer* created = nullptr;
    bool deadAlready = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto known = mImports.find(object.id);
        if (known != mImports.end()) {
            AIBinder_Weak weak{known->second.control};
            proxy = AIBinder_Weak_promote(&weak);
            if (proxy != nullptr) ++known->second.peer->acquired;
        }
        if (proxy == nullptr) {
            auto peer = std::make_shared<TransportPeer>(shared_from_this(), object.id);
            TransportPeer* raw = peer.get();
            // Should this fail, the unregistered peer's end does not come back for the lock.
            proxy = newRemoteBinder(std::move(peer));
            if (proxy == nullptr) return nullptr;
            raw->registered = true;
            raw->acquired = 1;
            mImports[object.id] = Import{proxy->control(), raw};
            ++mLiveProxies;
            created = raw;
            deadAlready = !alive();
        }
    }
    // A binder that arrives as its session ends is born dead, so links to it fail at once.
    if (created != nullptr && deadAlready) created->deathLinks().binderDied();
    return proxy;
}

bool Session::buildParcel(const Frame& frame, AParcel* out) {
    if (frame.binderCount != 0 || !frame.fds.empty() || frame.bodyBuffer != nullptr) {
        return buildParcelWithObjects(frame, out);
    }
    // The frame's size was checked against the receive limit, far inside int32.
    out->assignBytes(frame.data());
    return true;
}

bool Session::buildParcelWithObjects(const Frame& frame, AParcel* out) {
    const uint32_t count = frame.binderCount;
    std::vector<AIBinder*> objects;
    objects.reserve(count);
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
        AIBinder* binder = readObject(frame.object(i));
        if (binder == nullptr) {
            ok = false;
        } else {
            objects.push_back(binder);
        }
    }
    // A body read into a buffer of its own becomes the parcel's data as it is; the frame's
    // spans are not used after this.
    if (ok) {
        ok = (frame.bodyBuffer != nullptr
                      ? out->adopt(*frame.bodyBuffer, frame.data().size(), objects)
                      : out->assign(frame.data(), objects)) == STATUS_OK;
    }
    for (AIBinder* binder : objects) binder->decStrong();
    // The parcel owns the descriptors from here, and closes them should it refuse them.
    if (ok && !frame.fds.empty()) {
        const std::vector<int> fds = frame.fds.take();
        ok = out->assignDescriptors(fds, {}) == STATUS_OK;
    }
    return ok;
}

// --- session: its end ------------------------------------------------------------------------

void Session::end() {
    std::vector<AIBinder*> released;
    std::vector<AIBinder*> dying;
    std::vector<TransportPeer*> peers;
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDead.exchange(true, std::memory_order_acq_rel)) return;
        mRootExported.store(false, std::memory_order_release);
        released.reserve(mExports.size());
        for (auto& entry : mExports) released.push_back(entry.second.binder);
        mExports.clear();
        mExportIds.clear();
        for (auto& entry : mImports) {
            AIBinder_Weak weak{entry.second.control};
            if (AIBinder* proxy = AIBinder_Weak_promote(&weak); proxy != nullptr) {
                dying.push_back(proxy);
                peers.push_back(entry.second.peer);
            }
        }
        connections = std::move(mConnections);
        if (mBack != nullptr) connections.push_back(std::move(mBack));
        mIdleChanged.notify_all();
    }
    for (auto& connection : connections) connection->channel.shutdown();
    if (auto server = mServer.lock()) server->forget(connections, mId);
    for (auto& connection : connections) {
        if (mRole == Role::Client && connection->key != 0) {
            ThreadPool::instance().retire(connection->channel.fd(), connection->key);
        }
    }
    connections.clear();
    // Every connection is shut down: a call connection may be closed now. One that a call
    // holds is closed by that call as it gives it back; sequentially consistent with that
    // call's giving back, so that one of the two sees the other and none stays open.
    // The pool is read without the lock: no call connection joins it once the session is dead
    // (addConnection), and nothing else changes it before the session is destroyed.
    mCallConnectionsClose.store(true);
    for (const auto& connection : mPool) closeIfIdle(*connection);
    for (TransportPeer* peer : peers) peer->deathLinks().binderDied();
    for (AIBinder* proxy : dying) proxy->decStrong();
    for (AIBinder* binder : released) binder->decStrong();
}

// --- session: releases -----------------------------------------------------------------------

void Session::proxyGone(uint64_t id, const TransportPeer* peer) {
    if (!peer->registered) return;
    bool last = false;
    bool release = false;
    uint64_t acquired;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        acquired = peer->acquired;
        auto known = mImports.find(id);
        if (known != mImports.end() && known->second.peer == peer) mImports.erase(known);
        --mLiveProxies;
        last = mRole == Role::Client && mLiveProxies == 0;
        release = alive() && !last;
    }
    // A client that holds nothing of the server any more is done with it; the server then
    // releases everything this client was sent, so no release frame is needed.
    if (last) {
        end();
        return;
    }
    if (!release) return;
    Lease lease;
    if (acquire(&lease, false) != STATUS_OK) return;
    FrameHeader header{};
    header.length = sizeof(ReleaseBody);
    header.kind = static_cast<uint16_t>(FrameKind::Release);
    header.target = id;
    header.dataSize = sizeof(ReleaseBody);
    ReleaseBody body{acquired};
    std::span<const uint8_t> parts[] = {bytesOf(&body, sizeof(body))};
    bool sent = lease.connection->channel.send(header, parts);
    giveBack(&lease);
    if (!sent) end();
}

// --- session: incoming -----------------------------------------------------------------------

bool Session::handleIncoming(Connection& connection, const Frame& frame) {
    switch (static_cast<FrameKind>(frame.header.kind)) {
        case FrameKind::Transaction:
            return handleTransaction(connection, frame);
        case FrameKind::Dump:
            return handleDump(connection, frame);
        case FrameKind::Release:
            return handleRelease(frame);
        case FrameKind::Ack:
            return true;
        default:
            return refuse("malformed frame: a kind that does not belong here");
    }
}

bool Session::handleTransaction(Connection& connection, const Frame& frame) {
    const FrameHeader header = frame.header;
    if ((header.flags & ~static_cast<uint32_t>(kAllowedFlags)) != 0) {
        return refuse("malformed frame: unknown transaction flags");
    }
    bool owned = true;
    AIBinder* target = targetOf(connection, header.target, &owned);
    if (target == nullptr) return refuse("malformed frame: a binder id never sent");
    ThreadPool::noteTransaction(target);
    // The thread's kept parcels, as a client's calls use: a call allocates neither.
    ParcelPtr request(newParcel());
    const bool adopted = frame.bodyBuffer != nullptr;
    if (!buildParcel(frame, request.get())) {
        if (owned) target->decStrong();
        return refuse("malformed frame: its object table names no binder or is refused");
    }
    const bool oneway = (header.flags & FLAG_ONEWAY) != 0;
    ParcelPtr reply(newParcel());
    binder_status_t status;
    {
        // Nobody waits on the connection of a one-way call, so calls it makes go elsewhere.
        IncomingScope incoming(this, &connection, !oneway);
        CallingIdentityScope caller(mPeerUid, mPeerPid, /*descriptors=*/true);
        status = guardStatus([&] {
            return target->transact(header.code, *request, reply.get(), header.flags);
        });
    }
    if (owned) target->decStrong();
    // A large request's memory goes back to the connection for its next one (nested calls on
    // the connection meanwhile only exchanged buffers with it), and the kept parcel gets the
    // connection's small one in return.
    if (adopted) {
        ByteBuffer memory;
        request->adopt(memory, 0, {});
        connection.channel.returnBody(memory);
        request->adopt(memory, 0, {});
    }
    request.reset();
    if (oneway) return true;
    if (status == STATUS_OK && !fitsFrame(*reply, mSendLimit)) {
        logRefusedForSize(*this, "reply", *reply, mSendLimit);
        status = STATUS_FAILED_TRANSACTION;
    }
    if (status != STATUS_OK) return sendStatusReply(connection, status);
    return sendParcel(connection, FrameKind::Reply, 0, 0, 0, *reply) == STATUS_OK;
}

bool Session::handleDump(Connection& connection, const Frame& frame) {
    // The channel hands a Dump exactly one descriptor.
    const int fd = frame.fds.take().front();
    std::vector<std::string> args;
    bool ok = frame.header.code <= frame.data().size() / sizeof(uint32_t);
    size_t position = 0;
    for (uint32_t i = 0; ok && i < frame.header.code; ++i) {
        uint32_t length = 0;
        if (frame.data().size() - position < sizeof(length)) {
            ok = false;
            break;
        }
        std::memcpy(&length, frame.data().data() + position, sizeof(length));
        position += sizeof(length);
        if (frame.data().size() - position < length) {
            ok = false;
            break;
        }
        args.emplace_back(reinterpret_cast<const char*>(frame.data().data() + position), length);
        position += length;
    }
    ok = ok && position == frame.data().size();
    AIBinder* target = ok ? findExport(frame.header.target) : nullptr;
    if (target == nullptr) {
        ::close(fd);
        return refuse(ok ? "malformed frame: a binder id never sent"
                         : "malformed frame: dump arguments that do not fill the body");
    }
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    binder_status_t status;
    {
        // A server's dump goes through a relay, so that a peer that keeps its descriptor full
        // holds the binder thread for no longer than it may hold a reply.
        std::optional<DumpRelay> relay;
        int into = fd;
        if (mSendTimeoutMs >= 0) {
            relay.emplace(fd, mSendTimeoutMs);
            into = relay->input();
        }
        if (into < 0) {
            status = STATUS_NO_MEMORY;
        } else {
            IncomingScope incoming(this, &connection, true);
            CallingIdentityScope caller(mPeerUid, mPeerPid);
            status = guardStatus([&] {
                return target->dump(into, argv.data(), static_cast<uint32_t>(argv.size()));
            });
        }
        // Output the peer did not take is a dump that failed, whatever the service said.
        if (relay.has_value() && !relay->finish() && status == STATUS_OK) {
            status = STATUS_TIMED_OUT;
            static LogLimiter limiter;
            logLimited(limiter, ANDROID_LOG_WARN,
                       "dump for pid %d timed out: the caller's descriptor did not take the "
                       "output (%d ms for each 16 KiB)",
                       static_cast<int>(mPeerPid), mSendTimeoutMs);
        }
    }
    ::close(fd);
    target->decStrong();
    return sendStatusReply(connection, status);
}

bool Session::handleRelease(const Frame& frame) {
    if (frame.data().size() != sizeof(ReleaseBody)) return refuse("malformed frame: Release body");
    ReleaseBody body;
    std::memcpy(&body, frame.data().data(), sizeof(body));
    AIBinder* drop = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mExports.find(frame.header.target);
        if (found == mExports.end() || body.count == 0 || body.count > found->second.refs) {
            return refuse("malformed frame: a Release of more than was sent");
        }
        found->second.refs -= body.count;
        if (found->second.refs == 0) {
            if (found->first == kRootId) mRootExported.store(false, std::memory_order_release);
            drop = found->second.binder;
            mExportIds.erase(drop);
            mExports.erase(found);
        }
    }
    if (drop != nullptr) drop->decStrong();
    return true;
}

}  // namespace hostbinder::transport
