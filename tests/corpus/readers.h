// The two library readers of untrusted bytes, each driven with raw bytes of the test's choosing:
//
//   request reader: the dispatcher of a real service, through AIBinder_transact on its binder;
//   reply reader:   a BpDisplay whose peer answers every transaction with the given bytes.
//   frame reader:   the socket transport's receive path: the channel that cuts frames out of
//                   the bytes (and descriptors) a connection delivers, and a real server that
//                   also turns each frame's object table into binders.
//
// Every operation is reached by name, with the same inputs each time, and every call the service
// sees and every result the caller receives is described as text, so that a case can say what
// must arrive and a sweep can compare variants.
#pragma once

#include <aidl/vendor/zarvo/hardware/quenvar/BnDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/BpDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplay.h>
#include <aidl/vendor/zarvo/hardware/quenvar/IDisplayOperations.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <hostbinder/transport.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quenvar_corpus {

namespace display = ::aidl::vendor::zarvo::hardware::quenvar;
using Bytes = std::vector<uint8_t>;

// An operation of the table, or one of the two meta-transactions, by name.
struct OperationRef {
    std::string name;
    transaction_code_t code;
};
std::optional<OperationRef> findOperation(const std::string& name);
// The 18 operations and the two meta-transactions, in code order.
const std::vector<OperationRef>& everyOperation();

// What a transaction on the service gave back.
struct RequestOutcome {
    binder_status_t status;
    // The operation the service object was called with, as "name(inputs)", or "none".
    std::string seen;
    Bytes reply;
};

// What a proxy call gave back.
struct ReplyOutcome {
    ndk::ScopedAStatus status;
    // The caller's out-parameter after the call; it starts as a sentinel value.
    std::string result;
    // Transactions the peer received for this call.
    int transactions;
};

class RequestReader {
public:
    struct Service;  // the recording service

    RequestReader();
    ~RequestReader();
    // Sends code with bytes as the request's data after the interface token.
    RequestOutcome transact(transaction_code_t code, const Bytes& request);
    // The request bytes a proxy sends for the operation, with its fixed inputs.
    static Bytes validRequest(const OperationRef& operation);

private:
    std::shared_ptr<Service> mService;
    ndk::SpAIBinder mBinder;
};

class ReplyReader {
public:
    ReplyReader();
    ~ReplyReader();
    // Calls the operation through a fresh proxy whose peer answers with status and reply bytes.
    ReplyOutcome call(const OperationRef& operation, const Bytes& reply,
                      binder_status_t transactionStatus = STATUS_OK);
    // The reply bytes a service sends for the operation with its fixed result.
    static Bytes validReply(const OperationRef& operation);

private:
    ndk::SpAIBinder mPeer;
};

// What the transport's channel made of bytes that arrived on a connection.
struct FrameOutcome {
    std::string verdict;  // "accepted", "incomplete" or "refused", as in a fixture's expect
    // For an accepted frame: "Kind data <n> objects <n> fd yes|no".
    std::string frame;
    // After the peer closed: the connection ended, and an accepted frame was all there was.
    bool endedCleanly = false;
    // Every descriptor that arrived was closed again (the frame's by the reader, as a caller
    // must, the rest by the channel).
    bool descriptorsClosed = false;
};

class FrameReader {
public:
    FrameReader();
    ~FrameReader();
    // The bytes, with fds descriptors on their first byte, into a fresh connection's channel.
    static FrameOutcome read(const Bytes& bytes, int fds);
    // The same bytes as the peer would leave them in a shared mailbox, read by its reader; none
    // unless they are exactly one frame that fits a mailbox.
    static std::optional<FrameOutcome> readFromMailbox(const Bytes& bytes);
    // Whether a sender would put the frame these bytes begin with in a mailbox at all.
    static bool mailboxCarries(const Bytes& bytes);
    // The bytes on a fresh connection to a real server, after a greeting unless greet is false,
    // and then the end of that peer's writes: the frames the server answered with, as in a
    // fixture's served, and whether it closed the connection.
    std::string serve(const Bytes& bytes, int fds, bool greet);
    // A client of the same server, connected throughout, can still call it.
    bool otherClientServed();
    // The server holds no more descriptors than before the first case.
    bool serverDescriptorsReturned();

private:
    std::string mPath;
    AIBinder* mRoot = nullptr;
    ABinderHost_Server* mServer = nullptr;
    AIBinder* mClient = nullptr;
    int mFdsBefore = 0;
};

// A service that records what it is called with and answers OK with a fixed result.
std::shared_ptr<display::BnDisplay> newRecordingService();

// Calls the operation with its fixed inputs through any proxy; transactions is left at 0.
ReplyOutcome callOperation(display::BpDisplay& proxy, const OperationRef& operation);

// A printable form of a status, for messages.
std::string describe(const ndk::ScopedAStatus& status);
std::string describeStatus(binder_status_t status);

}  // namespace quenvar_corpus
