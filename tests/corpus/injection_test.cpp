// Every operation, end to end in one process, run once to find the platform calls it makes on the
// caller's side and on the service's, then once more for each of them with that one failing. The
// caller must receive exactly the failure, its out-parameter untouched unless the failure struck
// while the result was being read, and nothing may be left alive or freed twice.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <map>
#include <string>

#include "injection_points.h"
#include "library/scripted_peer.h"
#include "readers.h"

namespace quenvar_corpus {
namespace {

// A status no healthy call produces, so that only the injected failure can explain it.
constexpr binder_status_t kInjected = STATUS_NO_MEMORY;

struct LiveCounts {
    int64_t binders = ABinderHost_liveBinderCount();
    int64_t parcels = ABinderHost_liveParcelCount();
    int64_t statuses = ABinderHost_liveStatusCount();
    bool operator==(const LiveCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LiveCounts& counts) {
    return out << counts.binders << " binders, " << counts.parcels << " parcels, "
               << counts.statuses << " statuses";
}

class FailureInjection : public ::testing::Test {
protected:
    std::shared_ptr<display::BnDisplay> service = newRecordingService();
    ndk::SpAIBinder binder = service->asBinder();

    ~FailureInjection() override { injection::refuseCopies(false); }

    // A fresh proxy per run, so that no cached answer hides a transaction.
    ReplyOutcome run(const OperationRef& operation) {
        auto proxy = ndk::SharedRefBase::make<display::BpDisplay>(binder);
        return callOperation(*proxy, operation);
    }
};

// Twice: as the platform allows, and with copies out of parcels refused, so that arrays the
// library would copy out whole are read element by element.
TEST_F(FailureInjection, EveryPlatformCallThatFailsReachesTheCallerAndLeaksNothing) {
    std::map<std::string, int> clientPoints, servicePoints;
    for (const bool refuseCopies : {false, true}) {
        for (const OperationRef& operation : everyOperation()) {
            SCOPED_TRACE(operation.name + (refuseCopies ? " with copies refused" : ""));
            injection::refuseCopies(refuseCopies);
            injection::arm(0, STATUS_OK);
            const ReplyOutcome healthy = run(operation);
            ASSERT_TRUE(healthy.status.isOk()) << describe(healthy.status);
            const std::vector<injection::Point> points = injection::pointsPassed();
            ASSERT_FALSE(points.empty());
            const std::string untouched = [&] {
                injection::arm(1, kInjected);  // the first point: nothing has happened yet
                return run(operation).result;
            }();

            // The caller reads its result only after the transaction has returned.
            size_t transaction = 0;
            while (points[transaction].function != "AIBinder_transact") ++transaction;

            for (size_t i = 0; i < points.size(); ++i) {
                const injection::Point& point = points[i];
                (point.serviceSide ? servicePoints : clientPoints)[point.function]++;
                SCOPED_TRACE("point " + std::to_string(i + 1) + ": " + point.function +
                             (point.serviceSide ? " in the service" : " in the caller"));
                const LiveCounts before;
                injection::arm(static_cast<int64_t>(i + 1), kInjected);
                {
                    const ReplyOutcome failed = run(operation);
                    ASSERT_TRUE(injection::fired());
                    EXPECT_EQ(failed.status.getExceptionCode(), EX_TRANSACTION_FAILED)
                            << describe(failed.status);
                    EXPECT_EQ(failed.status.getStatus(), kInjected) << describe(failed.status);
                    if (i <= transaction || point.serviceSide) {
                        EXPECT_EQ(failed.result, untouched);
                    }
                }
                EXPECT_EQ(LiveCounts(), before);
            }
            injection::arm(0, STATUS_OK);
            EXPECT_TRUE(run(operation).status.isOk()) << "a healthy call after the failures";
        }
    }

    // Both sides of every kind of operation were reached.
    for (const char* function : {"AIBinder_prepareTransaction", "AIBinder_transact",
                                 "AParcel_writeInt32", "AParcel_readStatusHeader",
                                 "AParcel_writeInt32Array", "AParcel_readInt32"}) {
        EXPECT_GT(clientPoints[function], 0) << function;
    }
    for (const char* function : {"AParcel_readInt32", "AParcel_readParcelableArray",
                                 "AParcel_readInt32Array", "AParcel_readString",
                                 "AParcel_writeStatusHeader", "AParcel_writeInt32",
                                 "AParcel_writeString"}) {
        EXPECT_GT(servicePoints[function], 0) << function;
    }
}

// The same for every allocation the platform calls of an operation make, on either side (the
// records, texts and arrays read, the statuses and parcels made): the caller gets
// STATUS_NO_MEMORY, no exception crosses the platform's C callbacks, nothing is left alive.
TEST_F(FailureInjection, EveryAllocationThatFailsReachesTheCallerAndLeaksNothing) {
    int clientAllocations = 0, serviceAllocations = 0, thrownToCaller = 0;
    for (const OperationRef& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
        injection::arm(0, STATUS_OK);
        // Warm: the first calls fill the platform's per-thread parcel cache.
        ASSERT_TRUE(run(operation).status.isOk());
        injection::armAllocation(0);
        const bool healthy = run(operation).status.isOk();
        const std::vector<bool> sides = injection::allocationsPassed();
        injection::stopCountingAllocations();
        ASSERT_TRUE(healthy);

        for (size_t i = 0; i < sides.size(); ++i) {
            (sides[i] ? serviceAllocations : clientAllocations)++;
            SCOPED_TRACE("allocation " + std::to_string(i + 1) +
                         (sides[i] ? " in the service" : " in the caller"));
            const LiveCounts before;
            bool thrown = false;
            binder_status_t status = STATUS_OK;
            binder_exception_t exception = EX_NONE;
            injection::armAllocation(static_cast<int64_t>(i + 1));
            try {
                ReplyOutcome failed = run(operation);
                status = failed.status.getStatus();
                exception = failed.status.getExceptionCode();
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            injection::stopCountingAllocations();
            if (!injection::allocationFired()) {
                // An earlier failure can leave a cache emptier or fuller: this run needed fewer.
                EXPECT_TRUE(!thrown && status == STATUS_OK);
                continue;
            }
            if (thrown) {
                ++thrownToCaller;
                EXPECT_FALSE(sides[i]) << "a service's allocation failure reached the caller "
                                          "as an exception";
            } else {
                EXPECT_EQ(exception, EX_TRANSACTION_FAILED);
                EXPECT_EQ(status, STATUS_NO_MEMORY);
            }
            EXPECT_EQ(LiveCounts(), before);
        }
        EXPECT_TRUE(run(operation).status.isOk()) << "a healthy call after the failures";
    }
    RecordProperty("client_allocations", clientAllocations);
    RecordProperty("service_allocations", serviceAllocations);
    RecordProperty("thrown_to_caller", thrownToCaller);
}

// The library's own allocations on the caller's side, outside any platform call: a proxy made
// by fromBinder, and the interface hash copied into and out of a proxy's cache.

struct AllocationRun {
    bool fired;
    bool thrown;
};

// Runs `call` with its failAt-th allocation failing (from 1; 0 fails none), counting the library's
// own ones too. An exception is caught and reported instead of passed on.
template <typename Call>
AllocationRun runFailingAllocation(int64_t failAt, Call&& call) {
    injection::arm(0, STATUS_OK);
    injection::armAllocationAlsoInLibrary(failAt);
    bool thrown = false;
    try {
        call();
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    const AllocationRun run{injection::allocationFired(), thrown};
    injection::stopCountingAllocations();
    return run;
}

template <typename Call>
int64_t allocationsOf(Call&& call) {
    injection::armAllocationAlsoInLibrary(0);
    call();
    const auto count = static_cast<int64_t>(injection::allocationsPassed().size());
    injection::stopCountingAllocations();
    return count;
}

// A binder of the interface whose proxy cannot be allocated is no interface: an empty pointer,
// never an exception; reading one from a parcel fails and keeps the destination's object.
TEST_F(FailureInjection, AProxyThatCannotBeMadeIsNoInterfaceAndAFailedRead) {
#if defined(__SANITIZE_THREAD__)
    // The proxy's count is allocated inside std::call_once, and ThreadSanitizer's pthread_once
    // leaves a flag whose function threw marked as running: the retry that follows then waits
    // for ever. Outside it the flag is free again, as the standard requires.
    GTEST_SKIP() << "ThreadSanitizer's pthread_once does not survive an exception";
#endif
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(binder.get()));
    std::shared_ptr<display::IDisplay> found;
    const int64_t count = allocationsOf([&] { found = display::IDisplay::fromBinder(remote); });
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->isRemote());
    ASSERT_GT(count, 0);

    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStrongBinder(parcel.get(), remote.get()), STATUS_OK);
    const std::shared_ptr<display::IDisplay> previous = service;

    for (int64_t i = 1; i <= count; ++i) {
        SCOPED_TRACE("allocation " + std::to_string(i) + " of " + std::to_string(count));
        found.reset();
        const LiveCounts before;
        AllocationRun run =
                runFailingAllocation(i, [&] { found = display::IDisplay::fromBinder(remote); });
        EXPECT_FALSE(run.thrown) << "fromBinder threw";
        if (run.fired) {
            EXPECT_EQ(found, nullptr);
        }
        found.reset();
        EXPECT_EQ(LiveCounts(), before);

        std::shared_ptr<display::IDisplay> destination = previous;
        binder_status_t status = STATUS_OK;
        AParcel_setDataPosition(parcel.get(), 0);
        run = runFailingAllocation(i, [&] {
            status = display::IDisplay::readFromParcel(parcel.get(), &destination);
        });
        EXPECT_FALSE(run.thrown) << "readFromParcel threw";
        if (run.fired) {
            EXPECT_EQ(status, STATUS_NO_MEMORY);
            EXPECT_EQ(destination, previous);
        } else {
            EXPECT_EQ(status, STATUS_OK);
            EXPECT_TRUE(destination != nullptr && destination->isRemote());
        }
        destination.reset();
        EXPECT_EQ(LiveCounts(), before);
    }
}

// Longer than any string keeps inline, so that every copy of it needs memory.
const std::string kLongHash = "0123456789abcdef0123456789abcdef-a-hash-too-long-to-keep-inline";

// Every allocation of a first getInterfaceHash, the copy into the cache included, and of one
// answered from the cache: a failed status, never an exception, and nothing cached that the
// caller was told had failed.
TEST_F(FailureInjection, TheHashCacheReportsAnAllocationFailureAsAStatus) {
    quenvar_test::ScriptedPeer peer;
    peer.answer(display::kGetInterfaceHashCode, quenvar_test::repliesOk(kLongHash));

    std::shared_ptr<display::BpDisplay> proxy = peer.newProxy();
    std::string hash;
    ndk::ScopedAStatus status;
    const int64_t count = allocationsOf([&] { status = proxy->getInterfaceHash(&hash); });
    ASSERT_TRUE(status.isOk()) << describe(status);
    ASSERT_EQ(hash, kLongHash);
    ASSERT_GT(count, 0);

    bool cacheCopyFailed = false;
    for (int64_t i = 1; i <= count; ++i) {
        SCOPED_TRACE("first call, allocation " + std::to_string(i) + " of " +
                     std::to_string(count));
        proxy = peer.newProxy();
        hash = "untouched";
        status = ndk::ScopedAStatus();
        const LiveCounts before;
        const AllocationRun run =
                runFailingAllocation(i, [&] { status = proxy->getInterfaceHash(&hash); });
        EXPECT_FALSE(run.thrown) << "getInterfaceHash threw";
        if (!run.fired) {
            EXPECT_TRUE(status.isOk()) << describe(status);
            continue;
        }
        EXPECT_EQ(status.getExceptionCode(), EX_TRANSACTION_FAILED) << describe(status);
        EXPECT_EQ(status.getStatus(), STATUS_NO_MEMORY) << describe(status);
        cacheCopyFailed = cacheCopyFailed || hash == kLongHash;
        status = ndk::ScopedAStatus();
        EXPECT_EQ(LiveCounts(), before);
        // Nothing was cached: the next call asks the service again.
        peer.forgetTransactions();
        EXPECT_TRUE(proxy->getInterfaceHash(&hash).isOk());
        EXPECT_EQ(peer.transactionCount(), 1u);
    }
    EXPECT_TRUE(cacheCopyFailed) << "no run failed the copy into the cache";

    // From the cache: the copy out fails, and the caller's string keeps what it held. A string
    // that never held a long text, so that the copy needs memory.
    ASSERT_TRUE(proxy->getInterfaceHash(&hash).isOk());
    peer.forgetTransactions();
    std::string fresh = "untouched";
    const AllocationRun run =
            runFailingAllocation(1, [&] { status = proxy->getInterfaceHash(&fresh); });
    EXPECT_TRUE(run.fired);
    EXPECT_FALSE(run.thrown) << "getInterfaceHash threw";
    EXPECT_EQ(status.getStatus(), STATUS_NO_MEMORY) << describe(status);
    EXPECT_EQ(fresh, "untouched");
    EXPECT_TRUE(proxy->getInterfaceHash(&fresh).isOk());
    EXPECT_EQ(fresh, kLongHash);
    EXPECT_EQ(peer.transactionCount(), 0u) << "the cache was lost";
}

}  // namespace
}  // namespace quenvar_corpus
