// Many threads on one proxy across processes, while another client keeps connecting and
// disconnecting. Every answer is computed from its own call's arguments, so a reply handed to
// the wrong caller, or one torn from another, fails the check of the call that receives it.
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "stress_process.h"

namespace {

using namespace stress;

constexpr int kThreads = 16;

// The full 16 x 10,000 calls take 1 to 3 s a repetition in the default build. The sanitizer
// builds are Debug builds and slow each call, in both processes, many times over: measured on a
// 2-core machine shared with other work, 16 x 3,000 calls took about 2.7 s a repetition under
// ThreadSanitizer (2.4 s under AddressSanitizer), so the full count would take about three
// minutes for the 20 repetitions. There each thread makes 2,000 calls (25 to 35 s for all 20);
// the interleavings explored per call are no fewer. QUENVAR_STRESS_CALLS and
// QUENVAR_STRESS_REPETITIONS override both, for a long run by hand.
constexpr int kDefaultCalls = kThreadSanitizer || kAddressSanitizer ? 2000 : 10000;
constexpr int kDefaultRepetitions = 20;

std::string describe(int thread, int call, const std::string& what) {
    return "thread " + std::to_string(thread) + " call " + std::to_string(call) + ": " + what;
}

// One call of thread t, its i-th; the operation and its arguments vary with both.
void callAndCheck(q::IDisplay& display, int t, int i, Faults* faults) {
    const int32_t tag = t * 1000003 + i;
    switch (i % 4) {
        case 0: {
            q::DISPLAY_DATA data;
            data.value = tag ^ 0x2468ace;
            // Lengths vary so that replies of different sizes are in flight at once.
            data.text = std::string(static_cast<size_t>(i % 23), static_cast<char>('a' + t)) +
                        std::to_string(tag);
            q::DisplayOutInfo answer;
            ::ndk::ScopedAStatus status = display.DisplayUniversal(tag, data, &answer);
            if (!status.isOk()) {
                faults->note(describe(t, i, "DisplayUniversal: " + status.getDescription()));
            } else if (!(answer == universalAnswer(tag, data))) {
                faults->note(describe(t, i, "DisplayUniversal answered " + answer.toString()));
            }
            break;
        }
        case 1: {
            q::DISPLAY_RET ret = q::DISPLAY_RET::FAILURE;
            ::ndk::ScopedAStatus status = display.displayWriteToOeminfoExt(tag, ~i, &ret);
            if (!status.isOk()) {
                faults->note(describe(t, i, "displayWriteToOeminfoExt: " + status.getDescription()));
            } else if (static_cast<int32_t>(ret) != oeminfoAnswer(tag, ~i)) {
                faults->note(describe(t, i, "displayWriteToOeminfoExt answered " + toString(ret)));
            }
            break;
        }
        case 2: {
            q::DisplayOutInfo answer;
            ::ndk::ScopedAStatus status = display.displayGetInfo(tag, &answer);
            if (!status.isOk()) {
                faults->note(describe(t, i, "displayGetInfo: " + status.getDescription()));
            } else if (!(answer == infoAnswer(tag))) {
                faults->note(describe(t, i, "displayGetInfo answered " + answer.toString()));
            }
            break;
        }
        default: {
            std::vector<q::LightState> states(static_cast<size_t>(i % 3 + 1));
            for (size_t k = 0; k < states.size(); ++k) {
                states[k].value0 = tag;
                states[k].values.assign(k + static_cast<size_t>(t % 4), static_cast<int32_t>(k));
                states[k].value1 = t;
                states[k].value2 = i;
                states[k].value3 = static_cast<int32_t>(k);
            }
            const auto type = static_cast<q::KXType>(i % 5);
            q::DISPLAY_RET ret = q::DISPLAY_RET::FAILURE;
            ::ndk::ScopedAStatus status = display.KXsetLight(type, states, &ret);
            if (!status.isOk()) {
                faults->note(describe(t, i, "KXsetLight: " + status.getDescription()));
            } else if (static_cast<int32_t>(ret) != lightAnswer(type, states)) {
                faults->note(describe(t, i, "KXsetLight answered " + toString(ret)));
            }
            break;
        }
    }
}

struct Outcome {
    int churnCycles = 0;
};

// One session of the second client, made, used once and dropped. It connects in turn to the
// display the 16 threads call and to the relay, the other server of the same process, which
// calls it back on a binder of its own (nested in the call or from another thread).
void secondClientCycle(const ServiceProcess& service, int cycle,
                       const std::shared_ptr<q::IDisplay>& callback, Faults* faults) {
    const std::string where = "cycle " + std::to_string(cycle) + ": ";
    if (cycle % 2 == 0) {
        binder_status_t connected = STATUS_OK;
        std::shared_ptr<q::IDisplay> other = service.connectDisplay(&connected);
        if (other == nullptr) {
            faults->note(where + "connect gave " + std::to_string(connected));
            return;
        }
        callAndCheck(*other, kThreads, cycle, faults);
        return;
    }
    ::ndk::SpAIBinder relay = service.connectRelay();
    if (relay.get() == nullptr) {
        faults->note(where + "no connection to the relay");
        return;
    }
    q::DISPLAY_DATA data;
    data.value = cycle;
    data.text = "cycle " + std::to_string(cycle);
    const Relayed relayed = callBack(relay.get(), callback,
                                     cycle % 4 == 1 ? kOnThisThread : kFromAnotherThread,
                                     ~cycle, data);
    if (relayed.transport != STATUS_OK || relayed.exception != EX_NONE ||
        !(relayed.answer == universalAnswer(~cycle, data))) {
        faults->note(where + "relay gave " + std::to_string(relayed.transport) + "/" +
                     std::to_string(relayed.exception) + " " + relayed.answer.toString());
    }
}

// One repetition against a fresh service process.
Outcome runOnce(int calls, Faults* faults, Faults* churnFaults) {
    Outcome outcome;
    ServiceProcess service(8);
    if (!service.ready()) {
        faults->note("the service process did not start");
        return outcome;
    }
    std::shared_ptr<q::IDisplay> display = service.connectDisplay();
    if (display == nullptr) {
        faults->note("no proxy for the service");
        return outcome;
    }

    std::atomic<bool> stop{false};
    std::latch start(kThreads + 1);
    std::thread churn([&] {
        std::shared_ptr<q::IDisplay> callback = ::ndk::SharedRefBase::make<ArgDisplay>();
        start.arrive_and_wait();
        for (int cycle = 0; !stop.load(); ++cycle) {
            secondClientCycle(service, cycle, callback, churnFaults);
            ++outcome.churnCycles;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < calls; ++i) callAndCheck(*display, t, i, faults);
        });
    }
    for (auto& thread : threads) thread.join();
    stop = true;
    churn.join();
    display.reset();
    // A sanitizer report in the service process shows in its exit status.
    const int exit = service.helper().finish();
    if (exit != 0) faults->note("the service process exited with " + std::to_string(exit));
    return outcome;
}

TEST(StressTest, SixteenThreadsOnOneProxyWhileAnotherClientComesAndGoes) {
    const int calls = fromEnvironment("QUENVAR_STRESS_CALLS", kDefaultCalls);
    const int repetitions = fromEnvironment("QUENVAR_STRESS_REPETITIONS", kDefaultRepetitions);
    const int64_t binders = ABinderHost_liveBinderCount();
    RecordProperty("calls_per_thread", calls);
    int cycles = 0;
    // Until the first failing repetition, each one the whole test again on a fresh service.
    for (int repetition = 1; repetition <= repetitions; ++repetition) {
        SCOPED_TRACE("repetition " + std::to_string(repetition) + " of " +
                     std::to_string(repetitions) + ", " + std::to_string(kThreads) + " x " +
                     std::to_string(calls) + " calls");
        Faults faults;
        Faults churnFaults;
        const Outcome outcome = runOnce(calls, &faults, &churnFaults);
        EXPECT_EQ(faults.count(), 0) << "first: " << faults.first();
        EXPECT_EQ(churnFaults.count(), 0) << "second client, first: " << churnFaults.first();
        // The second client really came and went while the calls ran.
        EXPECT_GE(outcome.churnCycles, 1);
        cycles += outcome.churnCycles;
        EXPECT_TRUE(transport_test::eventually(
                [&] { return ABinderHost_liveBinderCount() == binders; }))
                << "binders left: " << ABinderHost_liveBinderCount() - binders;
        if (HasFailure()) break;
    }
    RecordProperty("second_client_sessions", cycles);
}

}  // namespace
