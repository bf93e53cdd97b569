/*
 * Feeds raw bytes to three readers and reports as text what each made of them: a service reading
 * requests, a proxy reading replies, and the transport reading frames. Requests go to a recording
 * service; replies come from a scripted peer that a real proxy calls. Both sides share the sample
 * inputs and results, and a caller table indexed from the transaction code. The valid bytes are
 * made by the same path: a proxy call yields a request, and the service's answer to it yields a
 * reply. Frames go through a shared-memory mailbox, a socket pair, or a running server.
 */
#include "readers.h"

#include <android/binder_stability.h>
#include <android/binder_status.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "../forwarding_display.h"
#include "../send_descriptors.h"
#include "transport_channel.h"
#include "transport_shm.h"
#include "../open_descriptors.h"

namespace quenvar_corpus {
namespace {

using display::BnDisplay;
using display::BpDisplay;
using display::DISPLAY_DATA;
using display::DisplayOutInfo;
using display::IDisplay;
using display::LightState;

// ---------------------------------------------------------------------------------------------
// Values as text.

std::string text(int32_t value) { return std::to_string(value); }
std::string text(const std::string& value) { return '"' + value + '"'; }
std::string text(const DISPLAY_DATA& value) { return value.toString(); }
std::string text(const DisplayOutInfo& value) { return value.toString(); }
std::string text(const std::vector<LightState>& values) {
    std::string out = "[";
    // The separator goes before each element except the first, so an empty vector prints as "[]".
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i].toString();
    return out + "]";
}
// Limited to enums so that int32_t and the struct types keep their own overloads; the unqualified
// toString is looked up in the enum's own namespace.
template <typename E>
    requires std::is_enum_v<E>
std::string text(E value) {
    return toString(value);
}

// The comma fold runs left to right, so the inputs print in parameter order: a name "f" with 110
// and 120 gives "f(110, 120)", and no inputs gives "f()".
template <typename... T>
std::string call(const char* name, const T&... inputs) {
    std::string out;
    ((out += (out.empty() ? "" : ", ") + text(inputs)), ...);
    return std::string(name) + "(" + out + ")";
}

// ---------------------------------------------------------------------------------------------
// The fixed inputs and results: distinct per operation and per position, so that a swapped input
// or a wrong operation shows in the text.

template <typename T>
T sampleInput(size_t operation, size_t position) {
    // Operation 0, position 0 gives 110; operation 1, position 0 gives 210. The values stay
    // distinct for positions 0 to 9; position 10 of operation 0 would also be 210.
    const auto base = static_cast<int32_t>(100 * (operation + 1) + 10 * (position + 1));
    if constexpr (std::is_same_v<T, int32_t>) {
        return base;
    } else if constexpr (std::is_enum_v<T>) {
        // Depends on the position alone, so the first input of an enum type at position 0 is 1 and
        // one at position 2 is 3, whatever the operation.
        return static_cast<T>(position + 1);
    } else if constexpr (std::is_same_v<T, DISPLAY_DATA>) {
        DISPLAY_DATA data;
        data.value = base + 1;
        data.text = "in";
        return data;
    } else {
        // An operation with an input of a new type stops the build here, instead of falling into
        // the LightState branch.
        static_assert(std::is_same_v<T, std::vector<LightState>>);
        // The two elements fill different fields, so a swapped or lost element shows. For
        // operation 0, position 1 the base is 120: the first has value0 121 and value3 124, the
        // second has value1 122.
        LightState first;
        first.value0 = base + 1;
        first.values = {1, 2, 3};
        first.value3 = base + 4;
        LightState second;
        second.value1 = base + 2;
        return {first, second};
    }
}

template <typename T>
T sampleResult() {
    if constexpr (std::is_same_v<T, int32_t>) {
        return 4242;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(3);
    } else {
        static_assert(std::is_same_v<T, DisplayOutInfo>);
        DisplayOutInfo info;
        info.value = 77;
        info.text = "answer";
        return info;
    }
}

// What the caller's out-parameter holds before the call: a value no reply of the corpus sends.
template <typename T>
T sentinel() {
    // Must stay different from what sampleResult() returns, since a result that still prints as
    // the sentinel is how a test sees that the proxy left the out-parameter alone.
    if constexpr (std::is_same_v<T, int32_t>) {
        return -7777;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(-7777);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "untouched";
    } else {
        DisplayOutInfo info;
        info.value = -7777;
        info.text = "untouched";
        return info;
    }
}

// ---------------------------------------------------------------------------------------------
// An operation's inputs and result, from its member function type.

template <typename Method>
struct Signature;
// Relies on the last parameter being the pointer to the result and the ones before it being
// inputs. For (int32_t, const DISPLAY_DATA&, int32_t*), kInputs is 2, Result is int32_t and
// Input<1> is DISPLAY_DATA. A method with no parameters does not compile, because there is no last
// element to take.
template <typename... P>
struct Signature<ndk::ScopedAStatus (IDisplay::*)(P...)> {
    using Params = std::tuple<P...>;
    static constexpr size_t kInputs = sizeof...(P) - 1;
    using Result = std::remove_pointer_t<std::tuple_element_t<kInputs, Params>>;
    template <size_t N>
    using Input = std::remove_cvref_t<std::tuple_element_t<N, Params>>;
};

// The const is stripped from the method constant's type because Signature is specialised for the
// plain member pointer type; a const-qualified one would match only the undefined primary
// template.
template <size_t I, size_t... N>
auto sampleInputs(std::index_sequence<N...>) {
    using S = Signature<std::remove_const_t<decltype(display::DisplayOperation<I>::method)>>;
    return std::tuple<typename S::template Input<N>...>{
            sampleInput<typename S::template Input<N>>(I, N)...};
}

template <size_t I>
auto sampleInputs() {
    using S = Signature<std::remove_const_t<decltype(display::DisplayOperation<I>::method)>>;
    return sampleInputs<I>(std::make_index_sequence<S::kInputs>());
}

// ---------------------------------------------------------------------------------------------
// Calling an operation on a proxy by its position, for the 18 and the two meta-transactions.

struct ProxyCall {
    // The status and the text of the out-parameter are kept side by side, so a failed call also
    // shows whether the result was written.
    ndk::ScopedAStatus status;
    std::string result;
};

template <size_t I>
ProxyCall callOperation(BpDisplay& proxy) {
    using Op = display::DisplayOperation<I>;
    using Result = typename Signature<std::remove_const_t<decltype(Op::method)>>::Result;
    auto inputs = sampleInputs<I>();
    Result result = sentinel<Result>();
    // The inputs are passed as lvalues from the tuple, which outlives the call, so reference
    // parameters stay valid; the result pointer is added last, as Signature expects.
    ndk::ScopedAStatus status = std::apply(
            [&](auto&... in) { return (proxy.*Op::method)(in..., &result); }, inputs);
    return {std::move(status), text(result)};
}

ProxyCall callVersion(BpDisplay& proxy) {
    int32_t result = sentinel<int32_t>();
    ndk::ScopedAStatus status = proxy.getInterfaceVersion(&result);
    return {std::move(status), text(result)};
}

ProxyCall callHash(BpDisplay& proxy) {
    std::string result = sentinel<std::string>();
    ndk::ScopedAStatus status = proxy.getInterfaceHash(&result);
    return {std::move(status), text(result)};
}

using Caller = ProxyCall (*)(BpDisplay&);

// The order is a contract with callerIndex(): the operations by position, then the version call,
// then the hash call. Changing it here alone would make a reference run a different operation.
template <size_t... I>
constexpr std::array<Caller, sizeof...(I) + 2> makeCallers(std::index_sequence<I...>) {
    return {&callOperation<I>..., &callVersion, &callHash};
}

constexpr auto kCallers = makeCallers(std::make_index_sequence<display::kDisplayOperationCount>());

// An operation's code is its position added to FIRST_CALL_TRANSACTION, which callerIndex() undoes
// by subtraction; the two meta-transactions have fixed codes of their own.
template <size_t... I>
std::vector<OperationRef> makeOperations(std::index_sequence<I...>) {
    return {OperationRef{display::DisplayOperation<I>::name,
                         static_cast<transaction_code_t>(FIRST_CALL_TRANSACTION + I)}...,
            OperationRef{"getInterfaceVersion", display::kGetInterfaceVersionCode},
            OperationRef{"getInterfaceHash", display::kGetInterfaceHashCode}};
}

// Turns a code into an index of kCallers. With 18 operations, FIRST_CALL_TRANSACTION + 4 gives 4,
// the version code 18 and the hash code 19. The meta codes are tested first because they do not
// follow the subtraction rule. The result is not range-checked, so the reference must carry a code
// from everyOperation().
size_t callerIndex(const OperationRef& operation) {
    if (operation.code == display::kGetInterfaceVersionCode) return display::kDisplayOperationCount;
    if (operation.code == display::kGetInterfaceHashCode) return display::kDisplayOperationCount + 1;
    return operation.code - FIRST_CALL_TRANSACTION;
}

// ---------------------------------------------------------------------------------------------
// Raw parcel bytes.

Bytes bytesFrom(const AParcel* parcel, int32_t from) {
    const int32_t size = AParcel_getDataSize(parcel);
    // A position at or past the end gives no bytes, which also keeps the subtraction below
    // positive: a size of 48 read from 20 gives 28 bytes.
    if (from >= size) return {};
    Bytes bytes(static_cast<size_t>(size - from));
    // A failed marshal also comes back as empty, so callers cannot tell it from a parcel with
    // nothing left.
    if (AParcel_marshal(parcel, bytes.data(), static_cast<size_t>(from), bytes.size()) !=
        STATUS_OK) {
        return {};
    }
    return bytes;
}

// The host platform's unmarshal writes at the position, after whatever the parcel holds.
binder_status_t appendBytes(AParcel* parcel, const Bytes& bytes) {
    return AParcel_unmarshal(parcel, bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------------------------
// The peer of the reply reader: a binder of its own class with the interface's descriptor, so a
// proxy built straight on it talks to it as to a service.

struct Script {
    // Appended to the reply parcel as it stands, with no status header added, so it must hold the
    // whole reply, header included.
    Bytes reply;
    binder_status_t status = STATUS_OK;
    int transactions = 0;
    // The request's bytes after the position at which the handler received it, which is the part
    // RequestReader::transact() appends to a prepared parcel.
    Bytes lastRequest;
};

// The pointer given to AIBinder_new becomes the binder's user data, so the binder owns its Script
// and destroyScript() frees it when the last reference goes.
void* createScript(void* args) { return args; }
void destroyScript(void* userData) { delete static_cast<Script*>(userData); }

binder_status_t answerFromScript(AIBinder* binder, transaction_code_t, const AParcel* in,
                                 AParcel* out) {
    auto* script = static_cast<Script*>(AIBinder_getUserData(binder));
    // Counted and recorded before the status is looked at, so a transaction the script refuses
    // still leaves its request behind; validRequest() depends on this.
    ++script->transactions;
    script->lastRequest = bytesFrom(in, AParcel_getDataPosition(in));
    // A scripted failure returns without touching the reply parcel, so the reply bytes matter only
    // when the status is STATUS_OK.
    if (script->status != STATUS_OK) return script->status;
    return appendBytes(out, script->reply);
}

const AIBinder_Class* scriptedClass() {
    static const AIBinder_Class* clazz =
            AIBinder_Class_define(IDisplay::descriptor, createScript, destroyScript, answerFromScript);
    return clazz;
}

// The binder must be of scriptedClass(), as the cast is unchecked, and the reference is good only
// while the binder lives.
Script& scriptOf(const ndk::SpAIBinder& peer) {
    return *static_cast<Script*>(AIBinder_getUserData(peer.get()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const std::vector<OperationRef>& everyOperation() {
    static const std::vector<OperationRef> operations =
            makeOperations(std::make_index_sequence<display::kDisplayOperationCount>());
    return operations;
}

std::optional<OperationRef> findOperation(const std::string& name) {
    for (const OperationRef& operation : everyOperation()) {
        if (operation.name == name) return operation;
    }
    return std::nullopt;
}

// The service records what it was called with and answers OK with its fixed result.
struct RequestReader::Service : quenvar_test::ForwardingDisplay<RequestReader::Service> {
    std::string seen = "none";

    // The method is a template argument, so its name is found at compile time from its position
    // among the operations and cannot drift from the method that was called.
    template <auto Method, typename Result, typename... In>
    ndk::ScopedAStatus serve(Result* result, const In&... inputs) {
        seen = call(display::DisplayOperation<display::kOperationIndex<Method>>::name, inputs...);
        *result = sampleResult<Result>();
        return ndk::ScopedAStatus::ok();
    }
};

RequestReader::RequestReader()
    : mService(ndk::SharedRefBase::make<Service>()), mBinder(mService->asBinder()) {}

RequestReader::~RequestReader() = default;

RequestOutcome RequestReader::transact(transaction_code_t code, const Bytes& request) {
    // Cleared for each transaction, so a request refused before any operation ran reports "none"
    // and not the previous call.
    mService->seen = "none";
    AParcel* in = nullptr;
    binder_status_t status = AIBinder_prepareTransaction(mBinder.get(), &in);
    if (status != STATUS_OK) return {status, "not prepared", {}};
    // Owns the parcel until it is handed to AIBinder_transact, so the early return below frees it.
    // The release just before the transaction is needed because that call takes ownership; keeping
    // it here as well would free it twice.
    ndk::ScopedAParcel prepared(in);
    if ((status = appendBytes(prepared.get(), request)) != STATUS_OK) {
        return {status, "not written", {}};
    }
    in = prepared.release();
    AParcel* out = nullptr;
    status = AIBinder_transact(mBinder.get(), code, &in, &out, FLAG_PRIVATE_VENDOR);
    ndk::ScopedAParcel reply(out);
    // The reply may be null after a failed transaction and then counts as empty. Otherwise it is
    // taken from offset 0, status header included, which is the form ReplyReader::call() accepts.
    return {status, mService->seen, reply.get() == nullptr ? Bytes{} : bytesFrom(reply.get(), 0)};
}

// Has a real proxy write the sample inputs to a scripted peer and returns what the peer recorded,
// so the bytes follow the proxy's own encoding. The proxy's status is ignored, since the peer
// refuses the call on purpose.
Bytes RequestReader::validRequest(const OperationRef& operation) {
    ndk::SpAIBinder peer(AIBinder_new(scriptedClass(), new Script));
    scriptOf(peer).status = STATUS_UNKNOWN_TRANSACTION;  // only the request matters here
    auto proxy = ndk::SharedRefBase::make<BpDisplay>(peer);
    (void)kCallers[callerIndex(operation)](*proxy);
    return scriptOf(peer).lastRequest;
}

ReplyReader::ReplyReader() : mPeer(AIBinder_new(scriptedClass(), new Script)) {}

ReplyReader::~ReplyReader() = default;

ReplyOutcome ReplyReader::call(const OperationRef& operation, const Bytes& reply,
                               binder_status_t transactionStatus) {
    // The peer is reused between cases, so reply, status and count are all set again here; the
    // count returned then covers this call alone.
    Script& script = scriptOf(mPeer);
    script.reply = reply;
    script.status = transactionStatus;
    script.transactions = 0;
    // A fresh proxy each time: the version and hash caches must not answer for the peer.
    auto proxy = ndk::SharedRefBase::make<BpDisplay>(mPeer);
    ProxyCall outcome = kCallers[callerIndex(operation)](*proxy);
    return {std::move(outcome.status), std::move(outcome.result), script.transactions};
}

// Sends a valid request to a new recording service, so the reply holds the sampleResult() value
// that the proxy should then read back.
Bytes ReplyReader::validReply(const OperationRef& operation) {
    RequestReader service;
    return service.transact(operation.code, RequestReader::validRequest(operation)).reply;
}

std::shared_ptr<display::BnDisplay> newRecordingService() {
    return ndk::SharedRefBase::make<RequestReader::Service>();
}

// Runs the operation on a proxy the caller supplies. No scripted peer is counting here, so the
// transaction count is reported as 0.
ReplyOutcome callOperation(display::BpDisplay& proxy, const OperationRef& operation) {
    ProxyCall outcome = kCallers[callerIndex(operation)](proxy);
    return {std::move(outcome.status), std::move(outcome.result), 0};
}

std::string describe(const ndk::ScopedAStatus& status) { return status.getDescription(); }

std::string describeStatus(binder_status_t status) {
    return ndk::ScopedAStatus::fromStatus(status).getDescription();
}

// ---------------------------------------------------------------------------------------------
// The transport's frame reader.

namespace {

namespace wire = ::hostbinder::transport;
namespace shm = ::hostbinder::transport::shm;
using Clock = std::chrono::steady_clock;

const char* kindName(uint16_t kind) {
    static const char* const names[] = {"Hello",   "Welcome", "Transaction", "Reply",
                                        "Release", "Dump",    "Ack"};
    // Kinds start at 1, so kind 3 is names[2], "Transaction"; 0 and anything above 7 give
    // "Unknown" without touching the array.
    return kind >= 1 && kind <= 7 ? names[kind - 1] : "Unknown";
}

// Sends bytes with fds copies of one descriptor on their first byte.
bool sendWithDescriptors(int socket, const Bytes& bytes, int descriptor, int fds) {
    // A short send counts as failure too, as the case's bytes would not all have gone out.
    return quenvar_test::sendWithDescriptors(socket, bytes.data(), bytes.size(), descriptor, fds) ==
           static_cast<ssize_t>(bytes.size());
}

// A pipe whose write end is the descriptor sent: end of file on the read end shows that every
// copy of it was closed.
struct Probe {
    int read = -1, write = -1;
    Probe() {
        int fds[2];
        // Non-blocking, so a read returns -1 while some write end is still open and 0 once none
        // is; a blocking read would hang past the deadline.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Probe() {
        if (read >= 0) ::close(read);
        closeWrite();
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        // Reset so that the destructor, which calls this again, does not close a number that may
        // since have been given to another descriptor.
        write = -1;
    }
    // Call closeWrite() first: while this object holds its own write end, the read never reaches
    // end of file. The read comes before the deadline check, so even a zero wait tests once.
    bool everyCopyClosed(std::chrono::milliseconds wait) const {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            char c;
            if (::read(read, &c, 1) == 0) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

using quenvar_test::openDescriptors;

Bytes helloFrame() {
    struct {
        uint32_t magic = 0x50545651, version = 1, role = 1, maxTransactionSize = 0;
        uint64_t sessionId = 0;
        uint8_t token[16] = {};
    } body;
    // The body is copied out as raw memory, so it must have no padding: four 4-byte fields, one of
    // 8 and 16 token bytes make 40.
    static_assert(sizeof(body) == 40);
    wire::FrameHeader header{};
    header.length = header.dataSize = sizeof(body);
    header.kind = static_cast<uint16_t>(wire::FrameKind::Hello);
    Bytes bytes(sizeof(header) + sizeof(body));
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), &body, sizeof(body));
    return bytes;
}

// A Reply's status by name, any other frame's code as a number.
std::string codeName(const wire::FrameHeader& header) {
    // Made signed so that negative statuses match the cases below and print as negative numbers. A
    // Reply status outside the list falls through to the number.
    const auto code = static_cast<int32_t>(header.code);
    if (header.kind == static_cast<uint16_t>(wire::FrameKind::Reply)) {
        switch (code) {
            case STATUS_OK: return "OK";
            case STATUS_BAD_TYPE: return "STATUS_BAD_TYPE";
            case STATUS_BAD_VALUE: return "STATUS_BAD_VALUE";
            case STATUS_INVALID_OPERATION: return "STATUS_INVALID_OPERATION";
            case STATUS_FAILED_TRANSACTION: return "STATUS_FAILED_TRANSACTION";
            case STATUS_UNKNOWN_TRANSACTION: return "STATUS_UNKNOWN_TRANSACTION";
            default: break;
        }
    }
    return std::to_string(code);
}

// Reads until the peer closes or the deadline passes.
bool readToEnd(int fd, Bytes* out, std::chrono::seconds wait) {
    const auto deadline = Clock::now() + wait;
    uint8_t buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 50 ms so that the deadline is checked again even when nothing
        // arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // A reset counts as closed, since a peer that closes with unread bytes may cause one
        // instead of an orderly end.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return true;
        }
        out->insert(out->end(), buffer, buffer + n);
    }
    // Only the deadline leads here; the bytes read so far stay in the output.
    return false;
}

// Answers every user transaction with STATUS_OK and an empty reply.
AIBinder_Class* frameRootClass() {
    static AIBinder_Class* const clazz = AIBinder_Class_define(
            "corpus.frames.Root", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                return STATUS_OK;
            });
    return clazz;
}

}  // namespace

namespace {
// "Kind data <n> objects <n> fd yes|no|fds <n>", as in a fixture's result.
std::string describeFrame(const wire::Frame& frame) {
    // A Transaction with 12 data bytes, two objects and one descriptor gives "Transaction data 12
    // objects 2 fd yes"; the object count is the size of the object bytes divided by that of one
    // WireObject.
    return std::string(kindName(frame.header.kind)) + " data " +
           std::to_string(frame.data().size()) + " objects " +
           std::to_string(frame.objectBytes().size() / sizeof(wire::WireObject)) +
           (frame.fds.empty()       ? std::string(" fd no")
            : frame.fds.size() == 1 ? std::string(" fd yes")
                                    : " fds " + std::to_string(frame.fds.size()));
}
}  // namespace

std::optional<FrameOutcome> FrameReader::readFromMailbox(const Bytes& bytes) {
    // An empty optional means the case cannot be put in a mailbox at all, which differs from a
    // "refused" verdict given by the receiver.
    if (bytes.size() < sizeof(wire::FrameHeader) || bytes.size() > shm::kFrameRoom) {
        return std::nullopt;
    }
    wire::FrameHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    // The header's length must account for exactly the bytes given. It is widened to 64 bits so
    // that a length near the 32-bit limit cannot wrap round to a matching sum.
    if (sizeof(header) + uint64_t{header.length} != bytes.size()) return std::nullopt;
    const char* why = nullptr;
    std::unique_ptr<shm::Region> region = shm::Region::create(&why);
    if (region == nullptr) return std::nullopt;
    // Written as the peer writes it: the frame after the control line, then its number in the
    // slot and the sequence.
    uint8_t* mailbox = region->mailbox(shm::Direction::ToServer);
    std::memcpy(mailbox + shm::kControlBytes, bytes.data(), bytes.size());
    auto* control = reinterpret_cast<shm::Control*>(mailbox);
    control->slot = 1;
    control->sequence = 1;
    shm::Receiver receiver(mailbox, ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE);
    wire::Frame frame;
    FrameOutcome outcome;
    switch (receiver.take(&frame)) {
        case wire::ReceiveResult::Frame:
            outcome.verdict = "accepted";
            outcome.frame = describeFrame(frame);
            break;
        case wire::ReceiveResult::Partial:
            outcome.verdict = "incomplete";
            break;
        case wire::ReceiveResult::Ended:
            outcome.verdict = "refused";
            break;
    }
    // There is no connection to end and no descriptor travels with the bytes here, so both are
    // simply set to true.
    outcome.endedCleanly = true;
    outcome.descriptorsClosed = true;
    return outcome;
}

bool FrameReader::mailboxCarries(const Bytes& bytes) {
    wire::FrameHeader header{};
    if (bytes.size() < sizeof(header)) return false;
    std::memcpy(&header, bytes.data(), sizeof(header));
    // Judged from the header and a descriptor count of zero; the length of the bytes is not
    // compared with the header here.
    return shm::Sender::suits(header, 0);
}

FrameOutcome FrameReader::read(const Bytes& bytes, int fds) {
    FrameOutcome outcome;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return outcome;
    // A server's connections do not block; its channel reads what has arrived and no more.
    ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    Probe probe;
    if (!sendWithDescriptors(pair[0], bytes, probe.write, fds)) {
        outcome.verdict = "not sent";
        ::close(pair[0]);
        ::close(pair[1]);
        return outcome;
    }
    // The copies in flight must be the only write ends left, or the check at the end could not see
    // end of file.
    probe.closeWrite();
    {
        // The scope ends before the descriptor check so that the channel and the frame are
        // destroyed first; descriptors they still held would otherwise look like leaks.
        wire::SocketChannel channel(pair[1], ABINDERHOST_DEFAULT_MAX_TRANSACTION_SIZE);
        wire::Frame frame;
        const wire::ReceiveResult first = channel.receiveAvailable(&frame);
        bool boundary = true;
        if (first == wire::ReceiveResult::Frame) {
            outcome.verdict = "accepted";
            outcome.frame = describeFrame(frame);
            // Asked before the peer's end is closed and before anything more is received, so it
            // describes the state straight after the accepted frame.
            boundary = channel.atFrameBoundary();
        } else {
            outcome.verdict =
                    first == wire::ReceiveResult::Partial ? "incomplete" : "refused";
        }
        ::close(pair[0]);
        // An end already seen on the first receive is enough. Otherwise the channel must report
        // Ended now that the peer has closed; when an accepted frame left it off a boundary, the
        // answer is false without receiving again.
        outcome.endedCleanly =
                first == wire::ReceiveResult::Ended ||
                (boundary && channel.receive(&frame, 2000) == wire::ReceiveResult::Ended);
    }
    outcome.descriptorsClosed = fds == 0 || probe.everyCopyClosed(std::chrono::seconds(2));
    return outcome;
}

FrameReader::FrameReader() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvfr-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real directory name
    // afterwards. mPath is set only once this succeeds, and the destructor uses that to know there
    // is a directory to remove.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    mPath = pattern + "/frames.sock";
    mRoot = AIBinder_new(frameRootClass(), nullptr);
    if (ABinderHost_serve(mPath.c_str(), mRoot, nullptr, &mServer) != STATUS_OK) return;
    if (ABinderHost_connect(mPath.c_str(), &mClient) != STATUS_OK) mClient = nullptr;
    // Taken after the server is up and the client has connected, so their descriptors belong to
    // the baseline that serverDescriptorsReturned() waits for.
    mFdsBefore = openDescriptors();
}

FrameReader::~FrameReader() {
    // The client is let go before the server shuts down, and the socket's directory is removed
    // last, when nothing serves from it.
    if (mClient != nullptr) AIBinder_decStrong(mClient);
    ABinderHost_Server_shutdown(mServer);
    if (mRoot != nullptr) AIBinder_decStrong(mRoot);
    if (!mPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(mPath).parent_path(), ignored);
    }
}

std::string FrameReader::serve(const Bytes& bytes, int fds, bool greet) {
    if (mServer == nullptr) return "no server";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return "cannot connect";
    }
    Probe probe;
    std::string answer;
    Bytes received;
    if (greet) {
        // The Welcome first, so that what follows is the answer to the case's bytes alone.
        Bytes welcome;
        if (!sendWithDescriptors(fd, helloFrame(), -1, 0)) answer = "greeting not sent";
        // Reads exactly the Welcome's size and no more, so the first bytes of the answer to the
        // case stay in the socket for readToEnd().
        constexpr size_t kWelcome = sizeof(wire::FrameHeader) + 48;
        uint8_t buffer[kWelcome];
        size_t got = 0;
        while (answer.empty() && got < kWelcome) {
            pollfd p{fd, POLLIN, 0};
            // A timed-out poll is turned into 0 bytes, so silence and a closed connection both end
            // the loop as "no welcome".
            ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fd, buffer + got, kWelcome - got, 0) : 0;
            if (n <= 0) answer = "no welcome";
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    if (answer.empty() && !bytes.empty() && !sendWithDescriptors(fd, bytes, probe.write, fds)) {
        // The server may have ended the connection before it took all of the bytes.
        answer.clear();
    }
    // Drops the local write end, so the server's copies alone decide the later check. Shutting
    // down just the sending side next tells the server that no more input comes, while its answers
    // can still be read.
    probe.closeWrite();
    ::shutdown(fd, SHUT_WR);
    const bool closed = readToEnd(fd, &received, std::chrono::seconds(20));
    ::close(fd);
    if (!answer.empty()) return answer;
    // Walks the received bytes frame by frame, using each header's length to reach the next. A
    // Reply with status 0 followed by an Ack with code 0 gives "Reply OK Ack 0". Fewer bytes than
    // a header add "partial"; a body cut short is not marked, as the step then passes the end and
    // stops the loop.
    for (size_t at = 0; at < received.size();) {
        if (received.size() - at < sizeof(wire::FrameHeader)) {
            answer += answer.empty() ? "partial" : " partial";
            break;
        }
        wire::FrameHeader header;
        std::memcpy(&header, received.data() + at, sizeof(header));
        answer += (answer.empty() ? "" : " ") + std::string(kindName(header.kind)) + " " +
                  codeName(header);
        at += sizeof(header) + header.length;
    }
    if (answer.empty()) answer = "none";
    if (!closed) answer += " (connection not closed)";
    // Given time because the server closes its copies on its own schedule, possibly after the
    // connection has ended.
    if (fds > 0 && !probe.everyCopyClosed(std::chrono::seconds(5))) {
        answer += " (descriptor kept)";
    }
    return answer;
}

bool FrameReader::otherClientServed() {
    // Pings over the connection opened in the constructor, showing that a case on another
    // connection did not stop the server from answering this client.
    return mClient != nullptr && AIBinder_ping(mClient) == STATUS_OK;
}

bool FrameReader::serverDescriptorsReturned() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 seconds, as the server may release a finished connection's descriptors a
    // little after the client sees it close. The count must match exactly, so a descriptor too few
    // fails as well.
    while (openDescriptors() != mFdsBefore) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quenvar_corpus
