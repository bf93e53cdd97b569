// What a service and its clients hold over many sessions, callbacks that re-enter a service whose
// binder threads are all busy, and a service that runs out of descriptors.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <latch>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stress_process.h"
#include "transport/raw_peer.h"

namespace {

using namespace stress;
using namespace std::chrono_literals;
using transport_test::Clock;
using transport_test::eventually;

// Every test ends with this process holding no more binders than it started with.
class ResourceTest : public ::testing::Test {
protected:
    ResourceTest() : mBinders(ABinderHost_liveBinderCount()) {}
    ~ResourceTest() override {
        EXPECT_TRUE(eventually([&] { return ABinderHost_liveBinderCount() == mBinders; }))
                << "binders leaked: " << ABinderHost_liveBinderCount() - mBinders;
    }

private:
    const int64_t mBinders;
};

q::DISPLAY_DATA dataFor(int32_t n) {
    q::DISPLAY_DATA data;
    data.value = n * 7 + 3;
    data.text = "call " + std::to_string(n);
    return data;
}

bool universalWorks(q::IDisplay& display, int32_t n) {
    q::DisplayOutInfo answer;
    return display.DisplayUniversal(n, dataFor(n), &answer).isOk() &&
           answer == universalAnswer(n, dataFor(n));
}

// --- descriptors over many sessions -------------------------------------------------------

TEST_F(ResourceTest, ThousandSessionsLeaveBothProcessesAtTheirDescriptorBaseline) {
    ServiceProcess service;
    ASSERT_TRUE(service.ready());
    const int mineBefore = openFdCount(getpid());
    const int theirsBefore = openFdCount(service.pid());
    ASSERT_GT(mineBefore, 0);
    ASSERT_GT(theirsBefore, 0);
    auto callback = ::ndk::SharedRefBase::make<ArgDisplay>();
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        std::shared_ptr<q::IDisplay> display = service.connectDisplay();
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(universalWorks(*display, i));
        // A session that carries a binder of this process both ways and is called back on it,
        // nested in the call or on the back connection.
        ::ndk::SpAIBinder relay = service.connectRelay();
        ASSERT_NE(relay.get(), nullptr);
        const Relayed relayed = callBack(relay.get(), callback,
                                         i % 2 == 0 ? kOnThisThread : kFromAnotherThread, i,
                                         dataFor(i));
        ASSERT_EQ(relayed.transport, STATUS_OK);
        ASSERT_EQ(relayed.exception, EX_NONE);
        ASSERT_EQ(relayed.answer, universalAnswer(i, dataFor(i)));
    }
    EXPECT_TRUE(eventually([&] { return openFdCount(getpid()) == mineBefore; }))
            << "this process: " << openFdCount(getpid()) << " open, " << mineBefore << " before";
    EXPECT_TRUE(eventually([&] { return openFdCount(service.pid()) == theirsBefore; }))
            << "service: " << openFdCount(service.pid()) << " open, " << theirsBefore
            << " before";
    callback.reset();
    EXPECT_EQ(service.helper().finish(), 0);
}

// --- callbacks while every binder thread is busy -----------------------------------------

// A display of this process that the relay calls back. Each callback first waits until
// `together` callbacks are inside at once (so every binder thread of the service is held by
// one), then calls the relay again from inside the callback, and answers from its arguments.
class CallbackDisplay : public ArgDisplay {
public:
    CallbackDisplay(::ndk::SpAIBinder relay, int together)
        : mRelay(std::move(relay)), mTogether(together) {}

    ScopedAStatus DisplayUniversal(int32_t command, const q::DISPLAY_DATA& data,
                                   q::DisplayOutInfo* ret) override {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            ++mInside;
            mPeak = std::max(mPeak, mInside);
            mChanged.notify_all();
            // Bounded, so that a transport that never lets them meet fails on time, not hangs.
            mChanged.wait_for(lock, 20s, [&] { return mPeak >= mTogether; });
            --mInside;
        }
        int32_t twice = 0;
        binder_status_t status = callTwice(mRelay.get(), command, &twice);
        if (status != STATUS_OK) return ScopedAStatus::fromStatus(status);
        if (twice != static_cast<int32_t>(2u * static_cast<uint32_t>(command) + 1u)) {
            return ScopedAStatus::fromServiceSpecificError(twice);
        }
        *ret = universalAnswer(command, data);
        return ScopedAStatus::ok();
    }

    int peak() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPeak;
    }
    void dropRelay() { mRelay.set(nullptr); }

private:
    ::ndk::SpAIBinder mRelay;
    const int mTogether;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mInside = 0;
    int mPeak = 0;
};

struct ReentryCase {
    const char* name;
    uint32_t threads;
    CallBackFrom from;
};

void PrintTo(const ReentryCase& c, std::ostream* out) { *out << c.name; }

class ReentryTest : public ResourceTest, public ::testing::WithParamInterface<ReentryCase> {};

// N binder threads, N + 1 calls at once, each handler calling back into this process, each
// callback calling the service again. All complete (or the excess is answered busy) within 2 s.
TEST_P(ReentryTest, ExcessCallsWithCallbacksCompleteWithoutDeadlock) {
    const ReentryCase c = GetParam();
    const int calls = static_cast<int>(c.threads) + 1;
    ServiceProcess service(c.threads);
    ASSERT_TRUE(service.ready());
    ::ndk::SpAIBinder relay = service.connectRelay();
    ASSERT_NE(relay.get(), nullptr);
    // Callbacks from other threads of the service all come in on the one back connection of
    // this client, one after another: waiting for them to meet would wait for ever.
    const int together = c.from == kOnThisThread ? static_cast<int>(c.threads) : 1;
    auto callback = ::ndk::SharedRefBase::make<CallbackDisplay>(relay, together);

    std::vector<Relayed> results(static_cast<size_t>(calls));
    std::vector<Clock::time_point> finished(static_cast<size_t>(calls));
    std::atomic<int> done{0};
    std::latch start(calls + 1);
    std::vector<std::thread> threads;
    for (int k = 0; k < calls; ++k) {
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            results[static_cast<size_t>(k)] =
                    callBack(relay.get(), callback, c.from, 100 + k, dataFor(100 + k));
            finished[static_cast<size_t>(k)] = Clock::now();
            done.fetch_add(1);
        });
    }
    start.arrive_and_wait();
    const auto begun = Clock::now();
    // Far beyond the 2 s asked for: only a deadlock takes this long, and killing the service
    // then ends the calls (with STATUS_DEAD_OBJECT) so the test can report it.
    const bool ended = eventually([&] { return done.load() == calls; }, 30s);
    if (!ended) service.helper().kill9();
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(ended) << "deadlock: " << calls - done.load() << " of " << calls
                       << " calls still waiting after 30 s";

    const auto last = *std::max_element(finished.begin(), finished.end());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - begun);
    EXPECT_LT(took, 2000ms);
    int completed = 0;
    int busy = 0;
    for (int k = 0; k < calls; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        const Relayed& r = results[static_cast<size_t>(k)];
        if (r.transport == STATUS_WOULD_BLOCK) {
            ++busy;
            continue;
        }
        ASSERT_EQ(r.transport, STATUS_OK);
        EXPECT_EQ(r.exception, EX_NONE);
        EXPECT_EQ(r.status, STATUS_OK);
        EXPECT_EQ(r.answer, universalAnswer(100 + k, dataFor(100 + k)));
        ++completed;
    }
    // Only the call beyond the binder threads may be turned away.
    EXPECT_LE(busy, 1);
    EXPECT_EQ(completed + busy, calls);
    if (c.from == kOnThisThread) {
        // Every binder thread was inside a callback at once: the last call really was in excess.
        EXPECT_EQ(callback->peak(), static_cast<int>(c.threads));
    }
    callback->dropRelay();
    callback.reset();
    relay.set(nullptr);
    EXPECT_EQ(service.helper().finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
        Reentry, ReentryTest,
        ::testing::Values(ReentryCase{"OneThreadNested", 1, kOnThisThread},
                          ReentryCase{"FourThreadsNested", 4, kOnThisThread},
                          ReentryCase{"OneThreadFromAnotherThread", 1, kFromAnotherThread},
                          ReentryCase{"FourThreadsFromAnotherThread", 4, kFromAnotherThread}),
        [](const ::testing::TestParamInfo<ReentryCase>& info) { return info.param.name; });

// --- a service out of descriptors ---------------------------------------------------------

// CPU seconds (user + system) a process has used, from /proc/<pid>/stat; -1 if unreadable.
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state (3) ... utime (14), stime (15).
    long long utime = -1;
    long long stime = -1;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) stime = std::stoll(field);
    }
    if (utime < 0 || stime < 0) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

char processState(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(ResourceTest, ServiceOutOfDescriptorsNeitherCrashesNorSpinsAndRecovers) {
    // The sanitizer runtime needs descriptors of its own: UBSan's vptr check tests whether it
    // may read a vtable by writing it through a pipe, finds no descriptor for the pipe, reports
    // a valid object as having an invalid vptr and ends the process. Out of descriptors, that
    // build tests the sanitizer, not the service; the default and ThreadSanitizer builds run it.
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer itself fails without descriptors";
    constexpr int kLimit = 64;
    constexpr int kClients = 200;
    ServiceProcess service(4, kLimit);
    ASSERT_TRUE(service.ready());
    const pid_t pid = service.pid();
    // A client that came before the crowd, and is served on while the crowd is turned away.
    std::shared_ptr<q::IDisplay> early = service.connectDisplay();
    ASSERT_NE(early, nullptr);
    ASSERT_TRUE(universalWorks(*early, 1));
    const int baseline = openFdCount(pid);
    ASSERT_GT(baseline, 0);
    ASSERT_LT(baseline, kLimit / 2);

    // Clients that get a session hold it until released; the others are turned away and try
    // again now and then, which keeps the service at its limit.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    Faults faults;
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.emplace_back([&, k] {
            std::shared_ptr<q::IDisplay> display;
            for (;;) {
                binder_status_t status = STATUS_OK;
                display = service.connectDisplay(&status);
                if (display != nullptr) break;
                // Turned away, never crashed: the service ended the attempt or never answered.
                if (status != STATUS_DEAD_OBJECT) {
                    faults.note("client " + std::to_string(k) + ": connect gave " +
                                std::to_string(status));
                }
                std::unique_lock<std::mutex> lock(mutex);
                if (changed.wait_for(lock, 100ms, [&] { return released; })) {
                    ++refused;
                    return;
                }
            }
            if (!universalWorks(*display, k)) {
                faults.note("client " + std::to_string(k) + ": wrong or failed answer");
            }
            ++served;
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return released; });
        });
    }

    // Exhausted: every descriptor the service may have is open.
    ASSERT_TRUE(eventually([&] { return openFdCount(pid) >= kLimit; }, 30s))
            << "the service holds " << openFdCount(pid) << " descriptors";
    const double cpuBefore = cpuSeconds(pid);
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(2s);
    const double cpuAfter = cpuSeconds(pid);
    const std::chrono::duration<double> window = Clock::now() - windowStart;
    EXPECT_TRUE(universalWorks(*early, 2));
    // Give or take the moment a client is turned away or a half-made session ends.
    EXPECT_GE(openFdCount(pid), kLimit - 2) << "the service was not out of descriptors all along";
    ASSERT_GE(cpuBefore, 0);
    const double share = (cpuAfter - cpuBefore) / window.count();
    RecordProperty("exhausted_cpu_percent", static_cast<int>(share * 100));
    // A service that retries in a loop burns a whole core; one that waits uses next to nothing.
    EXPECT_LT(share, 0.25) << "CPU while out of descriptors: " << share * 100 << "% of a core";
    EXPECT_NE(processState(pid), 'Z');

    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    for (auto& client : clients) client.join();
    EXPECT_EQ(faults.count(), 0) << "first: " << faults.first();
    EXPECT_EQ(served.load() + refused.load(), kClients);
    RecordProperty("served", served.load());
    RecordProperty("refused", refused.load());

    // Once the clients are gone the descriptors come back, and the next client is served at once.
    EXPECT_TRUE(eventually([&] { return openFdCount(pid) == baseline; }, 30s))
            << "the service holds " << openFdCount(pid) << ", " << baseline << " before";
    const auto asked = Clock::now();
    std::shared_ptr<q::IDisplay> display = service.connectDisplay();
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(universalWorks(*display, 7));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_LT(took, 1000ms);
    display.reset();
    early.reset();
    EXPECT_EQ(service.helper().finish(), 0);
}

// --- what a connection costs before it has said much -------------------------------------

// Resident memory of a process in KiB, from /proc/<pid>/status; -1 if unreadable.
long residentKiB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (file >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            file >> kib;
            return kib;
        }
        file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

// A header announcing the largest frame costs the server the bytes that came, not the bytes
// announced: before the greeting it is refused on sight, after it the buffer grows only with
// what arrives. QUENVAR_HEADER_CONNECTIONS sets the count (1,000 by hand, with descriptors to
// match); the default keeps within a test process's usual 1,024.
TEST_F(ResourceTest, HeadersAnnouncingTheLargestFrameHoldOnlyWhatArrived) {
    const char* text = std::getenv("QUENVAR_HEADER_CONNECTIONS");
    const int connections = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 200;
    const raw_peer::Bytes header =
            raw_peer::headerOnly(raw_peer::kTransaction, ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE);
    struct Phase {
        const char* name;
        bool greeted;
    };
    for (const Phase phase : {Phase{"before the greeting", false}, Phase{"after it", true}}) {
        SCOPED_TRACE(phase.name);
        // A service of its own for each: memory freed by one phase would hide the next.
        ServiceProcess service;
        ASSERT_TRUE(service.ready());
        const pid_t pid = service.pid();
        const long before = residentKiB(pid);
        ASSERT_GT(before, 0);
        std::vector<int> fds;
        for (int i = 0; i < connections; ++i) {
            int fd = raw_peer::rawConnect(service.displayPath());
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            raw_peer::SessionKey key;
            if (phase.greeted) {
                ASSERT_TRUE(raw_peer::greet(fd, raw_peer::kNewSession, &key));
            }
            ASSERT_TRUE(raw_peer::sendAll(fd, header));
        }
        // The server reads each header as it comes; a buffer sized from it would show within
        // moments. The peak over a second is what the headers cost.
        long peak = before;
        const auto until = Clock::now() + 1s;
        while (Clock::now() < until) {
            peak = std::max(peak, residentKiB(pid));
            std::this_thread::sleep_for(20ms);
        }
        const long grownKiB = peak - before;
        std::printf("%d headers announcing 1 MiB %s: service resident %ld KiB -> %ld KiB\n",
                    connections, phase.name, before, peak);
        RecordProperty(phase.greeted ? "greeted_growth_kib" : "pregreeting_growth_kib",
                       static_cast<int>(grownKiB));
        // 1 MiB announced on each; a few KiB arrived and may be held for each. Under the thread
        // sanitizer every byte a session touches also costs its shadow, several times over:
        // still far below the megabyte a buffer sized from the header would take.
        const long perConnectionKiB = stress::kThreadSanitizer ? 256 : 64;
        EXPECT_LT(grownKiB, perConnectionKiB * connections) << "grew by " << grownKiB << " KiB";
        for (int fd : fds) close(fd);
        EXPECT_EQ(service.helper().finish(), 0);
    }
}

// Out of descriptors, a service still accepts a waiting client and closes it, so the client
// learns at once, instead of sitting in the backlog until its handshake limit.
TEST_F(ResourceTest, OutOfDescriptorsNewClientsAreTurnedAwayAtOnce) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer itself fails without descriptors";
    ServiceProcess service(2, 40);
    ASSERT_TRUE(service.ready());
    std::vector<std::shared_ptr<q::IDisplay>> held;
    for (int i = 0; i < 40; ++i) {
        std::shared_ptr<q::IDisplay> display = service.connectDisplay();
        if (display == nullptr) break;
        held.push_back(std::move(display));
    }
    ASSERT_FALSE(held.empty());
    ASSERT_LT(held.size(), 40u) << "the service never ran out of descriptors";
    // A session that was turned away half-made may have left a slot, which a connection then
    // takes (to be closed by the greeting limit, seconds later); past those, each is turned away
    // at once.
    int turnedAway = 0;
    std::vector<int> waiting;
    for (int i = 0; i < 8 && turnedAway < 3; ++i) {
        int fd = raw_peer::rawConnect(service.displayPath());
        ASSERT_GE(fd, 0);
        if (raw_peer::closedByPeer(fd, 1s)) {
            ++turnedAway;
            close(fd);
        } else {
            waiting.push_back(fd);
        }
    }
    EXPECT_EQ(turnedAway, 3);
    EXPECT_LE(waiting.size(), 2u);
    for (int fd : waiting) close(fd);
    // The sessions it holds are served on.
    EXPECT_TRUE(universalWorks(*held.front(), 3));
    held.clear();
    EXPECT_EQ(service.helper().finish(), 0);
}

}  // namespace
