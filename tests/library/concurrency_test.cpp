// Many threads on one proxy, one fresh proxy's hash and one service object's binder. Meant to be
// run under ThreadSanitizer as well.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_display.h"
#include "scripted_peer.h"

namespace {

using namespace quenvar_test;
using display::BpDisplay;
using ndk::ScopedAStatus;

constexpr int kThreads = 16;

// Runs body(thread index) on kThreads threads released at the same moment.
void onManyThreads(const std::function<void(int)>& body) {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// A proxy for the service through a loopback remote, as another process would hold it.
std::shared_ptr<display::IDisplay> loopbackProxyOf(FakeDisplay& service) {
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(service.asBinder().get()));
    return display::IDisplay::fromBinder(remote);
}

TEST(Concurrency, ManyThreadsCallOneProxy) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    std::shared_ptr<display::IDisplay> proxy = loopbackProxyOf(*service);
    ASSERT_NE(proxy, nullptr);
    constexpr int kRounds = 10;
    // Each thread starts at another operation, so that different ones overlap.
    std::vector<std::vector<std::string>> faults(kThreads);
    onManyThreads([&](int thread) {
        const std::vector<OperationCase>& operations = everyOperation();
        for (size_t call = 0; call < kRounds * operations.size(); ++call) {
            const OperationCase& operation = operations[(call + thread) % operations.size()];
            Outcome outcome = operation.call(*proxy);
            if (!outcome.status.isOk() || outcome.result != operation.serviceResult) {
                faults[thread].push_back(operation.name + ": " + describe(outcome.status) + ", " +
                                         outcome.result);
            }
        }
    });
    for (int thread = 0; thread < kThreads; ++thread) {
        EXPECT_EQ(faults[thread], std::vector<std::string>{}) << "thread " << thread;
    }
    EXPECT_EQ(service->callCount(), size_t{kThreads} * kRounds * serviceOperations().size());
}

// Makes kCalls calls (callOn(proxy, thread, call)) on each of many threads at once, all through
// one in-process proxy: every one must succeed, and the service must receive, in some order,
// exactly the inputs printed(thread, call) prints for each.
template <typename CallOn, typename Printed>
void expectConcurrentCallsArriveAsSent(CallOn callOn, Printed printed) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    std::shared_ptr<display::IDisplay> proxy = loopbackProxyOf(*service);
    ASSERT_NE(proxy, nullptr);
    constexpr int kCalls = 12;
    std::vector<std::string> expected;
    for (int thread = 0; thread < kThreads; ++thread) {
        for (int call = 0; call < kCalls; ++call) expected.push_back(printed(thread, call));
    }
    std::vector<int> failed(kThreads, 0);
    onManyThreads([&](int thread) {
        for (int call = 0; call < kCalls; ++call) {
            if (!callOn(*proxy, thread, call)) ++failed[thread];
        }
    });
    EXPECT_EQ(failed, std::vector<int>(kThreads, 0));
    std::vector<std::string> received;
    for (const Call& call : service->calls()) received.push_back(call.inputs);
    std::sort(expected.begin(), expected.end());
    std::sort(received.begin(), received.end());
    EXPECT_TRUE(received == expected) << received.size() << " calls received";
}

// The dispatcher's light arrays lend their memory from one call to the next: calls on many
// threads at once, of arrays of many sizes (some larger than an array that is kept), each reach
// the service exactly as they were sent.
TEST(Concurrency, LightArraysOfConcurrentCallsStayApart) {
    auto lightsFor = [](int thread, int call) {
        const size_t count = call % 6 == 5 ? 3000 : static_cast<size_t>(thread * 5 + call);
        std::vector<display::LightState> lights(count);
        for (size_t i = 0; i < count; ++i) {
            const int32_t index = static_cast<int32_t>(i);
            lights[i] = display::LightState{thread, std::vector<int32_t>(i % 5, call * 100 + index),
                                            index, call, thread * 1000 + call};
        }
        return lights;
    };
    expectConcurrentCallsArriveAsSent(
            [&](display::IDisplay& proxy, int thread, int call) {
                display::DISPLAY_RET ret;
                return proxy.KXsetLight(static_cast<display::KXType>(thread),
                                        lightsFor(thread, call), &ret)
                        .isOk();
            },
            [&](int thread, int call) {
                return printInputs(static_cast<display::KXType>(thread), lightsFor(thread, call));
            });
}

// So do its texts: calls on many threads at once, of texts of many lengths (some longer than a
// text that is kept), each reach the service exactly as they were sent.
TEST(Concurrency, TextsOfConcurrentCallsStayApart) {
    auto dataFor = [](int thread, int call) {
        const size_t length = call % 6 == 5   ? (size_t{1} << 20) + 3
                              : call % 3 == 1 ? static_cast<size_t>(thread * 1000 + call * 7000)
                                              : static_cast<size_t>(thread + call);
        std::string text(length, '\0');
        for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i + thread) % 26);
        return display::DISPLAY_DATA{thread * 100 + call, std::move(text)};
    };
    expectConcurrentCallsArriveAsSent(
            [&](display::IDisplay& proxy, int thread, int call) {
                display::DisplayOutInfo info;
                return proxy.DisplayUniversal(thread, dataFor(thread, call), &info).isOk();
            },
            [&](int thread, int call) { return printInputs(thread, dataFor(thread, call)); });
}

TEST(Concurrency, AFreshProxyAsksForItsHashOnce) {
    ScriptedPeer peer;
    // Slow enough that the other callers arrive while the first one waits for its answer.
    peer.answer(16777214, [](transaction_code_t, const AParcel*, AParcel* reply) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return items(kOkHeader, std::string("0a1b2c"))(reply);
    });
    auto proxy = peer.newProxy();
    std::vector<std::string> hashes(kThreads, "untouched");
    std::vector<int> ok(kThreads, 0);  // not vector<bool>: its elements share bytes
    onManyThreads([&](int thread) {
        ok[thread] = proxy->getInterfaceHash(&hashes[thread]).isOk();
    });
    EXPECT_EQ(peer.transactionCount(), 1u);
    EXPECT_EQ(ok, std::vector<int>(kThreads, 1));
    EXPECT_EQ(hashes, std::vector<std::string>(kThreads, "0a1b2c"));
}

TEST(Concurrency, ConcurrentRequestsForOneObjectsBinderGetOneBinder) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    const int64_t binders = ABinderHost_liveBinderCount();
    std::vector<ndk::SpAIBinder> got(kThreads);
    onManyThreads([&](int thread) { got[thread] = service->asBinder(); });
    ASSERT_NE(got[0].get(), nullptr);
    for (const ndk::SpAIBinder& binder : got) EXPECT_EQ(binder.get(), got[0].get());
    EXPECT_EQ(ABinderHost_liveBinderCount(), binders + 1);
}

// Binders that come and go while others ask for one: a request must never get a binder that is
// already on its way out, nor one that lost its object.
TEST(Concurrency, BindersComeAndGoWhileOthersAskForThem) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    const int64_t binders = ABinderHost_liveBinderCount();
    std::vector<int> faults(kThreads, 0);
    onManyThreads([&](int thread) {
        for (int round = 0; round < 200; ++round) {
            ndk::SpAIBinder binder = service->asBinder();
            if (ndk::ICInterface::ICInterfaceData::getInterface(binder.get()) != service ||
                display::IDisplay::fromBinder(binder) != service) {
                ++faults[thread];
            }
        }
    });
    EXPECT_EQ(faults, std::vector<int>(kThreads, 0));
    EXPECT_EQ(ABinderHost_liveBinderCount(), binders);
    EXPECT_EQ(service.use_count(), 1);
}

}  // namespace
