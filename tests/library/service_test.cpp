// The service side: every operation end to end through a proxy on the service's own binder, the
// dispatcher driven with hand-written requests, and what the service base answers by itself.
#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <cstring>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_display.h"
#include "scripted_peer.h"

// The platform hands the transaction hook only the codes of its user range, and always with a
// binder. To see what the hook itself does with any other call, this binary stands in front of
// the platform's class definition, which the library makes while it is loaded, and keeps the
// hook of the display interface's class. Constant-initialised: it is set before this binary's
// own initialisers run.
namespace {
AIBinder_Class_onTransact displayHook = nullptr;
}  // namespace

extern "C" AIBinder_Class* AIBinder_Class_define(const char* descriptor,
                                                 AIBinder_Class_onCreate onCreate,
                                                 AIBinder_Class_onDestroy onDestroy,
                                                 AIBinder_Class_onTransact onTransact) {
    using Define = AIBinder_Class* (*)(const char*, AIBinder_Class_onCreate,
                                       AIBinder_Class_onDestroy, AIBinder_Class_onTransact);
    static const Define platformDefine =
            reinterpret_cast<Define>(dlsym(RTLD_NEXT, "AIBinder_Class_define"));
    if (displayHook == nullptr && descriptor != nullptr &&
        std::strcmp(descriptor, "vendor.zarvo.hardware.quenvar.IDisplay") == 0) {
        displayHook = onTransact;
    }
    return platformDefine == nullptr ? nullptr
                                     : platformDefine(descriptor, onCreate, onDestroy, onTransact);
}

namespace {

using namespace quenvar_test;
using display::BpDisplay;
using display::DisplayOutInfo;
using ndk::ScopedAStatus;

class ServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeDisplay> service = ndk::SharedRefBase::make<FakeDisplay>();
    ndk::SpAIBinder binder = service->asBinder();
    std::shared_ptr<BpDisplay> proxy = ndk::SharedRefBase::make<BpDisplay>(binder);
};

// ---------------------------------------------------------------------------------------------
// End to end: proxy, platform, dispatcher and service in one process.

TEST_F(ServiceTest, EveryOperationCarriesItsOwnInputsAndResult) {
    for (const OperationCase& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
        service->reset();
        Outcome outcome = operation.call(*proxy);
        EXPECT_EQ(describe(outcome.status), describe(ScopedAStatus::ok()));
        EXPECT_EQ(outcome.result, operation.serviceResult);
        std::vector<Call> expected;
        if (!operation.isMeta) expected.push_back(Call{operation.name, operation.inputs});
        EXPECT_EQ(service->calls(), expected);
    }
}

TEST_F(ServiceTest, AFailedOperationReachesTheCallerAndLeavesItsResultPlace) {
    struct Failure {
        const char* what;
        std::function<ScopedAStatus()> status;
        std::string seenByCaller;
    };
    const std::vector<Failure> failures = {
            {"service-specific error",
             [] { return ScopedAStatus::fromServiceSpecificErrorWithMessage(5, "refused"); },
             describe(ScopedAStatus::fromServiceSpecificErrorWithMessage(5, "refused"))},
            {"exception",
             [] { return ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "off"); },
             describe(ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, "off"))},
            // A transport code cannot travel in a header: the transaction itself fails with it.
            {"transport code", [] { return ScopedAStatus::fromStatus(STATUS_BAD_VALUE); },
             describe(ScopedAStatus::fromStatus(STATUS_BAD_VALUE))},
            // An exception may not cross the platform's C callback: it fails the transaction.
            {"std::bad_alloc thrown", []() -> ScopedAStatus { throw std::bad_alloc(); },
             describe(ScopedAStatus::fromStatus(STATUS_NO_MEMORY))},
            {"another exception thrown",
             []() -> ScopedAStatus { throw std::runtime_error("service bug"); },
             describe(ScopedAStatus::fromStatus(STATUS_UNKNOWN_ERROR))},
    };
    for (const Failure& failure : failures) {
        for (const OperationCase& operation : serviceOperations()) {
            SCOPED_TRACE(std::string(failure.what) + ", " + operation.name);
            service->reset();
            // The service sets its result too; none of it may reach the caller.
            service->answerEveryOperation(failWith(failure.status));
            Outcome outcome = operation.call(*proxy);
            EXPECT_EQ(describe(outcome.status), failure.seenByCaller);
            EXPECT_EQ(outcome.result, operation.untouchedResult);
            EXPECT_EQ(service->calls(), (std::vector<Call>{{operation.name, operation.inputs}}));
        }
    }
}

TEST_F(ServiceTest, AnOperationThatLeavesItsResultAloneSendsTheInitialValue) {
    service->answerEveryOperation(okLeavingResultUntouched());
    for (const OperationCase& operation : serviceOperations()) {
        SCOPED_TRACE(operation.name);
        Outcome outcome = operation.call(*proxy);
        EXPECT_EQ(describe(outcome.status), describe(ScopedAStatus::ok()));
        EXPECT_EQ(outcome.result, operation.initialResult);
    }
}

// ---------------------------------------------------------------------------------------------
// The dispatcher, driven with hand-written requests.

struct DispatchCase {
    const char* what;
    transaction_code_t code;
    ParcelWriter request;
    binder_status_t status;      // the transaction's own status
    ParcelWriter reply;          // nullptr: no reply at all
    std::vector<Call> calls;     // what reached the service object
    std::optional<Answer> answer = std::nullopt;  // how the service answers, if not normally
};

class DispatcherTest : public ServiceTest {
protected:
    void check(const DispatchCase& row) {
        SCOPED_TRACE(row.what);
        service->reset();
        if (row.answer) service->answer(row.code, *row.answer);
        const int64_t parcels = ABinderHost_liveParcelCount();
        const int64_t statuses = ABinderHost_liveStatusCount();
        const long owners = service.use_count();
        {
            RawReply answer = transactRaw(binder.get(), row.code, row.request);
            EXPECT_EQ(answer.status, row.status);
            EXPECT_EQ(answer.hex(), row.reply ? hexOfItems(row.reply) : "<no reply>");
        }
        EXPECT_EQ(service->calls(), row.calls);
        // Whatever the path, the dispatcher keeps nothing: no parcel, status or reference.
        EXPECT_EQ(ABinderHost_liveParcelCount(), parcels);
        EXPECT_EQ(ABinderHost_liveStatusCount(), statuses);
        EXPECT_EQ(service.use_count(), owners);
    }
};

const Call kUniversalCall{"DisplayUniversal", "181, DISPLAY_DATA{182, \"ab\"}"};
const ParcelWriter kUniversalReply =
        items(kOkHeader, DisplayOutInfo{1018, "DisplayUniversal"});

TEST_F(DispatcherTest, CodesWithoutAnOperationAreRefusedUnread) {
    for (transaction_code_t code : {0u, 19u, 16777213u, 16777216u}) {
        SCOPED_TRACE(code);
        check({"no operation", code, items(61), STATUS_UNKNOWN_TRANSACTION, nullptr, {}});
    }
}

// Straight into the hook, past the platform's own checks: with the service's binder and with
// none at all.
TEST_F(DispatcherTest, TheHookAnswersEveryCodeItIsGiven) {
    ASSERT_NE(displayHook, nullptr);
    struct Row {
        AIBinder* binder;
        transaction_code_t code;
        binder_status_t status;
        ParcelWriter reply;  // nullptr: the reply stays empty
    };
    const std::vector<Row> rows = {
            {binder.get(), 0, STATUS_UNKNOWN_TRANSACTION, nullptr},
            {binder.get(), 16777216, STATUS_UNKNOWN_TRANSACTION, nullptr},
            {binder.get(), 0xffffffff, STATUS_UNKNOWN_TRANSACTION, nullptr},
            {nullptr, 0, STATUS_UNKNOWN_TRANSACTION, nullptr},
            {nullptr, 19, STATUS_UNKNOWN_TRANSACTION, nullptr},
            {nullptr, 1, STATUS_UNEXPECTED_NULL, nullptr},
            {nullptr, 6, STATUS_UNEXPECTED_NULL, nullptr},
            {nullptr, 18, STATUS_UNEXPECTED_NULL, nullptr},
            {nullptr, 16777215, STATUS_OK, items(kOkHeader, 2)},
            {nullptr, 16777214, STATUS_OK, items(kOkHeader, std::string("notfrozen"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + (row.binder == nullptr ? " without a binder" : ""));
        ndk::ScopedAParcel request = newParcel();
        ASSERT_EQ(items(61, 1, 16, 182, std::string("ab"))(request.get()), STATUS_OK);
        AParcel_setDataPosition(request.get(), 0);
        ndk::ScopedAParcel reply = newParcel();
        EXPECT_EQ(displayHook(row.binder, row.code, request.get(), reply.get()), row.status);
        EXPECT_EQ(hexOf(reply.get()), row.reply ? hexOfItems(row.reply) : "");
    }
    EXPECT_EQ(service->calls(), std::vector<Call>{});
}

// A reply that cannot take the status header, or the result after it, fails the transaction
// with the write's code; the operation has run by then.
TEST_F(DispatcherTest, AReplyThatCannotBeWrittenFailsTheTransaction) {
    ASSERT_NE(displayHook, nullptr);
    const Call setBrightness{"displaySetBrightness", "61"};
    const Call universal{"DisplayUniversal", "61, DISPLAY_DATA{182, \"ab\"}"};
    struct Row {
        transaction_code_t code;
        int32_t room;  // bytes the reply may hold
        std::vector<Call> calls;
    };
    const std::vector<Row> rows = {
            {6, 0, {setBrightness}},    {6, 4, {setBrightness}},
            {18, 0, {universal}},       {18, 4, {universal}},
            {18, 12, {universal}},      {16777215, 0, {}},
            {16777214, 4, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + ", room for " + std::to_string(row.room));
        service->reset();
        const int64_t parcels = ABinderHost_liveParcelCount();
        const int64_t statuses = ABinderHost_liveStatusCount();
        {
            ndk::ScopedAParcel request = newParcel();
            ASSERT_EQ(items(61, 1, 16, 182, std::string("ab"))(request.get()), STATUS_OK);
            AParcel_setDataPosition(request.get(), 0);
            ndk::ScopedAParcel reply = newParcel();
            ABinderHost_setParcelWriteLimit(reply.get(), row.room);
            EXPECT_EQ(displayHook(binder.get(), row.code, request.get(), reply.get()),
                      STATUS_NO_MEMORY);
        }
        EXPECT_EQ(service->calls(), row.calls);
        EXPECT_EQ(ABinderHost_liveParcelCount(), parcels);
        EXPECT_EQ(ABinderHost_liveStatusCount(), statuses);
    }
}

// The hook is a C callback: an exception from the service must end there, as a status, and
// leave nothing behind; the platform never sees it.
TEST_F(DispatcherTest, AnExceptionFromTheServiceStaysInsideTheHook) {
    ASSERT_NE(displayHook, nullptr);
    struct Row {
        const char* what;
        std::function<ScopedAStatus()> status;
        binder_status_t returned;
    };
    const std::vector<Row> rows = {
            {"std::bad_alloc", []() -> ScopedAStatus { throw std::bad_alloc(); }, STATUS_NO_MEMORY},
            {"std::runtime_error", []() -> ScopedAStatus { throw std::runtime_error("bug"); },
             STATUS_UNKNOWN_ERROR},
            {"not a std::exception", []() -> ScopedAStatus { throw 7; }, STATUS_UNKNOWN_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        service->reset();
        service->answerEveryOperation(failWith(row.status));
        const int64_t parcels = ABinderHost_liveParcelCount();
        const int64_t statuses = ABinderHost_liveStatusCount();
        const long owners = service.use_count();
        {
            ndk::ScopedAParcel request = newParcel();
            ASSERT_EQ(items(61, 1, 16, 182, std::string("ab"))(request.get()), STATUS_OK);
            AParcel_setDataPosition(request.get(), 0);
            ndk::ScopedAParcel reply = newParcel();
            binder_status_t status = STATUS_OK;
            EXPECT_NO_THROW(status = displayHook(binder.get(), 18, request.get(), reply.get()));
            EXPECT_EQ(status, row.returned);
        }
        EXPECT_EQ(ABinderHost_liveParcelCount(), parcels);
        EXPECT_EQ(ABinderHost_liveStatusCount(), statuses);
        EXPECT_EQ(service.use_count(), owners);
    }
}

TEST_F(DispatcherTest, MetaTransactionsAreAnsweredWithoutTheServiceObject) {
    check({"version", 16777215, items(), STATUS_OK, items(kOkHeader, 2), {}});
    check({"hash", 16777214, items(), STATUS_OK, items(kOkHeader, std::string("notfrozen")), {}});
}

TEST_F(DispatcherTest, RequestsThatCannotBeReadCallNothing) {
    const std::vector<DispatchCase> rows = {
            {"displayGetFps without its input", 2, items(), STATUS_NOT_ENOUGH_DATA, nullptr, {}},
            {"mftDisplayTest without its item", 9, items(2), STATUS_NOT_ENOUGH_DATA, nullptr, {}},
            {"displayWriteToOeminfoExt without its value", 13, items(131),
             STATUS_NOT_ENOUGH_DATA, nullptr, {}},
            {"KXsetLight without its array", 15, items(3), STATUS_NOT_ENOUGH_DATA, nullptr, {}},
            // count 1, marker, frame size, value0, then the end
            {"KXsetLight with an element cut short", 15, items(3, 1, 1, 32, 1),
             STATUS_NOT_ENOUGH_DATA, nullptr, {}},
            {"KXsetLight with a null array", 15, items(3, -1), STATUS_UNEXPECTED_NULL, nullptr,
             {}},
            {"KXsetLight with a null element", 15, items(3, 1, 0), STATUS_UNEXPECTED_NULL, nullptr,
             {}},
            {"KXsetLight with more elements than the request holds", 15, items(3, 1000),
             STATUS_BAD_VALUE, nullptr, {}},
            {"DisplayUniversal without its record", 18, items(181), STATUS_NOT_ENOUGH_DATA,
             nullptr, {}},
            {"DisplayUniversal with a marker and no frame", 18, items(181, 1),
             STATUS_NOT_ENOUGH_DATA, nullptr, {}},
            {"DisplayUniversal with a frame cut short", 18, items(181, 1, 16, 182),
             STATUS_NOT_ENOUGH_DATA, nullptr, {}},
            {"DisplayUniversal with a frame size below its own field", 18, items(181, 1, 3),
             STATUS_BAD_VALUE, nullptr, {}},
            {"DisplayUniversal with the null marker", 18, items(181, 0, 16, 182, std::string("ab")),
             STATUS_UNEXPECTED_NULL, nullptr, {}},
    };
    for (const DispatchCase& row : rows) check(row);
}

TEST_F(DispatcherTest, InputsAreReadAsTheyCome) {
    const std::vector<DispatchCase> rows = {
            {"record marker 2", 18, items(181, 2, 16, 182, std::string("ab")), STATUS_OK,
             kUniversalReply, {kUniversalCall}},
            {"record marker -1", 18, items(181, -1, 16, 182, std::string("ab")), STATUS_OK,
             kUniversalReply, {kUniversalCall}},
            // The dispatcher's texts lend their memory, and their length, to later calls, never
            // their bytes: each call sees its own text, and a frame that ends before the text
            // the initial empty value, whatever the call before it carried.
            {"record with a longer text", 18, items(181, 1, 20, 182, std::string("abcdefg")),
             STATUS_OK, kUniversalReply,
             {{"DisplayUniversal", "181, DISPLAY_DATA{182, \"abcdefg\"}"}}},
            {"record of a shorter revision", 18, items(181, 1, 8, 182), STATUS_OK, kUniversalReply,
             {{"DisplayUniversal", "181, DISPLAY_DATA{182, \"\"}"}}},
            {"record with a longer text again", 18, items(181, 1, 20, 182, std::string("hijklmn")),
             STATUS_OK, kUniversalReply,
             {{"DisplayUniversal", "181, DISPLAY_DATA{182, \"hijklmn\"}"}}},
            {"record with a shorter text after it", 18, items(181, 1, 16, 182, std::string("xyz")),
             STATUS_OK, kUniversalReply,
             {{"DisplayUniversal", "181, DISPLAY_DATA{182, \"xyz\"}"}}},
            {"empty light array", 15, items(3, 0), STATUS_OK, items(kOkHeader, 1015),
             {{"KXsetLight", "3, []"}}},
            // The dispatcher's arrays lend their memory to later calls, never their values:
            // fields a shorter frame does not reach are defaults, not the previous call's.
            {"light array", 15, items(3, 2, 1, 32, 1, 2, 2, 3, 4, 5, 6, 1, 24, 7, 0, 8, 9, 10),
             STATUS_OK, items(kOkHeader, 1015),
             {{"KXsetLight", "3, [LightState{1, [2, 3], 4, 5, 6}, LightState{7, [], 8, 9, 10}]"}}},
            {"light array of a shorter revision after it", 15,
             items(3, 2, 1, 8, 11, 1, 8, 13), STATUS_OK, items(kOkHeader, 1015),
             {{"KXsetLight", "3, [LightState{11, [], 0, 0, 0}, LightState{13, [], 0, 0, 0}]"}}},
            {"test mode and item outside their enumerators", 9, items(77, -5), STATUS_OK,
             items(kOkHeader, DisplayOutInfo{1009, "mftDisplayTest"}),
             {{"mftDisplayTest", "77, -5"}}},
            {"light type outside its enumerators", 15, items(99, 0), STATUS_OK,
             items(kOkHeader, 1015), {{"KXsetLight", "99, []"}}},
            {"bytes after the last input", 6, items(61, 62, 63), STATUS_OK, items(kOkHeader, 1006),
             {{"displaySetBrightness", "61"}}},
    };
    for (const DispatchCase& row : rows) check(row);
}

TEST_F(DispatcherTest, ReplyHoldsTheResultOnlyAfterAnOkStatus) {
    const Header refused{EX_SERVICE_SPECIFIC, 5, "refused"};
    const Header illegal{EX_ILLEGAL_STATE, 0, "off"};
    const std::vector<DispatchCase> rows = {
            {"int32 result", 1, items(), STATUS_OK, items(kOkHeader, 1001),
             {{"displayGetBrightness", ""}}},
            {"record result", 18, items(181, 1, 16, 182, std::string("ab")), STATUS_OK,
             kUniversalReply, {kUniversalCall}},
            // The service set its result as well; only the header may travel.
            {"service-specific error", 6, items(61), STATUS_OK, items(refused),
             {{"displaySetBrightness", "61"}}, failWith([=] { return statusOf(refused); })},
            {"exception", 2, items(21), STATUS_OK, items(illegal), {{"displayGetFps", "21"}},
             failWith([=] { return statusOf(illegal); })},
            {"transport code from the operation", 6, items(61), STATUS_BAD_VALUE, nullptr,
             {{"displaySetBrightness", "61"}},
             failWith([] { return ScopedAStatus::fromStatus(STATUS_BAD_VALUE); })},
            {"int32 result left alone", 1, items(), STATUS_OK, items(kOkHeader, 0),
             {{"displayGetBrightness", ""}}, okLeavingResultUntouched()},
            {"DISPLAY_RET left alone", 6, items(61), STATUS_OK, items(kOkHeader, 0),
             {{"displaySetBrightness", "61"}}, okLeavingResultUntouched()},
            {"record result left alone", 2, items(21), STATUS_OK,
             items(kOkHeader, DisplayOutInfo{}), {{"displayGetFps", "21"}},
             okLeavingResultUntouched()},
    };
    for (const DispatchCase& row : rows) check(row);
}

// The platform only dispatches binders whose user data holds their object; should the object be
// missing all the same, the operations are refused untouched while the library's own answers
// and the refusal of unknown codes stay as they are.
TEST_F(DispatcherTest, WithoutAServiceObjectOnlyTheLibraryAnswers) {
    auto* data = static_cast<ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder.get()));
    ASSERT_NE(data, nullptr);
    data->interface.reset();
    for (const OperationCase& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
        Outcome outcome = operation.call(*proxy);
        if (operation.isMeta) {
            EXPECT_EQ(describe(outcome.status), describe(ScopedAStatus::ok()));
            EXPECT_EQ(outcome.result, operation.serviceResult);
        } else {
            EXPECT_EQ(describe(outcome.status),
                      describe(ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL)));
            EXPECT_EQ(outcome.result, operation.untouchedResult);
        }
    }
    check({"unknown code", 19, items(), STATUS_UNKNOWN_TRANSACTION, nullptr, {}});
    check({"operation", 6, items(61), STATUS_UNEXPECTED_NULL, nullptr, {}});
    EXPECT_EQ(service->calls(), std::vector<Call>{});
}

// ---------------------------------------------------------------------------------------------
// What the service base answers by itself.

TEST(ServiceBase, AnswersVersionHashAndBaseOperationsItself) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    int32_t version = -7;
    std::string hash = "untouched";
    EXPECT_EQ(describe(service->BnDisplay::getInterfaceVersion(&version)),
              describe(ScopedAStatus::ok()));
    EXPECT_EQ(version, 2);
    EXPECT_EQ(describe(service->BnDisplay::getInterfaceHash(&hash)), describe(ScopedAStatus::ok()));
    EXPECT_EQ(hash, "notfrozen");
    EXPECT_FALSE(service->isRemote());
    EXPECT_EQ(service->BnDisplay::dump(1, nullptr, 0), STATUS_OK);
    EXPECT_EQ(service->handleShellCommand(0, 1, 2, nullptr, 0), STATUS_OK);
}

TEST(ServiceBase, ADumpOfTheBinderReachesTheObject) {
    auto service = ndk::SharedRefBase::make<FakeDisplay>();
    service->answerDump(-1234);
    const char* args[] = {"--brief", "panel"};
    EXPECT_EQ(AIBinder_dump(service->asBinder().get(), 5, args, 2), -1234);
    EXPECT_EQ(service->calls(), (std::vector<Call>{{"dump", "5, --brief, panel"}}));
}

}  // namespace
