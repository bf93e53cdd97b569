// The server: the listening socket and its greeter thread, the registry of sessions, and its
// greeted connections, which it hands to the process's binder thread pool.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostbinder/transport.h"
#include "thread_pool.h"
#include "transport_connection.h"
#include "transport_limits.h"

namespace hostbinder::transport {

class Session;

// ABinderHost_serve leaving the process's thread pool as it is: a device's main() registers its
// service and then starts or joins the pool itself.
binder_status_t serve(const char* path, AIBinder* root, const ABinderHost_ServerOptions* options,
                      ABinderHost_Server** server);

class ServerCore : public PoolSource, public std::enable_shared_from_this<ServerCore> {
  public:
    ~ServerCore() override;
    binder_status_t start(const char* path, AIBinder* root,
                          const ABinderHost_ServerOptions* options);
    void stop();
    // Drops the connections from the epoll set and the map, and the session from the registry.
    void forget(const std::vector<std::shared_ptr<Connection>>& connections, uint64_t sessionId);

    // --- for the thread pool -------------------------------------------------------------
    bool enter() override;
    void leave() override;
    std::shared_ptr<Connection> connectionOf(uint64_t key) override;
    void endConnection(const std::shared_ptr<Connection>& connection) override;
    bool stopping() const override { return mStopping.load(std::memory_order_acquire); }

  private:
    static constexpr uint64_t kWakeKey = 0;
    static constexpr uint64_t kListenKey = 1;

    binder_status_t bindListener(const char* path, mode_t mode);
    // The greeter: accepts, reads greetings and answers them, and watches the clock for peers
    // that take too long. It never runs a service's code, so a server whose binder threads are
    // all busy still takes new connections and greets them at once.
    void greeterLoop();
    void acceptAll();
    void greetPending(uint64_t key);
    // A greeted connection goes to the binder threads.
    void handOver(uint64_t key, const std::shared_ptr<Connection>& connection);
    void sweep(int64_t now);
    bool greet(const std::shared_ptr<Connection>& connection, const Frame& frame);
    static void arm(int epoll, int fd, uint64_t key, uint32_t events, int op);

    PeerTimeouts mTimeouts;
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
    bool mSharedMemory = false;  // offers call connections the shared mailboxes
    std::atomic<bool> mStopping{false};
    // Pool threads serving this server's connections; stop waits for them.
    std::atomic<int> mActive{0};

    std::mutex mMutex;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> mConnections;
    std::unordered_map<uint64_t, std::shared_ptr<Session>> mSessions;
    uint64_t mNextSession = 1;
    std::thread mGreeter;
    // The greeter's own: connections accepted and not yet greeted.
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> mPending;
};

}  // namespace hostbinder::transport
