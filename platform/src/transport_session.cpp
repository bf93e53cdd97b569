// The session's binder objects and reference counts, its end, and the frames it runs.
#include "transport_session.h"

#include <unistd.h>

#include <optional>

#include "guard.h"
#include "transport_dump_relay.h"
#include "transport_server.h"

namespace hostbinder::transport {

thread_local std::vector<Incoming> tIncoming;
thread_local LastConnection tLastConnection;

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
    const uint32_t count = frame.header.objectCount;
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
    if (ok) ok = out->assign(frame.data, objects) == STATUS_OK;
    for (AIBinder* binder : objects) binder->decStrong();
    return ok;
}

// --- session: its end ------------------------------------------------------------------------

void Session::end() {
    std::vector<AIBinder*> released;
    std::vector<AIBinder*> dying;
    std::vector<TransportPeer*> peers;
    std::vector<std::shared_ptr<Connection>> connections;
    std::thread backThread;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDead.exchange(true, std::memory_order_acq_rel)) return;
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
        mIdle.clear();
        backThread = std::move(mBackThread);
        mIdleChanged.notify_all();
    }
    for (auto& connection : connections) connection->channel.shutdown();
    if (auto server = mServer.lock()) server->forget(connections, mId);
    connections.clear();
    for (TransportPeer* peer : peers) peer->deathLinks().binderDied();
    for (AIBinder* proxy : dying) proxy->decStrong();
    for (AIBinder* binder : released) binder->decStrong();
    if (backThread.joinable()) {
        if (backThread.get_id() == std::this_thread::get_id()) {
            backThread.detach();
        } else {
            backThread.join();
        }
    }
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
    bool sent = lease.connection->channel.send(header, parts, -1);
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
            return false;
    }
}

bool Session::handleTransaction(Connection& connection, const Frame& frame) {
    const FrameHeader header = frame.header;
    if ((header.flags & ~static_cast<uint32_t>(kAllowedFlags)) != 0) return false;
    AIBinder* target = findExport(header.target);
    if (target == nullptr) return false;
    AParcel request;
    if (!buildParcel(frame, &request)) {
        target->decStrong();
        return false;
    }
    const bool oneway = (header.flags & FLAG_ONEWAY) != 0;
    AParcel reply;
    binder_status_t status;
    {
        // Nobody waits on the connection of a one-way call, so calls it makes go elsewhere.
        IncomingScope incoming(this, &connection, !oneway);
        CallingIdentityScope caller(mPeerUid, mPeerPid);
        status = guardStatus(
                [&] { return target->transact(header.code, request, &reply, header.flags); });
    }
    target->decStrong();
    if (oneway) return true;
    if (status == STATUS_OK &&
        (reply.bytes().size() > mSendLimit || reply.objects().size() > kMaxObjects)) {
        status = STATUS_FAILED_TRANSACTION;
    }
    if (status != STATUS_OK) return sendStatusReply(connection, status);
    return sendParcel(connection, FrameKind::Reply, 0, 0, 0, reply) == STATUS_OK;
}

bool Session::handleDump(Connection& connection, const Frame& frame) {
    const int fd = frame.fd;
    std::vector<std::string> args;
    bool ok = frame.header.code <= frame.data.size() / sizeof(uint32_t);
    size_t position = 0;
    for (uint32_t i = 0; ok && i < frame.header.code; ++i) {
        uint32_t length = 0;
        if (frame.data.size() - position < sizeof(length)) {
            ok = false;
            break;
        }
        std::memcpy(&length, frame.data.data() + position, sizeof(length));
        position += sizeof(length);
        if (frame.data.size() - position < length) {
            ok = false;
            break;
        }
        args.emplace_back(reinterpret_cast<const char*>(frame.data.data() + position), length);
        position += length;
    }
    ok = ok && position == frame.data.size();
    AIBinder* target = ok ? findExport(frame.header.target) : nullptr;
    if (target == nullptr) {
        ::close(fd);
        return false;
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
        }
    }
    ::close(fd);
    target->decStrong();
    return sendStatusReply(connection, status);
}

bool Session::handleRelease(const Frame& frame) {
    if (frame.data.size() != sizeof(ReleaseBody)) return false;
    ReleaseBody body;
    std::memcpy(&body, frame.data.data(), sizeof(body));
    AIBinder* drop = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mExports.find(frame.header.target);
        if (found == mExports.end() || body.count == 0 || body.count > found->second.refs) {
            return false;
        }
        found->second.refs -= body.count;
        if (found->second.refs == 0) {
            drop = found->second.binder;
            mExportIds.erase(drop);
            mExports.erase(found);
        }
    }
    if (drop != nullptr) drop->decStrong();
    return true;
}

}  // namespace hostbinder::transport
