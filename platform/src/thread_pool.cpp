#include "thread_pool.h"

#include <android/binder_process.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform_log.h"
#include "transport_connection.h"
#include "transport_limits.h"
#include "transport_session.h"
#include "transport_socket.h"

namespace hostbinder::transport {

namespace {

// How long work may first wait in a process with no runner before the stand-in runs it: long
// enough that a main() which registers its service and then joins the pool never sees the
// stand-in, short enough that the fault shows as a slow call and a warning rather than a hang.
constexpr auto kStandInGrace = std::chrono::milliseconds(200);
// Keys below this are left to the owners' own epoll sets (a server's greeter uses 0 and 1).
constexpr uint64_t kFirstKey = 16;
// One handlePolledCommands runs at most this many transactions, so that a busy peer cannot keep
// a caller's event loop from its other work; the descriptor stays readable for the rest.
constexpr int kPolledTurns = 64;

[[gnu::tls_model("initial-exec")]] thread_local bool tStandIn = false;

bool arm(int epoll, int fd, uint64_t key, uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

ThreadPool& ThreadPool::instance() {
    // Never destroyed: pool threads run until the process ends.
    static ThreadPool* pool = new ThreadPool();
    return *pool;
}

namespace {
// Made when the library loads, so that its one descriptor is part of any process's baseline
// rather than appearing with the first binder served.
[[maybe_unused]] const ThreadPool& gMadeAtLoad = ThreadPool::instance();
}  // namespace

ThreadPool::ThreadPool() : mNextKey(kFirstKey) {
    mEpoll = makeSet();
    // A child forked from this process would share the set itself, and its connections' events
    // would wake the parent's threads: it gets a set of its own, and a pool not started.
    ::pthread_atfork([] { instance().mMutex.lock(); }, [] { instance().mMutex.unlock(); },
                     [] { instance().afterFork(); });
}

int ThreadPool::makeSet() {
    int set = ::epoll_create1(EPOLL_CLOEXEC);
    // Made as the library loads, maybe in a process whose standard descriptors are closed: the
    // set must not take one of their numbers, which the program will treat as its stdin or
    // stdout.
    if (set >= 0 && set <= STDERR_FILENO) {
        const int moved = ::fcntl(set, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(set);
        set = moved;
    }
    return set;
}

void ThreadPool::afterFork() {
    // The only thread here: the parent's threads, and what they served, stayed behind. Its
    // sources are the parent's and are let go of without running their ends.
    static auto* parents = new std::vector<std::shared_ptr<PoolSource>>();
    for (auto& entry : mSources) parents->push_back(std::move(entry.second.source));
    mSources.clear();
    if (mEpoll >= 0) ::close(mEpoll);
    mEpoll = makeSet();
    mWaiting.store(0, std::memory_order_relaxed);
    mWatched.store(0, std::memory_order_relaxed);
    mStarted = false;
    mSpawned = 0;
    mJoined = 0;
    mPolling = false;
    mStandIn = false;
    mMutex.unlock();
}

// --- the process's calls ---------------------------------------------------------------------

bool ThreadPool::setMaxThreadCount(uint32_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStarted) return false;
    mMax = count;
    return true;
}

void ThreadPool::start() { startWith(0); }

void ThreadPool::startWith(uint32_t threads) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (threads != 0 && (!mStarted || threads > mMax)) mMax = threads;
    mStarted = true;
    if (mSpawned == 0 && mMax > 0) spawnLocked();
    mRunnerCame.notify_all();
}

bool ThreadPool::started() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStarted;
}

void ThreadPool::join() {
    blockBrokenPipeSignal();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mJoined;
        mRunnerCame.notify_all();
    }
    for (;;) run();
}

int ThreadPool::setupPolling() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPolling = true;
    mRunnerCame.notify_all();
    return mEpoll;
}

void ThreadPool::handlePolled() {
    for (int turn = 0; turn < kPolledTurns; ++turn) {
        const uint64_t key = takeReady(0);
        if (key == 0) return;
        serveKey(key, true);
    }
}

// --- runners ---------------------------------------------------------------------------------

bool ThreadPool::hasRunnerLocked() const { return (mStarted && mMax > 0) || mJoined > 0 || mPolling; }

void ThreadPool::spawnLocked() {
    try {
        std::thread([this] {
            blockBrokenPipeSignal();
            for (;;) run();
        }).detach();
        ++mSpawned;
    } catch (...) {
        // No thread now: the ones there are serve on, and the next busy moment tries again.
    }
}

void ThreadPool::run() {
    epoll_event event{};
    mWaiting.fetch_add(1, std::memory_order_relaxed);
    const int n = ::epoll_wait(mEpoll, &event, 1, -1);
    const int waiting = mWaiting.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (n <= 0) {
        // Only EINTR is expected; anything else would spin, so give the process a moment.
        if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (waiting == 0) {
        // This thread was the last one waiting: one more, if allowed, waits while it serves.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStarted && mSpawned < mMax) spawnLocked();
    }
    serveKey(event.data.u64, false);
}

void ThreadPool::standInLoop() {
    blockBrokenPipeSignal();
    std::unique_lock<std::mutex> lock(mMutex);
    bool graceOver = false;
    for (;;) {
        if (hasRunnerLocked()) {
            mStandIn = false;
            return;
        }
        lock.unlock();
        // Polling the set shows work waiting without taking it, so a runner that comes during
        // the grace takes it instead.
        pollfd ready{mEpoll, POLLIN, 0};
        const bool waiting = ::poll(&ready, 1, -1) == 1;
        lock.lock();
        if (!waiting) continue;
        // Once the grace has passed with work waiting, the process has shown that it lacks a
        // thread: later work runs at once, the warning having said so.
        if (!graceOver) {
            if (mRunnerCame.wait_for(lock, kStandInGrace, [&] { return hasRunnerLocked(); })) {
                continue;
            }
            graceOver = true;
        }
        lock.unlock();
        if (const uint64_t key = takeReady(0); key != 0) {
            tStandIn = true;
            serveKey(key, false);
            tStandIn = false;
        }
        lock.lock();
    }
}

void ThreadPool::noteTransaction(AIBinder* target) {
    if (!tStandIn) return;
    const AIBinder_Class* clazz = AIBinder_getClass(target);
    const char* found = clazz == nullptr ? nullptr : AIBinder_Class_getDescriptor(clazz);
    const std::string descriptor = found == nullptr ? "(no descriptor)" : found;
    // Once per binder class: the classes are this process's own, so the set stays small.
    static std::mutex mutex;
    static std::unordered_set<std::string>* warned = new std::unordered_set<std::string>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!warned->insert(descriptor).second) return;
    }
    static LogLimiter limiter;
    logLimited(limiter, ANDROID_LOG_WARN,
               "transaction for %s run although this process has no binder thread: a device "
               "would leave it waiting for ever (start the thread pool, join it or poll it)",
               descriptor.c_str());
}

// --- connections -----------------------------------------------------------------------------

void ThreadPool::watch(int fd, uint64_t key, std::shared_ptr<PoolSource> source,
                       uint32_t events) {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool bringsWork = (events & EPOLLIN) != 0;
    Watched watched{std::move(source), bringsWork};
    auto [entry, added] = mSources.try_emplace(key, std::move(watched));
    if (!added) {
        if (entry->second.bringsWork) mWatched.fetch_sub(1, std::memory_order_relaxed);
        entry->second = std::move(watched);
    }
    if (bringsWork) mWatched.fetch_add(1, std::memory_order_relaxed);
    arm(mEpoll, fd, key, events, EPOLL_CTL_ADD);
    if (!hasRunnerLocked() && !mStandIn) {
        try {
            std::thread([this] { standInLoop(); }).detach();
            mStandIn = true;
        } catch (...) {
            // No stand-in: the work waits for a runner, as it would on a device.
        }
    }
}

std::shared_ptr<PoolSource> ThreadPool::remove(int fd, uint64_t key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mSources.find(key);
    if (found == mSources.end()) return nullptr;
    ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
    std::shared_ptr<PoolSource> dropped = std::move(found->second.source);
    if (found->second.bringsWork) mWatched.fetch_sub(1, std::memory_order_relaxed);
    mSources.erase(found);
    return dropped;
}

void ThreadPool::forget(int fd, uint64_t key) {
    // The source is let go of here, outside the lock: its end may come back into the pool.
    remove(fd, key);
}

void ThreadPool::retire(int fd, uint64_t key) {
    if (std::shared_ptr<PoolSource> dropped = remove(fd, key)) dropped->retire();
}

uint64_t ThreadPool::takeReady(int timeoutMs) {
    epoll_event event{};
    return ::epoll_wait(mEpoll, &event, 1, timeoutMs) == 1 ? event.data.u64 : 0;
}

void ThreadPool::serveKey(uint64_t key, bool polled) {
    while (key != 0) {
        std::shared_ptr<PoolSource> source;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mSources.find(key);
            if (found != mSources.end()) source = found->second.source;
        }
        if (source == nullptr || !source->enter()) return;
        uint64_t next = 0;
        std::shared_ptr<Connection> connection = source->connectionOf(key);
        if (connection != nullptr) {
            connection->turns.load(std::memory_order_acquire);
            try {
                if (connection->back.load(std::memory_order_acquire)) {
                    source->endConnection(connection);
                } else {
                    next = serve(connection, *source, polled);
                }
            } catch (...) {
                // Out of memory on one connection: it ends, the others are served on.
                source->endConnection(connection);
            }
        }
        // Let go before leaving: a source retired meanwhile counts on nobody else holding it.
        connection.reset();
        source->leave();
        key = next;
    }
}

uint64_t ThreadPool::serve(const std::shared_ptr<Connection>& connection, PoolSource& source,
                           bool polled) {
    connection->channel.noteReadable();
    // Nobody else was found waiting for a runner just now.
    bool noneReady = false;
    // Locked once for all the frames of this turn: the session's count is shared by all its
    // connections, which would otherwise write it on every call.
    std::shared_ptr<Session> session;
    // One frame for the whole turn; the descriptors of each close once it has been handled.
    Frame frame;
    // Out of the set while this thread waits in the connection's own read (detach()).
    bool detached = false;
    // Leaving the connection, for the next key found ready or none. One that cannot go back
    // into the set would never be read again: it ends instead, and the peer sees it end.
    auto leave = [&](bool whole, uint64_t next) {
        if (!rearm(*connection, whole, detached)) source.endConnection(connection);
        return next;
    };
    // Data just came in the connection's own read: no need to ask whether the socket is dry.
    bool arrived = false;
    for (;;) {
        const ReceiveResult result = !arrived && connection->channel.dryBetweenFrames()
                                             ? ReceiveResult::Partial
                                             : connection->channel.receiveAvailable(&frame);
        arrived = false;
        if (result == ReceiveResult::Ended) {
            if (std::shared_ptr<Session> session = connection->session.lock();
                session != nullptr && !source.stopping()) {
                logSessionEnd(*session, connection->channel.endReason());
            }
            source.endConnection(connection);
            return 0;  // never re-armed: nobody reads a finished connection again
        }
        if (result == ReceiveResult::Partial && !polled && connection->channel.watched() &&
            !connection->channel.atFrameBoundary()) {
            // A frame has started: while the peer streams it, the rest is read here, with no
            // return to the epoll set between reads. A peer that pauses or dribbles gets the
            // thread back at once (others may need it), and the server's stall watchdog ends a
            // frame that stops coming.
            const ReceiveResult rest = connection->channel.receiveStreaming(&frame);
            if (rest == ReceiveResult::Ended) {
                if (std::shared_ptr<Session> session = connection->session.lock();
                    session != nullptr && !source.stopping()) {
                    logSessionEnd(*session, connection->channel.endReason());
                }
                source.endConnection(connection);
                return 0;
            }
            if (rest == ReceiveResult::Partial) break;
        } else if (result == ReceiveResult::Partial) {
            // A connection that keeps calling is best read the way a plain socket server reads
            // it: blocked in the read, woken by the data itself. Only between frames, only
            // while another runner waits for the other connections or none of them is ready,
            // only for the park time, or longer while another runner watches the set (an idle or
            // stalled peer gives the thread back as soon as anyone else may need it), and never
            // on a polling thread, whose caller has its own loop.
            if (polled || !connection->channel.atFrameBoundary()) break;
            if (!noneReady && othersMayWait()) {
                if (const uint64_t other = takeReady(0); other != 0) return leave(false, other);
            }
            noneReady = false;
            if (!detached) detached = detach(*connection);
            // The one call of the wait for data, inlined here, as it would not be with two.
            int got = 0;
            std::chrono::steady_clock::time_point until{};
            while ((got = connection->channel.waitForData()) == 0 &&
                   waitsOnIdle(*connection, source, &until)) {
            }
            if (got < 0) {
                source.endConnection(connection);
                return 0;
            }
            if (got == 0) break;
            arrived = true;
            continue;
        }
        connection->releaseHeld();
        const bool runsCode = frame.header.kind == static_cast<uint16_t>(FrameKind::Transaction) ||
                              frame.header.kind == static_cast<uint16_t>(FrameKind::Dump);
        if (session == nullptr) session = connection->session.lock();
        if (session == nullptr || !session->handleIncoming(*connection, frame)) {
            source.endConnection(connection);
            return 0;
        }
        frame.fds.closeAll();
        if (runsCode && polled) return leave(true, 0);
        // With every runner busy, another connection may be waiting: this one, having had its
        // call, goes to the back of the queue and the thread takes that one. Had none been
        // waiting, the thread stays for this connection's next frame.
        if (runsCode && othersMayWait()) {
            if (const uint64_t other = takeReady(0); other != 0) return leave(true, other);
            noneReady = true;
        }
    }
    return leave(false, 0);
}

// Out of line and cold: the serve loop's hot path is the wait itself. The clock is read here,
// not on the way in: a thread that parks after every call would otherwise pay for it each time.
[[gnu::noinline, gnu::cold]] bool ThreadPool::waitsOnIdle(
        Connection& connection, PoolSource& source, std::chrono::steady_clock::time_point* until) {
    const auto now = std::chrono::steady_clock::now();
    if (*until == std::chrono::steady_clock::time_point{}) {
        *until = now + std::chrono::microseconds(kParkOnMicroseconds);
    }
    // On only while another runner watches the set for every other connection.
    if (mWaiting.load(std::memory_order_relaxed) > 0 && !source.stopping() && now < *until) {
        return true;
    }
    // Idle: its buffers go back until the next frame, so that an idle connection holds none,
    // and so does the thread. Not before: a caller that calls once a display frame finds them
    // there, and its calls take nothing from the heap.
    connection.channel.releaseIdleBuffers();
    releaseKeptLarge();
    return false;
}

bool ThreadPool::detach(Connection& connection) {
    // A connection in the set, even disarmed, has the kernel take the set's lock on every frame
    // that arrives, a lock every connection's arrivals take: with many connections busy at once
    // that costs each call a few per cent. One no longer in the set (forgotten meanwhile) stays
    // out, and its re-arm fails, as it always has.
    return ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, connection.channel.fd(), nullptr) == 0;
}

bool ThreadPool::rearm(Connection& connection, bool whole, bool detached) {
    uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    // Frames already read into the buffer announce nothing on the socket; asking for
    // writability (which a socket with room always has) puts the connection back in the queue
    // at once.
    if (whole && connection.channel.holdsMore()) events |= EPOLLOUT;
    connection.turns.fetch_add(1, std::memory_order_release);
    if (detached) {
        // Back into the set only while it is still watched: remove() takes the same lock. Its
        // descriptor is still this connection's, which the caller holds. Unlike a re-arm,
        // adding takes kernel memory, and can fail for want of it.
        std::lock_guard<std::mutex> lock(mMutex);
        return !mSources.contains(connection.key) ||
               arm(mEpoll, connection.channel.fd(), connection.key, events, EPOLL_CTL_ADD);
    }
    // A connection forgotten meanwhile is no longer in the set, and this fails harmlessly.
    arm(mEpoll, connection.channel.fd(), connection.key, events, EPOLL_CTL_MOD);
    return true;
}

}  // namespace hostbinder::transport

extern "C" {

void ABinderProcess_startThreadPool(void) {
    hostbinder::transport::ThreadPool::instance().start();
}

bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads) {
    return hostbinder::transport::ThreadPool::instance().setMaxThreadCount(numThreads);
}

bool ABinderProcess_isThreadPoolStarted(void) {
    return hostbinder::transport::ThreadPool::instance().started();
}

void ABinderProcess_joinThreadPool(void) { hostbinder::transport::ThreadPool::instance().join(); }

binder_status_t ABinderProcess_setupPolling(int* fd) {
    if (fd == nullptr) return STATUS_UNEXPECTED_NULL;
    *fd = hostbinder::transport::ThreadPool::instance().setupPolling();
    return *fd < 0 ? STATUS_NO_MEMORY : STATUS_OK;
}

binder_status_t ABinderProcess_handlePolledCommands(void) {
    hostbinder::transport::ThreadPool::instance().handlePolled();
    return STATUS_OK;
}

}  // extern "C"
