// The transport between real processes: calls with data and binders in both directions,
// concurrency, callbacks, one-way calls, death of either side, paths, limits and descriptors.
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
#include <hostbinder/transport.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "probe.h"
#include "transport_test_util.h"

namespace {

using namespace transport_test;
using namespace std::chrono_literals;

// Every test ends with this process holding no more binders than it started with.
class TransportTest : public ::testing::Test {
  protected:
    TransportTest() : mBinders(ABinderHost_liveBinderCount()) {}
    ~TransportTest() override {
        EXPECT_TRUE(eventually([&] { return ABinderHost_liveBinderCount() == mBinders; }))
                << "binders leaked: " << ABinderHost_liveBinderCount() - mBinders;
    }

  private:
    const int64_t mBinders;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// --- calls -----------------------------------------------------------------------------------

TEST_F(TransportTest, TwoWayCallsCarryDataIdentityAndDumps) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    AIBinder* binder = nullptr;
    ASSERT_EQ(ABinderHost_connect(service.path().c_str(), &binder), STATUS_OK);
    EXPECT_TRUE(AIBinder_isRemote(binder));
    EXPECT_TRUE(AIBinder_isAlive(binder));
    EXPECT_EQ(AIBinder_getUserData(binder), nullptr);
    EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);

    // The descriptor is asked for and compared: another interface is refused.
    AIBinder_Class* other = AIBinder_Class_define("hostbinder.test.IOther", probe::onCreate,
                                                  probe::onDestroy, probe::onTransact);
    EXPECT_FALSE(AIBinder_associateClass(binder, other));
    ASSERT_TRUE(AIBinder_associateClass(binder, probe::probeClass()));
    EXPECT_EQ(AIBinder_getClass(binder), probe::probeClass());

    {
        Call call(binder);
        AParcel_writeInt32(call.in, 40);
        AParcel_writeInt32(call.in, 2);
        ASSERT_EQ(call.run(probe::kAdd), STATUS_OK);
        EXPECT_EQ(call.readInt(), 42);
    }
    {
        Call call(binder);
        const std::string text = "hello across processes";
        AParcel_writeString(call.in, text.data(), static_cast<int32_t>(text.size()));
        ASSERT_EQ(call.run(probe::kEchoString), STATUS_OK);
        std::string echoed;
        ASSERT_EQ(AParcel_readString(call.out, &echoed, probe::stringAllocator), STATUS_OK);
        echoed.pop_back();
        EXPECT_EQ(echoed, text);
    }
    {
        // Larger than any socket buffer: it crosses in several pieces each way.
        std::vector<int32_t> values(200000);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 7);
        Call call(binder);
        AParcel_writeInt32Array(call.in, values.data(), static_cast<int32_t>(values.size()));
        ASSERT_EQ(call.run(probe::kEchoInts), STATUS_OK);
        std::vector<int32_t> echoed;
        ASSERT_EQ(AParcel_readInt32Array(call.out, &echoed, probe::intsAllocator), STATUS_OK);
        EXPECT_EQ(echoed, values);
    }
    {
        Call call(binder);
        ASSERT_EQ(call.run(probe::kWhoCalls), STATUS_OK);
        EXPECT_EQ(call.readInt(), static_cast<int32_t>(getuid()));
        EXPECT_EQ(call.readInt(), static_cast<int32_t>(getpid()));
    }
    {
        Call call(binder);
        EXPECT_EQ(call.run(FIRST_CALL_TRANSACTION + 500), STATUS_UNKNOWN_TRANSACTION);
    }
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const char* args[] = {"--all", "-v"};
        EXPECT_EQ(AIBinder_dump(binder, fds[1], args, 2), STATUS_OK);
        close(fds[1]);
        EXPECT_EQ(readAll(fds[0]), "probe dump: --all -v\n");
        close(fds[0]);
        EXPECT_EQ(AIBinder_dump(binder, -1, nullptr, 0), STATUS_BAD_VALUE);
    }
    {
        // A dump into a pipe nobody reads fails the service's write; it must not end the service.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        EXPECT_NE(AIBinder_dump(binder, fds[1], nullptr, 0), STATUS_OK);
        close(fds[1]);
        EXPECT_EQ(AIBinder_ping(binder), STATUS_OK) << "the service survived the broken pipe";
    }
    AIBinder_decStrong(binder);
    EXPECT_EQ(service.helper().finish(), 0);
}

TEST_F(TransportTest, BindersCrossBothWaysAndKeepTheirIdentity) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);

    // A binder the service makes: a new remote binder, callable on its own.
    AIBinder* made = nullptr;
    {
        Call call(binder);
        ASSERT_EQ(call.run(probe::kNewObject), STATUS_OK);
        ASSERT_EQ(AParcel_readStrongBinder(call.out, &made), STATUS_OK);
    }
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(AIBinder_isRemote(made));
    EXPECT_NE(made, binder);
    ASSERT_TRUE(AIBinder_associateClass(made, probe::probeClass()));
    int32_t sum = 0;
    EXPECT_EQ(probe::callAdd(made, 1, 2, &sum), STATUS_OK);
    EXPECT_EQ(sum, 3);

    // Sent back, the service's binder returns as the very same remote binder.
    {
        Call call(binder);
        AParcel_writeStrongBinder(call.in, made);
        ASSERT_EQ(call.run(probe::kEchoBinder), STATUS_OK);
        AIBinder* echoed = nullptr;
        ASSERT_EQ(AParcel_readStrongBinder(call.out, &echoed), STATUS_OK);
        EXPECT_EQ(echoed, made);
        AIBinder_decStrong(echoed);
    }
    // And a binder of this process comes back as itself, local.
    AIBinder* mine = probe::newProbe();
    {
        Call call(binder);
        AParcel_writeStrongBinder(call.in, mine);
        AParcel_writeStrongBinder(call.in, mine);
        ASSERT_EQ(call.run(probe::kEchoBinder), STATUS_OK);
        AIBinder* echoed = nullptr;
        ASSERT_EQ(AParcel_readStrongBinder(call.out, &echoed), STATUS_OK);
        EXPECT_EQ(echoed, mine);
        EXPECT_FALSE(AIBinder_isRemote(echoed));
        AIBinder_decStrong(echoed);
    }
    // The service dropped its references: only this test holds its binder again.
    EXPECT_TRUE(eventually([&] { return AIBinder_debugGetRefCount(mine) == 1; }));
    AIBinder_decStrong(mine);

    // The service's live count goes back once this side drops the binder it was given.
    const int32_t withMade = statsOf(binder).liveBinders;
    AIBinder_decStrong(made);
    EXPECT_TRUE(eventually([&] { return statsOf(binder).liveBinders == withMade - 1; }));
    AIBinder_decStrong(binder);
}

TEST_F(TransportTest, ServiceCallsBackIntoAClientBinder) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);
    AIBinder* mine = probe::newProbe();

    // Nested: the service calls back while it serves the call, on the same connection.
    {
        Call call(binder);
        AParcel_writeStrongBinder(call.in, mine);
        AParcel_writeInt32(call.in, 5);
        AParcel_writeInt32(call.in, 6);
        ASSERT_EQ(call.run(probe::kCallNested), STATUS_OK);
        EXPECT_EQ(call.readInt(), STATUS_OK);
        EXPECT_EQ(call.readInt(), 11);
    }
    // Later, from another thread of the service: the binder it kept still works.
    {
        Call call(binder);
        AParcel_writeStrongBinder(call.in, mine);
        ASSERT_EQ(call.run(probe::kStore), STATUS_OK);
    }
    EXPECT_GT(AIBinder_debugGetRefCount(mine), 1);
    for (int i = 0; i < 20; ++i) {
        Call call(binder);
        AParcel_writeInt32(call.in, i);
        AParcel_writeInt32(call.in, 100);
        ASSERT_EQ(call.run(probe::kCallStored), STATUS_OK);
        EXPECT_EQ(call.readInt(), STATUS_OK);
        EXPECT_EQ(call.readInt(), i + 100);
    }
    {
        Call call(binder);
        ASSERT_EQ(call.run(probe::kDropStored), STATUS_OK);
    }
    EXPECT_TRUE(eventually([&] { return AIBinder_debugGetRefCount(mine) == 1; }));
    AIBinder_decStrong(mine);
    AIBinder_decStrong(binder);
}

// The calling identity a callback sees is the service process's.
TEST_F(TransportTest, CallbackSeesTheServiceAsCaller) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);
    static std::atomic<pid_t> seenPid{0};
    seenPid = 0;
    AIBinder_Class* recorder = AIBinder_Class_define(
            probe::kDescriptor, probe::onCreate, probe::onDestroy,
            [](AIBinder* b, transaction_code_t code, const AParcel* in, AParcel* out) {
                seenPid = AIBinder_getCallingPid();
                return probe::onTransact(b, code, in, out);
            });
    AIBinder* mine = AIBinder_new(recorder, nullptr);
    Call call(binder);
    AParcel_writeStrongBinder(call.in, mine);
    AParcel_writeInt32(call.in, 1);
    AParcel_writeInt32(call.in, 1);
    ASSERT_EQ(call.run(probe::kCallNested), STATUS_OK);
    EXPECT_EQ(seenPid.load(), service.helper().pid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
    AIBinder_decStrong(mine);
    AIBinder_decStrong(binder);
}

TEST_F(TransportTest, ManyThreadsShareOneBinderWithoutWaitingForEachOther) {
    constexpr int kThreads = 8;
    ServiceProcess service(kThreads);
    ASSERT_TRUE(service.ready());
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);

    // All threads inside the one service object at once: nobody queues behind another call.
    {
        std::vector<std::thread> threads;
        std::atomic<int> met{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                Call call(binder);
                AParcel_writeInt32(call.in, kThreads);
                if (call.run(probe::kRendezvous) == STATUS_OK && call.readInt() == 1) ++met;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(met.load(), kThreads);
    }
    {
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    int32_t sum = 0;
                    if (probe::callAdd(binder, t, i, &sum) != STATUS_OK || sum != t + i) ++wrong;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0);
    }
    AIBinder_decStrong(binder);
}

// More connections than binder threads, one of them held by a call that does not return: the
// other calls still find a thread.
TEST_F(TransportTest, ALongCallHoldsUpNoOtherCall) {
    ServiceProcess service(2);
    ASSERT_TRUE(service.ready());
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);
    std::thread blocked([&] {
        Call call(binder);
        // Released by the shutdown, which may end the connection before the answer is out.
        binder_status_t status = call.run(probe::kBlock);
        EXPECT_TRUE(status == STATUS_OK || status == STATUS_DEAD_OBJECT) << status;
    });
    ASSERT_TRUE(eventually([&] { return statsOf(binder).blocked == 1; }));
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        std::atomic<int> wrong{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    int32_t sum = 0;
                    if (probe::callAdd(binder, t, i, &sum) != STATUS_OK || sum != t + i) ++wrong;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0);
    }
    // Closing the helper's input releases the blocked call and shuts the service down.
    EXPECT_EQ(service.helper().finish(), 0);
    blocked.join();
    AIBinder_decStrong(binder);
}

int64_t heapInUse(AIBinder* service) {
    Call call(service);
    int64_t bytes = -1;
    if (call.run(probe::kHeapInUse) == STATUS_OK) AParcel_readInt64(call.out, &bytes);
    return bytes;
}

// An idle connection holds no receive buffer: once the binder thread that served it stops
// waiting on it, the buffer its last frame grew goes back. Forty sessions that each sent a 12 KiB
// call would otherwise keep over half a MiB of the service's heap between them.
TEST_F(TransportTest, IdleConnectionsGiveTheirReceiveBuffersBack) {
    constexpr int kSessions = 40;
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    std::vector<AIBinder*> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(service.connect());
        ASSERT_NE(sessions.back(), nullptr);
        int32_t sum = 0;
        ASSERT_EQ(probe::callAdd(sessions.back(), i, 1, &sum), STATUS_OK);
    }
    // Long past every binder thread's wait on the connection it served.
    std::this_thread::sleep_for(300ms);
    const int64_t before = heapInUse(sessions[0]);
    ASSERT_GE(before, 0);
    const std::vector<int32_t> values(3000, 5);
    for (AIBinder* session : sessions) {
        Call call(session);
        AParcel_writeInt32Array(call.in, values.data(), static_cast<int32_t>(values.size()));
        ASSERT_EQ(call.run(probe::kEchoInts), STATUS_OK);
    }
    // Past every wait as above, and then a while longer on a loaded machine, whose binder
    // threads may come back to the epoll set late.
    int64_t after = -1;
    for (int look = 0; look < 30; ++look) {
        std::this_thread::sleep_for(look == 0 ? 300ms : 100ms);
        after = heapInUse(sessions[0]);
        if (after - before < kSessions * 4096) break;
    }
    EXPECT_LT(after - before, kSessions * 4096) << before << " bytes in use before, " << after
                                                << " after";
    for (AIBinder* session : sessions) AIBinder_decStrong(session);
    EXPECT_EQ(service.helper().finish(), 0);
}

TEST_F(TransportTest, OneWayCallsArriveWithoutAReply) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);
    for (int i = 1; i <= 10; ++i) {
        Call call(binder);
        AParcel_writeInt32(call.in, i);
        ASSERT_EQ(call.run(probe::kRecord, FLAG_ONEWAY), STATUS_OK);
        EXPECT_EQ(call.out, nullptr);
    }
    EXPECT_TRUE(eventually([&] {
        Call call(binder);
        return call.run(probe::kRecorded) == STATUS_OK && call.readInt() == 10 &&
               call.readInt() == 55;
    }));
    AIBinder_decStrong(binder);
}

// --- death -----------------------------------------------------------------------------------

std::atomic<int> gDeaths{0};
void countDeath(void*) {
    gDeaths.fetch_add(1);
}

TEST_F(TransportTest, KilledServiceFailsPendingAndLaterCallsPromptly) {
    constexpr int kPending = 4;
    ServiceProcess service(kPending + 1);
    ASSERT_TRUE(service.ready());
    const int descriptorsBefore = probe::openFdCount();
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);
    AIBinder* made = nullptr;
    {
        Call call(binder);
        ASSERT_EQ(call.run(probe::kNewObject), STATUS_OK);
        ASSERT_EQ(AParcel_readStrongBinder(call.out, &made), STATUS_OK);
    }
    gDeaths = 0;
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(countDeath);
    ASSERT_EQ(AIBinder_linkToDeath(binder, recipient, nullptr), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(made, recipient, nullptr), STATUS_OK);

    std::vector<std::thread> threads;
    std::vector<binder_status_t> results(kPending, STATUS_OK);
    std::vector<Clock::time_point> returned(kPending);
    for (int t = 0; t < kPending; ++t) {
        threads.emplace_back([&, t] {
            Call call(binder);
            results[t] = call.run(probe::kBlock);
            returned[t] = Clock::now();
        });
    }
    ASSERT_TRUE(eventually([&] { return statsOf(binder).blocked == kPending; }));

    const auto killed = Clock::now();
    service.helper().kill9();
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kPending; ++t) {
        EXPECT_EQ(results[t], STATUS_DEAD_OBJECT);
        EXPECT_LT(returned[t] - killed, 100ms);
    }
    EXPECT_FALSE(AIBinder_isAlive(binder));
    EXPECT_FALSE(AIBinder_isAlive(made));
    EXPECT_TRUE(eventually([&] { return gDeaths.load() == 2; }));
    int32_t sum = 0;
    EXPECT_EQ(probe::callAdd(binder, 1, 1, &sum), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_ping(made), STATUS_DEAD_OBJECT);
    EXPECT_EQ(AIBinder_linkToDeath(binder, recipient, nullptr), STATUS_DEAD_OBJECT);
    // Each recipient fired once, for each binder.
    EXPECT_EQ(gDeaths.load(), 2);
    // The dead proxies are still held, and so is the session they share; its connections are
    // closed all the same, the ones the pending calls held included.
    EXPECT_TRUE(eventually([&] { return probe::openFdCount() == descriptorsBefore; }, 5s))
            << quenvar_test::describeOpenDescriptors();
    AIBinder_DeathRecipient_delete(recipient);
    AIBinder_decStrong(made);
    AIBinder_decStrong(binder);
}

// Threads that keep calling while the service dies: some calls are on their way, some are between
// a call connection's lease and its giving back, some start after the end. Each gets its answer
// or DEAD_OBJECT, none hangs, and no connection stays open behind the dead proxy.
TEST_F(TransportTest, CallsRacingTheServicesDeathEndCleanly) {
    constexpr int kThreads = 6;
    for (int round = 0; round < 3; ++round) {
        ServiceProcess service(kThreads + 1);
        ASSERT_TRUE(service.ready());
        const int descriptorsBefore = probe::openFdCount();
        AIBinder* binder = service.connect();
        ASSERT_NE(binder, nullptr);
        std::atomic<int> answered{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int32_t i = 0;; ++i) {
                    int32_t sum = 0;
                    const binder_status_t status = probe::callAdd(binder, i, t, &sum);
                    if (status == STATUS_DEAD_OBJECT) return;
                    if (status != STATUS_OK || sum != i + t) ++wrong;
                    ++answered;
                }
            });
        }
        ASSERT_TRUE(eventually([&] { return answered.load() >= 200 * (round + 1); }));
        service.helper().kill9();
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong.load(), 0);
        int32_t sum = 0;
        EXPECT_EQ(probe::callAdd(binder, 1, 1, &sum), STATUS_DEAD_OBJECT);
        EXPECT_TRUE(eventually([&] { return probe::openFdCount() == descriptorsBefore; }, 5s))
                << "round " << round << "\n" << quenvar_test::describeOpenDescriptors();
        AIBinder_decStrong(binder);
    }
}

TEST_F(TransportTest, IdleClientLearnsOfTheDeathToo) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    AIBinder* binder = service.connect();
    ASSERT_NE(binder, nullptr);
    gDeaths = 0;
    AIBinder_DeathRecipient* recipient = AIBinder_DeathRecipient_new(countDeath);
    ASSERT_EQ(AIBinder_linkToDeath(binder, recipient, nullptr), STATUS_OK);
    const auto killed = Clock::now();
    service.helper().kill9();
    ASSERT_TRUE(eventually([&] { return gDeaths.load() == 1; }));
    EXPECT_LT(Clock::now() - killed, 100ms);
    EXPECT_FALSE(AIBinder_isAlive(binder));
    AIBinder_DeathRecipient_delete(recipient);
    AIBinder_decStrong(binder);
}

TEST_F(TransportTest, KilledClientLeavesNothingBehindInTheService) {
    SocketDir dir;
    const std::string path = dir.path("held.sock");
    AIBinder* root = probe::newProbe();
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), root, nullptr, &server), STATUS_OK);
    const int deathsBefore = probe::state().deaths.load();
    const int64_t bindersBefore = ABinderHost_liveBinderCount();
    const int fdsBefore = probe::openFdCount();
    {
        Helper client({"hold", path});
        ASSERT_TRUE(client.waitReady());
        // It holds one of the service's binders, the service one of its, and a call is running.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(probe::state().mutex);
            return probe::state().blocked == 1;
        }));
        EXPECT_GT(ABinderHost_liveBinderCount(), bindersBefore);
        client.kill9();
    }
    EXPECT_TRUE(eventually([&] { return probe::state().deaths.load() == deathsBefore + 1; }));
    probe::releaseBlocked();
    EXPECT_TRUE(eventually([&] { return ABinderHost_liveBinderCount() == bindersBefore; }))
            << ABinderHost_liveBinderCount() - bindersBefore << " binders left";
    EXPECT_TRUE(eventually([&] { return probe::openFdCount() == fdsBefore; }))
            << probe::openFdCount() - fdsBefore << " descriptors left";
    {
        std::lock_guard<std::mutex> lock(probe::state().mutex);
        probe::state().released = false;
    }
    ABinderHost_Server_shutdown(server);
    AIBinder_decStrong(root);
}

// --- paths and set-up ------------------------------------------------------------------------

TEST_F(TransportTest, ServingAPath) {
    SocketDir dir;
    const std::string path = dir.path("p.sock");
    AIBinder* root = probe::newProbe();

    ABinderHost_Server* first = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), root, nullptr, &first), STATUS_OK);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A live server keeps its path.
    ABinderHost_Server* second = nullptr;
    EXPECT_EQ(ABinderHost_serve(path.c_str(), root, nullptr, &second), STATUS_ALREADY_EXISTS);
    EXPECT_EQ(second, nullptr);
    AIBinder* binder = nullptr;
    ASSERT_EQ(ABinderHost_connect(path.c_str(), &binder), STATUS_OK);
    EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);
    AIBinder_decStrong(binder);

    ABinderHost_Server_shutdown(first);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket file left behind";
    EXPECT_EQ(ABinderHost_connect(path.c_str(), &binder), STATUS_NAME_NOT_FOUND);

    // A socket file nobody listens on any more is replaced.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    ABinderHost_ServerOptions options{};
    options.socketMode = 0660;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), root, &options, &first), STATUS_OK);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(ABinderHost_connect(path.c_str(), &binder), STATUS_OK);
    EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);
    AIBinder_decStrong(binder);
    ABinderHost_Server_shutdown(first);

    // A file that is not a socket is left alone.
    const std::string plain = dir.path("plain");
    std::ofstream(plain) << "data";
    EXPECT_EQ(ABinderHost_serve(plain.c_str(), root, nullptr, &first), STATUS_ALREADY_EXISTS);
    EXPECT_EQ(access(plain.c_str(), F_OK), 0);

    const std::string tooLong = dir.path(std::string(200, 'x'));
    EXPECT_EQ(ABinderHost_serve(tooLong.c_str(), root, nullptr, &first), STATUS_BAD_VALUE);
    EXPECT_EQ(ABinderHost_connect(tooLong.c_str(), &binder), STATUS_BAD_VALUE);
    EXPECT_EQ(ABinderHost_serve("", root, nullptr, &first), STATUS_BAD_VALUE);
    EXPECT_EQ(ABinderHost_connect(dir.path("nobody").c_str(), &binder), STATUS_NAME_NOT_FOUND);
    ABinderHost_Server_shutdown(nullptr);
    AIBinder_decStrong(root);
}

TEST_F(TransportTest, TransactionsOverTheLimitAreRefusedBeforeSending) {
    SocketDir dir;
    const std::string path = dir.path("limit.sock");
    AIBinder* root = probe::newProbe();
    ABinderHost_ServerOptions options{};
    options.maxTransactionSize = 4096;
    ABinderHost_Server* server = nullptr;
    ASSERT_EQ(ABinderHost_serve(path.c_str(), root, &options, &server), STATUS_OK);
    ABinderHost_ConnectOptions connectOptions{};
    connectOptions.maxTransactionSize = 2048;
    AIBinder* binder = nullptr;
    ASSERT_EQ(ABinderHost_connectWithOptions(path.c_str(), &connectOptions, &binder), STATUS_OK);
    ASSERT_TRUE(AIBinder_associateClass(binder, probe::probeClass()));

    struct Case {
        int32_t requestInts;
        int32_t replyInts;
        binder_status_t expected;
    };
    const Case cases[] = {
            {100, 0, STATUS_OK},
            {1500, 0, STATUS_FAILED_TRANSACTION},  // past the server's limit
            {0, 300, STATUS_OK},
            {0, 1000, STATUS_FAILED_TRANSACTION},  // a reply past this client's limit
    };
    for (const Case& c : cases) {
        Call call(binder);
        if (c.replyInts > 0) {
            AParcel_writeInt32(call.in, c.replyInts);
            EXPECT_EQ(call.run(probe::kBytes), c.expected) << c.replyInts;
        } else {
            std::vector<int32_t> values(static_cast<size_t>(c.requestInts), 1);
            AParcel_writeInt32Array(call.in, values.data(), c.requestInts);
            EXPECT_EQ(call.run(probe::kEchoInts), c.expected) << c.requestInts;
        }
        // Nothing went over the wire that the far side would have had to refuse.
        EXPECT_TRUE(AIBinder_isAlive(binder));
        EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);
    }
    AIBinder_decStrong(binder);
    ABinderHost_Server_shutdown(server);
    AIBinder_decStrong(root);
}

TEST_F(TransportTest, DescriptorsReturnToTheirBaselineAfterManyCycles) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    const int mineBefore = probe::openFdCount();
    const Stats theirsBefore = freshStatsOf(service.path());
    ASSERT_GE(theirsBefore.openFds, 0);
    AIBinder* mine = probe::newProbe();
    for (int i = 0; i < 100; ++i) {
        AIBinder* binder = service.connect();
        ASSERT_NE(binder, nullptr);
        int32_t sum = 0;
        ASSERT_EQ(probe::callAdd(binder, i, 1, &sum), STATUS_OK);
        Call call(binder);
        AParcel_writeStrongBinder(call.in, mine);
        AParcel_writeInt32(call.in, 1);
        AParcel_writeInt32(call.in, 2);
        ASSERT_EQ(call.run(probe::kCallNested), STATUS_OK);
        AIBinder_decStrong(binder);
    }
    EXPECT_EQ(probe::openFdCount(), mineBefore) << quenvar_test::describeOpenDescriptors();
    EXPECT_TRUE(eventually([&] {
        Stats now = freshStatsOf(service.path());
        return now.openFds == theirsBefore.openFds && now.liveBinders == theirsBefore.liveBinders;
    }));
    EXPECT_EQ(AIBinder_debugGetRefCount(mine), 1);
    AIBinder_decStrong(mine);
}

}  // namespace
