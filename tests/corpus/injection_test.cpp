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

    // A fresh proxy per run, so that no cached answer hides a transaction.
    ReplyOutcome run(const OperationRef& operation) {
        auto proxy = ndk::SharedRefBase::make<display::BpDisplay>(binder);
        return callOperation(*proxy, operation);
    }
};

TEST_F(FailureInjection, EveryPlatformCallThatFailsReachesTheCallerAndLeaksNothing) {
    std::map<std::string, int> clientPoints, servicePoints;
    for (const OperationRef& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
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

    // Both sides of every kind of operation were reached.
    for (const char* function : {"AIBinder_prepareTransaction", "AIBinder_transact",
                                 "AParcel_writeInt32", "AParcel_readStatusHeader",
                                 "AParcel_writeParcelableArray", "AParcel_readInt32"}) {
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

}  // namespace
}  // namespace quenvar_corpus
