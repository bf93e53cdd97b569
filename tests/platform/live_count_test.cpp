// The live counts behind the leak checks are kept per thread and summed when read: an object
// made on one thread and freed on another, or still held when its thread ends, or freed in a
// thread's last exit steps, must show in the sum exactly as in one shared count.
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

struct Counts {
    int64_t parcels = ABinderHost_liveParcelCount();
    int64_t statuses = ABinderHost_liveStatusCount();
};

void onThread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(LiveCountTest, ObjectsCountWhereverTheyAreMadeAndFreed) {
    const Counts before;
    // Made on threads that then end: still live, so still counted.
    AParcel* parcel = nullptr;
    AStatus* status = nullptr;
    onThread([&] { parcel = AParcel_create(); });
    onThread([&] { status = AStatus_fromStatus(STATUS_BAD_VALUE); });
    EXPECT_EQ(ABinderHost_liveParcelCount(), before.parcels + 1);
    EXPECT_EQ(ABinderHost_liveStatusCount(), before.statuses + 1);
    // Freed on another thread than the one that made them.
    AParcel_delete(parcel);
    onThread([&] { AStatus_delete(status); });
    EXPECT_EQ(ABinderHost_liveParcelCount(), before.parcels);
    EXPECT_EQ(ABinderHost_liveStatusCount(), before.statuses);
}

TEST(LiveCountTest, ManyThreadsComingAndGoingLeaveTheSumExact) {
    const Counts before;
    // More threads than run at once, so that slots are handed on; every one frees what it made
    // but for one parcel, made there and freed here.
    std::vector<AParcel*> left(64, nullptr);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
            threads.emplace_back([&left, slot = round * 16 + i] {
                for (int n = 0; n < 100; ++n) AParcel_delete(AParcel_create());
                left[slot] = AParcel_create();
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(ABinderHost_liveParcelCount(), before.parcels + (round + 1) * 16);
    }
    for (AParcel* parcel : left) AParcel_delete(parcel);
    EXPECT_EQ(ABinderHost_liveParcelCount(), before.parcels);
}

// Made before the thread's first parcel, so ended after the thread has given its slot back.
AParcel* gMadeAtExit = nullptr;
struct FreedAtThreadExit {
    AParcel* parcel = nullptr;
    ~FreedAtThreadExit() {
        AParcel_delete(parcel);
        AParcel_delete(AParcel_create());
        gMadeAtExit = AParcel_create();
    }
};
thread_local FreedAtThreadExit tFreedAtExit;

TEST(LiveCountTest, ObjectsFreedOrMadeInAThreadsExitStepsAreCounted) {
    const Counts before;
    onThread([] {
        FreedAtThreadExit& atExit = tFreedAtExit;  // constructed before the thread's first parcel
        atExit.parcel = AParcel_create();
    });
    // The thread's own parcel went during its exit, one made there stayed: a leak shows.
    ASSERT_NE(gMadeAtExit, nullptr);
    EXPECT_EQ(ABinderHost_liveParcelCount(), before.parcels + 1);
    // A later thread taking the handed-on slot leaves the sum alone.
    onThread([] { AParcel_delete(AParcel_create()); });
    EXPECT_EQ(ABinderHost_liveParcelCount(), before.parcels + 1);
    AParcel_delete(gMadeAtExit);
    EXPECT_EQ(ABinderHost_liveParcelCount(), before.parcels);
}

}  // namespace
