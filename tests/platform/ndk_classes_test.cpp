// The header-only ndk:: classes: shared ownership and its abort messages, the binder holder, and
// the service and client bases with a tiny test interface.
#include <android/binder_auto_utils.h>
#include <android/binder_interface_utils.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <memory>

#include "platform_test_util.h"

namespace {

// The smallest class that can be shared through ref(): value only shows that the arguments of
// make() reach the constructor.
class Counted : public ndk::SharedRefBase {
public:
    explicit Counted(int v) : value(v) {}
    int value;

    // Bypass make() to break the ownership rules on purpose.
    static void destroyWithoutRef() { delete new Counted(1); }
};

TEST(SharedRefBaseTest, MakeAndRefShareOneCount) {
    std::shared_ptr<Counted> made = ndk::SharedRefBase::make<Counted>(7);
    EXPECT_EQ(made->value, 7);
    // The object's link to itself is a weak pointer, so it adds nothing to the count.
    EXPECT_EQ(made.use_count(), 1);
    std::shared_ptr<Counted> again = made->ref<Counted>();
    EXPECT_EQ(again.get(), made.get());
    EXPECT_EQ(made.use_count(), 2);
    // The cast selects the const overload of ref(), which hands out a pointer to const that shares
    // the same count.
    std::shared_ptr<const Counted> constRef = static_cast<const Counted&>(*made).ref<Counted>();
    EXPECT_EQ(made.use_count(), 3);
}

using SharedRefBaseDeathTest = ::testing::Test;

// A plain new goes through neither make() nor ref(), so the destructor finds that no owner was
// ever recorded. The abort happens in a child process and leaves the test run alive.
TEST_F(SharedRefBaseDeathTest, DestroyedWithoutRefAborts) {
    EXPECT_DEATH(Counted::destroyWithoutRef(), "SharedRefBase: no ref created during lifetime");
}

TEST_F(SharedRefBaseDeathTest, DoubleOwnedAborts) {
    // owner still holds the object when it is deleted, so the destructor can still lock the weak
    // pointer. The question mark is escaped because the expected text is a regular expression.
    EXPECT_DEATH(
            {
                std::shared_ptr<Counted> owner = ndk::SharedRefBase::make<Counted>(1);
                delete owner.get();
            },
            "SharedRefBase: destructed but still able to lock weak_ptr. Is this object "
            "double-owned\\?");
}

// --- a tiny interface --------------------------------------------------------------------------

class ITest : public ndk::ICInterface {
public:
    static constexpr const char* descriptor = "test.ITest";
    // Counts the calls that arrive at this very object, which lets a test tell a dump forwarded by
    // a proxy from one answered locally.
    int dumps = 0;
    binder_status_t dump(int, const char**, uint32_t) override {
        dumps++;
        return STATUS_OK;
    }
};

binder_status_t testTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

// The class is defined on the first call and the same pointer is returned from then on. The dump
// hook is set inside the initialiser, so it is in place before a binder of the class can exist.
const AIBinder_Class* testClass() {
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define(ITest::descriptor,
                                                  ndk::ICInterface::ICInterfaceData::onCreate,
                                                  ndk::ICInterface::ICInterfaceData::onDestroy,
                                                  testTransact);
        AIBinder_Class_setOnDump(c, ndk::ICInterface::ICInterfaceData::onDump);
        return c;
    }();
    return clazz;
}

class BnTest : public ndk::BnCInterface<ITest> {
public:
    int created = 0;

protected:
    // asBinder() calls this when it has no live binder to hand out, and created records how often
    // that happens.
    ndk::SpAIBinder createBinder() override {
        created++;
        // The object travels as void*, which forgets its type, so it is turned into the interface
        // pointer first. The holder adopts the reference that AIBinder_new returns.
        return ndk::SpAIBinder(AIBinder_new(testClass(), static_cast<ITest*>(this)));
    }
};

class BpTest : public ndk::BpCInterface<ITest> {
public:
    explicit BpTest(const ndk::SpAIBinder& binder) : BpCInterface(binder) {}
};

class NdkClassesTest : public LeakCheckedTest {};

TEST_F(NdkClassesTest, AsBinderCachesOneBinderWhileItLives) {
    std::shared_ptr<BnTest> service = ndk::SharedRefBase::make<BnTest>();
    {
        ndk::SpAIBinder first = service->asBinder();
        ndk::SpAIBinder second = service->asBinder();
        EXPECT_EQ(first, second);
        EXPECT_EQ(service->created, 1);
        // One reference belongs to first and one to second. The service's own cache adds none,
        // which is why the binder can go at the end of this block.
        EXPECT_EQ(AIBinder_debugGetRefCount(first.get()), 2);
        EXPECT_EQ(service.use_count(), 2) << "the binder's user data holds the object";
        EXPECT_EQ(ndk::ICInterface::ICInterfaceData::getInterface(first.get()), service);
        EXPECT_FALSE(service->isRemote());

        const char* args[] = {"x"};
        EXPECT_EQ(AIBinder_dump(first.get(), 1, args, 1), STATUS_OK);
        EXPECT_EQ(service->dumps, 1);
    }
    EXPECT_EQ(service.use_count(), 1) << "the binder went with its last reference";
    // The cached binder is dead by now, so asBinder() has to make another and created goes from 1
    // to 2.
    ndk::SpAIBinder fresh = service->asBinder();
    EXPECT_EQ(service->created, 2);
    EXPECT_EQ(ndk::ICInterface::ICInterfaceData::onDump(nullptr, 1, nullptr, 0),
              STATUS_DEAD_OBJECT);
}

TEST_F(NdkClassesTest, ProxyHoldsItsBinder) {
    std::shared_ptr<BnTest> service = ndk::SharedRefBase::make<BnTest>();
    ndk::SpAIBinder local = service->asBinder();
    // This binder counts as remote although its service lives in this process, so the proxy's path
    // can be tested without a second process.
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(local.get()));
    {
        std::shared_ptr<BpTest> proxy = ndk::SharedRefBase::make<BpTest>(remote);
        // One reference is held by remote and one by the proxy; the proxy's goes with it at the
        // end of the block.
        EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), 2);
        EXPECT_TRUE(proxy->isRemote());
        EXPECT_EQ(proxy->asBinder(), remote);
        EXPECT_EQ(proxy->dump(1, nullptr, 0), STATUS_OK);
        EXPECT_EQ(service->dumps, 1) << "dumped through the loopback";
    }
    EXPECT_EQ(AIBinder_debugGetRefCount(remote.get()), 1);
}

TEST_F(NdkClassesTest, SpAIBinderCounts) {
    // The pointer from make() lives until the end of this statement. By then AIBinder_new has run
    // and the user data owns the object, so it survives.
    AIBinder* binder = AIBinder_new(testClass(), static_cast<ITest*>(
                                                         ndk::SharedRefBase::make<BnTest>().get()));
    // The user data keeps the object; only the holder's references are counted here.
    ndk::SpAIBinder owner(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1) << "adopting adds nothing";
    {
        ndk::SpAIBinder copy(owner);
        EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
        // A move hands the reference over without counting, and leaves copy empty so that its
        // destructor releases nothing.
        ndk::SpAIBinder moved(std::move(copy));
        EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
        EXPECT_EQ(copy.get(), nullptr);
        ndk::SpAIBinder assigned;
        assigned = owner;
        EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
        // Self-assignment through a second name: releasing the old binder without first holding
        // the new one could lose a reference, so the count must stay at 3.
        ndk::SpAIBinder& alias = assigned;
        assigned = alias;
        EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
        assigned.set(nullptr);
        EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    }
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    // release() gives the reference up without dropping it, so the test now owns it and must call
    // AIBinder_decStrong itself.
    AIBinder* released = owner.release();
    EXPECT_EQ(owner.get(), nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(released), 1);
    AIBinder_decStrong(released);
}

// The shape of a generated proxy's call: the prepared request goes to AIBinder_transact through
// its holder's slot, which must still hold it, and the reply comes back through the other slot.
TEST_F(NdkClassesTest, HolderSlotsPassAPreparedRequestToTransact) {
    std::shared_ptr<BnTest> service = ndk::SharedRefBase::make<BnTest>();
    ndk::SpAIBinder binder = service->asBinder();
    ndk::ScopedAParcel in;
    ndk::ScopedAParcel out;
    ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), in.getR()), STATUS_OK);
    ASSERT_NE(in.get(), nullptr);
    ASSERT_EQ(AIBinder_transact(binder.get(), FIRST_CALL_TRANSACTION, in.getR(), out.getR(), 0),
              STATUS_OK);
    // The slot is emptied by the transaction, so the destructor of in does not delete a parcel
    // that it no longer owns.
    EXPECT_EQ(in.get(), nullptr) << "the transaction took the request";
    EXPECT_NE(out.get(), nullptr);

    ndk::SpAIBinder slot(binder);
    EXPECT_EQ(*slot.getR(), binder.get()) << "the slot still holds its binder";
}

// --- "Race detected.": the holder changes while it releases its binder ---------------------------

void* holderCreate(void* args) { return args; }
// The destroy hook meddles with the holder that is releasing this binder.
void holderDestroy(void* userData) { static_cast<ndk::SpAIBinder*>(userData)->release(); }
binder_status_t holderTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_OK;
}

TEST(SpAIBinderDeathTest, HolderChangedDuringReleaseAborts) {
    // The holder is the user data of its own binder. set(other) drops the last reference to the
    // first binder, so holderDestroy runs in the middle of set() and empties the holder. When
    // set() goes on, it finds another pointer than the one it was releasing and aborts.
    EXPECT_DEATH(
            {
                static AIBinder_Class* clazz = AIBinder_Class_define(
                        "test.Holder", holderCreate, holderDestroy, holderTransact);
                auto* holder = new ndk::SpAIBinder();
                *holder->getR() = AIBinder_new(clazz, holder);
                AIBinder* other = AIBinder_new(clazz, holder);
                holder->set(other);  // destroying the first binder empties the holder
            },
            "Race detected\\.");
}

}  // namespace
