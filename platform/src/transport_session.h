// A session: what one client and one server share. It owns the binder references that crossed
// it in both directions (each side numbers the binders it sends, the peer's remote binders
// count how often they were sent) and every connection of that client, and it runs the frames
// that arrive on them. It ends as a whole, releasing everything the peer held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "binder_internal.h"
#include "parcel_internal.h"
#include "transport_channel.h"
#include "transport_connection.h"
#include "transport_greeting.h"
#include "transport_limits.h"

namespace hostbinder::transport {

constexpr uint64_t kRootId = 1;

struct ReleaseBody {
    uint64_t count;
};

class ServerCore;

// The incoming two-way transactions this thread is running, innermost last.
struct Incoming {
    const Session* session;
    Connection* connection;
};

// The call connection this thread used last, which it takes again when it is idle: a thread
// that keeps to one connection keeps to one binder thread on the far side, and the scheduler
// keeps the two near each other. Taking it again touches only the connection (its lease flag),
// nothing the session's other threads write, not even a reference count: the address is good
// while the session lives, which keeps its call connections (closed at its end) until then.
struct LastConnection {
    uint64_t session = 0;  // Session::serial(): an address may be a later session's
    Connection* raw = nullptr;
};

// What the transport keeps per thread, in one place: a call looks it up once.
struct ThreadCalls {
    std::vector<Incoming> incoming;
    LastConnection last;
};
ThreadCalls& threadCalls();

class IncomingScope {
  public:
    IncomingScope(const Session* session, Connection* connection, bool active)
        : mCalls(active ? &threadCalls() : nullptr) {
        if (mCalls != nullptr) mCalls->incoming.push_back(Incoming{session, connection});
    }
    ~IncomingScope() {
        if (mCalls != nullptr) mCalls->incoming.pop_back();
    }
    IncomingScope(const IncomingScope&) = delete;
    IncomingScope& operator=(const IncomingScope&) = delete;

  private:
    ThreadCalls* mCalls;
};

inline bool sendsOwnBindersBack(const Frame& frame) {
    for (uint32_t i = 0; i < frame.binderCount; ++i) {
        if (frame.object(i).kind == static_cast<uint32_t>(ObjectKind::ReceiverBinder)) return true;
    }
    return false;
}

class TransportPeer;
class Session;

// The platform's log line for a session that ends and why (a malformed frame and the rule it
// broke, a limit, the peer gone); only for a session still alive, so that the connections that
// close with it add nothing.
void logSessionEnd(const Session& session, const char* why);
// A transaction or reply refused for its size before it was sent.
void logRefusedForSize(const Session& session, const char* what, const AParcel& parcel,
                       uint32_t limit);

// Whether a parcel fits one frame to a peer that accepts sendLimit bytes of data: its bytes, its
// binders and descriptors (each an object entry), its descriptors (one sendmsg's worth).
static_assert(kMaxFrameDescriptors == hostbinder::kMaxDescriptors);
inline bool fitsFrame(const AParcel& parcel, uint32_t sendLimit) {
    return parcel.bytes().size() <= sendLimit &&
           parcel.descriptors().size() <= kMaxFrameDescriptors &&
           parcel.objects().size() + parcel.descriptors().size() <= kMaxObjects;
}

class Session : public std::enable_shared_from_this<Session> {
  public:
    enum class Role { Client, Server };

    Session(Role role, uint64_t id, uid_t peerUid, pid_t peerPid, uint32_t receiveLimit,
            uint32_t sendLimit)
        : mRole(role),
          mId(id),
          mPeerUid(peerUid),
          mPeerPid(peerPid),
          mReceiveLimit(receiveLimit),
          mSendLimit(sendLimit) {}
    ~Session() { end(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint64_t id() const { return mId; }
    // Unique in the process for its whole run, unlike the session's address or its id.
    uint64_t serial() const { return mSerial; }
    uid_t peerUid() const { return mPeerUid; }
    pid_t peerPid() const { return mPeerPid; }
    const uint8_t* token() const { return mToken; }
    bool alive() const { return !mDead.load(std::memory_order_acquire); }

    // --- set-up ---------------------------------------------------------------------------
    void setToken(const uint8_t* token) { std::memcpy(mToken, token, sizeof(mToken)); }
    void setClientPath(std::string path, int handshakeMs) {
        mPath = std::move(path);
        mHandshakeMs = handshakeMs;
    }
    void setServer(std::weak_ptr<ServerCore> server, int sendTimeoutMs) {
        mServer = std::move(server);
        mSendTimeoutMs = sendTimeoutMs;
    }
    void exportRoot(AIBinder* root) {
        std::lock_guard<std::mutex> lock(mMutex);
        root->incStrong();
        mExports.emplace(kRootId, Export{root, 1});
        mExportIds.emplace(root, kRootId);
        mRootExported.store(true, std::memory_order_release);
    }
    // A new strong reference to the peer's binder id, as if it had arrived in a parcel.
    AIBinder* importRoot(uint64_t id) {
        return readObject(WireObject{static_cast<uint32_t>(ObjectKind::SenderBinder), 0, id});
    }
    // pooled: a client's call connection, which calls lease (Connection::leased).
    bool addConnection(std::shared_ptr<Connection> connection, bool pooled) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!alive()) return false;
        if (pooled) mPool.push_back(connection);
        mConnections.push_back(std::move(connection));
        return true;
    }
    bool setBack(const std::shared_ptr<Connection>& connection) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!alive() || mBack != nullptr) return false;
        mBack = connection;
        return true;
    }
    // Client side: hands the back connection to the process's thread pool.
    void serveBack(std::shared_ptr<Connection> connection);

    // --- outgoing -------------------------------------------------------------------------
    binder_status_t transact(uint64_t target, transaction_code_t code, const AParcel& request,
                             AParcel* reply, binder_flags_t flags);
    binder_status_t dump(uint64_t target, int fd, const char** args, uint32_t numArgs);
    void proxyGone(uint64_t id, const TransportPeer* peer);

    // --- incoming -------------------------------------------------------------------------
    // Runs a Transaction, Dump or Release frame that arrived on connection. False when the
    // frame breaks the protocol: the caller ends the session.
    bool handleIncoming(Connection& connection, const Frame& frame);

    // The peer is gone, or this side is done with it: releases everything the peer held,
    // declares the peer's binders dead and closes the connections. Runs once.
    void end();

  private:
    struct Export {
        AIBinder* binder;
        uint64_t refs;  // references the peer was sent and has not released yet
    };
    struct Import {
        std::shared_ptr<ControlBlock> control;
        TransportPeer* peer;
    };
    struct Lease {
        // The back connection, which the session's end lets go of: held for the call. A call
        // connection of the pool needs no reference; the session keeps it.
        std::shared_ptr<Connection> owned;
        Connection* connection = nullptr;
        bool pooled = false;
        std::unique_lock<std::mutex> backLock;
    };

    enum class Opened { Yes, Exhausted, Failed };
    binder_status_t acquire(Lease* lease, bool forCall);
    // Any other than this thread's last call connection, taken again: out of line, so that the
    // common case keeps a small frame.
    [[gnu::noinline]] binder_status_t acquireOther(Lease* lease, bool forCall,
                                                   LastConnection* mine);
    // A call connection after the session's end: closed, and kept leased for good, unless a
    // call holds it (which then closes it as it gives it back).
    void closeIfIdle(Connection& connection);
    // Client side, under mMutex: a pooled connection no call holds, now leased; or null.
    Connection* leaseIdleLocked();
    // The binder a Transaction addresses, with a reference the caller drops when *owned.
    AIBinder* targetOf(Connection& connection, uint64_t id, bool* owned);
    void giveBack(Lease* lease);
    // Client side: this thread's last call connection, now leased, when no other call holds it;
    // or null. giveBackPooled() ends such a lease, as giveBack() ends any of the pool's.
    Connection* leaseLast(const LastConnection& mine);
    void giveBackPooled(Connection& connection);
    // A call's frames on a connection it holds: the request, then (two-way) the reply.
    binder_status_t callOn(Connection& connection, uint64_t target, transaction_code_t code,
                           const AParcel& request, AParcel* reply, binder_flags_t flags);
    // Exhausted: this side lacks descriptors or memory, which says nothing about the server.
    std::shared_ptr<Connection> openConnection(HelloRole role, Opened* opened);

    binder_status_t sendParcel(Connection& connection, FrameKind kind, uint32_t code,
                               uint32_t flags, uint64_t target, const AParcel& parcel);
    // sendParcel() of a parcel that holds binders or descriptors: out of line, so that a parcel
    // of bytes alone, most calls and replies, sets up none of what the object table needs.
    // The header is the frame's as far as the parcel's bytes tell it.
    [[gnu::noinline]] binder_status_t sendParcelWithObjects(Connection& connection,
                                                            FrameHeader header,
                                                            const AParcel& parcel);
    // A frame could not be sent: the session ends.
    binder_status_t sendFailed();
    bool sendStatusReply(Connection& connection, binder_status_t status);
    binder_status_t awaitReply(Connection& connection, AParcel* reply);
    bool buildParcel(const Frame& frame, AParcel* out);
    // buildParcel() of a frame with binders, descriptors or a body of its own, out of line.
    [[gnu::noinline]] bool buildParcelWithObjects(const Frame& frame, AParcel* out);
    bool writeObject(AIBinder* binder, WireObject* out);
    AIBinder* readObject(const WireObject& object);
    AIBinder* findExport(uint64_t id);

    bool handleTransaction(Connection& connection, const Frame& frame);
    bool handleDump(Connection& connection, const Frame& frame);
    bool handleRelease(const Frame& frame);
    // Logs why the peer broke the protocol; false, for the caller to end the session.
    bool refuse(const char* why) {
        logSessionEnd(*this, why);
        return false;
    }

    static uint64_t nextSerial() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    const Role mRole;
    const uint64_t mSerial = nextSerial();
    const uint64_t mId;
    const uid_t mPeerUid;
    const pid_t mPeerPid;
    const uint32_t mReceiveLimit;
    const uint32_t mSendLimit;
    uint8_t mToken[16] = {};
    std::string mPath;
    int mHandshakeMs = kHandshakeTimeoutMs;
    int mSendTimeoutMs = -1;  // server side: the limit on the peer taking a frame, or a dump
    std::weak_ptr<ServerCore> mServer;

    mutable std::mutex mMutex;
    std::atomic<bool> mDead{false};
    std::unordered_map<uint64_t, Export> mExports;
    std::unordered_map<const AIBinder*, uint64_t> mExportIds;
    uint64_t mNextExportId = kRootId + 1;
    std::unordered_map<uint64_t, Import> mImports;
    int64_t mLiveProxies = 0;
    std::vector<std::shared_ptr<Connection>> mConnections;
    // A client's call connections; a call takes one whose lease flag it sets. Kept until the
    // session is destroyed, even past its end: a thread may hold one's address as its last.
    std::vector<std::shared_ptr<Connection>> mPool;
    // Set once the session's end has shut every connection down; from then on a call
    // connection is closed by whoever holds its lease (closeIfIdle).
    std::atomic<bool> mCallConnectionsClose{false};
    std::condition_variable mIdleChanged;
    // Calls waiting in acquire for a connection to come free: a call given back wakes them.
    std::atomic<int> mPoolWaiters{0};
    // Server side: the root stays exported until the peer releases it or the session ends; so
    // long, a connection may keep it to address it without the session's lock.
    std::atomic<bool> mRootExported{false};
    std::shared_ptr<Connection> mBack;
    // Server side: one call at a time on the back connection.
    std::mutex mBackCallMutex;
};

class TransportPeer final : public RemotePeer {
  public:
    TransportPeer(std::shared_ptr<Session> session, uint64_t id)
        : mSession(std::move(session)), mId(id) {}
    ~TransportPeer() override {
        try {
            mSession->proxyGone(mId, this);
        } catch (...) {
            // A release that cannot be sent leaves the binder to the session's end.
        }
    }
    TransportPeer(const TransportPeer&) = delete;
    TransportPeer& operator=(const TransportPeer&) = delete;

    binder_status_t transact(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_flags_t flags) override {
        return mSession->transact(mId, code, request, reply, flags);
    }
    bool isAlive() const override { return mSession->alive(); }
    bool carriesDescriptors() const override { return true; }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return mSession->dump(mId, fd, args, numArgs);
    }

    const Session* session() const { return mSession.get(); }
    uint64_t id() const { return mId; }

    // Guarded by the session's mutex: how often the peer sent this binder to the proxy.
    uint64_t acquired = 0;
    bool registered = false;

  private:
    const std::shared_ptr<Session> mSession;
    const uint64_t mId;
};

}  // namespace hostbinder::transport
