/*
 * Implements a local binder that stands in front of another one and passes its traffic through.
 * For each transaction, onTransact either refuses the code or has forward copy the request into a
 * parcel prepared for the target, send it and copy the answer back; it then measures the outcome
 * and hands a record to the trace sink. Dumps and shell commands go to the same target. The
 * callbacks share one Relay, attached to the binder as its user data. The functions at the end
 * turn codes, statuses and records into text.
 */
#include "transaction_relay.h"

#include "write_all.h"

#include <android/binder_parcel.h>
#include <android/binder_stability.h>
#include <hostbinder/shell_command.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace quenvar::tool {

using display::IDisplay;

namespace {

// Every transaction of the interface is two-way and carries this flag; the relay cannot see the
// caller's flags, so it sends the interface's.
constexpr binder_flags_t kDisplayCallFlags = FLAG_PRIVATE_VENDOR;

// User data of the relay binder, which owns it from newRelay until onDestroy. The callbacks only
// read it, so transactions arriving on several binder threads need no lock here.
struct Relay {
    ndk::SpAIBinder target;
    RelayOptions options;
};

// Appends the bytes of from, starting at start, to to.
binder_status_t copyBytes(const AParcel* from, int32_t start, AParcel* to) {
    const int32_t size = AParcel_getDataSize(from);
    // A start equal to size is valid: a call without arguments has nothing after its token, and
    // zero bytes are copied.
    if (start < 0 || size < start) return STATUS_BAD_VALUE;
    std::vector<uint8_t> bytes(static_cast<size_t>(size - start));
    binder_status_t status = AParcel_marshal(from, bytes.data(), static_cast<size_t>(start),
                                             bytes.size());
    if (status != STATUS_OK) return status;
    return AParcel_unmarshal(to, bytes.data(), bytes.size());
}

bool isDisabled(const Relay& relay, transaction_code_t code) {
    // The code is unsigned, so one below FIRST_CALL_TRANSACTION wraps to a huge index. The range
    // tests must therefore come before disabled.test, which needs an index inside the set. Codes
    // outside the interface's range count as enabled and go to the target.
    const transaction_code_t index = code - FIRST_CALL_TRANSACTION;
    return code >= FIRST_CALL_TRANSACTION && index < display::kDisplayOperationCount &&
           relay.options.disabled.test(index);
}

// Returns the transport's status only. An exception raised by the service travels inside the reply
// bytes, so such a call still ends in STATUS_OK and the caller reads the exception from the copied
// reply.
binder_status_t forward(const Relay& relay, transaction_code_t code, const AParcel* request,
                        AParcel* reply) {
    // The request stands after its interface token, which the forwarded one gets afresh.
    AParcel* forwarded = nullptr;
    // The prepared parcel already holds the interface token of the target's class, so target must
    // have been associated with a class before the first transaction.
    binder_status_t status = AIBinder_prepareTransaction(relay.target.get(), &forwarded);
    if (status != STATUS_OK) return status;
    ndk::ScopedAParcel request2(forwarded);
    status = copyBytes(request, AParcel_getDataPosition(request), request2.get());
    if (status != STATUS_OK) return status;
    // AIBinder_transact takes ownership of the request parcel whatever its result, so the scoped
    // owner has to let go first; otherwise the parcel would be deleted twice.
    AParcel* in = request2.release();
    AParcel* out = nullptr;
    status = AIBinder_transact(relay.target.get(), code, &in, &out, kDisplayCallFlags);
    // Wrapped before the status is checked, so that a reply parcel is freed on both paths.
    ndk::ScopedAParcel answer(out);
    if (status != STATUS_OK) return status;
    return copyBytes(answer.get(), 0, reply);
}

// AIBinder_new passes its args here and keeps the result as user data, so the Relay made by
// newRelay becomes the binder's without a copy.
void* onCreate(void* args) { return args; }
void onDestroy(void* userData) { delete static_cast<Relay*>(userData); }

// The time covers both copies and the target's work but not the sink, which runs after it is
// taken. The sink does run before the status is returned, so a slow one delays the caller, and it
// must cope with calls from several threads at once.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* request,
                           AParcel* reply) {
    const Relay& relay = *static_cast<Relay*>(AIBinder_getUserData(binder));
    const auto start = std::chrono::steady_clock::now();
    TransactionRecord record;
    record.code = code;
    record.requestSize = AParcel_getDataSize(request);
    // A disabled code is answered here, and the target does not learn of the call.
    record.status = isDisabled(relay, code) ? STATUS_UNKNOWN_TRANSACTION
                                            : forward(relay, code, request, reply);
    record.replySize = record.status == STATUS_OK ? AParcel_getDataSize(reply) : 0;
    record.elapsed = std::chrono::steady_clock::now() - start;
    if (relay.options.trace) relay.options.trace(record);
    return record.status;
}

binder_status_t onDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    const Relay& relay = *static_cast<Relay*>(AIBinder_getUserData(binder));
    binder_status_t status = AIBinder_dump(relay.target.get(), fd, args, numArgs);
    // The extra line is written only after the target's own dump succeeded and only if some
    // operation is disabled; otherwise the output is exactly the target's.
    if (status != STATUS_OK || relay.options.disabled.none()) return status;
    return writeAll(fd, "  answered as unknown: " + operationNames(relay.options.disabled) + "\n")
                   ? STATUS_OK
                   : STATUS_UNKNOWN_ERROR;
}

// A command whose transaction to the target failed answers that failure as its status.
binder_status_t onShellCommand(AIBinder* binder, int in, int out, int err, const char** argv,
                               uint32_t argc) {
    const Relay& relay = *static_cast<Relay*>(AIBinder_getUserData(binder));
    binder_status_t commandStatus = STATUS_OK;
    const binder_status_t status = ABinderHost_shellCommand(relay.target.get(), in, out, err, argv,
                                                            argc, &commandStatus);
    // commandStatus means something only once the command has reached the target, so the
    // transport's failure takes precedence.
    return status != STATUS_OK ? status : commandStatus;
}

const AIBinder_Class* relayClass() {
    // Defined once per process, on first use; the static's initialisation is thread-safe. Both
    // handlers are set inside the initialiser, so no binder can be created from a half-configured
    // class. A failed definition is remembered as null, and every later newRelay then returns an
    // empty binder.
    static const AIBinder_Class* const clazz = [] {
        AIBinder_Class* defined =
                AIBinder_Class_define(IDisplay::descriptor, onCreate, onDestroy, onTransact);
        if (defined != nullptr) {
            AIBinder_Class_setOnDump(defined, onDump);
            AIBinder_Class_setHandleShellCommand(defined, onShellCommand);
        }
        return defined;
    }();
    return clazz;
}

}  // namespace

// A null target also gives an empty binder. The checks precede the allocation, so those paths have
// nothing to free.
ndk::SpAIBinder newRelay(ndk::SpAIBinder target, RelayOptions options) {
    const AIBinder_Class* clazz = relayClass();
    if (clazz == nullptr || target.get() == nullptr) return {};
    auto* relay = new Relay{std::move(target), std::move(options)};
    AIBinder* binder = AIBinder_new(clazz, relay);
    // Without a binder, onDestroy will not run, so the Relay is still owned here. On success the
    // returned SpAIBinder adopts the reference that AIBinder_new created.
    if (binder == nullptr) delete relay;
    return ndk::SpAIBinder(binder);
}

std::string operationNameOf(transaction_code_t code) {
    for (const OperationEntry& entry : operationCatalogue()) {
        if (entry.code == code) return std::string(entry.name);
    }
    return "code " + std::to_string(code);
}

std::string statusName(binder_status_t status) {
    switch (status) {
        case STATUS_OK: return "STATUS_OK";
        case STATUS_UNKNOWN_ERROR: return "STATUS_UNKNOWN_ERROR";
        case STATUS_BAD_INDEX: return "STATUS_BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA: return "STATUS_NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK: return "STATUS_WOULD_BLOCK";
        case STATUS_TIMED_OUT: return "STATUS_TIMED_OUT";
        case STATUS_FDS_NOT_ALLOWED: return "STATUS_FDS_NOT_ALLOWED";
        case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
        case STATUS_INVALID_OPERATION: return "STATUS_INVALID_OPERATION";
        case STATUS_BAD_VALUE: return "STATUS_BAD_VALUE";
        case STATUS_BAD_TYPE: return "STATUS_BAD_TYPE";
        case STATUS_NAME_NOT_FOUND: return "STATUS_NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED: return "STATUS_PERMISSION_DENIED";
        case STATUS_NO_INIT: return "STATUS_NO_INIT";
        case STATUS_ALREADY_EXISTS: return "STATUS_ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT: return "STATUS_DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION: return "STATUS_FAILED_TRANSACTION";
        case STATUS_UNKNOWN_TRANSACTION: return "STATUS_UNKNOWN_TRANSACTION";
        case STATUS_UNEXPECTED_NULL: return "STATUS_UNEXPECTED_NULL";
        // Values without a case keep their number, e.g. 7 gives "status 7".
        default: return "status " + std::to_string(status);
    }
}

std::string formatTransaction(const char* side, const TransactionRecord& record) {
    char elapsed[32];
    // Nanoseconds become fractional milliseconds: 31000 ns prints as "0.031 ms". Even the largest
    // 64-bit nanosecond count needs only 13 digits before the point, so 32 bytes suffice.
    std::snprintf(elapsed, sizeof elapsed, "%.3f ms",
                  std::chrono::duration<double, std::milli>(record.elapsed).count());
    return std::string("quenvar ") + side + ": code " + std::to_string(record.code) + " " +
           operationNameOf(record.code) + " request " + std::to_string(record.requestSize) +
           " B reply " + std::to_string(record.replySize) + " B " + statusName(record.status) +
           " " + elapsed;
}

}  // namespace quenvar::tool

namespace quenvar::tool {

std::string statusText(const ndk::ScopedAStatus& status) {
    if (status.isOk()) return "OK";
    const binder_exception_t exception = status.getExceptionCode();
    // For a failed transaction the useful detail is the binder status, not the exception code, so
    // this case leaves before the switch and adds no message.
    if (exception == EX_TRANSACTION_FAILED) return statusName(status.getStatus());
    std::string text;
    switch (exception) {
        case EX_SECURITY: text = "EX_SECURITY"; break;
        case EX_BAD_PARCELABLE: text = "EX_BAD_PARCELABLE"; break;
        case EX_ILLEGAL_ARGUMENT: text = "EX_ILLEGAL_ARGUMENT"; break;
        case EX_NULL_POINTER: text = "EX_NULL_POINTER"; break;
        case EX_ILLEGAL_STATE: text = "EX_ILLEGAL_STATE"; break;
        case EX_UNSUPPORTED_OPERATION: text = "EX_UNSUPPORTED_OPERATION"; break;
        case EX_SERVICE_SPECIFIC:
            text = "EX_SERVICE_SPECIFIC " + std::to_string(status.getServiceSpecificError());
            break;
        default: text = "exception " + std::to_string(exception); break;
    }
    const std::string message = status.getMessage();
    return message.empty() ? text : text + ": " + message;
}

}  // namespace quenvar::tool
