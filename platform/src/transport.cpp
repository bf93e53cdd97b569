// The socket transport: sessions, the server's binder threads and the client's connection pool.
//
// A client's ABinderHost_connect opens a session with the server. The session owns the binder
// references that cross it in both directions and every connection of that client:
//  - call connections, pooled by the client: a thread takes an idle one for each call (or opens
//    one more when all are busy), so concurrent calls never queue behind each other; the server
//    watches them with epoll and its binder threads read only whole frames from them;
//  - one back connection, on which the server calls binders of the client outside any call of
//    that client; a thread of the client session serves it.
// A thread that runs an incoming two-way transaction and calls the peer that sent it uses the
// connection the transaction came on: the peer's thread waits there and runs the nested call.
// The session ends as a whole when any of its connections ends.
#include "hostbinder/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "binder_internal.h"
#include "guard.h"
#include "transport_channel.h"
#include "transport_dump_relay.h"

namespace {

// Code run on the transport's threads (a service's operations, its dump, a client's callbacks)
// may write to a pipe or socket whose reader has gone: that must fail the write with EPIPE, not
// kill the process. SIGPIPE is directed at the writing thread, so blocking it there suffices and
// leaves the rest of the process as its owner set it up.
void blockBrokenPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

namespace hostbinder::transport {
namespace {

constexpr uint32_t kMagic = 0x50545651;  // "QVTP" in memory order
constexpr uint32_t kVersion = 1;
constexpr uint64_t kRootId = 1;
constexpr uint32_t kMaxThreads = 256;
// How long a binder thread waits on the connection it just served before it goes back to
// watching all connections.
constexpr long kParkMicroseconds = 2000;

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

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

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
    uint32_t reserved;
    uint64_t sessionId;
    uint8_t token[16];
    uint64_t rootId;
};
static_assert(sizeof(WelcomeBody) == 48);

struct ReleaseBody {
    uint64_t count;
};

class Session;
class ServerCore;

struct Connection {
    Connection(int fd, uint32_t maxData, uint64_t key) : channel(fd, maxData), key(key) {}
    ~Connection() { releaseHeld(); }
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
    // Server side: bumped by the thread that re-arms the connection and read by the next one to
    // be woken for it. The one-shot epoll registration already lets one thread at a time in;
    // this pair makes that hand-over visible to the memory model (and to ThreadSanitizer).
    std::atomic<uint32_t> turns{0};

    std::mutex heldMutex;
    std::unordered_set<AIBinder*> held;
    std::atomic<bool> holding{false};
};

// The incoming two-way transactions this thread is running, innermost last.
struct Incoming {
    const Session* session;
    Connection* connection;
};
thread_local std::vector<Incoming> tIncoming;

// The call connection this thread used last, which it takes again when it is idle: a thread
// that keeps to one connection keeps to one binder thread on the far side, and the scheduler
// keeps the two near each other.
struct LastConnection {
    const Session* session = nullptr;
    const Connection* connection = nullptr;
};
thread_local LastConnection tLastConnection;

class IncomingScope {
  public:
    IncomingScope(const Session* session, Connection* connection, bool active) : mActive(active) {
        if (mActive) tIncoming.push_back(Incoming{session, connection});
    }
    ~IncomingScope() {
        if (mActive) tIncoming.pop_back();
    }
    IncomingScope(const IncomingScope&) = delete;
    IncomingScope& operator=(const IncomingScope&) = delete;

  private:
    bool mActive;
};

bool tokensEqual(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

std::span<const uint8_t> bytesOf(const void* p, size_t n) {
    return std::span<const uint8_t>(static_cast<const uint8_t*>(p), n);
}

bool sendsOwnBindersBack(const Frame& frame) {
    for (uint32_t i = 0; i < frame.header.objectCount; ++i) {
        if (frame.object(i).kind == static_cast<uint32_t>(ObjectKind::ReceiverBinder)) return true;
    }
    return false;
}

// The server's answer to a greeting, within the handshake limit. The channel takes nothing but a
// Welcome first, and no descriptor with it.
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

bool fitsSocketPath(const char* path) {
    size_t length = std::strlen(path);
    return length > 0 && length < sizeof(sockaddr_un::sun_path);
}

sockaddr_un addressOf(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path));
    return address;
}

// A connected blocking socket, or -errno.
int connectTo(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un address = addressOf(path);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

bool peerCredentials(int fd, uid_t* uid, pid_t* pid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    *uid = credentials.uid;
    *pid = credentials.pid;
    return true;
}

// ---------------------------------------------------------------------------------------------

class TransportPeer;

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
    }
    // A new strong reference to the peer's binder id, as if it had arrived in a parcel.
    AIBinder* importRoot(uint64_t id) {
        return readObject(WireObject{static_cast<uint32_t>(ObjectKind::SenderBinder), 0, id});
    }
    bool addConnection(std::shared_ptr<Connection> connection, bool idle) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!alive()) return false;
        if (idle) mIdle.push_back(connection);
        mConnections.push_back(std::move(connection));
        return true;
    }
    bool setBack(const std::shared_ptr<Connection>& connection) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!alive() || mBack != nullptr) return false;
        mBack = connection;
        return true;
    }
    void startBackThread(std::shared_ptr<Connection> connection);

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
        std::shared_ptr<Connection> owned;
        Connection* connection = nullptr;
        bool pooled = false;
        std::unique_lock<std::mutex> backLock;
    };

    enum class Opened { Yes, Exhausted, Failed };
    binder_status_t acquire(Lease* lease, bool forCall);
    void giveBack(Lease* lease);
    // Exhausted: this side lacks descriptors or memory, which says nothing about the server.
    std::shared_ptr<Connection> openConnection(HelloRole role, Opened* opened);

    binder_status_t sendParcel(Connection& connection, FrameKind kind, uint32_t code,
                               uint32_t flags, uint64_t target, const AParcel& parcel);
    bool sendStatusReply(Connection& connection, binder_status_t status);
    binder_status_t awaitReply(Connection& connection, AParcel* reply);
    bool buildParcel(const Frame& frame, AParcel* out);
    bool writeObject(AIBinder* binder, WireObject* out);
    AIBinder* readObject(const WireObject& object);
    AIBinder* findExport(uint64_t id);

    bool handleTransaction(Connection& connection, const Frame& frame);
    bool handleDump(Connection& connection, const Frame& frame);
    bool handleRelease(const Frame& frame);
    void backLoop(Connection& connection);

    const Role mRole;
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
    std::vector<std::shared_ptr<Connection>> mIdle;
    std::condition_variable mIdleChanged;
    std::shared_ptr<Connection> mBack;
    // Server side: one call at a time on the back connection.
    std::mutex mBackCallMutex;
    std::thread mBackThread;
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

// ---------------------------------------------------------------------------------------------

class ServerCore : public std::enable_shared_from_this<ServerCore> {
  public:
    ~ServerCore();
    binder_status_t start(const char* path, AIBinder* root,
                          const ABinderHost_ServerOptions* options);
    void stop();
    // Drops the connections from the epoll set and the map, and the session from the registry.
    void forget(const std::vector<std::shared_ptr<Connection>>& connections, uint64_t sessionId);

  private:
    static constexpr uint64_t kWakeKey = 0;
    static constexpr uint64_t kListenKey = 1;
    static constexpr uint64_t kFirstConnectionKey = 16;

    binder_status_t bindListener(const char* path, mode_t mode);
    // The greeter: accepts, reads greetings and answers them, and watches the clock for peers
    // that take too long. It never runs a service's code, so a server whose binder threads are
    // all busy still takes new connections and greets them at once.
    void greeterLoop();
    void acceptAll();
    void greetPending(uint64_t key);
    void sweep(int64_t now);
    bool greet(const std::shared_ptr<Connection>& connection, const Frame& frame);
    // The binder threads: one epoll set for all of them, each connection in it one-shot, so a
    // ready connection goes to whichever thread is free and is read by one thread at a time.
    void threadLoop();
    void serve(const std::shared_ptr<Connection>& connection);
    void rearm(Connection& connection, bool whole);
    void endConnection(const std::shared_ptr<Connection>& connection);
    static void arm(int epoll, int fd, uint64_t key, uint32_t events, int op);

    PeerTimeouts mTimeouts;
    int mEpoll = -1;        // the binder threads' greeted connections
    int mGreetEpoll = -1;   // the greeter's listening socket and connections not yet greeted
    int mWake = -1;
    int mListen = -1;
    // Kept open so that, out of descriptors, the greeter can still accept a waiting client and
    // close it, which tells it at once instead of leaving it to its handshake limit.
    int mReserve = -1;
    std::string mPath;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    AIBinder* mRoot = nullptr;
    uint32_t mMaxData = ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE;
    std::atomic<bool> mStopping{false};
    // Binder threads waiting in epoll: while one does, a thread may stay on its connection.
    std::atomic<int> mWaiting{0};

    std::mutex mMutex;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> mConnections;
    std::unordered_map<uint64_t, std::shared_ptr<Session>> mSessions;
    uint64_t mNextSession = 1;
    std::vector<std::thread> mThreads;
    std::thread mGreeter;
    // The greeter's own: connections accepted and not yet greeted.
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> mPending;
    uint64_t mNextKey = kFirstConnectionKey;
};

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
        frame.data.size() != sizeof(WelcomeBody)) {
        return nullptr;
    }
    WelcomeBody welcome;
    std::memcpy(&welcome, frame.data.data(), sizeof(welcome));
    if (welcome.magic != kMagic || welcome.sessionId != mId) return nullptr;
    *opened = Opened::Yes;
    return connection;
}

binder_status_t Session::acquire(Lease* lease, bool forCall) {
    for (auto it = tIncoming.rbegin(); it != tIncoming.rend(); ++it) {
        if (it->session == this) {
            lease->connection = it->connection;
            return STATUS_OK;
        }
    }
    if (mRole == Role::Client) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!alive()) return STATUS_DEAD_OBJECT;
            if (!mIdle.empty()) {
                auto pick = mIdle.end() - 1;
                if (tLastConnection.session == this) {
                    for (auto it = mIdle.begin(); it != mIdle.end(); ++it) {
                        if (it->get() == tLastConnection.connection) {
                            pick = it;
                            break;
                        }
                    }
                }
                lease->owned = std::move(*pick);
                mIdle.erase(pick);
            }
        }
        if (lease->owned == nullptr) {
            Opened opened = Opened::Failed;
            std::shared_ptr<Connection> fresh = openConnection(HelloRole::CallConnection, &opened);
            // Out of descriptors here says nothing about the server: the session lives on.
            if (opened == Opened::Exhausted) return STATUS_NO_MEMORY;
            if (fresh != nullptr && !addConnection(fresh, false)) return STATUS_DEAD_OBJECT;
            if (fresh == nullptr) {
                // A server that did not greet one more connection in time, or turned it away
                // (out of descriptors itself), is still serving the session's other connections:
                // the call waits for one of them. Had the server gone, its end would show on
                // the back connection and end the session, which wakes this wait.
                std::unique_lock<std::mutex> lock(mMutex);
                mIdleChanged.wait(lock, [&] { return !alive() || !mIdle.empty(); });
                if (!alive()) return STATUS_DEAD_OBJECT;
                fresh = std::move(mIdle.back());
                mIdle.pop_back();
            }
            lease->owned = std::move(fresh);
        }
        lease->pooled = true;
        tLastConnection = LastConnection{this, lease->owned.get()};
    } else {
        // Releases only write a frame, which the channel keeps whole; calls wait for the answer
        // and so need the back connection to themselves.
        if (forCall) lease->backLock = std::unique_lock<std::mutex>(mBackCallMutex);
        std::lock_guard<std::mutex> lock(mMutex);
        if (!alive() || mBack == nullptr) return STATUS_DEAD_OBJECT;
        lease->owned = mBack;
    }
    lease->connection = lease->owned.get();
    return STATUS_OK;
}

void Session::giveBack(Lease* lease) {
    if (lease->pooled && lease->owned != nullptr) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (alive()) mIdle.push_back(std::move(lease->owned));
        mIdleChanged.notify_one();
    }
    lease->owned.reset();
}

void Session::startBackThread(std::shared_ptr<Connection> connection) {
    addConnection(connection, false);
    auto self = shared_from_this();
    std::lock_guard<std::mutex> lock(mMutex);
    mBackThread = std::thread([self, connection] {
        blockBrokenPipeSignal();
        self->backLoop(*connection);
    });
}

void Session::backLoop(Connection& connection) {
    try {
        for (;;) {
            Frame frame;
            if (connection.channel.receive(&frame) != ReceiveResult::Frame) break;
            connection.releaseHeld();
            if (!handleIncoming(connection, frame)) break;
        }
    } catch (...) {
    }
    end();
}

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

// --- session: calls --------------------------------------------------------------------------

binder_status_t Session::sendParcel(Connection& connection, FrameKind kind, uint32_t code,
                                    uint32_t flags, uint64_t target, const AParcel& parcel) {
    const std::vector<AIBinder*>& binders = parcel.objects();
    constexpr size_t kInline = 8;
    WireObject inlineObjects[kInline];
    std::vector<WireObject> heapObjects;
    WireObject* objects = inlineObjects;
    if (binders.size() > kInline) {
        heapObjects.resize(binders.size());
        objects = heapObjects.data();
    }
    for (size_t i = 0; i < binders.size(); ++i) {
        if (!writeObject(binders[i], &objects[i])) return STATUS_DEAD_OBJECT;
    }
    const auto& data = parcel.bytes();
    FrameHeader header{};
    header.kind = static_cast<uint16_t>(kind);
    header.code = code;
    header.flags = flags;
    header.target = target;
    header.dataSize = static_cast<uint32_t>(data.size());
    header.objectCount = static_cast<uint32_t>(binders.size());
    header.length =
            header.dataSize + header.objectCount * static_cast<uint32_t>(sizeof(WireObject));
    std::span<const uint8_t> parts[] = {std::span<const uint8_t>(data.data(), data.size()),
                                        bytesOf(objects, binders.size() * sizeof(WireObject))};
    if (!connection.channel.send(header, parts, -1)) {
        end();
        return STATUS_DEAD_OBJECT;
    }
    // A two-way request keeps its binders until the reply, which the peer sends after reading
    // it; other frames need the connection to hold them.
    if (kind == FrameKind::Reply || (flags & FLAG_ONEWAY) != 0) {
        for (size_t i = 0; i < binders.size(); ++i) {
            if (objects[i].kind == static_cast<uint32_t>(ObjectKind::ReceiverBinder)) {
                connection.hold(binders[i]);
            }
        }
    }
    return STATUS_OK;
}

bool Session::sendStatusReply(Connection& connection, binder_status_t status) {
    FrameHeader header{};
    header.kind = static_cast<uint16_t>(FrameKind::Reply);
    header.code = static_cast<uint32_t>(status);
    return connection.channel.send(header, {}, -1);
}

binder_status_t Session::awaitReply(Connection& connection, AParcel* reply) {
    for (;;) {
        Frame frame;
        if (connection.channel.receive(&frame) != ReceiveResult::Frame) {
            end();
            return STATUS_DEAD_OBJECT;
        }
        connection.releaseHeld();
        if (frame.header.kind == static_cast<uint16_t>(FrameKind::Reply)) {
            auto status = static_cast<binder_status_t>(frame.header.code);
            if (status != STATUS_OK && frame.header.length != 0) {
                end();
                return STATUS_DEAD_OBJECT;
            }
            if (status == STATUS_OK && reply != nullptr && !buildParcel(frame, reply)) {
                end();
                return STATUS_DEAD_OBJECT;
            }
            if (sendsOwnBindersBack(frame) &&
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
    if (request.bytes().size() > mSendLimit || request.objects().size() > kMaxObjects) {
        return STATUS_FAILED_TRANSACTION;
    }
    Lease lease;
    binder_status_t status = acquire(&lease, true);
    if (status != STATUS_OK) return status;
    status = sendParcel(*lease.connection, FrameKind::Transaction, code, flags, target, request);
    if (status == STATUS_OK && (flags & FLAG_ONEWAY) == 0) {
        status = awaitReply(*lease.connection, reply);
    }
    giveBack(&lease);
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
    if (!lease.connection->channel.send(header, parts, fd)) {
        end();
        status = STATUS_DEAD_OBJECT;
    } else {
        status = awaitReply(*lease.connection, nullptr);
    }
    giveBack(&lease);
    return status;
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

// --- server ----------------------------------------------------------------------------------

ServerCore::~ServerCore() {
    if (mEpoll >= 0) ::close(mEpoll);
    if (mGreetEpoll >= 0) ::close(mGreetEpoll);
    if (mWake >= 0) ::close(mWake);
    if (mListen >= 0) ::close(mListen);
    if (mReserve >= 0) ::close(mReserve);
    if (mRoot != nullptr) mRoot->decStrong();
}

void ServerCore::arm(int epoll, int fd, uint64_t key, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    ::epoll_ctl(epoll, op, fd, &event);
}

binder_status_t ServerCore::bindListener(const char* path, mode_t mode) {
    const sockaddr_un address = addressOf(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return STATUS_NO_MEMORY;
        // The file takes the socket's mode, less the umask, when bind creates it: it is never
        // more open than asked, even for an instant. chmod below widens it to the exact mode.
        if (::fchmod(fd, mode) != 0) {
            ::close(fd);
            return STATUS_UNKNOWN_ERROR;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            if (::listen(fd, SOMAXCONN) != 0 || ::chmod(path, mode) != 0) {
                ::close(fd);
                ::unlink(path);
                return STATUS_UNKNOWN_ERROR;
            }
            struct stat st {};
            if (::lstat(path, &st) == 0) {
                mDevice = st.st_dev;
                mInode = st.st_ino;
            }
            mListen = fd;
            return STATUS_OK;
        }
        int error = errno;
        ::close(fd);
        if (error == EACCES) return STATUS_PERMISSION_DENIED;
        if (error != EADDRINUSE) return STATUS_BAD_VALUE;
        // Something is there: a live server answers, a stale socket file refuses.
        int probe = connectTo(path);
        if (probe >= 0) {
            ::close(probe);
            return STATUS_ALREADY_EXISTS;
        }
        struct stat st {};
        if (probe != -ECONNREFUSED || ::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            return STATUS_ALREADY_EXISTS;
        }
        ::unlink(path);
    }
    return STATUS_ALREADY_EXISTS;
}

binder_status_t ServerCore::start(const char* path, AIBinder* root,
                                  const ABinderHost_ServerOptions* options) {
    uint32_t threads = ABINDERHOST_DEFAULT_THREADS;
    mode_t mode = ABINDERHOST_DEFAULT_SOCKET_MODE;
    if (options != nullptr) {
        if (options->threads > kMaxThreads || options->maxTransactionSize < 0 ||
            (options->socketMode & ~static_cast<mode_t>(0777)) != 0) {
            return STATUS_BAD_VALUE;
        }
        if (options->threads != 0) threads = options->threads;
        if (options->socketMode != 0) mode = options->socketMode;
        if (options->maxTransactionSize != 0) {
            mMaxData = static_cast<uint32_t>(options->maxTransactionSize);
        }
    }
    mTimeouts = PeerTimeouts::fromEnvironment();
    binder_status_t status = bindListener(path, mode);
    if (status != STATUS_OK) return status;
    mPath = path;
    mRoot = root;
    mRoot->incStrong();
    mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    mGreetEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    mReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (mWake < 0 || mEpoll < 0 || mGreetEpoll < 0 || mReserve < 0) {
        stop();
        return STATUS_NO_MEMORY;
    }
    // Level-triggered and never read: once written, every thread sees it and leaves.
    arm(mEpoll, mWake, kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    arm(mGreetEpoll, mWake, kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    arm(mGreetEpoll, mListen, kListenKey, EPOLLIN, EPOLL_CTL_ADD);
    try {
        auto self = shared_from_this();
        mGreeter = std::thread([self] {
            blockBrokenPipeSignal();
            self->greeterLoop();
        });
        for (uint32_t i = 0; i < threads; ++i) {
            mThreads.emplace_back([self] {
                blockBrokenPipeSignal();
                self->threadLoop();
            });
        }
    } catch (...) {
        stop();
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}

void ServerCore::stop() {
    mStopping.store(true, std::memory_order_release);
    if (mListen >= 0) {
        if (mGreetEpoll >= 0) ::epoll_ctl(mGreetEpoll, EPOLL_CTL_DEL, mListen, nullptr);
        // Only the file this server created: a later server may have replaced it.
        struct stat st {};
        if (::lstat(mPath.c_str(), &st) == 0 && st.st_dev == mDevice && st.st_ino == mInode) {
            ::unlink(mPath.c_str());
        }
    }
    if (mWake >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(mWake, &one, sizeof(one));
        (void)ignored;
    }
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& entry : mConnections) connections.push_back(entry.second);
    }
    // Wakes threads waiting for an answer from a client; running transactions go on.
    for (auto& connection : connections) connection->channel.shutdown();
    connections.clear();
    auto join = [](std::thread& thread) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    };
    join(mGreeter);
    for (std::thread& thread : mThreads) join(thread);
    mThreads.clear();
    mPending.clear();
    if (mListen >= 0) {
        ::close(mListen);
        mListen = -1;
    }
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& entry : mSessions) sessions.push_back(entry.second);
    }
    for (auto& session : sessions) session->end();
    sessions.clear();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& entry : mConnections) connections.push_back(std::move(entry.second));
        mConnections.clear();
        mSessions.clear();
    }
    connections.clear();
    if (mRoot != nullptr) {
        mRoot->decStrong();
        mRoot = nullptr;
    }
}

void ServerCore::forget(const std::vector<std::shared_ptr<Connection>>& connections,
                        uint64_t sessionId) {
    std::vector<std::shared_ptr<Connection>> dropped;
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& connection : connections) {
            auto found = mConnections.find(connection->key);
            if (found == mConnections.end()) continue;
            ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection->channel.fd(), nullptr);
            dropped.push_back(std::move(found->second));
            mConnections.erase(found);
        }
        if (auto found = mSessions.find(sessionId); found != mSessions.end()) {
            session = std::move(found->second);
            mSessions.erase(found);
        }
    }
    // The descriptors close with their last user, the session with its last proxy; neither
    // under the lock.
}

void ServerCore::greeterLoop() {
    // Often enough that no limit is overshot by more than a quarter of it.
    const int tickMs = std::clamp(
            std::min(mTimeouts.greetingMs, mTimeouts.frameStallMs) / 4, 5, 250);
    int64_t nextSweep = steadyMs() + tickMs;
    epoll_event events[32];
    for (;;) {
        const int n = ::epoll_wait(mGreetEpoll, events, 32, tickMs);
        if (n < 0 && errno != EINTR) return;
        if (mStopping.load(std::memory_order_acquire)) return;
        for (int i = 0; i < n; ++i) {
            // A copy: the packed event's field is not aligned for a reference to bind to.
            const uint64_t key = events[i].data.u64;
            if (key == kWakeKey) return;
            try {
                if (key == kListenKey) {
                    acceptAll();
                } else {
                    greetPending(key);
                }
            } catch (...) {
                // Out of memory on one connection: the others are greeted on.
            }
        }
        const int64_t now = steadyMs();
        if (now >= nextSweep) {
            sweep(now);
            nextSweep = now + tickMs;
        }
    }
}

void ServerCore::acceptAll() {
    for (int i = 0; i < 64; ++i) {
        // Blocking: reads that must not block say so; a thread parked on the connection blocks
        // for at most the receive timeout.
        int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                if (mReserve >= 0) {
                    // Out of descriptors: the reserve makes room to turn the waiting client
                    // away, then is taken back.
                    ::close(mReserve);
                    const int refused = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (refused >= 0) ::close(refused);
                    mReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    if (refused >= 0) continue;
                }
                // No reserve either: give the process a moment instead of spinning on the
                // backlog.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            break;
        }
        uid_t uid;
        pid_t pid;
        const timeval parkTime{0, kParkMicroseconds};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &parkTime, sizeof(parkTime));
        if (!peerCredentials(fd, &uid, &pid)) {
            ::close(fd);
            continue;
        }
        const uint64_t key = mNextKey++;
        auto connection = std::make_shared<Connection>(fd, mMaxData, key);
        connection->uid = uid;
        connection->pid = pid;
        connection->acceptedAt = steadyMs();
        connection->channel.expectFirst(FrameKind::Hello);
        connection->channel.setSendTimeout(mTimeouts.sendMs);
        mPending.emplace(key, connection);
        arm(mGreetEpoll, fd, key, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
    }
}

void ServerCore::greetPending(uint64_t key) {
    auto found = mPending.find(key);
    if (found == mPending.end()) return;
    std::shared_ptr<Connection> connection = found->second;
    connection->channel.noteReadable();
    Frame frame;
    const ReceiveResult result = connection->channel.receiveAvailable(&frame);
    if (result == ReceiveResult::Partial) return;
    ::epoll_ctl(mGreetEpoll, EPOLL_CTL_DEL, connection->channel.fd(), nullptr);
    mPending.erase(found);
    if (result != ReceiveResult::Frame || !greet(connection, frame)) {
        // Not a client, or one refused: closed with the last reference, here.
        if (std::shared_ptr<Session> session = connection->session.lock()) session->end();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping.load(std::memory_order_acquire)) return;
        mConnections.emplace(key, connection);
    }
    if (connection->back.load(std::memory_order_acquire)) {
        // The thread that calls on a back connection reads it; only its end is watched.
        arm(mEpoll, connection->channel.fd(), key, EPOLLRDHUP | EPOLLONESHOT, EPOLL_CTL_ADD);
    } else {
        arm(mEpoll, connection->channel.fd(), key,
            EPOLLIN | EPOLLRDHUP | EPOLLONESHOT |
                    (connection->channel.holdsMore() ? uint32_t{EPOLLOUT} : 0u),
            EPOLL_CTL_ADD);
    }
}

void ServerCore::sweep(int64_t now) {
    for (auto it = mPending.begin(); it != mPending.end();) {
        if (now - it->second->acceptedAt >= mTimeouts.greetingMs) {
            ::epoll_ctl(mGreetEpoll, EPOLL_CTL_DEL, it->second->channel.fd(), nullptr);
            it = mPending.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::shared_ptr<Connection>> stalled;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& entry : mConnections) {
            const int64_t since = entry.second->channel.stalledSince();
            if (since != 0 && now - since >= mTimeouts.frameStallMs) {
                stalled.push_back(entry.second);
            }
        }
    }
    // The reader of the connection then finds its end, and ends the session as for any peer
    // that went away.
    for (const auto& connection : stalled) connection->channel.shutdown();
}

void ServerCore::threadLoop() {
    for (;;) {
        epoll_event event{};
        mWaiting.fetch_add(1, std::memory_order_relaxed);
        const int n = ::epoll_wait(mEpoll, &event, 1, -1);
        mWaiting.fetch_sub(1, std::memory_order_relaxed);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) continue;
        const uint64_t key = event.data.u64;
        if (key == kWakeKey || mStopping.load(std::memory_order_acquire)) return;
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mConnections.find(key);
            if (found != mConnections.end()) connection = found->second;
        }
        if (connection == nullptr) continue;
        connection->turns.load(std::memory_order_acquire);
        try {
            if (connection->back.load(std::memory_order_acquire)) {
                endConnection(connection);
            } else {
                serve(connection);
            }
        } catch (...) {
            // Out of memory on one connection: it ends, the others are served on.
            endConnection(connection);
        }
    }
}

void ServerCore::serve(const std::shared_ptr<Connection>& connection) {
    connection->channel.noteReadable();
    bool whole = false;  // stopped with whole frames perhaps still buffered
    for (;;) {
        Frame frame;
        const ReceiveResult result = connection->channel.receiveAvailable(&frame);
        if (result == ReceiveResult::Ended) {
            endConnection(connection);
            return;  // never re-armed: nobody reads a finished connection again
        }
        if (result == ReceiveResult::Partial) {
            // A connection that keeps calling is best read the way a plain socket server reads
            // it: blocked in the read, woken by the data itself. Only between frames, only
            // while another thread waits for the other connections, and only until the
            // socket's receive timeout: an idle or stalled peer gives the thread back at once.
            if (!connection->channel.atFrameBoundary() ||
                mStopping.load(std::memory_order_acquire) ||
                mWaiting.load(std::memory_order_relaxed) == 0) {
                break;
            }
            const int got = connection->channel.waitForData();
            if (got < 0) {
                endConnection(connection);
                return;
            }
            if (got == 0) break;
            continue;
        }
        connection->releaseHeld();
        const bool runsCode = frame.header.kind == static_cast<uint16_t>(FrameKind::Transaction) ||
                              frame.header.kind == static_cast<uint16_t>(FrameKind::Dump);
        std::shared_ptr<Session> session = connection->session.lock();
        if (session == nullptr || !session->handleIncoming(*connection, frame)) {
            endConnection(connection);
            return;
        }
        // With every thread busy, other connections may be waiting: this one, having had its
        // call, goes to the back of the queue rather than keep its thread.
        if (runsCode && mWaiting.load(std::memory_order_relaxed) == 0) {
            whole = true;
            break;
        }
    }
    rearm(*connection, whole);
}

void ServerCore::rearm(Connection& connection, bool whole) {
    uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    // Frames already read into the buffer announce nothing on the socket; asking for
    // writability (which a socket with room always has) puts the connection back in the queue
    // at once.
    if (whole && connection.channel.holdsMore()) events |= EPOLLOUT;
    connection.turns.fetch_add(1, std::memory_order_release);
    // A connection forgotten meanwhile is no longer in the set, and this fails harmlessly.
    arm(mEpoll, connection.channel.fd(), connection.key, events, EPOLL_CTL_MOD);
}

bool ServerCore::greet(const std::shared_ptr<Connection>& connection, const Frame& frame) {
    if (frame.header.kind != static_cast<uint16_t>(FrameKind::Hello) ||
        frame.data.size() != sizeof(HelloBody)) {
        return false;
    }
    HelloBody hello;
    std::memcpy(&hello, frame.data.data(), sizeof(hello));
    if (hello.magic != kMagic || hello.version != kVersion) return false;
    const uint32_t peerMax = hello.maxTransactionSize == 0 ? mMaxData : hello.maxTransactionSize;
    std::shared_ptr<Session> session;
    const auto role = static_cast<HelloRole>(hello.role);
    if (role == HelloRole::NewSession) {
        uint8_t token[16];
        if (::getrandom(token, sizeof(token), 0) != static_cast<ssize_t>(sizeof(token))) {
            return false;
        }
        uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping.load(std::memory_order_acquire)) return false;
            id = mNextSession++;
        }
        session = std::make_shared<Session>(Session::Role::Server, id, connection->uid,
                                            connection->pid, mMaxData, std::min(mMaxData, peerMax));
        session->setToken(token);
        session->setServer(weak_from_this(), mTimeouts.sendMs);
        session->exportRoot(mRoot);
        session->addConnection(connection, false);
        std::lock_guard<std::mutex> lock(mMutex);
        mSessions.emplace(id, session);
    } else if (role == HelloRole::CallConnection || role == HelloRole::BackConnection) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mSessions.find(hello.sessionId);
            if (found != mSessions.end()) session = found->second;
        }
        // Only the process that opened the session may join it.
        if (session == nullptr || !tokensEqual(session->token(), hello.token) ||
            session->peerUid() != connection->uid || session->peerPid() != connection->pid) {
            return false;
        }
        // A session has one back connection: a second is refused before it joins, so that it
        // closes now rather than with the session.
        if (role == HelloRole::BackConnection) {
            if (!session->setBack(connection)) return false;
            connection->back.store(true, std::memory_order_release);
        }
        if (!session->addConnection(connection, false)) return false;
    } else {
        return false;
    }
    connection->session = session;
    WelcomeBody welcome{kMagic, kVersion, mMaxData, 0, session->id(), {}, kRootId};
    std::memcpy(welcome.token, session->token(), sizeof(welcome.token));
    return sendControl(*connection, FrameKind::Welcome, &welcome, sizeof(welcome));
}

void ServerCore::endConnection(const std::shared_ptr<Connection>& connection) {
    if (std::shared_ptr<Session> session = connection->session.lock()) session->end();
    forget({connection}, 0);
}

// --- client ----------------------------------------------------------------------------------

binder_status_t connectSession(const char* path, uint32_t maxData, AIBinder** binder) {
    const PeerTimeouts timeouts = PeerTimeouts::fromEnvironment();
    int fd = connectTo(path);
    if (fd < 0) return fd == -EACCES ? STATUS_PERMISSION_DENIED : STATUS_NAME_NOT_FOUND;
    auto first = std::make_shared<Connection>(fd, maxData, 0);
    if (!peerCredentials(fd, &first->uid, &first->pid)) return STATUS_UNKNOWN_ERROR;
    HelloBody hello{kMagic, kVersion, static_cast<uint32_t>(HelloRole::NewSession), maxData, 0, {}};
    if (!sendControl(*first, FrameKind::Hello, &hello, sizeof(hello))) return STATUS_DEAD_OBJECT;
    Frame frame;
    if (receiveGreeting(first->channel, &frame, timeouts.handshakeMs) != ReceiveResult::Frame ||
        frame.header.kind != static_cast<uint16_t>(FrameKind::Welcome) ||
        frame.data.size() != sizeof(WelcomeBody)) {
        return STATUS_DEAD_OBJECT;
    }
    WelcomeBody welcome;
    std::memcpy(&welcome, frame.data.data(), sizeof(welcome));
    if (welcome.magic != kMagic || welcome.version != kVersion || welcome.sessionId == 0 ||
        welcome.maxTransactionSize == 0) {
        return STATUS_BAD_VALUE;
    }
    auto session = std::make_shared<Session>(Session::Role::Client, welcome.sessionId, first->uid,
                                             first->pid, maxData,
                                             std::min(maxData, welcome.maxTransactionSize));
    session->setToken(welcome.token);
    session->setClientPath(path, timeouts.handshakeMs);
    session->addConnection(first, true);
    AIBinder* root = session->importRoot(welcome.rootId);
    if (root == nullptr) return STATUS_NO_MEMORY;
    std::shared_ptr<Connection> back = [&] {
        int backFd = connectTo(path);
        if (backFd < 0) return std::shared_ptr<Connection>();
        auto connection = std::make_shared<Connection>(backFd, maxData, 0);
        HelloBody backHello{
                kMagic,  kVersion,          static_cast<uint32_t>(HelloRole::BackConnection),
                maxData, welcome.sessionId, {}};
        std::memcpy(backHello.token, welcome.token, sizeof(backHello.token));
        Frame answer;
        if (!sendControl(*connection, FrameKind::Hello, &backHello, sizeof(backHello)) ||
            receiveGreeting(connection->channel, &answer, timeouts.handshakeMs) !=
                    ReceiveResult::Frame ||
            answer.header.kind != static_cast<uint16_t>(FrameKind::Welcome)) {
            return std::shared_ptr<Connection>();
        }
        return connection;
    }();
    if (back == nullptr) {
        root->decStrong();
        return STATUS_DEAD_OBJECT;
    }
    session->startBackThread(std::move(back));
    *binder = root;
    return STATUS_OK;
}

}  // namespace
}  // namespace hostbinder::transport

struct ABinderHost_Server {
    std::shared_ptr<hostbinder::transport::ServerCore> core;
};

extern "C" {

binder_status_t ABinderHost_serve(const char* path, AIBinder* root,
                                  const ABinderHost_ServerOptions* options,
                                  ABinderHost_Server** server) {
    if (path == nullptr || root == nullptr || server == nullptr) return STATUS_UNEXPECTED_NULL;
    *server = nullptr;
    if (!hostbinder::transport::fitsSocketPath(path)) return STATUS_BAD_VALUE;
    return hostbinder::guardStatus([&]() -> binder_status_t {
        auto core = std::make_shared<hostbinder::transport::ServerCore>();
        binder_status_t status = core->start(path, root, options);
        if (status != STATUS_OK) return status;
        *server = new ABinderHost_Server{std::move(core)};
        return STATUS_OK;
    });
}

void ABinderHost_Server_shutdown(ABinderHost_Server* server) {
    if (server == nullptr) return;
    try {
        server->core->stop();
    } catch (...) {
    }
    delete server;
}

binder_status_t ABinderHost_connectWithOptions(const char* path,
                                               const ABinderHost_ConnectOptions* options,
                                               AIBinder** binder) {
    if (path == nullptr || binder == nullptr) return STATUS_UNEXPECTED_NULL;
    *binder = nullptr;
    if (!hostbinder::transport::fitsSocketPath(path)) return STATUS_BAD_VALUE;
    uint32_t maxData = ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE;
    if (options != nullptr) {
        if (options->maxTransactionSize < 0) return STATUS_BAD_VALUE;
        if (options->maxTransactionSize != 0) {
            maxData = static_cast<uint32_t>(options->maxTransactionSize);
        }
    }
    return hostbinder::guardStatus(
            [&] { return hostbinder::transport::connectSession(path, maxData, binder); });
}

binder_status_t ABinderHost_connect(const char* path, AIBinder** binder) {
    return ABinderHost_connectWithOptions(path, nullptr, binder);
}

}  // extern "C"
