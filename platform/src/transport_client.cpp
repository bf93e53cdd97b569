/*
 * Opens a client session with a server over a socket path and hands back its root binder.
 * connectSession greets on a first connection, sets up shared mailboxes when both sides want them,
 * builds the Session, then greets again on a second connection that names the session by its id
 * and token. serveBack registers that second connection with the thread pool through a
 * BackConnection, which counts the threads serving it so that retiring can wait for them. A failed
 * step returns an error status and leaves the caller's binder pointer unwritten.
 */
#include "transport_client.h"

#include "transport_shm.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "thread_pool.h"

#include "transport_greeting.h"
#include "transport_session.h"
#include "transport_socket.h"

namespace hostbinder::transport {

// --- client ----------------------------------------------------------------------------------

namespace {

// The back connection as the thread pool sees it.
class BackConnection final : public PoolSource {
  public:
    explicit BackConnection(std::shared_ptr<Connection> connection)
        : mConnection(std::move(connection)) {}
    // Refuses once retire has dropped the connection. Otherwise it counts the thread in, and a
    // matching leave must follow on the same thread, since tServing is per thread and popped from
    // its end.
    bool enter() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mConnection == nullptr) return false;
        ++mActive;
        tServing.push_back(this);
        return true;
    }
    void leave() override {
        tServing.pop_back();
        std::lock_guard<std::mutex> lock(mMutex);
        --mActive;
        mDone.notify_all();
    }
    std::shared_ptr<Connection> connectionOf(uint64_t) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mConnection;
    }
    void endConnection(const std::shared_ptr<Connection>& connection) override {
        // The session's end takes the connection out of the pool's set.
        if (std::shared_ptr<Session> session = connection->session.lock()) session->end();
        ThreadPool::instance().forget(connection->channel.fd(), connection->key);
    }
    // The session's end waits here, as it would for a thread of its own, so that the
    // connection closes with the session rather than some time after.
    void retire() override {
        // A thread may retire the source while serving it, and its own entries cannot leave before
        // this returns, so only the others are waited for. With mActive at 3 and this thread
        // entered once, the wait ends when the count falls to 1.
        const auto own = static_cast<int>(std::count(tServing.begin(), tServing.end(), this));
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [&] { return mActive == own; });
        mConnection.reset();
    }

  private:
    // The back connections this thread is serving, outermost first.
    static thread_local std::vector<const BackConnection*> tServing;

    std::mutex mMutex;
    std::condition_variable mDone;
    int mActive = 0;
    std::shared_ptr<Connection> mConnection;
};

thread_local std::vector<const BackConnection*> BackConnection::tServing;

}  // namespace

void Session::serveBack(std::shared_ptr<Connection> connection) {
    addConnection(connection, false);
    connection->session = weak_from_this();
    connection->channel.setReceiveTimeout(kParkMicroseconds);
    // Both values are read before connection is moved away below. Watching comes last because a
    // pool thread may wake for the connection at once, and endConnection finds the session through
    // it.
    const int fd = connection->channel.fd();
    const uint64_t key = connection->key;
    ThreadPool::instance().watch(fd, key, std::make_shared<BackConnection>(std::move(connection)),
                                 EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
}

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
        frame.data().size() != sizeof(WelcomeBody)) {
        return STATUS_DEAD_OBJECT;
    }
    WelcomeBody welcome;
    std::memcpy(&welcome, frame.data().data(), sizeof(welcome));
    // Id 0 stands for a new session in a Hello, so the back connection could not name this session
    // with it.
    if (welcome.magic != kMagic || welcome.version != kVersion || welcome.sessionId == 0 ||
        welcome.maxTransactionSize == 0) {
        return STATUS_BAD_VALUE;
    }
    // Comes before other frames on this connection, because the receiving side takes a Region only
    // as the first frame after the Welcome. When no region can be created the call still gives
    // true, so false means the exchange itself failed.
    if ((welcome.features & kFeatureSharedMemory) != 0 && sharedMemoryFromEnvironment() &&
        !first->channel.sendMailboxes(timeouts.handshakeMs)) {
        return STATUS_DEAD_OBJECT;
    }
    // The last argument is the smaller of the two limits: 1000 here and 400 from the server give
    // 400.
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
        auto connection =
                std::make_shared<Connection>(backFd, maxData, ThreadPool::instance().newKey());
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
    // The root reference was meant for the caller, who gets no binder on failure, so it is dropped
    // here.
    if (back == nullptr) {
        root->decStrong();
        return STATUS_DEAD_OBJECT;
    }
    session->serveBack(std::move(back));
    *binder = root;
    return STATUS_OK;
}

}  // namespace hostbinder::transport
