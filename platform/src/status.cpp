#include <cstdlib>
#include <cstring>
#include <string>

#include <hostbinder/shared_status.h>

#include "guard.h"
#include "status_internal.h"

AStatus::AStatus(binder_exception_t exceptionCode, int32_t serviceSpecificError,
                 binder_status_t transportStatus, const std::string& text)
    : exception(exceptionCode),
      serviceSpecific(serviceSpecificError),
      transport(transportStatus),
      message(text) {
    hostbinder::liveStatuses.up();
}

AStatus::~AStatus() { hostbinder::liveStatuses.down(); }

namespace {

const char* nonNull(const char* message) { return message == nullptr ? "" : message; }

// A status that lives for the whole process, constant-initialised (so there at load, before any
// constructor can ask for it) and never destroyed (so still there for a call made during exit).
union SharedStatus {
    constexpr SharedStatus(binder_exception_t exception, binder_status_t transport)
        : status(AStatus::Shared{}, exception, transport) {}
    ~SharedStatus() {}
    AStatus status;
};

// The OK status every constructor hands out: nearly every call succeeds, and an allocation (and a
// shared live count touched) per success would cost more than the call's own work. Its fields
// are const, so any number of threads may hold and "delete" it at once; AStatus_delete leaves it
// alone. Not counted live: it is no object a caller can leak.
constinit SharedStatus okStatus(EX_NONE, STATUS_OK);

// What a status constructor returns when it cannot allocate: callers test the status they get,
// never the pointer, so a null would read as a failure of the wrong kind (or crash a caller that
// trusts the device's constructors never to fail).
constinit SharedStatus outOfMemory(EX_TRANSACTION_FAILED, STATUS_NO_MEMORY);

AStatus* sharedOkStatus() { return &okStatus.status; }
AStatus* outOfMemoryStatus() { return &outOfMemory.status; }
bool isShared(const AStatus* status) {
    return status == &okStatus.status || status == &outOfMemory.status;
}

// A status from body, or the out-of-memory status when body cannot allocate.
template <typename Body>
AStatus* guardStatusObject(Body&& body) noexcept {
    AStatus* status = hostbinder::guardPointer(body);
    return status != nullptr ? status : outOfMemoryStatus();
}

// Every constructor funnels through here so the invariant of AStatus holds for all of them.
AStatus* makeStatus(binder_exception_t exception, int32_t serviceSpecific, const char* message) {
    if (exception == EX_NONE) return sharedOkStatus();
    return guardStatusObject([&]() -> AStatus* {
        switch (exception) {
            case EX_SERVICE_SPECIFIC:
                return new AStatus(exception, serviceSpecific, STATUS_OK, nonNull(message));
            case EX_TRANSACTION_FAILED:
                // Without a code of its own it still has to fail as a transaction.
                return new AStatus(exception, 0, STATUS_FAILED_TRANSACTION, nonNull(message));
            default:
                return new AStatus(exception, 0, STATUS_OK, nonNull(message));
        }
    });
}

const char* exceptionName(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE: return "EX_NONE";
        case EX_SECURITY: return "EX_SECURITY";
        case EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER: return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE: return "EX_PARCELABLE";
        case EX_HAS_REPLY_HEADER: return "EX_HAS_REPLY_HEADER";
        case EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
        default: return "EX_UNKNOWN";
    }
}

std::string statusName(binder_status_t status) {
    switch (status) {
        case STATUS_OK: return "OK";
        case STATUS_UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case STATUS_NO_MEMORY: return "NO_MEMORY";
        case STATUS_INVALID_OPERATION: return "INVALID_OPERATION";
        case STATUS_BAD_VALUE: return "BAD_VALUE";
        case STATUS_BAD_TYPE: return "BAD_TYPE";
        case STATUS_NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case STATUS_PERMISSION_DENIED: return "PERMISSION_DENIED";
        case STATUS_NO_INIT: return "NO_INIT";
        case STATUS_ALREADY_EXISTS: return "ALREADY_EXISTS";
        case STATUS_DEAD_OBJECT: return "DEAD_OBJECT";
        case STATUS_FAILED_TRANSACTION: return "FAILED_TRANSACTION";
        case STATUS_BAD_INDEX: return "BAD_INDEX";
        case STATUS_NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        case STATUS_WOULD_BLOCK: return "WOULD_BLOCK";
        case STATUS_TIMED_OUT: return "TIMED_OUT";
        case STATUS_UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
        case STATUS_FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
        case STATUS_UNEXPECTED_NULL: return "UNEXPECTED_NULL";
        default: return "STATUS(" + std::to_string(status) + ")";
    }
}

// "Status(<code>, <name>)", then ": '<detail>'" unless there is nothing to add.
std::string describe(const AStatus& status) {
    std::string text = "Status(" + std::to_string(status.exception) + ", " +
                       exceptionName(status.exception) + ")";
    std::string prefix;
    if (status.exception == EX_SERVICE_SPECIFIC) prefix = std::to_string(status.serviceSpecific);
    if (status.exception == EX_TRANSACTION_FAILED) prefix = statusName(status.transport);
    const std::string message = status.message.str();
    std::string detail = prefix.empty() || message.empty() ? prefix + message
                                                           : prefix + ": " + message;
    return detail.empty() ? text : text + ": '" + detail + "'";
}

}  // namespace

AStatus* hostbinder::newStatusFromHeader(binder_exception_t exception, int32_t serviceSpecific,
                                         std::string message) {
    return makeStatus(exception, serviceSpecific, message.c_str());
}

extern "C" {

// Constant-initialised, so that it holds the status before any constructor of any library runs.
constinit AStatus* const ABinderHost_okStatus = &okStatus.status;

AStatus* AStatus_newOk(void) { return sharedOkStatus(); }

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
    return makeStatus(exception, 0, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
    return makeStatus(exception, 0, message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t serviceSpecific) {
    return makeStatus(EX_SERVICE_SPECIFIC, serviceSpecific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t serviceSpecific,
                                                     const char* message) {
    return makeStatus(EX_SERVICE_SPECIFIC, serviceSpecific, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
    if (status == STATUS_OK) return AStatus_newOk();
    return guardStatusObject([&] { return new AStatus(EX_TRANSACTION_FAILED, 0, status, ""); });
}

bool AStatus_isOk(const AStatus* status) {
    return status != nullptr && status->exception == EX_NONE;
}

binder_exception_t AStatus_getExceptionCode(const AStatus* status) {
    return status == nullptr ? EX_TRANSACTION_FAILED : status->exception;
}

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
    return status == nullptr ? 0 : status->serviceSpecific;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
    return status == nullptr ? STATUS_UNEXPECTED_NULL : status->transport;
}

const char* AStatus_getMessage(const AStatus* status) {
    return status == nullptr ? "" : status->message.c_str();
}

const char* AStatus_getDescription(const AStatus* status) {
    return hostbinder::guardPointer([&]() -> const char* {
        std::string text = status == nullptr ? "Status(null)" : describe(*status);
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    });
}

void AStatus_deleteDescription(const char* description) {
    std::free(const_cast<char*>(description));
}

void AStatus_delete(AStatus* status) {
    if (!isShared(status)) delete status;
}

}  // extern "C"
