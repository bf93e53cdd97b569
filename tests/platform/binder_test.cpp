// Binders: reference counts and destruction, weak references, classes, transactions (local and
// through the loopback remote), and the small per-binder queries.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_stability.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_util.h"

namespace {

// Drives the NDK binder calls against local binders and loopback remotes wrapping them, then
// checks status codes, reference counts and what the class hooks recorded. A test passes its Probe
// to AIBinder_new as user data; the hooks write into it and the test reads it back, so the Probe
// has to outlive the binder. A request starts in AIBinder_prepareTransaction, gets a payload and
// goes to AIBinder_transact, which takes the parcel whether or not the call succeeds. A remote
// must be associated with a class before a request can be prepared for it. Parcel and reference
// counts compared around the calls reveal leaked or doubly released objects.
constexpr transaction_code_t kPing = 0x5f504e47;
constexpr transaction_code_t kInterface = 0x5f4e5446;
constexpr transaction_code_t kDump = 0x5f444d50;

// User data of every test binder: what the hooks saw.
struct Probe {
    // A counter rather than a flag, so a second destruction would show up as 2. The hook fields
    // are atomic because the concurrent tests reach them from several threads.
    std::atomic<int> destroyed{0};
    std::atomic<int> transactions{0};
    std::atomic<transaction_code_t> lastCode{0};
    // Plain, not atomic: tests set it before the binder exists and the hook only reads it. It is
    // returned only once the echo itself has succeeded.
    binder_status_t answer = STATUS_OK;
    std::atomic<uid_t> callerUid{0};
    std::atomic<pid_t> callerPid{0};
};

// The argument of AIBinder_new becomes the user data unchanged, so binders created with the same
// Probe add to the same counters.
void* probeCreate(void* args) { return args; }
// Counts but frees nothing, because the Probe belongs to the test.
void probeDestroy(void* userData) { static_cast<Probe*>(userData)->destroyed++; }

// Echo service: reads an int32 and a binder, answers int32 + 1 and the same binder.
binder_status_t probeTransact(AIBinder* binder, transaction_code_t code, const AParcel* in,
                              AParcel* out) {
    auto* probe = static_cast<Probe*>(AIBinder_getUserData(binder));
    // Counted before the request is parsed, so a call whose payload cannot be read still counts as
    // having reached the hook.
    probe->transactions++;
    probe->lastCode = code;
    probe->callerUid = AIBinder_getCallingUid();
    probe->callerPid = AIBinder_getCallingPid();
    int32_t value = 0;
    // The interface token is already consumed when the hook runs, so the first read yields the
    // payload's int32.
    binder_status_t status = AParcel_readInt32(in, &value);
    if (status != STATUS_OK) return status;
    // Owns the reference that the read hands out and drops it on each return path. A null binder
    // is a valid payload and is echoed as null.
    ndk::SpAIBinder carried;
    status = AParcel_readStrongBinder(in, carried.getR());
    if (status != STATUS_OK) return status;
    if ((status = AParcel_writeInt32(out, value + 1)) != STATUS_OK) return status;
    if ((status = AParcel_writeStrongBinder(out, carried.get())) != STATUS_OK) return status;
    // Returned after the reply has been filled, so a failing answer also tests that the written
    // reply does not reach the caller.
    return probe->answer;
}

// Accepts just descriptor 7 with the single argument "-a", so the status tells whether the
// arguments arrived unchanged. The hook does no I/O on the descriptor; it is only a number here.
binder_status_t probeDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    auto* probe = static_cast<Probe*>(AIBinder_getUserData(binder));
    // Marks that the dump hook ran without touching the transaction counter, so a test can tell
    // the two hooks apart.
    probe->lastCode = kDump;
    // The count is tested before args[0] is read, so an empty argument list is rejected without
    // touching the array.
    return fd == 7 && numArgs == 1 && std::string(args[0]) == "-a" ? STATUS_OK : STATUS_BAD_VALUE;
}

const AIBinder_Class* echoClass() {
    // The function-local static defines the class once, even with concurrent callers, and returns
    // the same pointer each time. Tests depend on that, since association compares pointers.
    static AIBinder_Class* clazz =
            AIBinder_Class_define("test.Echo", probeCreate, probeDestroy, probeTransact);
    return clazz;
}
// Same descriptor, different class: association is by class identity, not by name.
const AIBinder_Class* echoTwinClass() {
    static AIBinder_Class* clazz =
            AIBinder_Class_define("test.Echo", probeCreate, probeDestroy, probeTransact);
    return clazz;
}
const AIBinder_Class* otherClass() {
    static AIBinder_Class* clazz =
            AIBinder_Class_define("test.Other", probeCreate, probeDestroy, probeTransact);
    return clazz;
}
const AIBinder_Class* dumpingClass() {
    // The dump hook is installed inside the static's initializer, so no caller can obtain the
    // class before it is complete.
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* c =
                AIBinder_Class_define("test.Dumping", probeCreate, probeDestroy, probeTransact);
        AIBinder_Class_setOnDump(c, probeDump);
        return c;
    }();
    return clazz;
}

class BinderTest : public LeakCheckedTest {};

TEST_F(BinderTest, StrongCountsAndDestructionExactlyOnce) {
    Probe probe;
    AIBinder* binder = AIBinder_new(echoClass(), &probe);
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(AIBinder_getUserData(binder), &probe);
    // The creator holds the first reference. Two increments give 3, two decrements return to 1
    // with the binder still alive, and the third decrement destroys it.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    AIBinder_incStrong(binder);
    AIBinder_incStrong(binder);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);
    AIBinder_decStrong(binder);
    AIBinder_decStrong(binder);
    EXPECT_EQ(probe.destroyed, 0);
    AIBinder_decStrong(binder);
    EXPECT_EQ(probe.destroyed, 1);

    // Null is accepted by both calls and does nothing.
    AIBinder_incStrong(nullptr);
    AIBinder_decStrong(nullptr);
}

TEST_F(BinderTest, WeakReferencePromotesUntilTheLastStrongReferenceGoes) {
    Probe probe;
    AIBinder* binder = AIBinder_new(echoClass(), &probe);
    AIBinder_Weak* weak = AIBinder_Weak_new(binder);
    ASSERT_NE(weak, nullptr);

    AIBinder* promoted = AIBinder_Weak_promote(weak);
    EXPECT_EQ(promoted, binder);
    // One reference is the creator's and one came from the promotion; the weak reference does not
    // add to the strong count.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 2);
    AIBinder_decStrong(promoted);
    AIBinder_decStrong(binder);

    EXPECT_EQ(probe.destroyed, 1);
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    // A failed promotion must leave the dead binder as it was, so the repeat fails as well and the
    // destroy count stays at 1.
    EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
    EXPECT_EQ(probe.destroyed, 1);
    // The weak object outlives its binder and has to be deleted separately.
    AIBinder_Weak_delete(weak);

    EXPECT_EQ(AIBinder_Weak_new(nullptr), nullptr);
    EXPECT_EQ(AIBinder_Weak_promote(nullptr), nullptr);
    AIBinder_Weak_delete(nullptr);
}

// Threads promote, take and drop references while the owner drops the last one: the binder must
// be destroyed exactly once and never come back. Meant for the TSan build as much as any.
TEST_F(BinderTest, ConcurrentPromotionNeverResurrects) {
    // A binder has just one last release to race against, so the test repeats with a fresh binder
    // each round.
    constexpr int kRounds = 50;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        Probe probe;
        AIBinder* binder = AIBinder_new(echoClass(), &probe);
        AIBinder_Weak* weak = AIBinder_Weak_new(binder);
        // Start gate: the workers spin until all of them exist, which brings their promotions
        // close to the owner's release.
        std::atomic<bool> go{false};
        std::atomic<int> promotedAfterDeath{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Capturing the round's locals by reference works because the threads are joined
            // before those locals go out of scope.
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 2000; ++i) {
                    AIBinder* strong = AIBinder_Weak_promote(weak);
                    // Continues instead of leaving the loop, so promotion is also tried many times
                    // after the binder has died.
                    if (strong == nullptr) continue;
                    // A successful promotion holds a strong reference, so destruction must not
                    // have happened by this point.
                    if (probe.destroyed.load() != 0) promotedAfterDeath++;
                    AIBinder_incStrong(strong);
                    // One decrement pairs with the increment, the next with the promotion. If the
                    // owner has already let go, that second one can be the last release, and the
                    // destroy hook then runs on this worker.
                    AIBinder_decStrong(strong);
                    AIBinder_decStrong(strong);
                }
            });
        }
        go = true;
        std::this_thread::yield();
        AIBinder_decStrong(binder);
        // Joined before checking, because a worker may still hold the last reference after the
        // owner's release.
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(probe.destroyed, 1);
        EXPECT_EQ(promotedAfterDeath, 0);
        EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
        AIBinder_Weak_delete(weak);
    }
}

TEST_F(BinderTest, ClassDefinitionNeedsDescriptorAndEveryHook) {
    // Each required argument is left out in turn while the others stay valid, so a null result can
    // be traced to that one argument.
    EXPECT_EQ(AIBinder_Class_define(nullptr, probeCreate, probeDestroy, probeTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", nullptr, probeDestroy, probeTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", probeCreate, nullptr, probeTransact), nullptr);
    EXPECT_EQ(AIBinder_Class_define("d", probeCreate, probeDestroy, nullptr), nullptr);
    EXPECT_STREQ(AIBinder_Class_getDescriptor(echoClass()), "test.Echo");
    EXPECT_EQ(AIBinder_new(nullptr, nullptr), nullptr);
}

TEST_F(BinderTest, AssociateClassOfLocalBinderIsClassIdentity) {
    Probe probe;
    ndk::SpAIBinder binder(AIBinder_new(echoClass(), &probe));
    // The class was fixed by AIBinder_new, so this call only confirms it. The twin is refused
    // below although its descriptor is equal.
    EXPECT_TRUE(AIBinder_associateClass(binder.get(), echoClass()));
    EXPECT_FALSE(AIBinder_associateClass(binder.get(), echoTwinClass()));
    EXPECT_FALSE(AIBinder_associateClass(binder.get(), otherClass()));
    EXPECT_FALSE(AIBinder_associateClass(binder.get(), nullptr));
    EXPECT_FALSE(AIBinder_associateClass(nullptr, echoClass()));
    EXPECT_EQ(AIBinder_getClass(binder.get()), echoClass());
}

TEST_F(BinderTest, AssociateClassOfRemoteBinderAsksTheDescriptor) {
    Probe probe;
    ndk::SpAIBinder target(AIBinder_new(echoClass(), &probe));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(target.get()));
    ASSERT_NE(remote.get(), nullptr);
    EXPECT_TRUE(AIBinder_isRemote(remote.get()));
    // The Probe belongs to the target; the remote has no user data of its own to return.
    EXPECT_EQ(AIBinder_getUserData(remote.get()), nullptr);
    EXPECT_EQ(AIBinder_getClass(remote.get()), nullptr);

    EXPECT_FALSE(AIBinder_associateClass(remote.get(), otherClass()));
    // A refused association leaves the remote without a class, so a later attempt with a matching
    // descriptor can still succeed.
    EXPECT_EQ(AIBinder_getClass(remote.get()), nullptr);
    // The twin matches by descriptor and wins; afterwards only that very class is accepted.
    EXPECT_TRUE(AIBinder_associateClass(remote.get(), echoTwinClass()));
    EXPECT_EQ(AIBinder_getClass(remote.get()), echoTwinClass());
    EXPECT_TRUE(AIBinder_associateClass(remote.get(), echoTwinClass()));
    EXPECT_FALSE(AIBinder_associateClass(remote.get(), echoClass()));
    EXPECT_EQ(probe.transactions, 0) << "the descriptor query is the platform's, not the hook's";
}

TEST_F(BinderTest, LoopbackRemoteKeepsItsTargetAlive) {
    Probe probe;
    AIBinder* target = AIBinder_new(echoClass(), &probe);
    AIBinder* remote = ABinderHost_newLoopbackRemote(target);
    // The second reference is held by the remote. Dropping the test's own therefore destroys
    // nothing, and releasing the remote then releases the target too.
    EXPECT_EQ(AIBinder_debugGetRefCount(target), 2);
    AIBinder_decStrong(target);
    EXPECT_EQ(probe.destroyed, 0);
    AIBinder_decStrong(remote);
    EXPECT_EQ(probe.destroyed, 1);
    EXPECT_EQ(ABinderHost_newLoopbackRemote(nullptr), nullptr);
}

TEST_F(BinderTest, PrepareTransactionNeedsAClassAndWritesTheToken) {
    Probe probe;
    ndk::SpAIBinder binder(AIBinder_new(echoClass(), &probe));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(binder.get()));
    AParcel* in = nullptr;
    // A new remote has no class yet, hence no descriptor to write as the token. The local binder
    // below got its class at creation.
    EXPECT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_INVALID_OPERATION);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(AIBinder_prepareTransaction(nullptr, &in), STATUS_UNEXPECTED_NULL);

    ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
    // No transact call takes this parcel, so the test has to free it.
    ndk::ScopedAParcel request(in);
    // The token is a length word followed by the characters, four to a word. "test.Echo" has 9
    // characters; with the terminator that makes 10 bytes, padded to 12, so the last word holds
    // 'o' and three zeros.
    EXPECT_EQ(wordsOf(in), (std::vector<int32_t>{9, chars('t', 'e', 's', 't'),
                                                  chars('.', 'E', 'c', 'h'),
                                                  chars('o', 0, 0, 0)}));
    EXPECT_EQ(AParcel_getDataPosition(in), 0);
}

// How a request is mangled before it is sent, on a parcel prepared for the binder.
enum class Request { kEcho, kWrongToken, kNullToken, kNoToken, kGarbageToken, kTokenOnly };

void fillRequest(AParcel* in, Request kind) {
    // Resetting removes the token, yet the parcel still counts as prepared for its binder.
    // Otherwise the Ping case, which sends no token, would be refused as an unprepared request.
    auto replaceToken = [in](const std::function<void()>& write) {
        AParcel_reset(in);
        write();
    };
    switch (kind) {
        case Request::kEcho:
            break;
        case Request::kWrongToken:
            replaceToken([in] { AParcel_writeString(in, "test.Other", 10); });
            break;
        case Request::kNullToken:
            // Length -1 with a null pointer writes a null string, which is a different case from
            // having no token at all.
            replaceToken([in] { AParcel_writeString(in, nullptr, -1); });
            break;
        case Request::kNoToken:
            replaceToken([] {});
            break;
        case Request::kGarbageToken:
            // Sits where the string length belongs and claims 1000 characters, though only the two
            // payload words follow.
            replaceToken([in] { AParcel_writeInt32(in, 1000); });
            break;
        case Request::kTokenOnly:
            // Leaves out the payload, so the token check passes and the hook's first read runs out
            // of data.
            return;
    }
    // The echo case gets this back as 42, with the null binder as the word -1.
    AParcel_writeInt32(in, 41);
    AParcel_writeStrongBinder(in, nullptr);
}

// A hookCalls of 0 means the call was answered or refused before the service hook, and 1 means the
// hook ran. In the latter case the expected status can still differ from serviceAnswer if the hook
// fails to read its input.
struct TransactCase {
    const char* name;
    Request request;
    transaction_code_t code;
    binder_flags_t flags;
    binder_status_t serviceAnswer;
    binder_status_t expected;
    int hookCalls;
};
// gtest finds this overload by argument lookup and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const TransactCase& c, std::ostream* os) { *os << c.name; }

// User codes are tried at both ends of their range and just outside it, at 0 and
// LAST_CALL_TRANSACTION + 1. Their token is checked before the hook runs, while ping and the
// interface query succeed without one.
const TransactCase kTransactCases[] = {
        {"Echo", Request::kEcho, FIRST_CALL_TRANSACTION, 0, STATUS_OK, STATUS_OK, 1},
        {"LastUserCode", Request::kEcho, LAST_CALL_TRANSACTION, 0, STATUS_OK, STATUS_OK, 1},
        {"VendorFlag", Request::kEcho, 6, FLAG_PRIVATE_VENDOR, STATUS_OK, STATUS_OK, 1},
        {"Oneway", Request::kEcho, 6, FLAG_ONEWAY, STATUS_OK, STATUS_OK, 1},
        {"UnknownFlag", Request::kEcho, 6, 0x2, STATUS_OK, STATUS_BAD_VALUE, 0},
        {"ServiceFails", Request::kEcho, 6, 0, STATUS_UNKNOWN_TRANSACTION,
         STATUS_UNKNOWN_TRANSACTION, 1},
        {"ServiceCannotRead", Request::kTokenOnly, 6, 0, STATUS_OK, STATUS_NOT_ENOUGH_DATA, 1},
        {"WrongToken", Request::kWrongToken, 6, 0, STATUS_OK, STATUS_BAD_TYPE, 0},
        {"NullToken", Request::kNullToken, 6, 0, STATUS_OK, STATUS_BAD_TYPE, 0},
        {"NoToken", Request::kNoToken, 6, 0, STATUS_OK, STATUS_BAD_TYPE, 0},
        {"GarbageToken", Request::kGarbageToken, 6, 0, STATUS_OK, STATUS_BAD_TYPE, 0},
        {"Ping", Request::kNoToken, kPing, 0, STATUS_OK, STATUS_OK, 0},
        {"Interface", Request::kNoToken, kInterface, 0, STATUS_OK, STATUS_OK, 0},
        {"DumpNeedsADescriptor", Request::kNoToken, kDump, 0, STATUS_OK, STATUS_INVALID_OPERATION,
         0},
        {"CodeZero", Request::kEcho, 0, 0, STATUS_OK, STATUS_UNKNOWN_TRANSACTION, 0},
        {"PastUserCodes", Request::kEcho, LAST_CALL_TRANSACTION + 1, 0, STATUS_OK,
         STATUS_UNKNOWN_TRANSACTION, 0},
};

// Every case runs against the local binder itself and through a loopback remote of it.
class TransactTest : public LeakCheckedTest,
                     public ::testing::WithParamInterface<std::tuple<TransactCase, bool>> {};

TEST_P(TransactTest, StatusReplyAndRequestOwnership) {
    const auto& [c, viaRemote] = GetParam();
    Probe probe;
    probe.answer = c.serviceAnswer;
    ndk::SpAIBinder target(AIBinder_new(echoClass(), &probe));
    ndk::SpAIBinder binder = target;
    if (viaRemote) {
        binder = ndk::SpAIBinder(ABinderHost_newLoopbackRemote(target.get()));
        // Without a class the prepare step below would fail with STATUS_INVALID_OPERATION before
        // the case under test is reached.
        ASSERT_TRUE(AIBinder_associateClass(binder.get(), echoClass()));
    }
    // Baseline taken before the request exists, so a request that transact failed to free would
    // show up as a surplus.
    const int64_t parcels = ABinderHost_liveParcelCount();

    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(binder.get(), &in), STATUS_OK);
    fillRequest(in, c.request);
    // A stale value in the reply slot must be overwritten on every path.
    AParcel* const stale = reinterpret_cast<AParcel*>(&probe);
    // The Probe's address is just a non-null marker that is not a real parcel.
    AParcel* out = stale;
    EXPECT_EQ(AIBinder_transact(binder.get(), c.code, &in, &out, c.flags), c.expected);
    // Has to stop the test on failure: the code below would otherwise wrap the marker as a parcel
    // and delete it.
    ASSERT_NE(out, stale);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(probe.transactions, c.hookCalls);

    // A oneway call succeeds without a reply, and a failed call yields none even if the hook had
    // already written one.
    const bool replyExpected = c.expected == STATUS_OK && (c.flags & FLAG_ONEWAY) == 0;
    ASSERT_EQ(out != nullptr, replyExpected);
    // The request is gone by now, so the reply is the only parcel that may be added to the
    // baseline.
    EXPECT_EQ(ABinderHost_liveParcelCount(), parcels + (replyExpected ? 1 : 0));
    if (c.hookCalls == 1) {
        EXPECT_EQ(probe.lastCode, c.code);
        // The loopback runs in this process, so the hook sees the test's own uid and pid on both
        // paths.
        EXPECT_EQ(probe.callerUid, getuid());
        EXPECT_EQ(probe.callerPid, getpid());
    }
    if (out == nullptr) return;
    ndk::ScopedAParcel reply(out);
    EXPECT_EQ(AParcel_getDataPosition(out), 0);
    if (c.code == kPing) {
        EXPECT_EQ(AParcel_getDataSize(out), 0);
    } else if (c.code == kInterface) {
        std::string descriptor;
        // The length passed in includes the terminator. For "test.Echo" it is 10, so the string is
        // resized to 9 and the terminator lands in the slot std::string keeps behind its
        // characters.
        bool (*allocator)(void*, int32_t, char**) = [](void* data, int32_t length, char** buffer) {
            auto* text = static_cast<std::string*>(data);
            text->resize(static_cast<size_t>(length) - 1);
            *buffer = text->data();
            return true;
        };
        EXPECT_EQ(AParcel_readString(out, &descriptor, allocator), STATUS_OK);
        EXPECT_EQ(descriptor, "test.Echo");
    } else {
        EXPECT_EQ(wordsOf(out), (std::vector<int32_t>{42, -1}));
    }
}

INSTANTIATE_TEST_SUITE_P(
        Codes, TransactTest, ::testing::Combine(::testing::ValuesIn(kTransactCases), ::testing::Bool()),
        [](const auto& info) {
            // Combines the case name with the path, as in "Ping_Remote", which keeps the generated
            // names unique.
            return std::string(std::get<0>(info.param).name) +
                   (std::get<1>(info.param) ? "_Remote" : "_Local");
        });

class TransactMisuseTest : public LeakCheckedTest {
protected:
    // Declared before the binders so that it is destroyed after them; their destroy hooks still
    // write into it. Both binders share it, so a hook call on either one is noticed.
    Probe probe;
    ndk::SpAIBinder binder{AIBinder_new(echoClass(), &probe)};
    ndk::SpAIBinder other{AIBinder_new(echoClass(), &probe)};
};

TEST_F(TransactMisuseTest, RequestIsTakenOnEveryErrorPath) {
    struct Case {
        const char* name;
        // A factory rather than a finished parcel: the request is made inside the loop, after that
        // case's baseline count has been taken.
        std::function<AParcel*()> makeRequest;
        AIBinder* target;
        binder_status_t expected;
    };
    auto preparedFor = [](AIBinder* b) {
        AParcel* in = nullptr;
        AIBinder_prepareTransaction(b, &in);
        return in;
    };
    const Case cases[] = {
            {"PreparedForAnother", [&] { return preparedFor(other.get()); }, binder.get(),
             STATUS_BAD_VALUE},
            {"NotPrepared", [] { return AParcel_create(); }, binder.get(), STATUS_BAD_VALUE},
            {"NullBinder", [&] { return preparedFor(binder.get()); }, nullptr,
             STATUS_UNEXPECTED_NULL},
            {"NullRequest", [] { return nullptr; }, binder.get(), STATUS_UNEXPECTED_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t parcels = ABinderHost_liveParcelCount();
        AParcel* in = c.makeRequest();
        AParcel* out = nullptr;
        EXPECT_EQ(AIBinder_transact(c.target, FIRST_CALL_TRANSACTION, &in, &out, 0), c.expected);
        EXPECT_EQ(in, nullptr);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(ABinderHost_liveParcelCount(), parcels);
    }
    EXPECT_EQ(probe.transactions, 0);
    AParcel* request = preparedFor(binder.get());
    AParcel* out = nullptr;
    // There is no request slot here, so the prepared parcel stays with the test and is used by the
    // next call.
    EXPECT_EQ(AIBinder_transact(binder.get(), FIRST_CALL_TRANSACTION, nullptr, &out, 0),
              STATUS_UNEXPECTED_NULL);
    // A missing reply slot is an error too, but the request is still taken and its pointer
    // cleared.
    EXPECT_EQ(AIBinder_transact(binder.get(), FIRST_CALL_TRANSACTION, &request, nullptr, 0),
              STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(request, nullptr);
}

// Binders inside a transaction cross the loopback with their counts intact.
TEST_F(BinderTest, BinderTravelsThroughLoopbackAndBack) {
    Probe probe;
    Probe carriedProbe;
    ndk::SpAIBinder target(AIBinder_new(echoClass(), &probe));
    ndk::SpAIBinder carried(AIBinder_new(otherClass(), &carriedProbe));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(target.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), echoClass()));

    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), &in), STATUS_OK);
    AParcel_writeInt32(in, 1);
    AParcel_writeStrongBinder(in, carried.get());
    ndk::ScopedAParcel reply;
    ASSERT_EQ(AIBinder_transact(remote.get(), 3, &in, reply.getR(), 0), STATUS_OK);
    // The other reference is the test's own. Those held by the request and by the hook's local
    // variable must be gone once the call returns.
    EXPECT_EQ(AIBinder_debugGetRefCount(carried.get()), 2) << "held by the reply only";

    int32_t value = 0;
    ndk::SpAIBinder returned;
    ASSERT_EQ(AParcel_readInt32(reply.get(), &value), STATUS_OK);
    ASSERT_EQ(AParcel_readStrongBinder(reply.get(), returned.getR()), STATUS_OK);
    EXPECT_EQ(value, 2);
    // Within one process the same binder pointer comes back, not a proxy for it.
    EXPECT_EQ(returned.get(), carried.get());
    // Reading gives the caller a reference of its own while the reply keeps another, so clearing
    // both below brings the count back to 1.
    EXPECT_EQ(AIBinder_debugGetRefCount(carried.get()), 3);
    reply.set(nullptr);
    returned.set(nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(carried.get()), 1);
}

// Several clients associate and call one remote binder at once, as binder threads would.
TEST_F(BinderTest, ConcurrentClientsOfOneRemote) {
    Probe probe;
    ndk::SpAIBinder target(AIBinder_new(echoClass(), &probe));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(target.get()));
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread index is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            // All threads offer the same class, so whichever comes first sets it and the others
            // must be accepted as matching.
            if (!AIBinder_associateClass(remote.get(), echoClass())) failures++;
            for (int i = 0; i < kCalls; ++i) {
                AParcel* in = nullptr;
                ndk::ScopedAParcel reply;
                int32_t answer = 0;
                // The chain stops at the first failing step and counts one failure per call. Since
                // kCalls is below 1000, each thread's values are distinct: thread 2 at i = 5 sends
                // 2005 and expects 2006, so a reply meant for another thread is detected.
                if (AIBinder_prepareTransaction(remote.get(), &in) != STATUS_OK ||
                    AParcel_writeInt32(in, t * 1000 + i) != STATUS_OK ||
                    AParcel_writeStrongBinder(in, target.get()) != STATUS_OK ||
                    AIBinder_transact(remote.get(), 2, &in, reply.getR(), 0) != STATUS_OK ||
                    AParcel_readInt32(reply.get(), &answer) != STATUS_OK ||
                    answer != t * 1000 + i + 1) {
                    failures++;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(probe.transactions, kThreads * kCalls);
    // Every request and reply carried the target as well, so a leaked reference from any of the
    // calls would raise this count.
    EXPECT_EQ(AIBinder_debugGetRefCount(target.get()), 2) << "ours and the loopback's";
}

TEST_F(BinderTest, LivenessPingDumpAndStability) {
    Probe probe;
    ndk::SpAIBinder plain(AIBinder_new(echoClass(), &probe));
    ndk::SpAIBinder dumping(AIBinder_new(dumpingClass(), &probe));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(dumping.get()));
    const char* args[] = {"-a"};

    for (AIBinder* binder : {plain.get(), dumping.get(), remote.get()}) {
        EXPECT_TRUE(AIBinder_isAlive(binder));
        EXPECT_EQ(AIBinder_ping(binder), STATUS_OK);
    }
    EXPECT_FALSE(AIBinder_isRemote(plain.get()));
    EXPECT_EQ(AIBinder_dump(plain.get(), 7, args, 1), STATUS_OK) << "no dump hook: nothing to do";
    EXPECT_EQ(AIBinder_dump(dumping.get(), 7, args, 1), STATUS_OK);
    // Shows that the dump hook really ran; the status alone would not, as the binder without a
    // hook also answers STATUS_OK.
    EXPECT_EQ(probe.lastCode, kDump);
    EXPECT_EQ(AIBinder_dump(dumping.get(), 8, args, 1), STATUS_BAD_VALUE) << "the hook's answer";
    // Descriptor and argument list have to pass through the loopback unchanged for the hook to
    // accept them.
    EXPECT_EQ(AIBinder_dump(remote.get(), 7, args, 1), STATUS_OK);
    EXPECT_EQ(AIBinder_ping(nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_FALSE(AIBinder_isAlive(nullptr));
    EXPECT_FALSE(AIBinder_isRemote(nullptr));

    AIBinder_markVintfStability(plain.get());
    AIBinder_markVintfStability(nullptr);
    // Pings and dumps are handled without entering the transact hook, for local and remote binders
    // alike.
    EXPECT_EQ(probe.transactions, 0);
}

TEST_F(BinderTest, CallingIdentityOutsideATransactionIsOurOwn) {
    // With no transaction in progress on this thread, the calling identity falls back to that of
    // the process.
    EXPECT_EQ(AIBinder_getCallingUid(), getuid());
    EXPECT_EQ(AIBinder_getCallingPid(), getpid());
}

TEST_F(BinderTest, DeathLinksOnlyOnRemoteBinders) {
    Probe probe;
    ndk::SpAIBinder local(AIBinder_new(echoClass(), &probe));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(local.get()));
    // Declared after the remote and so destroyed before it, which means the link made last is
    // still in place when the recipient goes.
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new([](void*) {}));
    ASSERT_NE(recipient.get(), nullptr);
    // Its address serves as the cookie; linking and unlinking must use the same recipient and
    // cookie to refer to the same link.
    int cookie = 0;

    EXPECT_EQ(AIBinder_linkToDeath(local.get(), recipient.get(), &cookie),
              STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_unlinkToDeath(local.get(), recipient.get(), &cookie),
              STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), &cookie), STATUS_OK);
    EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), &cookie), STATUS_OK);
    // The previous call removed the only link, so there is nothing left to find.
    EXPECT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), &cookie),
              STATUS_NAME_NOT_FOUND);
    EXPECT_EQ(AIBinder_linkToDeath(remote.get(), nullptr, &cookie), STATUS_UNEXPECTED_NULL);
    // A recipient may go while still linked.
    EXPECT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), &cookie), STATUS_OK);
    EXPECT_EQ(AIBinder_DeathRecipient_new(nullptr), nullptr);
    AIBinder_DeathRecipient_delete(nullptr);
}

}  // namespace
