// The process's binder thread pool, seen from a client in another process: where the service's
// transactions run and how many at once, for each way a service sets up its threads.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <hostbinder/transport.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "pool_probe.h"
#include "transport/transport_test_util.h"

namespace {

using transport_test::Helper;
using transport_test::SocketDir;

struct Visit {
    binder_status_t status = STATUS_UNKNOWN_ERROR;
    int32_t onMain = -1;
    int32_t onPoller = -1;
    int64_t tid = -1;
};

Visit visit(AIBinder* service, int32_t holdMs, int32_t together) {
    Visit result;
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    AIBinder_prepareTransaction(service, &in);
    AParcel_writeInt32(in, holdMs);
    AParcel_writeInt32(in, together);
    result.status = AIBinder_transact(service, pool_probe::kVisit, &in, &out, 0);
    if (result.status == STATUS_OK) {
        AParcel_readInt32(out, &result.onMain);
        AParcel_readInt32(out, &result.onPoller);
        AParcel_readInt64(out, &result.tid);
    }
    AParcel_delete(out);
    return result;
}

int32_t peakOf(AIBinder* service) {
    AParcel* in = nullptr;
    AParcel* out = nullptr;
    AIBinder_prepareTransaction(service, &in);
    int32_t peak = -1;
    if (AIBinder_transact(service, pool_probe::kPeak, &in, &out, 0) == STATUS_OK) {
        AParcel_readInt32(out, &peak);
    }
    AParcel_delete(out);
    return peak;
}

// The probe service of a helper in one mode, and clients of it: `sessions` connections, so that
// calls come on several sessions as well as several connections of one.
class PoolService {
  public:
    PoolService(const std::string& mode, const std::vector<std::string>& extra = {},
                int sessions = 1)
        : mPath(mDir.path("pool.sock")), mHelper(argsOf(mode, extra)) {
        mReady = mHelper.waitReady();
        for (int i = 0; mReady && i < sessions; ++i) {
            AIBinder* binder = nullptr;
            if (ABinderHost_connect(mPath.c_str(), &binder) != STATUS_OK) break;
            AIBinder_associateClass(binder, pool_probe::probeClass());
            mClients.push_back(binder);
        }
    }
    ~PoolService() {
        for (AIBinder* client : mClients) AIBinder_decStrong(client);
    }
    bool ready() const { return mReady && !mClients.empty(); }
    AIBinder* client(size_t i) const { return mClients[i % mClients.size()]; }
    pid_t pid() const { return mHelper.pid(); }

    // threads client threads, each making calls visits at once, over the sessions in turn.
    std::vector<Visit> visitsFrom(int threads, int calls, int32_t holdMs, int32_t together) {
        std::vector<std::future<std::vector<Visit>>> running;
        for (int t = 0; t < threads; ++t) {
            running.push_back(std::async(std::launch::async, [=, this] {
                std::vector<Visit> visits;
                for (int c = 0; c < calls; ++c) {
                    visits.push_back(visit(client(static_cast<size_t>(t)), holdMs, together));
                }
                return visits;
            }));
        }
        std::vector<Visit> all;
        for (auto& one : running) {
            for (const Visit& v : one.get()) all.push_back(v);
        }
        return all;
    }

  private:
    std::vector<std::string> argsOf(const std::string& mode,
                                    const std::vector<std::string>& extra) {
        std::vector<std::string> args{mode, mPath};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    SocketDir mDir;
    std::string mPath;
    Helper mHelper;
    bool mReady = false;
    std::vector<AIBinder*> mClients;
};

// A service that is not thread-safe sets the maximum to 0 and joins on its main thread; calls
// held open to invite a second one in prove that none ever overlaps.
TEST(ThreadPoolTest, AJoinedMainThreadWithMaximumZeroRunsEveryCallOneAtATime) {
    PoolService service("join", {}, 2);
    ASSERT_TRUE(service.ready());
    const std::vector<Visit> visits = service.visitsFrom(6, 8, 5, 2);
    for (const Visit& v : visits) {
        ASSERT_EQ(v.status, STATUS_OK);
        EXPECT_EQ(v.onMain, 1);
        EXPECT_EQ(v.tid, service.pid());
    }
    EXPECT_EQ(peakOf(service.client(0)), 1);
}

// Each call waits in the handler for one more than the process allows: a pool that let it in
// would show a peak above the bound. The peak also reaches the bound, so the threads do come
// when calls need them. A thread that joined runs calls beside the pool's own.
TEST(ThreadPoolTest, APoolOfNRunsAtMostNCallsAtOnceAndReachesN) {
    struct Case {
        int max;
        bool join;
        int peak;
    };
    for (const Case& c : {Case{1, false, 1}, Case{3, false, 3}, Case{2, true, 3}}) {
        SCOPED_TRACE("maximum " + std::to_string(c.max) + (c.join ? " and a joined thread" : ""));
        std::vector<std::string> extra{std::to_string(c.max)};
        if (c.join) extra.push_back("join");
        PoolService service("pool", extra, 2);
        ASSERT_TRUE(service.ready());
        const std::vector<Visit> visits = service.visitsFrom(2 * c.peak + 1, 2, 100, c.peak + 1);
        int onMain = 0;
        for (const Visit& v : visits) {
            ASSERT_EQ(v.status, STATUS_OK);
            onMain += v.onMain;
        }
        if (!c.join) {
            EXPECT_EQ(onMain, 0);
        }
        EXPECT_EQ(peakOf(service.client(0)), c.peak);
    }
}

// A thread that has served a call waits on in that connection for its next one only while
// another thread watches the rest, looking again at the end of each park time (2 ms). In a pool
// of two, a quick call is followed by a long one, which takes the other thread; a call on a third
// connection, a little over a park time later, then finds the first thread back at once. Had it
// waited on regardless, that call would wait the rest of its further 18 ms. Load can only make a
// round slower, so one quick round of several shows it.
TEST(ThreadPoolTest, AThreadWaitingOnItsConnectionComesBackOnceNoOtherWatchesTheRest) {
    // Parked in a read of the socket, the thread waits as long as the kernel's ticks make the
    // receive timeout; on its mailbox it waits the park time itself.
    const char* shared = std::getenv("ABINDERHOST_SHARED_MEMORY");
    if (shared != nullptr && std::string(shared) == "0") GTEST_SKIP() << "mailboxes are off";
    PoolService service("pool", {"2"}, 3);
    ASSERT_TRUE(service.ready());
    double quickestMs = 1e9;
    for (int round = 0; round < 10; ++round) {
        // Every thread back in the pool's set, done waiting on any connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(visit(service.client(0), 0, 1).status, STATUS_OK);
        // Held until its time is up: no third call ever comes in beside it.
        auto held = std::async(std::launch::async,
                               [&] { return visit(service.client(1), 100, 3); });
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(visit(service.client(2), 0, 1).status, STATUS_OK);
        const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
        quickestMs = std::min(quickestMs, took.count());
        ASSERT_EQ(held.get().status, STATUS_OK);
    }
    EXPECT_LT(quickestMs, 5.0);
}

TEST(ThreadPoolTest, PollingRunsEveryCallOnThePollingThread) {
    PoolService service("poll", {}, 2);
    ASSERT_TRUE(service.ready());
    const std::vector<Visit> visits = service.visitsFrom(4, 6, 5, 2);
    for (const Visit& v : visits) {
        ASSERT_EQ(v.status, STATUS_OK);
        EXPECT_EQ(v.onPoller, 1);
    }
    EXPECT_EQ(peakOf(service.client(0)), 1);
}

// The service calls back the client inside the client's call, and the callback calls the service
// again: each nested call runs on the thread that waits in the call around it, on both sides,
// even where the service's only thread is busy with the outer call.
TEST(ThreadPoolTest, NestedCallsRunOnTheThreadsThatWaitInTheOuterCalls) {
    PoolService service("join");
    ASSERT_TRUE(service.ready());
    AIBinder* callback = pool_probe::newProbe();
    pool_probe::gCallbackService = service.client(0);
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::async(std::launch::async, [&] {
            AParcel* in = nullptr;
            AParcel* out = nullptr;
            AIBinder_prepareTransaction(service.client(0), &in);
            AParcel_writeStrongBinder(in, callback);
            ASSERT_EQ(AIBinder_transact(service.client(0), pool_probe::kCallBack, &in, &out, 0),
                      STATUS_OK);
            int64_t callbackTid = -1;
            int64_t outerTid = -1;
            int64_t backTid = -1;
            AParcel_readInt64(out, &callbackTid);
            AParcel_readInt64(out, &outerTid);
            AParcel_readInt64(out, &backTid);
            AParcel_delete(out);
            EXPECT_EQ(callbackTid, pool_probe::tid());
            EXPECT_EQ(outerTid, service.pid());
            EXPECT_EQ(backTid, service.pid());
        }));
    }
    for (auto& caller : callers) caller.get();
    pool_probe::gCallbackService = nullptr;
    AIBinder_decStrong(callback);
}

// A service that never starts a thread would leave its callers waiting for ever on a device.
// Here its calls are answered, and the log names the binder once, however many calls come.
TEST(ThreadPoolTest, AServiceWithNoThreadIsServedWithOneWarningNamingItsDescriptor) {
    SocketDir registry;
    const std::string directory = registry.path("services");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    setenv("ABINDERHOST_SERVICE_DIR", directory.c_str(), 1);
    const std::string log = registry.path("helper.log");
    const std::string name = "quenvar.test.PoolProbe/default";
    {
        Helper helper({"none", name, log});
        ASSERT_TRUE(helper.waitReady());
        AIBinder* service = AServiceManager_checkService(name.c_str());
        ASSERT_NE(service, nullptr);
        AIBinder_associateClass(service, pool_probe::probeClass());
        for (int i = 0; i < 3; ++i) {
            const Visit v = visit(service, 0, 1);
            EXPECT_EQ(v.status, STATUS_OK);
            EXPECT_EQ(v.onMain, 0);
        }
        AIBinder_decStrong(service);
    }
    unsetenv("ABINDERHOST_SERVICE_DIR");
    std::ifstream file(log);
    std::string line;
    int warnings = 0;
    while (std::getline(file, line)) {
        if (line.find("no binder thread") == std::string::npos) continue;
        ++warnings;
        EXPECT_NE(line.find("quenvar.test.PoolProbe"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, 1);
}

}  // namespace

namespace {

// A child forked from a process whose pool runs would share the pool's epoll set with its
// parent: the child's connections would wake the parent's threads, which know nothing of them,
// and the child's service would never answer. Each process has a set of its own.
TEST(ThreadPoolTest, AForkedChildServesOnAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts threads";
#else
    ABinderProcess_startThreadPool();
    SocketDir dir;
    const std::string path = dir.path("child.sock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Not while the pool's threads are still starting: see awaitOtherThreadsAsleep.
    ASSERT_TRUE(quenvar_test::awaitOtherThreadsAsleep());
    quenvar_test::ForkedChild child;
    ASSERT_GE(child.pid(), 0);
    if (child.pid() == 0) {
        close(ready[0]);
        ABinderHost_Server* server = nullptr;
        const char ok = ABinderHost_serve(path.c_str(), pool_probe::newProbe(), nullptr, &server) ==
                        STATUS_OK;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    AIBinder* service = nullptr;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), &service), STATUS_OK);
    AIBinder_associateClass(service, pool_probe::probeClass());
    auto call = std::async(std::launch::async, [service] { return visit(service, 0, 1).status; });
    const bool answered = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    child.stop();
    EXPECT_TRUE(answered);
    if (answered) {
        EXPECT_EQ(call.get(), STATUS_OK);
    }
    AIBinder_decStrong(service);
#endif
}

}  // namespace
