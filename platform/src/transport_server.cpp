#include "transport_server.h"

#include "transport_shm.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "transport_greeting.h"
#include "transport_session.h"
#include "transport_socket.h"

namespace hostbinder::transport {

namespace {

constexpr uint32_t kMaxThreads = 256;

// The server whose connections this thread is serving, outermost first: stop, called from a
// transaction, does not wait for itself.
thread_local std::vector<const ServerCore*> tServing;

}  // namespace

// --- server ----------------------------------------------------------------------------------

ServerCore::~ServerCore() {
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
    mode_t mode = ABINDERHOST_DEFAULT_SOCKET_MODE;
    if (options != nullptr) {
        if (options->threads > kMaxThreads || options->maxTransactionSize < 0 ||
            (options->socketMode & ~static_cast<mode_t>(0777)) != 0) {
            return STATUS_BAD_VALUE;
        }
        if (options->socketMode != 0) mode = options->socketMode;
        if (options->maxTransactionSize != 0) {
            mMaxData = static_cast<uint32_t>(options->maxTransactionSize);
        }
    }
    mTimeouts = PeerTimeouts::fromEnvironment();
    mSharedMemory = sharedMemoryFromEnvironment();
    binder_status_t status = bindListener(path, mode);
    if (status != STATUS_OK) return status;
    mPath = path;
    mRoot = root;
    mRoot->incStrong();
    mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mGreetEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    mReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (mWake < 0 || mGreetEpoll < 0 || mReserve < 0) {
        stop();
        return STATUS_NO_MEMORY;
    }
    // Level-triggered and never read: once written, the greeter sees it and leaves.
    arm(mGreetEpoll, mWake, kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    arm(mGreetEpoll, mListen, kListenKey, EPOLLIN, EPOLL_CTL_ADD);
    try {
        auto self = shared_from_this();
        mGreeter = std::thread([self] {
            blockBrokenPipeSignal();
            self->greeterLoop();
        });
    } catch (...) {
        stop();
        return STATUS_NO_MEMORY;
    }
    return STATUS_OK;
}

void ServerCore::stop() {
    // Sequentially consistent with the runners' count: either a runner's enter sees the stop,
    // or the wait below sees the runner.
    mStopping.store(true);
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
    if (mGreeter.get_id() == std::this_thread::get_id()) {
        mGreeter.detach();
    } else if (mGreeter.joinable()) {
        mGreeter.join();
    }
    // With the greeter gone nothing joins the pool's set any more; what is there leaves it.
    for (auto& connection : connections) {
        ThreadPool::instance().forget(connection->channel.fd(), connection->key);
    }
    connections.clear();
    {
        const auto own = static_cast<int>(std::count(tServing.begin(), tServing.end(), this));
        for (int active = mActive.load(); active != own; active = mActive.load()) {
            mActive.wait(active);
        }
    }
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
            ThreadPool::instance().forget(connection->channel.fd(), connection->key);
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
        if (!peerCredentials(fd, &uid, &pid)) {
            ::close(fd);
            continue;
        }
        const uint64_t key = ThreadPool::instance().newKey();
        auto connection = std::make_shared<Connection>(fd, mMaxData, key);
        connection->uid = uid;
        connection->pid = pid;
        connection->acceptedAt = steadyMs();
        connection->channel.expectFirst(FrameKind::Hello);
        connection->channel.setSendTimeout(mTimeouts.sendMs);
        connection->channel.setWatched();
        connection->channel.setReceiveTimeout(kParkMicroseconds);
        mPending.emplace(key, connection);
        arm(mGreetEpoll, fd, key, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
    }
}

void ServerCore::greetPending(uint64_t key) {
    auto found = mPending.find(key);
    if (found == mPending.end()) return;
    std::shared_ptr<Connection> connection = found->second;
    connection->channel.noteReadable();
    if (connection->awaitingRegion) {
        // The Region is answered here too, so that a new connection never waits for a binder
        // thread before its first call.
        const ReceiveResult result = connection->channel.takeRegion();
        if (result == ReceiveResult::Partial) return;
        ::epoll_ctl(mGreetEpoll, EPOLL_CTL_DEL, connection->channel.fd(), nullptr);
        mPending.erase(found);
        if (result != ReceiveResult::Frame) {
            if (std::shared_ptr<Session> session = connection->session.lock()) session->end();
            return;
        }
    } else {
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
        if (connection->channel.offered()) {
            // Stays with the greeter for the client's Region, within the greeting's limit.
            connection->awaitingRegion = true;
            mPending.emplace(key, connection);
            arm(mGreetEpoll, connection->channel.fd(), key, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
            // A peer that did not wait for the Welcome may have sent its next frame with the
            // Hello, read already: the socket will not signal it again, and the peer would wait
            // out the greeting's limit for its answer.
            if (connection->channel.holdsMore()) greetPending(key);
            return;
        }
    }
    handOver(key, connection);
}

void ServerCore::handOver(uint64_t key, const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopping.load(std::memory_order_acquire)) return;
    mConnections.emplace(key, connection);
    // Under the lock, so that a forget of the connection cannot come before it.
    const uint32_t events =
            connection->back.load(std::memory_order_acquire)
                    // The thread that calls on a back connection reads it; only its end is
                    // watched.
                    ? uint32_t{EPOLLRDHUP | EPOLLONESHOT}
                    : uint32_t{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT} |
                              (connection->channel.holdsMore() ? uint32_t{EPOLLOUT} : 0u);
    ThreadPool::instance().watch(connection->channel.fd(), key, shared_from_this(), events);
}

void ServerCore::sweep(int64_t now) {
    // Another thread of the process may have taken the slot the reserve left while a client was
    // turned away (a log line's first look at the time zone, a service's own file): the reserve
    // is taken back once a descriptor is free again, not lost for good.
    if (mReserve < 0) mReserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (auto it = mPending.begin(); it != mPending.end();) {
        if (now - it->second->acceptedAt >= mTimeouts.greetingMs) {
            ::epoll_ctl(mGreetEpoll, EPOLL_CTL_DEL, it->second->channel.fd(), nullptr);
            // Greeted already, it belongs to its session: a peer that sent no Region in time
            // stays on the socket and goes to the binder threads like any other.
            if (it->second->awaitingRegion) handOver(it->first, it->second);
            it = mPending.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::shared_ptr<Connection>> stalled;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& entry : mConnections) {
            entry.second->channel.releaseIdleBody(now, kIdleBodyMs);
            const int64_t since = entry.second->channel.stalledSince();
            if (since != 0 && now - since >= mTimeouts.frameStallMs) {
                stalled.push_back(entry.second);
            }
        }
    }
    // The reader of the connection then finds its end, and ends the session as for any peer
    // that went away.
    for (const auto& connection : stalled) {
        connection->channel.shutdownFor("limit: no byte of a started frame in time");
    }
}

// Every turn of every runner passes here: a count and no lock, and a wake-up only for a stop
// that waits.
bool ServerCore::enter() {
    tServing.push_back(this);
    mActive.fetch_add(1);
    if (mStopping.load()) {
        leave();
        return false;
    }
    return true;
}

void ServerCore::leave() {
    tServing.pop_back();
    mActive.fetch_sub(1);
    if (mStopping.load()) mActive.notify_all();
}

std::shared_ptr<Connection> ServerCore::connectionOf(uint64_t key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mConnections.find(key);
    return found == mConnections.end() ? nullptr : found->second;
}

bool ServerCore::greet(const std::shared_ptr<Connection>& connection, const Frame& frame) {
    if (frame.header.kind != static_cast<uint16_t>(FrameKind::Hello) ||
        frame.data().size() != sizeof(HelloBody)) {
        return false;
    }
    HelloBody hello;
    std::memcpy(&hello, frame.data().data(), sizeof(hello));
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
            // Read only while this side calls on it, so it holds no buffer until then. Given
            // back here, before setBack publishes it: from then on a binder thread may be
            // reading it for a call's reply.
            connection->channel.releaseIdleBuffers();
            if (!session->setBack(connection)) return false;
            connection->back.store(true, std::memory_order_release);
        }
        if (!session->addConnection(connection, false)) return false;
    } else {
        return false;
    }
    connection->session = session;
    // Call connections may take the shared mailboxes up; the back connection stays a socket.
    const bool offer = mSharedMemory && role != HelloRole::BackConnection;
    if (offer) connection->channel.offerMailboxes();
    WelcomeBody welcome{kMagic,        kVersion, mMaxData, offer ? kFeatureSharedMemory : 0,
                        session->id(), {},       kRootId};
    std::memcpy(welcome.token, session->token(), sizeof(welcome.token));
    return sendControl(*connection, FrameKind::Welcome, &welcome, sizeof(welcome));
}

void ServerCore::endConnection(const std::shared_ptr<Connection>& connection) {
    if (std::shared_ptr<Session> session = connection->session.lock()) session->end();
    forget({connection}, 0);
}

}  // namespace hostbinder::transport
