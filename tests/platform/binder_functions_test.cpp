// The rest of the binder API: extensions, the interface-token switch, transaction context,
// orderings of binders and weak binders, unlink notifications, the recorded-only settings, and
// descriptors in transactions.
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>
#include <hostbinder/transport.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform_test_util.h"
#include "../open_descriptors.h"

namespace {

// What the transaction hook saw, and what it answers: it echoes an int32 and, when the request
// carries one after it, a descriptor.
struct Seen {
    // The fields are atomic because a request that comes in over a socket may run the hook on
    // another thread than the test's. Apart from the running count in calls, each field keeps only
    // what the latest call stored.
    std::atomic<int> calls{0};
    std::atomic<bool> handling{false};
    std::atomic<int32_t> firstWord{0};
    std::atomic<int32_t> requestSize{0};
    // For a request of kAnswerWithDescriptor: what writing a descriptor into the reply gave.
    std::atomic<binder_status_t> replyDescriptor{STATUS_OK};
};

// The one input that takes the hook's descriptor branch. The other tests send small values such as
// 1, 9 and 41, which stay clear of it.
constexpr int32_t kAnswerWithDescriptor = 100;

// The Seen given to AIBinder_new becomes the binder's user data unchanged. It lives on the test's
// stack, so destroy has nothing to free, and each test declares it before the binders that point
// to it.
void* create(void* args) { return args; }
void destroy(void*) {}

// Answers value + 1, so 41 comes back as 42. The int32 is written before any descriptor, and the
// call helper reads the reply in that same order.
binder_status_t transact(AIBinder* binder, transaction_code_t, const AParcel* in, AParcel* out) {
    auto* seen = static_cast<Seen*>(AIBinder_getUserData(binder));
    seen->calls++;
    seen->handling = AIBinder_isHandlingTransaction();
    // The size of the whole request, interface token included, which is how a test can tell
    // whether a token was sent.
    seen->requestSize = AParcel_getDataSize(in);
    int32_t value = 0;
    binder_status_t status = AParcel_readInt32(in, &value);
    if (status != STATUS_OK) return status;
    seen->firstWord = value;
    if ((status = AParcel_writeInt32(out, value + 1)) != STATUS_OK) return status;
    if (value == kAnswerWithDescriptor) {
        // The write's status is recorded and not returned: a reply that refuses descriptors must
        // still succeed as a transaction, so that the caller gets its int32 and the test can look
        // at the refusal.
        seen->replyDescriptor = AParcel_writeParcelFileDescriptor(out, STDIN_FILENO);
        return STATUS_OK;
    }
    // Bytes left after the int32 mean that the sender added a descriptor. A request of the int32
    // alone is already at its end here and is answered without one.
    if (AParcel_getDataPosition(in) < AParcel_getDataSize(in)) {
        int fd = -1;
        if ((status = AParcel_readParcelFileDescriptor(in, &fd)) != STATUS_OK) return status;
        // Writing does not take over fd. The descriptor read from the request belongs to this
        // function and is closed whether or not the write succeeded.
        status = AParcel_writeParcelFileDescriptor(out, fd);
        close(fd);
    }
    return status;
}

// Defined once, on first use. Every binder and every associateClass call must share this one
// pointer, since a class is told apart by its identity and not only by its descriptor.
const AIBinder_Class* tokenClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define("test.Token", create, destroy, transact);
    return clazz;
}
const AIBinder_Class* tokenlessClass() {
    // The lambda runs once, so the token header is switched off before any binder of this class
    // can exist or prepare a request.
    static AIBinder_Class* clazz = [] {
        AIBinder_Class* c = AIBinder_Class_define("test.Tokenless", create, destroy, transact);
        AIBinder_Class_disableInterfaceTokenHeader(c);
        const char* names[] = {"first", nullptr};
        AIBinder_Class_setTransactionCodeToFunctionNameMap(c, names, 2);
        return c;
    }();
    return clazz;
}

using quenvar_test::openDescriptors;

class BinderFunctionsTest : public LeakCheckedTest {
protected:
    // Sends value (and fd, if any) with code 1; returns the transaction status, the answer and
    // the descriptor that came back.
    binder_status_t call(AIBinder* binder, int32_t value, int fd, int32_t* answer,
                         int* returnedFd) {
        AParcel* in = nullptr;
        binder_status_t status = AIBinder_prepareTransaction(binder, &in);
        if (status != STATUS_OK) return status;
        AParcel_writeInt32(in, value);
        if (fd >= 0 && (status = AParcel_writeParcelFileDescriptor(in, fd)) != STATUS_OK) {
            // The request is still ours until AIBinder_transact, which takes it over whatever the
            // outcome. This early return is therefore the only path that has to delete it.
            AParcel_delete(in);
            return status;
        }
        ndk::ScopedAParcel reply;
        status = AIBinder_transact(binder, FIRST_CALL_TRANSACTION, &in, reply.getR(), 0);
        if (status != STATUS_OK) return status;
        if ((status = AParcel_readInt32(reply.get(), answer)) != STATUS_OK) return status;
        // Pass a null returnedFd when no descriptor is expected back: the reply then ends after
        // the int32, and reading further would fail the call. A descriptor that is returned
        // belongs to the caller.
        if (returnedFd != nullptr) status = AParcel_readParcelFileDescriptor(reply.get(), returnedFd);
        return status;
    }
};

TEST_F(BinderFunctionsTest, ExtensionsAttachToLocalBindersAndAreAskedOfRemoteOnes) {
    Seen seen;
    Seen extSeen;
    ndk::SpAIBinder local(AIBinder_new(tokenClass(), &seen));
    ndk::SpAIBinder ext(AIBinder_new(tokenClass(), &extSeen));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(local.get()));

    ndk::SpAIBinder got;
    // Having no extension is not an error: the status is OK and the result is null.
    ASSERT_EQ(AIBinder_getExtension(remote.get(), got.getR()), STATUS_OK);
    EXPECT_EQ(got.get(), nullptr) << "none attached yet";

    ASSERT_EQ(AIBinder_setExtension(local.get(), ext.get()), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(ext.get()), 2) << "the binder holds its extension";
    ASSERT_EQ(AIBinder_getExtension(local.get(), got.getR()), STATUS_OK);
    EXPECT_EQ(got.get(), ext.get());
    // Drops the reference before got is filled again. getR hands out the raw slot, so a binder
    // still in it would be overwritten without being released, and the counts below would be off.
    got.set(nullptr);
    ASSERT_EQ(AIBinder_getExtension(remote.get(), got.getR()), STATUS_OK);
    EXPECT_EQ(got.get(), ext.get());
    got.set(nullptr);

    // Replacing drops the old one's reference; a remote binder takes none.
    ndk::SpAIBinder other(AIBinder_new(tokenClass(), &extSeen));
    ASSERT_EQ(AIBinder_setExtension(local.get(), other.get()), STATUS_OK);
    // Only the test's own ext is left; the reference that local held went when other took its
    // place.
    EXPECT_EQ(AIBinder_debugGetRefCount(ext.get()), 1);
    EXPECT_EQ(AIBinder_setExtension(remote.get(), ext.get()), STATUS_INVALID_OPERATION);
    EXPECT_EQ(AIBinder_setExtension(local.get(), nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AIBinder_getExtension(nullptr, got.getR()), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(seen.calls, 0) << "the extension query is the platform's, not the class's";
}

TEST_F(BinderFunctionsTest, TokenlessClassPutsNoTokenOnTheWire) {
    Seen withToken;
    Seen without;
    ndk::SpAIBinder tokenBinder(AIBinder_new(tokenClass(), &withToken));
    ndk::SpAIBinder tokenless(AIBinder_new(tokenlessClass(), &without));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(tokenless.get()));
    // The remote needs its class before a request is prepared, because the class decides whether a
    // token is written.
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), tokenlessClass()));

    for (AIBinder* binder : {tokenless.get(), remote.get()}) {
        int32_t answer = 0;
        ASSERT_EQ(call(binder, 41, -1, &answer, nullptr), STATUS_OK);
        EXPECT_EQ(answer, 42);
        EXPECT_EQ(without.requestSize, 4) << "the int32 alone";
    }
    int32_t answer = 0;
    ASSERT_EQ(call(tokenBinder.get(), 41, -1, &answer, nullptr), STATUS_OK);
    // The token for "test.Token" takes 16 bytes, as the next test checks, so this request is 20
    // bytes long against 4 without a token.
    EXPECT_GT(withToken.requestSize, 4) << "token, then the int32";
}

// The token check compares length, bytes and terminator, never the padding after them; each
// request here is a prepared one whose token has one word rewritten before it is sent.
TEST_F(BinderFunctionsTest, TokenCheckAcceptsTheDescriptorAloneWhateverItsPadding) {
    // "test.Token": length word 10, then the words "test", ".Tok", "en\0" and one padding byte.
    auto word = [](const char (&bytes)[5]) {
        // Takes the four bytes as they lie in memory, so that writing the result as an int32 puts
        // the same bytes back into the parcel. The fifth char of the literal is its own terminator
        // and is left out.
        int32_t value = 0;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    };
    struct Case {
        const char* what;
        // Byte offset of the word to replace: 0 is the length, 4 to 15 the text with its
        // terminator and padding. For example, 12 is the word that holds "en".
        int32_t at;
        int32_t value;
        binder_status_t expected;
    };
    const Case cases[] = {
            {"as prepared", 12, word("en\0\0"), STATUS_OK},
            {"padding not zero", 12, word("en\0\x7f"), STATUS_OK},
            {"last letter differs", 12, word("eN\0\0"), STATUS_BAD_TYPE},
            {"terminator missing", 12, word("en\x01\0"), STATUS_BAD_TYPE},
            {"first letter differs", 4, word("Test"), STATUS_BAD_TYPE},
            {"length one shorter", 0, 9, STATUS_BAD_TYPE},
            {"length one longer", 0, 11, STATUS_BAD_TYPE},
            {"null", 0, -1, STATUS_BAD_TYPE},
    };
    Seen seen;
    ndk::SpAIBinder local(AIBinder_new(tokenClass(), &seen));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AParcel* in = nullptr;
        ASSERT_EQ(AIBinder_prepareTransaction(local.get(), &in), STATUS_OK);
        // Pins the layout that the offsets rely on: 4 bytes of length, then 10 letters, a
        // terminator and one padding byte.
        ASSERT_EQ(AParcel_getDataSize(in), 16);
        ASSERT_EQ(AParcel_writeInt32(in, 7), STATUS_OK);
        // The payload was written first, at offset 16. Going back now overwrites one token word in
        // place and leaves both the payload and the total size as they were.
        ASSERT_EQ(AParcel_setDataPosition(in, c.at), STATUS_OK);
        ASSERT_EQ(AParcel_writeInt32(in, c.value), STATUS_OK);
        const int before = seen.calls;
        ndk::ScopedAParcel reply;
        EXPECT_EQ(AIBinder_transact(local.get(), FIRST_CALL_TRANSACTION, &in, reply.getR(), 0),
                  c.expected);
        // The count runs on over all cases, so only the difference tells about this one. A refused
        // token must not reach the hook at all.
        EXPECT_EQ(seen.calls - before, c.expected == STATUS_OK ? 1 : 0);
        if (c.expected == STATUS_OK) {
            EXPECT_EQ(seen.firstWord, 7) << "read after the token";
        }
    }
}

TEST_F(BinderFunctionsTest, HandlingTransactionOnlyForCallsFromAnotherBinder) {
    Seen seen;
    ndk::SpAIBinder local(AIBinder_new(tokenClass(), &seen));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(local.get()));
    ASSERT_TRUE(AIBinder_associateClass(remote.get(), tokenClass()));
    EXPECT_FALSE(AIBinder_isHandlingTransaction());
    int32_t answer = 0;
    ASSERT_EQ(call(local.get(), 1, -1, &answer, nullptr), STATUS_OK);
    EXPECT_FALSE(seen.handling) << "a direct in-process call, as on a device";
    ASSERT_EQ(call(remote.get(), 1, -1, &answer, nullptr), STATUS_OK);
    EXPECT_TRUE(seen.handling);
    // The mark is gone again once the loopback call has returned to this thread.
    EXPECT_FALSE(AIBinder_isHandlingTransaction());
    EXPECT_EQ(AIBinder_getCallingSid(), nullptr);

    // Recorded only; none of them changes a call.
    AIBinder_setRequestingSid(local.get(), true);
    AIBinder_setMinSchedulerPolicy(local.get(), 0, 0);
    AIBinder_setInheritRt(local.get(), true);
    AIBinder_markVendorStability(local.get());
    AIBinder_forceDowngradeToLocalStability(local.get());
    // A null binder must be tolerated here; the test passes by getting beyond these two calls.
    AIBinder_setRequestingSid(nullptr, true);
    AIBinder_markVendorStability(nullptr);
    ASSERT_EQ(call(remote.get(), 5, -1, &answer, nullptr), STATUS_OK);
    EXPECT_EQ(answer, 6);
}

TEST_F(BinderFunctionsTest, OrderingsOfBindersAndWeakBinders) {
    Seen seen;
    ndk::SpAIBinder a(AIBinder_new(tokenClass(), &seen));
    ndk::SpAIBinder b(AIBinder_new(tokenClass(), &seen));
    // Which of the two comes first is not predictable, so the test asks only that exactly one
    // direction holds.
    EXPECT_NE(AIBinder_lt(a.get(), b.get()), AIBinder_lt(b.get(), a.get()));
    EXPECT_FALSE(AIBinder_lt(a.get(), a.get()));

    ndk::ScopedAIBinder_Weak weakA(AIBinder_Weak_new(a.get()));
    ndk::ScopedAIBinder_Weak cloneA(AIBinder_Weak_clone(weakA.get()));
    ndk::ScopedAIBinder_Weak weakB(AIBinder_Weak_new(b.get()));
    ASSERT_NE(cloneA.get(), nullptr);
    // The promoted reference is a temporary that ends with this statement, so it does not keep the
    // binder alive for the check after a is released.
    EXPECT_EQ(cloneA.promote().get(), a.get());
    // Neither is less than the other, which makes two weak binders to the same binder equal in
    // this ordering.
    EXPECT_FALSE(AIBinder_Weak_lt(weakA.get(), cloneA.get()));
    EXPECT_FALSE(AIBinder_Weak_lt(cloneA.get(), weakA.get()));
    const bool aFirst = AIBinder_Weak_lt(weakA.get(), weakB.get());
    EXPECT_NE(aFirst, AIBinder_Weak_lt(weakB.get(), weakA.get()));
    // The order stays put once the binder is gone.
    a.set(nullptr);
    EXPECT_EQ(cloneA.promote().get(), nullptr);
    EXPECT_EQ(AIBinder_Weak_lt(weakA.get(), weakB.get()), aFirst);
    EXPECT_EQ(AIBinder_Weak_clone(nullptr), nullptr);
}

TEST_F(BinderFunctionsTest, UnlinkedIsHeardOnUnlinkAndWhenTheBinderEnds) {
    // Static because the callback below becomes a plain function pointer and cannot capture a
    // local. It is cleared first, since a repeated run in the same process would find the old
    // entries.
    static std::vector<int> unlinked;
    unlinked.clear();
    Seen seen;
    ndk::SpAIBinder local(AIBinder_new(tokenClass(), &seen));
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(local.get()));
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new([](void*) {}));
    AIBinder_DeathRecipient_setOnUnlinked(recipient.get(), [](void* cookie) {
        unlinked.push_back(*static_cast<int*>(cookie));
    });
    // The cookies are the addresses of these two variables, so both must live until their links
    // have ended. The remote is released below while they are still in scope.
    int one = 1;
    int two = 2;
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), &one), STATUS_OK);
    ASSERT_EQ(AIBinder_linkToDeath(remote.get(), recipient.get(), &two), STATUS_OK);
    // The same recipient is linked twice and the cookie picks the link, so only the 1 is reported
    // now.
    ASSERT_EQ(AIBinder_unlinkToDeath(remote.get(), recipient.get(), &one), STATUS_OK);
    EXPECT_EQ(unlinked, (std::vector<int>{1}));
    // This drops the last reference to the remote, which ends the link still in place and reports
    // the 2.
    remote.set(nullptr);
    EXPECT_EQ(unlinked, (std::vector<int>{1, 2}));
}

// A binder inside an appended range joins the destination's table with a reference of its own.
TEST_F(BinderFunctionsTest, AppendFromCarriesBindersWithTheirReferences) {
    Seen seen;
    ndk::SpAIBinder binder(AIBinder_new(tokenClass(), &seen));
    ndk::ScopedAParcel from(AParcel_create());
    ndk::ScopedAParcel to(AParcel_create());
    ASSERT_EQ(AParcel_writeInt32(from.get(), 5), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(from.get(), binder.get()), STATUS_OK);
    ASSERT_EQ(AParcel_writeStrongBinder(to.get(), binder.get()), STATUS_OK);
    // One reference is the test's own and each of the two parcels holds one.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 3);

    // The 8 bytes are the int32 5 and the binder's index, 4 bytes each. In the source that index
    // is 0, a place already taken in the destination's table.
    ASSERT_EQ(AParcel_appendFrom(from.get(), to.get(), 0, 8), STATUS_OK);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 4);
    EXPECT_EQ(wordsOf(to.get()), (std::vector<int32_t>{0, 5, 1})) << "index rewritten to 1";
    // With the source parcel gone, the read below works only if the destination holds a reference
    // itself.
    from.set(nullptr);
    // Skips the destination's own binder at 0 and the 5 at 4, to reach the appended one.
    AParcel_setDataPosition(to.get(), 8);
    ndk::SpAIBinder read;
    ASSERT_EQ(AParcel_readStrongBinder(to.get(), read.getR()), STATUS_OK);
    EXPECT_EQ(read.get(), binder.get());
    read.set(nullptr);
    to.set(nullptr);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
}

// Descriptors both ways through a remote binder: the service receives its own duplicate and
// answers with one; every end is closed afterwards.
TEST_F(BinderFunctionsTest, DescriptorsTravelBothWaysThroughARemote) {
    // Taken before anything is opened. The inner block ends every binder and parcel before the
    // count is compared again.
    const int baseline = openDescriptors();
    {
        Seen seen;
        ndk::SpAIBinder local(AIBinder_new(tokenClass(), &seen));
        ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(local.get()));
        ASSERT_TRUE(AIBinder_associateClass(remote.get(), tokenClass()));
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        int32_t answer = 0;
        int returned = -1;
        ASSERT_EQ(call(remote.get(), 9, ends[1], &answer, &returned), STATUS_OK);
        EXPECT_EQ(answer, 10);
        ASSERT_GE(returned, 0);
        EXPECT_NE(returned, ends[1]);
        close(returned);
        ASSERT_EQ(call(remote.get(), kAnswerWithDescriptor, -1, &answer, &returned), STATUS_OK);
        EXPECT_EQ(seen.replyDescriptor, STATUS_OK);
        close(returned);
        // The earlier descriptor is closed and its number may be reused, so the stale value is
        // cleared before the next call.
        returned = -1;
        ASSERT_EQ(call(remote.get(), 9, ends[1], &answer, &returned), STATUS_OK);
        // A byte written to the returned descriptor comes out of the original pipe's read end,
        // which shows that it is the same pipe after two duplications. Writing first keeps the
        // read from blocking.
        ASSERT_EQ(write(returned, "r", 1), 1);
        char c = 0;
        ASSERT_EQ(read(ends[0], &c, 1), 1);
        EXPECT_EQ(c, 'r');
        close(returned);
        close(ends[0]);
        close(ends[1]);
    }
    EXPECT_TRUE(quenvar_test::descriptorsBackTo(baseline))
            << openDescriptors() - baseline << " descriptors leaked";
}

// A remote binder whose transport does not carry descriptors gets requests that refuse them,
// instead of requests that would lose them on the way.
TEST_F(BinderFunctionsTest, RequestsThatCannotCarryDescriptorsRefuseThem) {
    const int baseline = openDescriptors();
    {
        Seen seen;
        ndk::SpAIBinder local(AIBinder_new(tokenClass(), &seen));
        // The process id keeps test processes that run at the same time in one directory from
        // using the same socket.
        std::string path = "fds-" + std::to_string(getpid()) + ".sock";
        ABinderHost_Server* server = nullptr;
        ASSERT_EQ(ABinderHost_serve(path.c_str(), local.get(), nullptr, &server), STATUS_OK);
        {
            ndk::SpAIBinder remote;
            ASSERT_EQ(ABinderHost_connect(path.c_str(), remote.getR()), STATUS_OK);
            ASSERT_TRUE(AIBinder_associateClass(remote.get(), tokenClass()));
            ndk::ScopedAParcel in;
            ASSERT_EQ(AIBinder_prepareTransaction(remote.get(), in.getR()), STATUS_OK);
            // Either kind of transport passes: the refusal is checked only where the request says
            // that it takes no descriptors.
            if (!AParcel_getAllowFds(in.get())) {
                EXPECT_EQ(AParcel_writeParcelFileDescriptor(in.get(), STDIN_FILENO),
                          STATUS_FDS_NOT_ALLOWED);
                EXPECT_EQ(AParcel_writeParcelFileDescriptor(in.get(), -1), STATUS_OK)
                        << "a null descriptor is no descriptor";
            }
            ndk::ScopedAParcel localIn;
            ASSERT_EQ(AIBinder_prepareTransaction(local.get(), localIn.getR()), STATUS_OK);
            EXPECT_TRUE(AParcel_getAllowFds(localIn.get()));

            // The service's reply to that caller refuses descriptors the same way, and takes
            // them where the way back carries them.
            int32_t answer = 0;
            // The descriptor is not asked for, because the reply may hold the int32 alone. The
            // call has to succeed in both cases, with 101 as its answer.
            ASSERT_EQ(call(remote.get(), kAnswerWithDescriptor, -1, &answer, nullptr), STATUS_OK);
            EXPECT_EQ(answer, kAnswerWithDescriptor + 1);
            EXPECT_EQ(seen.replyDescriptor,
                      AParcel_getAllowFds(in.get()) ? STATUS_OK : STATUS_FDS_NOT_ALLOWED);
        }
        // The inner block has released the remote and its parcels by now, so the client side lets
        // go before the server is shut down.
        ABinderHost_Server_shutdown(server);
    }
    // Polls for up to five seconds, since the session's threads may close their ends a little
    // after the shutdown.
    EXPECT_TRUE(quenvar_test::descriptorsBackTo(baseline))
            << openDescriptors() - baseline << " descriptors leaked";
}

}  // namespace
