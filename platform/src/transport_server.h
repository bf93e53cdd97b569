// The server: the listening socket and its greeter thread, the binder threads and their shared
// epoll set, and the registry of sessions.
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
#include "transport_connection.h"
#include "transport_limits.h"

namespace hostbinder::transport {

class Session;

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
    // Serves the connection until it has nothing whole to give, then re-arms it; returns a
    // connection found ready meanwhile (its key), which the thread serves next, or 0.
    uint64_t serve(const std::shared_ptr<Connection>& connection);
    // A ready connection taken from the set without waiting, or 0.
    uint64_t takeReady();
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

}  // namespace hostbinder::transport
