// What a successful call costs the heap: nothing. Every OK status is the platform's one shared
// status, so making, testing and deleting one allocates nothing, and an in-process call through
// the proxy reuses its thread's parcels, so after a first call it allocates nothing either.
//
// Counted by this program's own operator new and delete (every status and parcel the platform
// makes comes from them); malloc is left to the sanitizers, which replace it.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "forwarding_display.h"

namespace {

std::atomic<long> allocations{0};

void* counted(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using ::aidl::vendor::zarvo::hardware::quenvar::BpDisplay;
using ::aidl::vendor::zarvo::hardware::quenvar::DISPLAY_RET;
using ::aidl::vendor::zarvo::hardware::quenvar::IDisplay;
using ::ndk::ScopedAStatus;

// Under a sanitizer the platform gives every parcel a fresh allocation, so that a use after
// release is caught; only the statuses can be held to zero there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kParcelsKept = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kParcelsKept = false;
#else
constexpr bool kParcelsKept = true;
#endif
#else
constexpr bool kParcelsKept = true;
#endif

template <typename Body>
long allocationsOf(Body&& body) {
    const long before = allocations.load(std::memory_order_relaxed);
    body();
    return allocations.load(std::memory_order_relaxed) - before;
}

// Answers every operation with OK and leaves its result as it is.
class OkDisplay : public quenvar_test::ForwardingDisplay<OkDisplay> {
public:
    template <auto Method, typename Result, typename... Inputs>
    Status serve(Result* result, const Inputs&...) {
        if constexpr (std::is_same_v<Result, DISPLAY_RET>) *result = DISPLAY_RET::SUCCESS;
        return Status::ok();
    }
};

TEST(OkStatus, MadeTestedAndDeletedWithoutAllocating) {
    const int64_t live = ABinderHost_liveStatusCount();
    const long made = allocationsOf([] {
        for (int i = 0; i < 100; ++i) {
            AStatus* ok = AStatus_newOk();
            AStatus* fromZero = AStatus_fromStatus(STATUS_OK);
            AStatus* fromNone = AStatus_fromExceptionCode(EX_NONE);
            for (AStatus* status : {ok, fromZero, fromNone}) {
                EXPECT_TRUE(AStatus_isOk(status));
                EXPECT_EQ(AStatus_getExceptionCode(status), EX_NONE);
                EXPECT_EQ(AStatus_getStatus(status), STATUS_OK);
                EXPECT_STREQ(AStatus_getMessage(status), "");
                AStatus_delete(status);
            }
            ScopedAStatus scoped = ScopedAStatus::ok();
            ScopedAStatus moved = std::move(scoped);
            EXPECT_TRUE(moved.isOk());
            EXPECT_TRUE(ScopedAStatus::fromStatus(STATUS_OK).isOk());
        }
    });
    EXPECT_EQ(made, 0);
    EXPECT_EQ(ABinderHost_liveStatusCount(), live);
}

// The reply header of a successful call reads as the shared OK status too.
TEST(OkStatus, ReadFromAnOkHeaderWithoutAllocating) {
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), AStatus_newOk()), STATUS_OK);
    const long made = allocationsOf([&] {
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
            AStatus* read = nullptr;
            ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), &read), STATUS_OK);
            EXPECT_TRUE(AStatus_isOk(read));
            AStatus_delete(read);
        }
    });
    EXPECT_EQ(made, 0);
}

// A failure still gets a status of its own, which its holder frees: sharing is for OK alone.
TEST(OkStatus, FailuresStillHaveTheirOwnStatus) {
    const int64_t live = ABinderHost_liveStatusCount();
    {
        ScopedAStatus failed = ScopedAStatus::fromServiceSpecificErrorWithMessage(7, "seven");
        ScopedAStatus other = ScopedAStatus::fromServiceSpecificErrorWithMessage(8, "eight");
        EXPECT_NE(failed.get(), other.get());
        EXPECT_EQ(ABinderHost_liveStatusCount(), live + 2);
        EXPECT_EQ(failed.getServiceSpecificError(), 7);
        EXPECT_STREQ(other.getMessage(), "eight");
    }
    EXPECT_EQ(ABinderHost_liveStatusCount(), live);
}

TEST(OkStatus, DirectVirtualCallAllocatesNothing) {
    auto service = ndk::SharedRefBase::make<OkDisplay>();
    IDisplay* display = service.get();
    DISPLAY_RET result = DISPLAY_RET::FAILURE;
    const long made = allocationsOf([&] {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(display->displaySetBrightness(i, &result).isOk());
    });
    EXPECT_EQ(made, 0);
    EXPECT_EQ(result, DISPLAY_RET::SUCCESS);
}

TEST(OkStatus, InProcessProxyCallAllocatesNothingAfterTheFirst) {
    if (!kParcelsKept) GTEST_SKIP() << "parcels are fresh allocations under a sanitizer";
    auto service = ndk::SharedRefBase::make<OkDisplay>();
    auto proxy = ndk::SharedRefBase::make<BpDisplay>(service->asBinder());
    DISPLAY_RET result = DISPLAY_RET::FAILURE;
    ASSERT_TRUE(proxy->displaySetBrightness(1, &result).isOk());
    const long made = allocationsOf([&] {
        for (int i = 0; i < 100; ++i) {
            result = DISPLAY_RET::FAILURE;
            EXPECT_TRUE(proxy->displaySetBrightness(i, &result).isOk());
            EXPECT_EQ(result, DISPLAY_RET::SUCCESS);
        }
    });
    EXPECT_EQ(made, 0);
}

}  // namespace
