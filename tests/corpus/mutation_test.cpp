// A deterministic mutation sweep over one valid request and one valid reply of every operation:
// every aligned int32 replaced by each boundary value and by its neighbours, every truncation,
// and extensions by 1, 4 and 16 bytes. Every variant must be answered with OK or one of the
// statuses a reader gives for bad input, a refused request must not reach the service, and
// nothing may be left alive afterwards.
#include <android/binder_status.h>
#include <gtest/gtest.h>
#include <hostbinder/test_hooks.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "readers.h"

namespace quenvar_corpus {
namespace {

int32_t wordAt(const Bytes& bytes, size_t offset) {
    int32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Calls visit(description, variant) for every variant of bytes.
void forEachVariant(const Bytes& bytes,
                    const std::function<void(const std::string&, const Bytes&)>& visit) {
    static constexpr int32_t kBoundaries[] = {-3, -2, -1, 0, 1, 2, 3, INT32_MAX, INT32_MIN};
    for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
        const int32_t original = wordAt(bytes, offset);
        std::vector<int32_t> values(std::begin(kBoundaries), std::end(kBoundaries));
        // Neighbours wrap, as the arithmetic of a careless reader would.
        values.push_back(static_cast<int32_t>(static_cast<uint32_t>(original) - 1));
        values.push_back(static_cast<int32_t>(static_cast<uint32_t>(original) + 1));
        for (int32_t value : values) {
            Bytes variant = bytes;
            std::memcpy(variant.data() + offset, &value, sizeof(value));
            visit("word at " + std::to_string(offset) + " = " + std::to_string(value), variant);
        }
    }
    for (size_t length = 0; length < bytes.size(); ++length) {
        visit("cut to " + std::to_string(length),
              Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length)));
    }
    for (size_t extra : {1, 4, 16}) {
        Bytes variant = bytes;
        variant.insert(variant.end(), extra, 0xa5);
        visit("extended by " + std::to_string(extra), variant);
    }
}

// What a reader may answer to bad input.
const std::set<binder_status_t> kInputStatuses = {STATUS_OK, STATUS_BAD_VALUE,
                                                  STATUS_NOT_ENOUGH_DATA, STATUS_UNEXPECTED_NULL,
                                                  STATUS_NO_MEMORY};

struct Baseline {
    int64_t binders = ABinderHost_liveBinderCount();
    int64_t parcels = ABinderHost_liveParcelCount();
    int64_t statuses = ABinderHost_liveStatusCount();

    void expectUnchanged() const {
        EXPECT_EQ(ABinderHost_liveBinderCount(), binders);
        EXPECT_EQ(ABinderHost_liveParcelCount(), parcels);
        EXPECT_EQ(ABinderHost_liveStatusCount(), statuses);
    }
};

TEST(MutationSweep, EveryRequestVariantIsAnsweredOrRefusedCleanly) {
    const Baseline baseline;
    size_t variants = 0, refused = 0;
    {
        RequestReader reader;
        for (const OperationRef& operation : everyOperation()) {
            SCOPED_TRACE(operation.name);
            const Bytes valid = RequestReader::validRequest(operation);
            forEachVariant(valid, [&](const std::string& what, const Bytes& variant) {
                ++variants;
                RequestOutcome outcome = reader.transact(operation.code, variant);
                EXPECT_TRUE(kInputStatuses.count(outcome.status))
                        << what << ": " << describeStatus(outcome.status);
                if (outcome.status != STATUS_OK) {
                    ++refused;
                    EXPECT_EQ(outcome.seen, "none") << what;
                    EXPECT_TRUE(outcome.reply.empty()) << what;
                }
            });
            RequestOutcome after = reader.transact(operation.code, valid);
            EXPECT_EQ(after.status, STATUS_OK) << "the valid request after the sweep";
        }
    }
    baseline.expectUnchanged();
    EXPECT_GT(refused, 0u);
    RecordProperty("variants", static_cast<int>(variants));
}

TEST(MutationSweep, EveryReplyVariantGivesTheCallerADefinedStatus) {
    const Baseline baseline;
    size_t variants = 0, failed = 0;
    {
        ReplyReader reader;
        for (const OperationRef& operation : everyOperation()) {
            SCOPED_TRACE(operation.name);
            const Bytes valid = ReplyReader::validReply(operation);
            forEachVariant(valid, [&](const std::string& what, const Bytes& variant) {
                ++variants;
                ReplyOutcome outcome = reader.call(operation, variant);
                EXPECT_EQ(outcome.transactions, 1) << what;
                if (outcome.status.getExceptionCode() == EX_TRANSACTION_FAILED) {
                    ++failed;
                    EXPECT_TRUE(kInputStatuses.count(outcome.status.getStatus()))
                            << what << ": " << describe(outcome.status);
                }
            });
            EXPECT_TRUE(reader.call(operation, valid).status.isOk()) << "the valid reply after";
        }
    }
    baseline.expectUnchanged();
    EXPECT_GT(failed, 0u);
    RecordProperty("variants", static_cast<int>(variants));
}

}  // namespace
}  // namespace quenvar_corpus
