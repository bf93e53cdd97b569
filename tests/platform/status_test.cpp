// Status objects, their descriptions, and the status header that carries them in a reply.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_util.h"

namespace {

// One row of the table below: how to make a status, then what each accessor has to return for it.
struct StatusCase {
    const char* name;
    // A factory and not a ready status, because the table outlives the tests. Each test makes its
    // own object and deletes it, so nothing is left alive when it ends.
    std::function<AStatus*()> make;
    bool ok;
    binder_exception_t exception;
    int32_t serviceSpecific;
    // STATUS_OK for ordinary exceptions too, which did not fail in transport. Only rows with
    // EX_TRANSACTION_FAILED expect another value here.
    binder_status_t status;
    const char* message;
    const char* description;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Some rows pin down conversions. AStatus_fromStatus(-1000) becomes EX_TRANSACTION_FAILED, keeps
// -1000 as its status and is described as 'STATUS(-1000)' for want of a name. EX_NONE with the
// message "x" is plain OK and loses the message.
const StatusCase kStatusCases[] = {
        {"Ok", [] { return AStatus_newOk(); }, true, EX_NONE, 0, STATUS_OK, "", "Status(0, EX_NONE)"},
        {"FromStatusZero", [] { return AStatus_fromStatus(STATUS_OK); }, true, EX_NONE, 0,
         STATUS_OK, "", "Status(0, EX_NONE)"},
        {"FromStatusCarriesTheCode", [] { return AStatus_fromStatus(STATUS_UNKNOWN_TRANSACTION); },
         false, EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_TRANSACTION, "",
         "Status(-129, EX_TRANSACTION_FAILED): 'UNKNOWN_TRANSACTION'"},
        {"FromStatusUnnamedCode", [] { return AStatus_fromStatus(-1000); }, false,
         EX_TRANSACTION_FAILED, 0, -1000, "",
         "Status(-129, EX_TRANSACTION_FAILED): 'STATUS(-1000)'"},
        {"Exception", [] { return AStatus_fromExceptionCode(EX_ILLEGAL_STATE); }, false,
         EX_ILLEGAL_STATE, 0, STATUS_OK, "", "Status(-5, EX_ILLEGAL_STATE)"},
        {"ExceptionWithMessage",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_SECURITY, "denied"); }, false,
         EX_SECURITY, 0, STATUS_OK, "denied", "Status(-1, EX_SECURITY): 'denied'"},
        {"ExceptionNullMessage",
         [] { return AStatus_fromExceptionCodeWithMessage(EX_NULL_POINTER, nullptr); }, false,
         EX_NULL_POINTER, 0, STATUS_OK, "", "Status(-4, EX_NULL_POINTER)"},
        {"ExceptionNoneIsOk", [] { return AStatus_fromExceptionCodeWithMessage(EX_NONE, "x"); },
         true, EX_NONE, 0, STATUS_OK, "", "Status(0, EX_NONE)"},
        {"TransactionFailedWithoutCode",
         [] { return AStatus_fromExceptionCode(EX_TRANSACTION_FAILED); }, false,
         EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, "",
         "Status(-129, EX_TRANSACTION_FAILED): 'FAILED_TRANSACTION'"},
        {"ServiceSpecific", [] { return AStatus_fromServiceSpecificError(5); }, false,
         EX_SERVICE_SPECIFIC, 5, STATUS_OK, "", "Status(-8, EX_SERVICE_SPECIFIC): '5'"},
        {"ServiceSpecificWithMessage",
         [] { return AStatus_fromServiceSpecificErrorWithMessage(5, "message"); }, false,
         EX_SERVICE_SPECIFIC, 5, STATUS_OK, "message",
         "Status(-8, EX_SERVICE_SPECIFIC): '5: message'"},
};

class StatusTest : public LeakCheckedTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, AccessorsAndDescription) {
    const StatusCase& c = GetParam();
    AStatus* status = c.make();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(AStatus_isOk(status), c.ok);
    EXPECT_EQ(AStatus_getExceptionCode(status), c.exception);
    EXPECT_EQ(AStatus_getServiceSpecificError(status), c.serviceSpecific);
    EXPECT_EQ(AStatus_getStatus(status), c.status);
    EXPECT_STREQ(AStatus_getMessage(status), c.message);
    // The description is a separate string that the caller releases with its own function, unlike
    // the message, which belongs to the status.
    const char* description = AStatus_getDescription(status);
    EXPECT_STREQ(description, c.description);
    AStatus_deleteDescription(description);
    AStatus_delete(status);
}

// Every status but a transport failure crosses a reply intact.
TEST_P(StatusTest, StatusHeaderRoundTrip) {
    const StatusCase& c = GetParam();
    ndk::ScopedAStatus status(c.make());
    ndk::ScopedAParcel parcel(AParcel_create());
    // A transport failure has no form on the wire. The write returns the failure itself, so the
    // UNKNOWN_TRANSACTION row gets STATUS_UNKNOWN_TRANSACTION back and the parcel stays empty.
    if (c.exception == EX_TRANSACTION_FAILED) {
        EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), c.status);
        EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0) << "a transport failure writes nothing";
        return;
    }
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_OK);
    // Writing leaves the position at the end, so the read has to start again from 0.
    AParcel_setDataPosition(parcel.get(), 0);
    ndk::ScopedAStatus read;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
    EXPECT_EQ(read.getExceptionCode(), c.exception);
    EXPECT_EQ(read.getServiceSpecificError(), c.serviceSpecific);
    EXPECT_STREQ(read.getMessage(), c.message);
    // The read must stop exactly at the end, or the values that follow the header in a reply would
    // be read from the wrong place.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
}

// The row name becomes the last part of the test name, so names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Kinds, StatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

class StatusHeaderTest : public LeakCheckedTest {};

TEST_F(StatusHeaderTest, GoldenWords) {
    struct Case {
        const char* name;
        std::function<AStatus*()> make;
        std::vector<int32_t> golden;
    };
    // The exact layout, word by word. OK is a single 0. Otherwise the code is followed by the
    // message length and its padded characters, and a service-specific error ends with its number:
    // "hi" gives 2, one word holding h, i and two zeros, then 5.
    const Case cases[] = {
            {"Ok", [] { return AStatus_newOk(); }, {0}},
            {"Exception", [] { return AStatus_fromExceptionCode(EX_ILLEGAL_ARGUMENT); },
             {EX_ILLEGAL_ARGUMENT, 0, 0}},
            {"ServiceSpecific", [] { return AStatus_fromServiceSpecificErrorWithMessage(5, "hi"); },
             {EX_SERVICE_SPECIFIC, 2, chars('h', 'i', 0, 0), 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAStatus status(c.make());
        ndk::ScopedAParcel parcel(AParcel_create());
        ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_OK);
        EXPECT_EQ(wordsOf(parcel.get()), c.golden);
    }
}

TEST_F(StatusHeaderTest, MalformedHeadersFailTheRead) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;
        binder_status_t expected;
    };
    // Each row breaks one step of the read. {EX_SERVICE_SPECIFIC, 0, 0} has a complete empty
    // message but no error number after it, and a length of 1000 claims far more than the one word
    // that follows.
    const Case cases[] = {
            {"Empty", {}, STATUS_NOT_ENOUGH_DATA},
            {"ClaimsTransactionFailure", {EX_TRANSACTION_FAILED, 0, 0}, STATUS_BAD_VALUE},
            {"MessageMissing", {EX_SECURITY}, STATUS_NOT_ENOUGH_DATA},
            {"MessageTooLong", {EX_SECURITY, 1000, 0}, STATUS_BAD_VALUE},
            {"MessageLengthNegative", {EX_SECURITY, -7, 0}, STATUS_BAD_VALUE},
            {"ServiceErrorMissing", {EX_SERVICE_SPECIFIC, 0, 0}, STATUS_NOT_ENOUGH_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ndk::ScopedAParcel parcel(parcelOfWords(c.words));
        // Starts as null so that the last check shows a failed read hands out no status, which the
        // caller would otherwise have to delete.
        AStatus* status = nullptr;
        EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), &status), c.expected);
        EXPECT_EQ(status, nullptr);
    }
}

TEST_F(StatusHeaderTest, NullMessageOnTheWireReadsAsEmpty) {
    // A length of -1 marks a null string and is accepted, whereas -7 in the malformed cases is an
    // error.
    ndk::ScopedAParcel parcel(parcelOfWords({EX_ILLEGAL_STATE, -1}));
    ndk::ScopedAStatus status;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), status.getR()), STATUS_OK);
    EXPECT_EQ(status.getExceptionCode(), EX_ILLEGAL_STATE);
    EXPECT_STREQ(status.getMessage(), "");
}

// Deleting null does nothing, while a null status or a null result slot is reported as an error
// instead of crashing.
TEST_F(StatusHeaderTest, NullAccepted) {
    AStatus_delete(nullptr);
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
    EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), nullptr), STATUS_UNEXPECTED_NULL);
}

// Every OK status is one shared object: threads that make, read, describe and delete it at once
// neither free it nor disturb each other (run under ThreadSanitizer too), and it is still OK after.
TEST_F(LeakCheckedTest, SharedOkStatusHeldAndDeletedByManyThreadsAtOnce) {
    // Holds the threads back until all of them exist, so that their loops overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Captures by reference, which works because the threads are joined before these locals go
        // out of scope.
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                // Even rounds use newOk and odd ones fromStatus, so both ways to the shared object
                // are mixed, next to a second handle owned by the wrapper.
                AStatus* status = i % 2 == 0 ? AStatus_newOk() : AStatus_fromStatus(STATUS_OK);
                ndk::ScopedAStatus scoped = ndk::ScopedAStatus::ok();
                if (!AStatus_isOk(status) || !scoped.isOk() ||
                    AStatus_getExceptionCode(status) != EX_NONE ||
                    AStatus_getStatus(status) != STATUS_OK) {
                    wrong.fetch_add(1);
                }
                // Describing allocates a string, so it is done only in rounds 0, 100 and so on up
                // to 1900, 20 times per thread.
                if (i % 100 == 0 && scoped.getDescription() != "Status(0, EX_NONE)") {
                    wrong.fetch_add(1);
                }
                AStatus_delete(status);
            }
        });
    }
    go.store(true);
    // Joining first makes the count final before it is checked.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    AStatus* after = AStatus_newOk();
    EXPECT_TRUE(AStatus_isOk(after));
    AStatus_delete(after);
}

}  // namespace
