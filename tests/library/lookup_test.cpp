// Binders and interface objects: the service object's binder, fromBinder of every kind of binder,
// and interface objects in and out of parcels.
#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <android/binder_stability.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_display.h"
#include "scripted_peer.h"

// The platform offers no way to ask whether a binder was marked stable, so this binary stands in
// front of the platform's marking call: it notes the binder and passes the call on.
namespace {
// Guards markedStable, which the marking call below fills and the two helpers read and clear.
std::mutex markedMutex;
// Bare addresses with no reference behind them, so noting a binder does not keep it alive. An
// address can be reused once its binder has ended, so an entry is only meaningful for binders made
// since the last forgetMarks().
std::set<const AIBinder*> markedStable;

bool wasMarkedStable(const AIBinder* binder) {
    std::lock_guard<std::mutex> lock(markedMutex);
    return markedStable.count(binder) != 0;
}
void forgetMarks() {
    std::lock_guard<std::mutex> lock(markedMutex);
    markedStable.clear();
}
}  // namespace

// Has to sit outside the unnamed namespace and have C linkage: only then does the dynamic linker
// find this definition ahead of the platform library's for calls made by name.
extern "C" void AIBinder_markVintfStability(AIBinder* binder) {
    using Mark = void (*)(AIBinder*);
    // RTLD_NEXT searches the libraries after this one. An ordinary lookup could find this very
    // function, which would then call itself without end. The static keeps the result, so the
    // search runs once.
    static const Mark platformMark =
            reinterpret_cast<Mark>(dlsym(RTLD_NEXT, "AIBinder_markVintfStability"));
    {
        // The inner block releases the lock before the platform is called, so no foreign code runs
        // while the mutex is held.
        std::lock_guard<std::mutex> lock(markedMutex);
        markedStable.insert(binder);
    }
    // dlsym gives null when no later library defines the symbol; the binder is then noted and
    // nothing more is done.
    if (platformMark != nullptr) platformMark(binder);
}

namespace {

using namespace quenvar_test;
using display::BpDisplay;
using display::IDisplay;
using ndk::ScopedAStatus;
using ndk::SpAIBinder;

// Whether the binder behind `weak` still exists.
bool alive(const ndk::ScopedAIBinder_Weak& weak) { return weak.promote().get() != nullptr; }

TEST(AsBinder, OneStableBinderOfTheClassWhileItLives) {
    forgetMarks();
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    // Counted after the object is made and before its binder is asked for, so the single binder
    // expected below is the one that asBinder() creates.
    const int64_t binders = ABinderHost_liveBinderCount();

    SpAIBinder first = service->asBinder();
    ASSERT_NE(first.get(), nullptr);
    EXPECT_EQ(service->asBinder().get(), first.get());
    EXPECT_EQ(ABinderHost_liveBinderCount(), binders + 1);
    EXPECT_TRUE(wasMarkedStable(first.get()));
    EXPECT_FALSE(AIBinder_isRemote(first.get()));
    EXPECT_STREQ(AIBinder_Class_getDescriptor(AIBinder_getClass(first.get())),
                 IDisplay::descriptor);
    // The user data holds the object: the binder keeps it alive.
    EXPECT_EQ(ndk::ICInterface::ICInterfaceData::getInterface(first.get()).get(), service.get());
    // One owner is `service`, the other the binder's user data. The pointer returned by
    // getInterface() was a temporary and is already gone.
    EXPECT_EQ(service.use_count(), 2);

    // Once every reference is gone the binder ends, with its hold on the object, and the next
    // request makes a new binder of the same class.
    ndk::ScopedAIBinder_Weak firstWeak(AIBinder_Weak_new(first.get()));
    // Taken now because `first` is emptied next; the class outlives its binders, so the pointer
    // can still be compared with the second binder's class.
    const AIBinder_Class* clazz = AIBinder_getClass(first.get());
    first = SpAIBinder();
    EXPECT_FALSE(alive(firstWeak));
    EXPECT_EQ(ABinderHost_liveBinderCount(), binders);
    EXPECT_EQ(service.use_count(), 1);

    // The second binder may be given the address of the first, whose old mark would then satisfy
    // the check below even if the new binder had never been marked.
    forgetMarks();
    SpAIBinder second = service->asBinder();
    ASSERT_NE(second.get(), nullptr);
    // Shows that the second binder is a new one and not the first revived. Comparing the two
    // addresses would prove nothing, since an address may be reused.
    EXPECT_FALSE(alive(firstWeak));
    EXPECT_EQ(AIBinder_getClass(second.get()), clazz);
    EXPECT_TRUE(wasMarkedStable(second.get()));
    EXPECT_EQ(ndk::ICInterface::ICInterfaceData::getInterface(second.get()).get(), service.get());
    EXPECT_EQ(service->asBinder().get(), second.get());
}

TEST(AsBinder, EveryObjectHasABinderOfItsOwn) {
    auto one = ndk::SharedRefBase::make<FakeDisplay>();
    auto other = ndk::SharedRefBase::make<FakeDisplay>();
    // Both binders are held at once, so differing addresses really mean two binders.
    SpAIBinder oneBinder = one->asBinder();
    SpAIBinder otherBinder = other->asBinder();
    EXPECT_NE(oneBinder.get(), otherBinder.get());
    EXPECT_EQ(AIBinder_getClass(oneBinder.get()), AIBinder_getClass(otherBinder.get()));
    EXPECT_EQ(IDisplay::fromBinder(otherBinder), other);
}

// ---------------------------------------------------------------------------------------------
// fromBinder.

// A local binder of another interface.
AIBinder_Class* otherClass() {
    // Defined once, on the first call, and shared by later callers. Its objects carry no user
    // data.
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "vendor.zarvo.hardware.quenvar.IOther", [](void*) -> void* { return nullptr; },
            [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_UNKNOWN_TRANSACTION;
            });
    return clazz;
}

TEST(FromBinder, AnythingButTheDisplayInterfaceIsNoInterface) {
    SpAIBinder other(AIBinder_new(otherClass(), nullptr));
    // Wraps the foreign binder as a remote one, so the refusal is also checked where there is no
    // local object to look at.
    SpAIBinder otherRemote(ABinderHost_newLoopbackRemote(other.get()));
    EXPECT_EQ(IDisplay::fromBinder(SpAIBinder()), nullptr);
    EXPECT_EQ(IDisplay::fromBinder(other), nullptr);
    EXPECT_EQ(IDisplay::fromBinder(otherRemote), nullptr);
}

TEST(FromBinder, TheLocalBinderGivesTheObjectItself) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    SpAIBinder binder = service->asBinder();
    // Already includes the binder's hold on the object, so the lookup must add exactly one owner,
    // the returned pointer.
    const long owners = service.use_count();
    std::shared_ptr<IDisplay> found = IDisplay::fromBinder(binder);
    EXPECT_EQ(found, service);
    EXPECT_EQ(service.use_count(), owners + 1);
    EXPECT_FALSE(found->isRemote());

    // Calls on it are direct: no transaction, the caller's own result place.
    int32_t brightness = 0;
    EXPECT_TRUE(found->displayGetBrightness(&brightness).isOk());
    // The service saw the address of the caller's own variable, which could not happen had the
    // result travelled through a parcel.
    EXPECT_EQ(service->lastResultPlace(), &brightness);
}

TEST(FromBinder, ARemoteBinderGivesANewProxyEveryTime) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    // The temporary reference to the local binder ends with this statement, so the call at the end
    // of the test relies on the remote binder to keep it alive.
    SpAIBinder remote(ABinderHost_newLoopbackRemote(service->asBinder().get()));
    std::shared_ptr<IDisplay> one = IDisplay::fromBinder(remote);
    std::shared_ptr<IDisplay> two = IDisplay::fromBinder(remote);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);
    EXPECT_EQ(one.use_count(), 1);  // the library keeps no proxy
    // Goes through pointers so that the loop copies neither proxy.
    for (const std::shared_ptr<IDisplay>* proxy : {&one, &two}) {
        EXPECT_NE(std::dynamic_pointer_cast<BpDisplay>(*proxy), nullptr);
        EXPECT_TRUE((*proxy)->isRemote());
        EXPECT_EQ((*proxy)->asBinder().get(), remote.get());
    }
    display::DISPLAY_RET result{};
    EXPECT_TRUE(one->displaySetBrightness(61, &result).isOk());
    // The result started at zero, so 1006 shows that the reply reached the caller, and the
    // recorded "61" that the argument reached the service.
    EXPECT_EQ(static_cast<int32_t>(result), 1006);
    EXPECT_EQ(service->calls(), (std::vector<Call>{{"displaySetBrightness", "61"}}));
}

// ---------------------------------------------------------------------------------------------
// Interface objects in parcels.

TEST(InParcels, EveryKindOfObjectTravelsAsItsBinder) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();  // its binder never asked for
    auto held = ndk::SharedRefBase::make<FakeDisplay>();
    // Held to the end of the test, so writing `held` finds this binder and creates none. `service`
    // must not be asked for its binder here, or its row would see 0 new binders and not 1.
    SpAIBinder heldBinder = held->asBinder();
    SpAIBinder remote(ABinderHost_newLoopbackRemote(heldBinder.get()));
    std::shared_ptr<IDisplay> proxy = IDisplay::fromBinder(remote);
    ASSERT_NE(proxy, nullptr);

    struct Row {
        const char* what;
        std::shared_ptr<IDisplay> sent;
        // What the reading side must get, given what it read.
        std::function<void(const std::shared_ptr<IDisplay>&)> expect;
        int64_t newBinders;  // binders the write creates, still alive while the parcel is
    };
    const std::vector<Row> rows = {
            {"no object", nullptr,
             [](const std::shared_ptr<IDisplay>& got) { EXPECT_EQ(got, nullptr); }, 0},
            {"stock fallback, which has no binder",
             ndk::SharedRefBase::make<display::IDisplayDefault>(),
             [](const std::shared_ptr<IDisplay>& got) { EXPECT_EQ(got, nullptr); }, 0},
            {"service object without a binder yet", service,
             [&](const std::shared_ptr<IDisplay>& got) { EXPECT_EQ(got, service); }, 1},
            {"service object with its binder", held,
             [&](const std::shared_ptr<IDisplay>& got) { EXPECT_EQ(got, held); }, 0},
            {"proxy", proxy,
             [&](const std::shared_ptr<IDisplay>& got) {
                 // Leaves only this lambda when it fails, which is enough to protect the
                 // dereference below.
                 ASSERT_NE(got, nullptr);
                 EXPECT_NE(got, proxy);  // proxies are never shared
                 EXPECT_EQ(got->asBinder().get(), remote.get());
             },
             0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Taken anew for each row, so that binders left from earlier rows do not count towards
        // this one.
        const int64_t binders = ABinderHost_liveBinderCount();
        ndk::ScopedAParcel parcel = newParcel();
        ASSERT_EQ(IDisplay::writeToParcel(parcel.get(), row.sent), STATUS_OK);
        // Checked before the read, while the parcel is what keeps a newly made binder alive.
        EXPECT_EQ(ABinderHost_liveBinderCount(), binders + row.newBinders);
        AParcel_setDataPosition(parcel.get(), 0);
        // Whatever the destination held before is replaced, also by nothing.
        std::shared_ptr<IDisplay> got = ndk::SharedRefBase::make<display::IDisplayDefault>();
        // A null binder is a successful read: the first two rows expect STATUS_OK together with an
        // empty pointer.
        ASSERT_EQ(IDisplay::readFromParcel(parcel.get(), &got), STATUS_OK);
        row.expect(got);
    }
}

TEST(InParcels, AFailedReadKeepsTheDestination) {
    auto before = ndk::SharedRefBase::make<display::IDisplayDefault>();
    ndk::ScopedAParcel empty = newParcel();
    std::shared_ptr<IDisplay> got = before;
    // The parcel has no data at all, so the read fails before there is any binder to look up.
    EXPECT_NE(IDisplay::readFromParcel(empty.get(), &got), STATUS_OK);
    EXPECT_EQ(got, before);

    ndk::ScopedAParcel notABinder = newParcel();
    // Here there is data, but a string where a binder should be. `got` still holds `before` from
    // the first half, so the same pointer must survive both failures.
    ASSERT_EQ(writeText(notABinder.get(), "not a binder"), STATUS_OK);
    AParcel_setDataPosition(notABinder.get(), 0);
    EXPECT_NE(IDisplay::readFromParcel(notABinder.get(), &got), STATUS_OK);
    EXPECT_EQ(got, before);
}

TEST(InParcels, AFailedWriteIsReported) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    ndk::ScopedAParcel full = newParcel();
    // With no room at all, the very first write into the parcel fails.
    ABinderHost_setParcelWriteLimit(full.get(), 0);
    EXPECT_EQ(IDisplay::writeToParcel(full.get(), service), STATUS_NO_MEMORY);
    // Sending no object still writes a null binder, which needs room too, so this fails in the
    // same way.
    EXPECT_EQ(IDisplay::writeToParcel(full.get(), nullptr), STATUS_NO_MEMORY);
}

}  // namespace
