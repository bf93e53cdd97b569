// The process's binder thread pool: the one set of threads that runs every incoming transaction
// of every binder this process serves, whatever connection it came on (a server's call
// connections, a client's back connection).
//
// Connections that may bring work sit in one epoll set, each one-shot, so a ready connection goes
// to whichever runner is free and is read by one runner at a time. Runners are the pool's own
// threads (started lazily, one more whenever none is left waiting, up to the maximum), the
// threads that joined, and whoever calls handlePolledCommands; the set itself is the polling
// descriptor, readable while a connection waits.
//
// A process with no runner at all (no pool started, nobody joined, no polling) would leave its
// callers waiting for ever on a device. Here a stand-in thread runs the work after a short grace,
// warning for each transaction, and leaves as soon as the process has a runner of its own.
#pragma once

#include <sys/types.h>

#include <android/binder_ibinder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hostbinder::transport {

struct Connection;

// What owns connections in the pool's set: it finds the connection behind a key and ends it.
class PoolSource {
  public:
    virtual ~PoolSource() = default;
    // False when the source is stopping: the key is not served. A true is paired with leave().
    virtual bool enter() { return true; }
    virtual void leave() {}
    // The connection behind key, or null once it is gone.
    virtual std::shared_ptr<Connection> connectionOf(uint64_t key) = 0;
    virtual void endConnection(const std::shared_ptr<Connection>& connection) = 0;
    // True while the source shuts down: the ends of its connections are its own doing, not news.
    virtual bool stopping() const { return false; }
    // Out of the set for good: returns once no other thread serves it, having let go of its
    // connections, so that their descriptors close with their owner's last reference.
    virtual void retire() {}
};

class ThreadPool {
  public:
    // The device's default maximum of pool threads.
    static constexpr uint32_t kDefaultMaxThreads = 15;

    static ThreadPool& instance();

    // --- the process's calls (binder_process.h) ---------------------------------------------
    bool setMaxThreadCount(uint32_t count);
    void start();
    bool started() const;
    [[noreturn]] void join();
    int setupPolling();
    void handlePolled();

    // Host-only: starts the pool if it is not. threads, unless 0, becomes the maximum of a pool
    // not started yet and raises that of a started one.
    void startWith(uint32_t threads);

    // --- connections --------------------------------------------------------------------------
    uint64_t newKey() { return mNextKey.fetch_add(1, std::memory_order_relaxed); }
    // Puts the connection's descriptor in the set under key, armed for events.
    void watch(int fd, uint64_t key, std::shared_ptr<PoolSource> source, uint32_t events);
    // Takes it out; a runner serving it meanwhile re-arms nothing.
    void forget(int fd, uint64_t key);
    // Takes it out and retires its source.
    void retire(int fd, uint64_t key);
    // Serves the connection until it has nothing whole to give, then re-arms it; returns a key
    // found ready meanwhile, which the runner serves next, or 0.
    // A polled runner stays on no connection: it serves one transaction and re-arms.
    uint64_t serve(const std::shared_ptr<Connection>& connection, PoolSource& source,
                   bool polled);

    // For a transaction about to run: on the stand-in thread, the warning naming target's
    // descriptor.
    static void noteTransaction(AIBinder* target);

  private:
    // Takes the connection out of the set and gives back its source (null when it was not
    // there), which the caller lets go of outside the lock.
    std::shared_ptr<PoolSource> remove(int fd, uint64_t key);
    ThreadPool();
    static int makeSet();
    // In a forked child: a set and a state of its own.
    void afterFork();
    // Waits for one ready key and serves it.
    void run();
    // Serves key, and whatever it leads to, on this thread.
    void serveKey(uint64_t key, bool polled);
    uint64_t takeReady(int timeoutMs);
    // Takes the connection out of the set while its runner waits in the connection's own read;
    // false when it was not there.
    bool detach(Connection& connection);
    // After a park time with nothing from the connection: whether its runner waits one more, as
    // it does while another runner watches the set, for kParkOnMicroseconds after the first at
    // most (until, set the first time). When it does not, the connection's buffers go back.
    bool waitsOnIdle(Connection& connection, PoolSource& source,
                     std::chrono::steady_clock::time_point* until);
    // detached: detach() took the connection out, and it goes back in while it is still
    // watched; false when it could not.
    bool rearm(Connection& connection, bool whole, bool detached);
    bool hasRunnerLocked() const;
    void spawnLocked();
    // Runs work only while the process has no runner, after a grace, warning; then leaves.
    void standInLoop();

    int mEpoll = -1;
    std::atomic<uint64_t> mNextKey{1};
    // Runners waiting in the set: while one does, a runner may stay on its connection.
    std::atomic<int> mWaiting{0};
    // Connections in the set that may bring work. With one, no other can be waiting for this
    // runner, and the fairness look into the set after each call is skipped. Written when a
    // connection comes or goes, read on every call.
    std::atomic<uint32_t> mWatched{0};
    bool othersMayWait() const {
        return mWaiting.load(std::memory_order_relaxed) == 0 &&
               mWatched.load(std::memory_order_relaxed) > 1;
    }

    mutable std::mutex mMutex;
    std::condition_variable mRunnerCame;
    uint32_t mMax = kDefaultMaxThreads;
    bool mStarted = false;
    uint32_t mSpawned = 0;
    uint32_t mJoined = 0;
    bool mPolling = false;
    bool mStandIn = false;
    struct Watched {
        std::shared_ptr<PoolSource> source;
        // Armed for input: it may bring work. One watched only for its end does not count.
        bool bringsWork;
    };
    std::unordered_map<uint64_t, Watched> mSources;
};

}  // namespace hostbinder::transport
