// The client proxy against a far end whose every answer the test writes: what each operation
// sends, how it reads each kind of answer, and the version and hash caches.
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_display.h"
#include "scripted_peer.h"

// Room left for the inputs in every request the proxy prepares; -1: no limit. This binary stands
// in front of the platform's preparation to set it, so that the proxy's own writes can fail.
namespace {
std::atomic<int32_t> requestRoom{-1};
}  // namespace

extern "C" binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in) {
    using Prepare = binder_status_t (*)(AIBinder*, AParcel**);
    static const Prepare platformPrepare =
            reinterpret_cast<Prepare>(dlsym(RTLD_NEXT, "AIBinder_prepareTransaction"));
    if (platformPrepare == nullptr) return STATUS_UNKNOWN_ERROR;
    binder_status_t status = platformPrepare(binder, in);
    const int32_t room = requestRoom.load();
    if (status == STATUS_OK && room >= 0) {
        ABinderHost_setParcelWriteLimit(*in, AParcel_getDataSize(*in) + room);
    }
    return status;
}

namespace {

using namespace quenvar_test;
using display::BpDisplay;
using ndk::ScopedAStatus;

// A transaction as "code: request words", so that a whole list compares and prints at once.
std::vector<std::string> sent(const ScriptedPeer& peer) {
    std::vector<std::string> out;
    for (const Transaction& transaction : peer.transactions()) {
        out.push_back(std::to_string(transaction.code) + ": " + transaction.request);
    }
    return out;
}

std::vector<std::string> oneTransaction(const OperationCase& operation) {
    return {std::to_string(operation.code) + ": " + operation.request};
}

class ProxyTest : public ::testing::Test {
protected:
    // Every call below runs with its own expectations; the parcels and statuses of a call must
    // all be gone when it returns.
    void TearDown() override {
        proxy.reset();
        EXPECT_EQ(ABinderHost_liveParcelCount(), parcels);
        EXPECT_EQ(ABinderHost_liveStatusCount(), statuses);
    }

    const int64_t parcels = ABinderHost_liveParcelCount();
    const int64_t statuses = ABinderHost_liveStatusCount();
    ScriptedPeer peer;
    std::shared_ptr<BpDisplay> proxy = peer.newProxy();
};

// Each failure of the transport comes back as it is, after exactly one transaction that carries
// the operation's own code and inputs; the caller's result place is never written.
TEST_F(ProxyTest, TransportFailuresComeBackUnchanged) {
    for (binder_status_t code : {STATUS_DEAD_OBJECT, STATUS_FAILED_TRANSACTION, STATUS_BAD_VALUE,
                                 STATUS_NO_MEMORY, STATUS_PERMISSION_DENIED, STATUS_BAD_TYPE}) {
        peer.answer(transactionFails(code));
        for (const OperationCase& operation : everyOperation()) {
            SCOPED_TRACE(std::to_string(code) + ", " + operation.name);
            peer.forgetTransactions();
            Outcome outcome = operation.call(*proxy);
            EXPECT_EQ(describe(outcome.status), describe(ScopedAStatus::fromStatus(code)));
            EXPECT_EQ(outcome.result, operation.untouchedResult);
            EXPECT_EQ(sent(peer), oneTransaction(operation));
        }
    }
}

TEST_F(ProxyTest, RepliesWithoutAUsableResultLeaveTheResultPlace) {
    const Header refused{EX_SERVICE_SPECIFIC, 5, "refused"};
    const Header illegal{EX_ILLEGAL_STATE, 0, "off"};
    struct Row {
        const char* what;
        Script script;
        std::string status;
        bool recordResultsOnly = false;
    };
    const std::vector<Row> rows = {
            // A result after an error header must not be read: 99 would fit every int32 result.
            {"service-specific error", replies(items(refused, 99)), describe(statusOf(refused))},
            {"exception", replies(items(illegal, 99)), describe(statusOf(illegal))},
            {"empty reply", replies(items()),
             describe(ScopedAStatus::fromStatus(STATUS_NOT_ENOUGH_DATA))},
            {"OK and no result", replies(items(kOkHeader)),
             describe(ScopedAStatus::fromStatus(STATUS_NOT_ENOUGH_DATA))},
            {"OK and the null marker", replies(items(kOkHeader, 0)),
             describe(ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL)), true},
    };
    for (const Row& row : rows) {
        peer.answer(row.script);
        for (const OperationCase& operation : everyOperation()) {
            if (row.recordResultsOnly && !operation.recordResult) continue;
            SCOPED_TRACE(std::string(row.what) + ", " + operation.name);
            peer.forgetTransactions();
            Outcome outcome = operation.call(*proxy);
            EXPECT_EQ(describe(outcome.status), row.status);
            EXPECT_EQ(outcome.result, operation.untouchedResult);
            // Also for the version and hash: none of these answers may fill a cache.
            EXPECT_EQ(sent(peer), oneTransaction(operation));
        }
    }
}

// A binder whose class the platform does not know yet cannot take a request: the call fails
// before anything is sent.
TEST_F(ProxyTest, AFailedPreparationSendsNothing) {
    ndk::SpAIBinder unassociated(ABinderHost_newLoopbackRemote(peer.binder().get()));
    auto unprepared = ndk::SharedRefBase::make<BpDisplay>(unassociated);
    for (const OperationCase& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
        Outcome outcome = operation.call(*unprepared);
        EXPECT_EQ(describe(outcome.status),
                  describe(ScopedAStatus::fromStatus(STATUS_INVALID_OPERATION)));
        EXPECT_EQ(outcome.result, operation.untouchedResult);
    }
    EXPECT_EQ(sent(peer), std::vector<std::string>{});
}

// Every input write is checked: whichever of them fails, the call ends with its code and sends
// nothing, not even a shortened request.
TEST_F(ProxyTest, ARequestThatCannotBeWrittenWholeIsNotSent) {
    for (const OperationCase& operation : everyOperation()) {
        // Four bytes per word of the request.
        const int32_t inputBytes =
                operation.request.empty()
                        ? 0
                        : static_cast<int32_t>((operation.request.size() + 1) / 9 * 4);
        for (int32_t room = 0; room < inputBytes; room += 4) {
            SCOPED_TRACE(operation.name + ", room for " + std::to_string(room) + " bytes");
            requestRoom = room;
            Outcome outcome = operation.call(*proxy);
            requestRoom = -1;
            EXPECT_EQ(describe(outcome.status),
                      describe(ScopedAStatus::fromStatus(STATUS_NO_MEMORY)));
            EXPECT_EQ(outcome.result, operation.untouchedResult);
        }
    }
    EXPECT_EQ(sent(peer), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// The version and hash caches.

struct CacheRow {
    const char* what;
    Script script;
    std::string status;  // of both calls
    std::string result;  // after both calls
    bool cached;         // the second call is answered without a transaction
};

class CacheTest : public ProxyTest {
protected:
    void check(const OperationCase& meta, const std::vector<CacheRow>& rows) {
        for (const CacheRow& row : rows) {
            SCOPED_TRACE(std::string(meta.name) + ", " + row.what);
            peer.answer(meta.code, row.script);
            peer.forgetTransactions();
            auto fresh = peer.newProxy();
            for (int call = 0; call < 2; ++call) {
                Outcome outcome = meta.call(*fresh);
                EXPECT_EQ(describe(outcome.status), row.status);
                EXPECT_EQ(outcome.result, row.result);
            }
            EXPECT_EQ(peer.transactionCount(), row.cached ? 1u : 2u);
            if (!row.cached) continue;

            // The cached answer outlives the service, and belongs to this proxy alone.
            peer.answer(meta.code, transactionFails(STATUS_DEAD_OBJECT));
            Outcome later = meta.call(*fresh);
            EXPECT_EQ(describe(later.status), describe(ScopedAStatus::ok()));
            EXPECT_EQ(later.result, row.result);
            EXPECT_EQ(peer.transactionCount(), 1u);
            Outcome other = meta.call(*peer.newProxy());
            EXPECT_EQ(describe(other.status),
                      describe(ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT)));
            EXPECT_EQ(peer.transactionCount(), 2u);
        }
    }

    const std::string ok = describe(ScopedAStatus::ok());
    const Header refused{EX_SERVICE_SPECIFIC, 3, "later"};
};

TEST_F(CacheTest, VersionIsAskedOncePerProxy) {
    const OperationCase& version = everyOperation()[18];
    ASSERT_EQ(version.name, "getInterfaceVersion");
    check(version,
          {
                  {"service answers 7", repliesOk(7), ok, "7", true},
                  // Only the proxy's own sentinel is never kept; any other number is.
                  {"service answers 0", repliesOk(0), ok, "0", true},
                  {"service answers the sentinel", repliesOk(-1), ok, "-1", false},
                  {"service error", repliesStatus(refused), describe(statusOf(refused)), "-7",
                   false},
                  {"transport failure", transactionFails(STATUS_DEAD_OBJECT),
                   describe(ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT)), "-7", false},
                  {"no result", replies(items(kOkHeader)),
                   describe(ScopedAStatus::fromStatus(STATUS_NOT_ENOUGH_DATA)), "-7", false},
          });
}

TEST_F(CacheTest, HashIsAskedOncePerProxy) {
    const OperationCase& hash = everyOperation()[19];
    ASSERT_EQ(hash.name, "getInterfaceHash");
    check(hash,
          {
                  {"service answers a hash", repliesOk(std::string("0a1b2c")), ok, "\"0a1b2c\"",
                   true},
                  {"service answers an empty hash", repliesOk(std::string()), ok, "\"\"", true},
                  {"service answers the sentinel", repliesOk(std::string("-1")), ok, "\"-1\"",
                   false},
                  {"service error", repliesStatus(refused), describe(statusOf(refused)),
                   "\"untouched\"", false},
                  {"transport failure", transactionFails(STATUS_DEAD_OBJECT),
                   describe(ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT)), "\"untouched\"",
                   false},
          });
}

// ---------------------------------------------------------------------------------------------
// What the proxy does without a transaction.

TEST_F(ProxyTest, ShellCommandsStayLocalAndDumpsGoToTheBinder) {
    EXPECT_EQ(proxy->handleShellCommand(0, 1, 2, nullptr, 0), STATUS_OK);
    EXPECT_EQ(peer.transactionCount(), 0u);

    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    service->answerDump(-1234);
    ndk::SpAIBinder remote(ABinderHost_newLoopbackRemote(service->asBinder().get()));
    auto remoteProxy = ndk::SharedRefBase::make<BpDisplay>(remote);
    const char* args[] = {"--brief", "panel"};
    EXPECT_EQ(remoteProxy->dump(5, args, 2), -1234);
    EXPECT_EQ(service->calls(), (std::vector<Call>{{"dump", "5, --brief, panel"}}));
    EXPECT_TRUE(remoteProxy->isRemote());
    EXPECT_FALSE(proxy->isRemote());
}

}  // namespace
