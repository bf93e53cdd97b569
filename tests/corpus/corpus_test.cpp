// Every case of tests/corpus/*.corpus against its reader: the exact status (or the frame
// reader's verdict), what the service saw or what the caller received, and a valid call right
// after that still succeeds.
#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <vector>

#include "corpus.h"
#include "parcel_reader.h"
#include "readers.h"

namespace quenvar_corpus {
namespace {

const std::vector<CorpusCase>& corpus() {
    static const std::vector<CorpusCase> cases = loadCorpusDirectory(QUENVAR_CORPUS_DIR);
    return cases;
}

OperationRef operationOf(const CorpusCase& c) {
    if (c.hasCode) return {"code " + std::to_string(c.code), c.code};
    std::optional<OperationRef> operation = findOperation(c.operation);
    if (!operation) ADD_FAILURE() << "unknown operation " << c.operation;
    return operation.value_or(OperationRef{c.operation, 0});
}

// The transport's frame reader: the channel's verdict, and what a real server makes of the same
// bytes while another client's calls go on.
void runFrameCase(const CorpusCase& c, FrameReader& server) {
    FrameOutcome outcome = FrameReader::read(c.data, c.fds);
    EXPECT_EQ(outcome.verdict, c.expectText);
    if (c.hasResult) {
        EXPECT_EQ(outcome.frame, c.result);
    }
    // A frame that could come through a shared mailbox is judged there as on the socket: the
    // same frame accepted, the same refused. Kinds no mailbox carries are refused there.
    if (c.fds == 0) {
        if (const std::optional<FrameOutcome> mailbox = FrameReader::readFromMailbox(c.data)) {
            SCOPED_TRACE("through a shared mailbox");
            const bool carried = FrameReader::mailboxCarries(c.data);
            EXPECT_EQ(mailbox->verdict, carried ? c.expectText : "refused");
            if (carried && c.hasResult) {
                EXPECT_EQ(mailbox->frame, c.result);
            }
        }
    }
    EXPECT_TRUE(outcome.endedCleanly) << "the peer's close must end the connection there";
    EXPECT_TRUE(outcome.descriptorsClosed) << "a descriptor that arrived stays open";
    if (c.hasServed) {
        EXPECT_EQ(server.serve(c.data, c.fds, c.greet), c.served);
        EXPECT_TRUE(server.otherClientServed()) << "another client's call, after the case";
        EXPECT_TRUE(server.serverDescriptorsReturned()) << "the server keeps a descriptor";
    }
}

// The platform's typed parcel reads: the status, the values, what the allocators were asked for,
// and nothing left behind.
void runParcelCase(const CorpusCase& c) {
    ParcelOutcome outcome = readParcel(c.data, c.reads, c.fds);
    EXPECT_EQ(describeStatus(outcome.status), describeStatus(c.expect.status));
    if (c.hasResult) {
        EXPECT_EQ(outcome.values, c.result);
    }
    if (c.hasAllocated) {
        EXPECT_EQ(outcome.allocations, c.allocated);
    }
    EXPECT_TRUE(outcome.allocationsFit) << "an allocator was asked for more than the bytes hold";
    EXPECT_TRUE(outcome.countsReturned) << "a binder, parcel or descriptor outlived the case";
}

// One case; failures name the case by its file and line.
void runCase(const CorpusCase& c, FrameReader& frames) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + ": " + c.name);
    if (c.reader == "frame") {
        runFrameCase(c, frames);
        return;
    }
    if (c.reader == "parcel") {
        runParcelCase(c);
        return;
    }
    const OperationRef operation = operationOf(c);

    if (c.reader == "request") {
        if (c.expect.exception != EX_NONE && c.expect.exception != EX_TRANSACTION_FAILED) {
            ADD_FAILURE() << "a request's outcome is a transaction status";
            return;
        }
        RequestReader reader;
        RequestOutcome outcome = reader.transact(operation.code, c.data);
        EXPECT_EQ(describeStatus(outcome.status), describeStatus(c.expect.status));
        if (c.hasSeen) {
            EXPECT_EQ(outcome.seen, c.seen);
        }
        if (outcome.status != STATUS_OK) {
            EXPECT_EQ(outcome.seen, "none") << "a refused request must not reach the service";
            EXPECT_TRUE(outcome.reply.empty()) << "a refused request gets no reply";
        }
        if (!c.hasCode) {
            RequestOutcome next =
                    reader.transact(operation.code, RequestReader::validRequest(operation));
            EXPECT_EQ(describeStatus(next.status), describeStatus(STATUS_OK)) << "the next call";
        }
        return;
    }

    ReplyReader reader;
    ReplyOutcome outcome = reader.call(operation, c.data);
    EXPECT_EQ(outcome.status.getExceptionCode(), c.expect.exception) << describe(outcome.status);
    EXPECT_EQ(outcome.status.getServiceSpecificError(), c.expect.serviceSpecific);
    EXPECT_EQ(outcome.status.getStatus(), c.expect.status) << describe(outcome.status);
    if (c.hasResult) {
        EXPECT_EQ(outcome.result, c.result);
    }
    EXPECT_EQ(outcome.transactions, 1);
    ReplyOutcome next = reader.call(operation, ReplyReader::validReply(operation));
    EXPECT_TRUE(next.status.isOk()) << "the next call: " << describe(next.status);
}

// The cases are read when the test runs, so a new case needs no rebuild.
TEST(Corpus, EveryCaseGivesItsExpectedOutcome) {
    ASSERT_FALSE(corpus().empty());
    FrameReader frames;
    for (const CorpusCase& c : corpus()) runCase(c, frames);
}

TEST(Corpus, EveryOperationIsCoveredByBothReaders) {
    for (const OperationRef& operation : everyOperation()) {
        bool request = false, reply = false;
        for (const CorpusCase& c : corpus()) {
            if (c.operation != operation.name) continue;
            request = request || c.reader == "request";
            reply = reply || c.reader == "reply";
        }
        EXPECT_TRUE(request) << operation.name << " has no request case";
        EXPECT_TRUE(reply) << operation.name << " has no reply case";
    }
}

TEST(Corpus, EveryFrameKindIsAcceptedByTheFrameReader) {
    for (const char* kind : {"Hello", "Welcome", "Transaction", "Reply", "Release", "Dump", "Ack"}) {
        bool accepted = false;
        for (const CorpusCase& c : corpus()) {
            accepted = accepted || (c.reader == "frame" && c.expectText == "accepted" &&
                                    c.result.rfind(std::string(kind) + " ", 0) == 0);
        }
        EXPECT_TRUE(accepted) << kind << " has no accepted frame case";
    }
}

// Every read has a case, and every array kind a count refused before its allocator ran.
TEST(Corpus, EveryParcelReadIsCovered) {
    for (const std::string& name : parcelReadNames()) {
        bool covered = false;
        for (const CorpusCase& c : corpus()) {
            for (const std::string& read : c.reads) covered = covered || read == name;
        }
        EXPECT_TRUE(covered) << name << " has no parcel case";
    }
    for (const std::string& name : parcelArrayReadNames()) {
        bool refused = false;
        for (const CorpusCase& c : corpus()) {
            refused = refused || (c.reader == "parcel" && !c.reads.empty() &&
                                  c.reads.back() == name && c.expect.status == STATUS_BAD_VALUE &&
                                  c.allocated == "none");
        }
        EXPECT_TRUE(refused) << name << " has no count refused before its allocator";
    }
}

}  // namespace
}  // namespace quenvar_corpus
